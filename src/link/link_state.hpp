// What the cloud server last said about this client's standing, and the
// back-off that follows: its credential refused (401 on a link call made
// with it), its device uuid registered to another company (409 at
// registration) or bound to another user's live credential (403 at
// registration). Each problem is logged once, with what to do about it,
// when it starts; the local console shows it while it lasts, together with
// the local changes the server refused for the credential's user: out of
// the user's sight ("N 条改动因无权限未同步") or a read-only user
// ("本机凭证的用户为只读，改动未同步").
//
// While a problem lasts its callers ask the server less often: the first
// refusal holds the next call back 30 s, each further one doubles that, up
// to 600 s, and calls never stop. The first success clears the problem, so
// callers go back to their own interval at once. The hold belongs to the
// refused credential (and, for the device, the refused uuid): a token
// written anew through the console or the setup page, or a new device_uuid,
// is tried at the next call without waiting and without a restart.
//
//   if (auto wait = link::link_backoff(link::LinkProblem::kTokenRevoked)) skip();
//   if (status == 401) link::note_link_refused(link::LinkProblem::kTokenRevoked);
//   else if (ok) link::note_link_ok(link::LinkProblem::kTokenRevoked);
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::link {

enum class LinkProblem {
  kTokenRevoked,  // 401 to this client's own credential
  kDeviceMoved,   // 409 "device_uuid 已在其他公司注册" at registration
  kDeviceHeld,    // 403 "device_uuid 已绑定其他用户的有效凭证…" at registration
  // The registration got no answer of the server's own (a cut request, a
  // page of something in front of it, JSON of another shape): nothing is
  // claimed until it completes, and it is tried again on its own, shorter
  // ladder (kRegisterRetryFirst doubling up to kRegisterRetryMax).
  kRegistrationPending,
};

inline constexpr std::chrono::seconds kLinkBackoffFirst{30};
inline constexpr std::chrono::seconds kLinkBackoffMax{600};
inline constexpr std::chrono::seconds kRegisterRetryFirst{10};
inline constexpr std::chrono::seconds kRegisterRetryMax{300};

// The header the server puts on every answer of the link's routes, naming
// its `server_id` (the one its registration reply gives). Once this
// client knows the id of the server it is registered with, an answer
// without it, or naming another, is not the server's (an older server that
// gives no id is read by the shape of its answers alone).
inline constexpr const char* kServerIdHeader = "X-Korvana-Server-Id";

// The time left before the next call may go out, or nothing when it may go
// now (no problem, the hold has passed, or the credential or uuid changed).
std::optional<std::chrono::seconds> link_backoff(LinkProblem problem);

// Records a refusal: the first one of an episode logs the problem with its
// remedy (warning); each one lengthens the hold.
void note_link_refused(LinkProblem problem);
// Ends the problem (an info line when one was recorded).
void note_link_ok(LinkProblem problem);

// Why the server refused a local change for this credential's user: the
// candidate is out of the user's sight (403 "你没有权限操作该候选人"), or
// the user is read-only (403 "只读角色无权管理客户端凭证").
enum class RowRefusal { kOutOfSight, kReadOnly };
// The refusal a reply names, or nothing for any other answer.
std::optional<RowRefusal> row_refusal_of(long status, const std::string& text);
// What an answer of the server means on a route the client reads. Only the
// server's own answer counts: it carries the server's id header once the
// id is known (see kServerIdHeader), and its body is JSON of the route's
// known shape. A 2xx is taken only when its body names what was sent (the
// result's and the claim's `{"ok": true, "id": N}` for this action, a
// pushed row's `{"ok": true, "data_id": …}`, a registration's `{"ok":
// true, "device_id": …}`, the pending list's `{"items": […]}`, any JSON for
// the other calls); a refusal only in the server's own words and shapes:
//   401  "invalid or revoked agent token", "未登录或 token 无效", "未登录",
//        "invalid sync token …" (a refused credential, on every route)
//   422  the validation list `{"detail": [{"loc": […], "msg": …, "type": …}]}`
//        (400 likewise), 413 "Request Entity Too Large" (result and claim)
//   404 / 409 with the route's `code` (result), or older servers' detail
//        naming the action; a claim's 409 `{"detail": …}`
//   409 "device_uuid 已在其他公司注册", 403 "device_uuid 已绑定其他用户的有效
//        凭证…" (registration)
//   403 `{"detail": …}` (rights) and a pushed row's other 4xx `{"detail": …}`
// Anything else, 2xx included (a proxy's page, an empty body, JSON of
// another shape or naming another action, a refusal without the server's
// id header), is transient.
//   kTaken      the server took it
//   kRefused    refused for good: the body is never taken as it is
//   kRights     401, 403: the credential or the user's rights
//   kEnded      the action is no longer this client's to run or report: a
//               result's 404 / 409 with `code` "action_unknown",
//               "action_finished" or "action_not_claimed_here" (or, from
//               older servers, a detail naming the action); a claim's 409
//   kTransient  everything else: 408, 429, 5xx, and what is not the server's
// Routes: kClaim, kResult (the action queue), kPending (its pending list),
// kPushRow (a pushed candidate, interaction or profile), kRegistration,
// kCall (every other call of the link: stats, pulls, single pushes).
enum class ReplyRoute { kClaim, kResult, kPushRow, kRegistration, kPending, kCall };
enum class ReplyMeaning { kTaken, kRefused, kRights, kEnded, kTransient };
struct ServerReply {
  ReplyMeaning meaning = ReplyMeaning::kTransient;
  std::string code;  // the refusal's `code`, when it has one
};
// `subject`: the action id (claim, result) or the row's data_id (push).
// `server_id`: the answer's kServerIdHeader (empty when it has none).
ServerReply read_server_reply(ReplyRoute route, const std::string& subject, long status,
                              const std::string& content_type, const std::string& body,
                              const std::string& server_id = "");

// An answer on a route other than the result's that was not the server's
// own (`what` names the call, e.g. "拉取待执行动作"): shown on the console
// as 「<what>收到非服务器应答（HTTP N）」 until the server answers it again.
void note_foreign_reply(const std::string& what, long status);
void note_reply_ok(const std::string& what);

// "out_of_sight" | "read_only", and back (nothing for another word).
const char* row_refusal_code(RowRefusal reason);
std::optional<RowRefusal> row_refusal_from_code(const std::string& code);

// A local row the push keeps because the server refused it so: `key` is
// the table word and the data_id; `since` its first refusal for `reason`.
struct RefusedRow {
  std::string key;
  RowRefusal reason = RowRefusal::kOutOfSight;
  core::Timestamp since{};
};
// The push's refused rows as it keeps them on disk, replacing the last
// set. `writes_taken`: the same run had a change taken, so the credential
// is not read-only (single calls refused as read-only are forgotten).
void set_push_refused_rows(const std::vector<RefusedRow>& rows, bool writes_taken);
// Whether this process holds the push's refused rows yet (set by a push
// or read back from its state file after a start).
bool push_refused_rows_known();
// A single call (a conversation, a resume file; `key` names it) refused
// so: counted until the same call is taken. The first refusal of a key
// logs one warning.
void note_call_refused(const std::string& key, RowRefusal reason);
void note_call_taken(const std::string& key);
// How many rows and calls are refused for `reason`.
size_t rows_refused(RowRefusal reason);

// A reply to a kept action result that did not come from the server itself
// (a 404 or 409 without its words: a proxy or gateway in front of it). The
// result stays kept; the console shows 「结果补报收到非服务器应答（HTTP N）」
// until a result is taken again.
void note_foreign_result_reply(int status);
void note_result_reply_ok();

// An action's result waiting for the server, as the action poll last saw
// it: shown on the console while it waits (no new action is claimed then).
struct WaitingResult {
  std::string action_id;
  core::Timestamp since{};   // the first failed report
  std::string last_answer;   // "HTTP 503 …", "HTTP 403 (非服务器应答)", a transport error
  int attempts = 0;
  std::chrono::seconds retry_in{0};
};
// Replaces the list (an empty one ends the notice).
void set_results_waiting(std::vector<WaitingResult> waiting);

// The problems that last, for the console: a list of {code
// ("token_revoked" | "device_moved" | "device_held" | "out_of_sight" |
// "read_only" | "result_reply_foreign" | "result_waiting" |
// "registration_pending" | "reply_foreign"; "result_waiting" per
// waiting action, with its `action_id` and `last_answer`),
// message (what happened and what to do; "N 条改动因无权限未同步" for
// the rows refused as out of sight, "本机凭证的用户为只读，改动未同步"
// while changes wait on a read-only user), since (UTC ISO + "Z"),
// refusals (for rows: how many), retry_in_seconds}.
Json link_problems();

// The remedy texts (shown in the log and the console).
std::string link_problem_message(LinkProblem problem);

// Test seam: the steady clock the holds are timed on (empty: the real one).
void set_link_steady_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// Test seam: forgets every problem.
void reset_link_state_for_tests();

}  // namespace korvana::link
