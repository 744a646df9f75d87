// The client's candidate batch: the candidates one polling pass read from
// the recruiting site, recorded and then passed, one by one, through gates
// that keep the agent away from candidates a human owns, candidates already
// rejected, candidates in a live interview, inactive jobs and sends whose
// outcome is unclear. Each remaining candidate gets one background agent
// run (trigger "boss_poll_remote"). Only database work and the hard filter
// happen here; the runs wait in the company's queue (batch_queue) and go
// on after the answer. A batch that does not fit the queue whole throws
// BatchQueueFull: nothing is written, or, when another batch filled the
// queue meanwhile, the gates' own writes stand and no run is queued.
//
// Gates fail open: a check that throws lets the candidate through, except a
// failed read of the interaction row, which skips it. A candidate whose key
// another company holds (in candidates, interactions or profiles), whose
// job is another company's, or one the batch's `may_update` refuses, is not
// recorded and is counted as skipped (the reason goes to the log); target
// jobs of another company are dropped before anything is written.
//
//   BatchOutcome out = process_candidate_batch(batch);   // {agent_run_ids, spawned, skipped}
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent_service/agent_runner.hpp"
#include "src/core/json.hpp"

namespace korvana::agent_service {

struct CandidateBatch {
  std::string tenant_id;  // from the caller's credential
  int64_t owner_user_id = 0;
  std::optional<int64_t> boss_account_id;  // logged only
  Json target_jobs = Json::array();
  // {data_id, name, preview, has_unread, db_status, job_id, base_text, work_items}
  std::vector<Json> candidates;
  int max_turns = 12;
  bool allow_destructive = true;
  // Whether an existing candidate row of the tenant may be rewritten by
  // this batch; empty: every one. A candidate it refuses is skipped.
  std::function<bool(const Json& candidate)> may_update;
};

struct BatchOutcome {
  std::vector<std::string> agent_run_ids;  // batch order
  int spawned = 0;
  int skipped = 0;
  // {ok: true, agent_run_ids, spawned, skipped}
  Json to_json() const;
};

// Starts one run instead of queueing it (tests); the default queues every
// run of the batch together.
using RunSpawner = std::function<void(const CandidateRunRequest&)>;

BatchOutcome process_candidate_batch(const CandidateBatch& batch, const RunSpawner& spawn = {});

// The preview is the candidate's own words: not empty after trimming, not
// one of our own or the site's receipts, no site notice about interviews.
bool is_candidate_inbound(std::string_view preview);

}  // namespace korvana::agent_service
