// The outside services the per-candidate decision, the AI-assisted reply
// and the server hand-off reach: the step handlers' texts, the server link,
// the transition judge, the local agent run and a few lookups. The
// defaults are the real ones; tests replace single members. An empty
// member that has no default means "not available" (see each member).
//
//   DecisionServices s = default_decision_services();
//   s.judge = [](auto&, auto&, auto&) { return Json{{"action", "none"}}; };
//   process_one(ctx, 0, candidate, interaction, status, agent, s);
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/site_pipeline/step_handlers.hpp"

namespace korvana::site_pipeline {

struct DecisionServices {
  HandlerServices handlers = default_handler_services();

  // The server's record of an interview reaction seen on the site
  // ("accepted", "declined", "arrived", "cancelled"); nothing on failure.
  std::function<std::optional<Json>(const std::string& data_id, const std::string& response,
                                    const std::string& text)>
      push_interview_response;
  // The candidate's active invitation dialogue on the server, or nothing.
  std::function<std::optional<Json>(const std::string& data_id)> active_invite_session;
  // The transition judge (stage, messages oldest first, context) -> verdict.
  std::function<Json(const std::string& stage, const std::vector<std::string>& messages,
                     const Json& context)>
      judge;
  // A job for a site job text, the owner's jobs first (title matcher).
  std::function<std::optional<Json>(const std::string& title, std::optional<int64_t> owner)>
      resolve_job;
  // The profiling trigger for a candidate with a new resume: returns a task
  // id. Empty: profiling is left to the server after the next push.
  std::function<std::string(const std::string& data_id)> profile_trigger;
  // The batch hand-off (candidates, target jobs, owner, site account id,
  // tenant); throws the link's typed errors.
  std::function<Json(const Json& candidates, const Json& target_jobs, int64_t owner_user_id,
                     std::optional<int64_t> boss_account_id, const std::string& tenant_id)>
      batch_post;
  // A local agent run in skill mode (row, interaction, status, job id,
  // owner, tenant) -> {status, ...}.
  std::function<Json(const Json& row, const Json& interaction,
                     const std::optional<std::string>& db_status, std::optional<int64_t> job_id,
                     std::optional<int64_t> owner_user_id, const std::string& tenant_id)>
      local_skill_run;
  // Whether AGENT_SKILL_MODE selects the job, and whether selected
  // candidates go to the server.
  std::function<bool(std::optional<int64_t> job_id)> skill_mode_selects;
  std::function<bool()> skill_mode_remote;

  // Limits of the page reads that open and inspect a candidate (seconds).
  double open_limit_s = 25;
  double scan_limit_s = 20;
  double detail_limit_s = 20;
};

// The real services: the server link of this client, the LLM judge, the
// title matcher and the skill-mode runner. The step handlers' invitation
// hooks are wired to the server link too.
DecisionServices default_decision_services();

}  // namespace korvana::site_pipeline
