// The server's two work-pool dispatchers: they turn work-pool rows of all
// tenants into pending actions for the clients' executors.
//
// - pool dispatch: one "process_one_candidate" action for a candidate
//   whose next action is the greeting (at most 10 per run, by tier);
// - close dispatch: one "send_rejection" action with a fixed polite text
//   for a candidate whose profile did not pass (at most 30 per run).
//
// Rows that cannot be dispatched (an open or recent action for the same
// key, no candidate, no job title, no job owner, a tenant whose stop flag
// is up, an HR whitelist decision, no qualifying recommendation) are left
// out in the query itself, before the limit, so they never hold the places
// of dispatchable rows. Each run is one transaction: an error commits
// nothing and answers {ok: false, error}.
#pragma once
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

// "P0" 10, "P1" 30, "P2" 50, "P3" 70, "P4" 90; anything else 100.
int pool_tier_priority(const std::string& tier);

// The rejection text: name, then the fixed sentence around the job title.
std::string close_rejection_text(const std::string& candidate_name, const std::string& job_title);

// {ok, dispatched, skipped_duplicate, skipped_no_owner, candidates_considered};
// {ok, dispatched 0, candidates_considered 0} when nothing qualifies.
Json run_pool_dispatch_once();
// {ok, dispatched, skipped_duplicate, skipped_no_owner,
//  skipped_not_profile_close, skipped_hr_whitelist, candidates_considered}.
Json run_close_dispatch_once();

}  // namespace korvana::domains::hr::services
