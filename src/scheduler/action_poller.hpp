// The client's executor of the server's action queue (local mode). One poll
// lifts a local RPA pause when the server relays a resume signal, lets the
// lost-lock watcher act, fetches up to 10 pending actions, groups them by
// site-account owner, runs the groups side by side and the actions of one
// group one after another, claims each action just before running it, runs
// it under a time limit chosen by its type and reports each result.
//
// Each action runs here at most once. After the claim and before the run,
// the action is written to this computer's record of started actions
// (`action_results_pending.json` in the user data root), keyed by the
// server (the id it gave at registration, else its address) and company;
// its report is added once made and the entry leaves when the server has
// the action's end. An action found in the record is never run again: its
// kept report is sent instead, or a failed one when its run was cut short.
// A report is tried once right after its run; one the server does not take
// yet, whatever answered, waits from that moment: it is sent again at the
// start of a poll, before the pending list, on its own back-off on the
// steady clock (10 s, doubling, up to 300 s, never stopping), and the
// console shows it (`result_waiting`) from its first failed try on, and at
// once after a restart (show_results_waiting). One table (`result_reply_outcome`) says
// what a reply means for an entry. Entries of another server or company
// are kept and not sent there. While results wait, or while this device's
// registration is refused, nothing new is claimed. A token or server
// address written anew registers the device at once, before the next claim
// or late result.
//
//   Json stats = scheduler::poll_actions_once();   // poll or skip record
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::scheduler {

// Actions asked for per poll.
inline constexpr int kActionPollLimit = 10;

// The time limit of one execution: 1800 s "process_candidates", 360 s
// "process_one_candidate", 300 s the two job actions, 240 s
// "scan_state_bundle", 120 s everything else.
std::chrono::seconds action_time_limit(std::string_view action_type);

// The report body for an execution result: success, error, details and,
// for "publish_job" only, the publish fields with their defaults.
Json action_result_report(std::string_view action_type, const Json& result);

// A report cut to what the server takes: `error` to 2,048 characters,
// `errors` to 200 items; an over-long `boss_part_time_job_id` (64) or
// `boss_job_url` (2,048) is sent as null, with `error` saying so (a cut id
// would be wrong data).
Json bounded_result_report(Json report);

// What a reply to a result means for the kept entry, as the link's one
// reply reader (link::read_server_reply) reads it:
//   kTaken          the server's `{"ok": true, "id": N, …}` for this action
//   kEnded          404 / 409 from the server itself: `code` "action_unknown"
//                   or "action_finished", or (older servers) a `detail` text
//                   beginning with "action <id>"
//   kNotClaimedHere 409 `code` "action_not_claimed_here": not sent again, the
//                   entry stays (the action is not run here again)
//   kRejected       the server's own 400 / 422 (its validation list) or 413
//                   ("Request Entity Too Large"): this body is never taken (a
//                   minimal failed report goes instead)
//   kHeld           the server's 401, 403: tried again on the back-off
//   kTransient      everything else: 408, 429, 5xx, no answer, and anything
//                   that is not the server's own (a proxy's page, 2xx
//                   included, JSON of another shape or naming another id)
enum class ResultReply { kTaken, kEnded, kNotClaimedHere, kRejected, kHeld, kTransient };
ResultReply result_reply_outcome(int status, std::string_view body, int64_t action_id,
                                 std::string_view content_type = "application/json",
                                 std::string_view server_id = "");

// The grouping key of a pending action: the payload's owner when set, else
// the owner of the local candidate's job, else 1.
int64_t action_group_owner(const Json& payload, const std::string& data_id);

struct ActionPollHooks {
  // Executes one action; default: execute_action.
  std::function<Json(const std::string& type, const std::string& data_id, const Json& payload,
                     const core::CancelToken& cancel)>
      execute;
  // Default: action_time_limit.
  std::function<std::chrono::milliseconds(std::string_view type)> time_limit;
  // The clock the reports' back-off is timed on; default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Default: the lost-lock watcher.
  std::function<Json()> poll_lost_locks;
  std::function<void(const Json&)> handle_lost_locks;
};
// Members left empty keep their defaults.
void set_action_poll_hooks(ActionPollHooks hooks);
// Also forgets the results kept in memory when their file could not be
// written, and every back-off.
void reset_action_poll_hooks_for_tests();
// How long each ask about a candidate's hold right before a press may take.
void set_press_hold_ask_limit_for_tests(std::chrono::milliseconds limit);

// Tells the console (link::link_problems) which results wait for the
// current link, read from the record: what the console calls before it
// answers, so entries kept across a restart show before the first poll.
void show_results_waiting();

// One poll: the poll record {fetched, executed, errors, actions} (plus
// `results_waiting` while results wait to be taken; late results the server
// took count in `executed` and `actions`) or a skip record {skipped true,
// reason, ...}. Never throws for link failures.
Json poll_actions_once();

}  // namespace korvana::scheduler
