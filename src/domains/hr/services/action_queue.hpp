// The server's queue of site work (`pending_action`): what the HR web
// application and the dispatchers ask the desktop clients to do in the
// recruiter's Chrome, and the clients' side of it (pending list, claim,
// result).
//
// Every operation works inside one tenant. Refusals are http::HttpException
// with the status and detail the routes answer. The claim is one
// conditional update on (id, tenant, status "pending"): of two claimers
// exactly one wins. A running action goes back to pending after its type's
// lease (`action_lease_seconds`), swept at each pending-list call.
//
//   QueueCaller c{"co1", 7};
//   Json page = pending_actions(c, 10);
//   Json claim = claim_action(c, page["items"][0]["id"]);
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/hr/access/client_sight.hpp"

namespace korvana::domains::hr::services {

// Types the enqueue route accepts, besides every "browser." type.
const std::vector<std::string>& allowed_queue_actions();
// Types whose data_id is "job:" + a job id.
bool is_job_scoped_action(const std::string& action_type);
inline constexpr int64_t kStaleRunningSeconds = 600;
// How long a claimed action may run before the sweep returns it: 600 s, or
// the type's execution limit on the client plus 300 s where that is longer
// ("process_candidates": 1800 + 300).
int64_t action_lease_seconds(const std::string& action_type);

// ---- HR web application ----

// The signed-in viewer (platform `current_user`) and its tenant.
struct QueueViewer {
  Json user;
  std::string tenant = "default";
};

// {ok, id, status, reused}. `body`: data_id, action_type, payload,
// requested_by, idempotency_key (validated by the route). Candidate types
// need a candidate the viewer may see; "publish_job" a job of the tenant
// the viewer may see, not yet published on the site.
Json enqueue_action(const QueueViewer& viewer, const Json& body);
// The process-now button: one "process_one_candidate" action with a
// priority; de-duplicated over 5 minutes.
Json dispatch_one(const QueueViewer& viewer, const Json& body);
// The candidate's latest actions, newest first.
Json action_status(const QueueViewer& viewer, const std::string& data_id, int64_t limit);

// ---- Clients ----

struct QueueCaller {
  std::string tenant = "default";
  std::optional<int64_t> device_id;  // none for the legacy sync token
  // An agent token's sight: the pending list and the claim offer only
  // actions whose account owner (action_owner) is an owner in it, or that
  // have none. None: every action of the tenant (the legacy sync token).
  std::shared_ptr<const access::ClientSight> sight = nullptr;
  std::optional<int64_t> token_id;  // the agent token; none for the legacy sync token
};
// The caller of a client route: an agent-token identity of the tenant
// middleware (its row's last_seen_at refreshed, its device taken, its
// user's sight read), else the legacy X-Sync-Token; otherwise 401 "invalid
// sync token".
QueueCaller queue_caller(const Json& current_user, const std::string& x_sync_token);

// Runs the stale sweep of the tenant, then lists its pending actions by
// priority (none counts as 100), then request time: {items, swept_stale}.
Json pending_actions(const QueueCaller& caller, int64_t limit);
// Returns running actions of `tenant` claimed longer ago than their lease.
int sweep_stale_actions(const std::string& tenant);
// The lock gate, then pending -> running: {ok, id, data_id, action_type,
// payload}. 403 not_lock_holder, 409 "action 不在 pending 状态" (also for an
// action out of the caller's sight, and for a read-only credential). A
// write for a candidate held for a person (repo::find_write_hold) is not
// handed out: it ends "done" with the skip answer as its result and the
// claim is refused ActionReportRefused 409 "action_finished".
Json claim_action(const QueueCaller& caller, int64_t action_id);
// A report the queue does not take. Besides the status and the detail text
// it carries the code clients decide by: "action_unknown" (404),
// "action_finished" (409 "action N 已结束 ..."), "action_not_claimed_here"
// (409 "action N 已被其他设备领取" / "action N 未被本设备领取"). The route
// answers {"detail": text, "code": code}.
class ActionReportRefused : public std::runtime_error {
 public:
  ActionReportRefused(int status, std::string code, const std::string& detail)
      : std::runtime_error(detail), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// Stores the outcome (`result` validated as ResultIn by the route) and
// calls the completion hook: {ok, id, status}. Only the claimer reports:
// an agent token whose device is the claiming device or which is itself
// the claiming token; the legacy sync token only for actions no agent
// token claimed. The sweep keeps the claimer, so the executor's late result
// still lands after it; a new claim by another client moves it. Refusals
// are ActionReportRefused (a read-only credential: HttpException 403).
Json report_result(const QueueCaller& caller, int64_t action_id, const Json& result);

// The owner whose site account an action works (payload
// boss_account_owner_user_id, else the owner of the candidate's job).
std::optional<int64_t> action_owner(const Json& action_row);
// True when the owner's live account of `tenant` has an active lock held
// by another device than `device_id` (every active lock for no device).
bool lock_gate_blocks(const std::string& tenant, std::optional<int64_t> owner,
                      std::optional<int64_t> device_id);

// Called after every stored result (a failure is logged and ignored).
struct ActionCompletion {
  int64_t action_id = 0;
  std::string action_type;
  std::string data_id;
  Json payload;  // {} when none
  bool success = false;
  std::optional<std::string> error;
  Json details;
  std::string tenant;
};
using ActionCompletedHook = std::function<void(const ActionCompletion&)>;
// Installs the hook (empty: nothing is called); answers the previous one.
ActionCompletedHook set_on_action_completed(ActionCompletedHook hook);

}  // namespace korvana::domains::hr::services
