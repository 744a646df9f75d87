// Which of three paths handles a candidate of a polling pass: the server's
// agent service (collected per scope and posted in one batch), a local
// agent run in skill mode, or the deterministic decision. A hand-off never
// falls back to local work: a failed batch leaves its candidates for a
// later pass.
//
//   if (choose_candidate_path(ctx, agent, cand, row, status, s) != CandidatePath::deterministic)
//     return;
//   ...after the scope:
//   flush_handoff_buffer(ctx, s);
#pragma once
#include <optional>
#include <string>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/decision_services.hpp"
#include "src/site_pipeline/pass_context.hpp"

namespace korvana::site_pipeline {

enum class CandidatePath {
  server_buffered,  // appended to ctx.handoff_buffer
  server_skipped,   // the pre-check found the scope wrong; status written
  local_handled,    // a local agent run handled it
  deterministic,    // the decision's own steps follow
};

// The candidate's job id for the choice: the interaction's, else the row's,
// else the scope job's.
std::optional<int64_t> handoff_job_id(const PassContext& ctx, const Json& row,
                                      const std::optional<Json>& interaction);

CandidatePath choose_candidate_path(PassContext& ctx, browser::BrowserAgent& agent,
                                    const PassCandidate& candidate,
                                    const std::optional<Json>& interaction,
                                    const std::optional<std::string>& db_status,
                                    const DecisionServices& services);

// Posts the buffer with the pass's whole scope list and empties it in
// every outcome. An unreachable server or a refused credential raises one
// warning alert; other failures are only logged.
void flush_handoff_buffer(PassContext& ctx, const DecisionServices& services);

}  // namespace korvana::site_pipeline
