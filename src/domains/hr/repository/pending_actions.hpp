// The queued site actions of a candidate (`pending_action`) as the runners
// read and settle them outside the action queue's own service: the newest
// failed send, and the cancelling of what is still pending when the
// candidate moved elsewhere. Rows as stored (read forms).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

// A new "pending" action.
struct NewPendingAction {
  std::string data_id;
  std::string action_type;
  Json payload;
  std::string requested_by;
  Json idempotency_key;  // null: none
};

// Queues the action in the tenant; its id.
int64_t insert_pending_action(const NewPendingAction& action, std::string_view tenant_id = {});
// The same, unless a "pending" or "running" action of the tenant holds the
// same idempotency key: then that one (the newest) and true. The check and
// the insert are one write transaction, so two identical requests at the
// same moment queue one action. A new action answers {id, status} and false.
std::pair<Json, bool> insert_pending_action_once(const NewPendingAction& action,
                                                 std::string_view tenant_id = {});

// ---- Over every tenant (the operator's service levels) ----

struct DispatchCounts {
  int64_t settled = 0;  // "done" or "failed"
  int64_t done = 0;
};
// Actions of priority 10 to 90 requested in [from, to).
DispatchCounts pool_dispatch_counts(core::Timestamp from, core::Timestamp to);
// Priority-0 actions requested in [from, to) that were claimed (and, with
// `completed`, completed).
std::vector<Json> claimed_immediate_actions(core::Timestamp from, core::Timestamp to,
                                            bool completed);

// The tenant's actions of `action_type` for these data ids, newest (by id)
// first.
std::vector<Json> actions_for(std::string_view action_type,
                              const std::vector<std::string>& data_ids,
                              std::string_view tenant_id = {});

// The tenant's newest (by id) action of one of `action_types` that is
// "running" or was completed at or after `since`.
std::optional<Json> newest_live_action(const std::vector<std::string>& action_types,
                                       core::Timestamp since, std::string_view tenant_id = {});

// The candidate's newest (by request time) "failed" action of one of
// `action_types` requested at or after `since`.
std::optional<Json> newest_failed_action(std::string_view data_id,
                                         const std::vector<std::string>& action_types,
                                         core::Timestamp since, std::string_view tenant_id = {});

// Sets every "pending" action of the candidate to "cancelled", completed
// at `at`, with `result` as its result; answers how many.
int cancel_pending_actions(std::string_view data_id, core::Timestamp at, const Json& result,
                           std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
