/*
 * Keeps in memory what currently stands between this client and the server, and decides whether an
 * HTTP reply really came from the server. Callers classify a reply with read_server_reply, then
 * report the outcome through the note_ and set_ functions; link_backoff tells them whether to hold
 * off, and link_problems turns the whole record into a list for display. All of it sits in one
 * LinkState behind one plain mutex, which is not recursive, so keys, messages and log lines are
 * made outside the lock.
 */
#include "src/link/link_state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/device.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::link {
namespace {

auto link_state_log() { return core::logger("src.sync.link_state"); }

using Steady = std::chrono::steady_clock;

// One unbroken run of refusals for one problem and one key. It outlives its hold: only a success,
// a refusal under another key or the test reset ends it.
struct LinkEpisode {
  size_t key = 0;  // the refused credential (and uuid); never logged
  core::Timestamp since{};  // shown on the console
  // Holds are timed on the steady clock: setting the wall clock (a day
  // ahead, then back) neither lengthens nor shortens them.
  Steady::time_point next_try{};
  // Refusals in this run, the first included; it sets the length of the next hold.
  int refusals = 0;
};

std::mutex& link_steady_mu() {
  static std::mutex m;
  return m;
}
std::function<Steady::time_point()>& link_steady_slot() {
  static std::function<Steady::time_point()> f;
  return f;
}
Steady::time_point link_steady_now() {
  // The function is copied out under the lock and called after it is released, so a test clock may
  // itself take locks or replace the clock.
  std::function<Steady::time_point()> f;
  {
    std::lock_guard g(link_steady_mu());
    f = link_steady_slot();
  }
  return f ? f() : Steady::now();
}

// `mu` guards every field here; functions copy what they need and release it before logging.
struct LinkState {
  std::mutex mu;
  // Indexed by the numeric value of LinkProblem, so those values must stay within 0 to 3; a
  // further problem needs a larger array and an entry in kLinkProblems.
  std::array<std::optional<LinkEpisode>, 4> episodes;
  std::optional<LinkEpisode>& slot(LinkProblem p) {
    return episodes[static_cast<size_t>(p)];
  }
  // Local changes refused for the credential's user: the push's rows (as
  // it keeps them on disk) and single calls of this process.
  std::map<std::string, RefusedRow> push_refused;
  // Tells an empty set that was reported from one that was not reported yet.
  bool push_refused_known = false;
  std::map<std::string, RefusedRow> call_refused;
  // The last reply to a kept result that was not the server's own.
  std::optional<int> foreign_status;
  // Meaningful only while foreign_status holds a value; the first reply of a run sets it.
  core::Timestamp foreign_since{};
  int foreign_count = 0;
  std::vector<WaitingResult> waiting;
  // Calls other than the result's answered by something not the server,
  // by what they were: the last status, since when, how many.
  struct Foreign {
    long status = 0;
    core::Timestamp since{};
    int count = 0;
  };
  std::map<std::string, Foreign> foreign_replies;
};

// Also the order in which link_problems lists these problems.
constexpr std::array<LinkProblem, 4> kLinkProblems = {
    LinkProblem::kTokenRevoked, LinkProblem::kDeviceMoved, LinkProblem::kDeviceHeld,
    LinkProblem::kRegistrationPending};

LinkState& link_state() {
  static LinkState s;
  return s;
}

// What identifies the refused party: the credential sent, and for the
// device also its uuid.
size_t link_key(LinkProblem p) {
  // A new token changes the hash, so a hold for the old one stops applying at once. The uuid is
  // left out for a revoked token, because replacing the uuid does not make the token valid.
  std::string text;
  for (const auto& [name, value] : server_auth().headers) text += name + ":" + value + "\n";
  if (p != LinkProblem::kTokenRevoked) text += get_device_uuid();
  return std::hash<std::string>{}(text);
}

const char* link_code(LinkProblem p) {
  switch (p) {
    case LinkProblem::kTokenRevoked: return "token_revoked";
    case LinkProblem::kDeviceMoved: return "device_moved";
    case LinkProblem::kDeviceHeld: return "device_held";
    case LinkProblem::kRegistrationPending: return "registration_pending";
  }
  return "";
}

// Doubles the first hold for each further refusal, up to a maximum. If the first were 10 s and the
// maximum 60 s, refusals 1 to 4 would give 10, 20, 40 and 60 s. The loop stops once the maximum is
// reached, so a large count can't overflow the duration.
std::chrono::seconds link_hold(LinkProblem p, int refusals) {
  const bool pending = p == LinkProblem::kRegistrationPending;
  const auto first = pending ? kRegisterRetryFirst : kLinkBackoffFirst;
  const auto last = pending ? kRegisterRetryMax : kLinkBackoffMax;
  auto hold = first;
  for (int i = 1; i < refusals && hold < last; ++i) hold *= 2;
  return std::min(hold, last);
}

std::chrono::seconds link_left(const LinkEpisode& e, Steady::time_point now) {
  if (now >= e.next_try) return std::chrono::seconds(0);
  // Rounded up, so 0.2 s left reads as 1 and zero means that the hold is over.
  return std::chrono::ceil<std::chrono::seconds>(e.next_try - now);
}

}  // namespace

std::string link_problem_message(LinkProblem problem) {
  if (problem == LinkProblem::kTokenRevoked)
    return "本设备的令牌被服务器拒绝（HTTP 401）：令牌已被吊销或已失效，同步与云端动作已暂停。"
           "请在云端为本机重新生成安装码，在本机 /setup 页面重新安装（或在 /console 写入新的 "
           "AGENT_TOKEN）；写入后自动恢复，无需重启。";
  if (problem == LinkProblem::kRegistrationPending)
    return "本设备向服务器注册未完成（未收到服务器本身的应答：网络中断，或服务器前的代理、网关"
           "返回了自己的页面），注册完成前本机不领取云端动作；将按退避自动重试，恢复后无需操作。";
  if (problem == LinkProblem::kDeviceHeld)
    return "本机 device_uuid 已绑定其他用户的有效凭证（HTTP 403），本机没有设备号，账号锁无法使用。"
           "请该用户或公司管理员在云端撤销该设备上的凭证后再试；或删除数据目录中的 device_uuid "
           "文件（" +
           (config::user_data_root() / "device_uuid").string() +
           "）并重启客户端，本机将作为新设备注册。";
  // kDeviceMoved has no test of its own and ends here; a new LinkProblem would get this text too
  // unless it is given a branch above.
  return "本机 device_uuid 已在其他公司注册（HTTP 409），本机没有设备号，账号锁无法使用。"
         "请删除数据目录中的 device_uuid 文件（" +
         (config::user_data_root() / "device_uuid").string() +
         "）并重启客户端，本机将作为新设备注册。";
}

std::optional<std::chrono::seconds> link_backoff(LinkProblem problem) {
  auto& s = link_state();
  {
    // A first look without the key: in the usual case of no episode it saves collecting the
    // credential and the device uuid.
    std::lock_guard lock(s.mu);
    if (!s.slot(problem)) return std::nullopt;
  }
  const size_t key = link_key(problem);
  const auto now = link_steady_now();
  std::lock_guard lock(s.mu);
  // The slot is read again because the lock was released while the key was made, and another
  // thread may have cleared or replaced the episode.
  auto& e = s.slot(problem);
  if (!e || e->key != key) return std::nullopt;
  auto left = link_left(*e, now);
  // An expired hold lets the caller try again but leaves the episode in place, so the problem
  // stays listed and the next refusal continues the doubling.
  if (left.count() <= 0) return std::nullopt;
  return left;
}

// Records one refusal and starts the next hold. The first of a run is logged as a warning with the
// full message, repeats only at debug level, so a long outage doesn't fill the log.
void note_link_refused(LinkProblem problem) {
  const size_t key = link_key(problem);
  const auto now = link_steady_now();
  bool first = false;
  std::chrono::seconds hold{};
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    auto& e = s.slot(problem);
    if (!e || e->key != key) {
      // A refusal under another key starts a new run: the count begins at 0, becomes 1 just below,
      // and the hold falls back to the shortest.
      e = LinkEpisode{key, core::now_utc(), now, 0};
      first = true;
    }
    ++e->refusals;
    hold = link_hold(problem, e->refusals);
    e->next_try = now + hold;
  }
  if (first) {
    link_state_log()->warn("[link] {}", link_problem_message(problem));
  } else {
    link_state_log()->debug("[link] {} 仍被拒绝，{}s 后再试", link_code(problem), hold.count());
  }
}

// Clears the episode whatever its key, and logs the recovery only if there was one, so it can be
// called after every success.
void note_link_ok(LinkProblem problem) {
  auto& s = link_state();
  bool had = false;
  {
    std::lock_guard lock(s.mu);
    auto& e = s.slot(problem);
    had = e.has_value();
    e.reset();
  }
  if (had) link_state_log()->info("[link] {} 已恢复", link_code(problem));
}

// Recognises the two 403 texts that concern a row or the user's role, found anywhere in `text`.
// Any other 403 gives nothing, so it isn't recorded as a row refusal.
std::optional<RowRefusal> row_refusal_of(long status, const std::string& text) {
  if (status != 403) return std::nullopt;
  if (text.find("你没有权限操作该候选人") != std::string::npos) return RowRefusal::kOutOfSight;
  if (text.find("只读角色无权管理客户端凭证") != std::string::npos) return RowRefusal::kReadOnly;
  return std::nullopt;
}

namespace {

// Whether `v` names `subject` (a number or its text).
bool reply_names(const Json& v, const std::string& subject) {
  // An empty subject matches nothing, so a reply can't pass by naming an empty id. Otherwise 12
  // and "12" both match subject "12", while 12.0 does not.
  if (subject.empty()) return false;
  if (v.is_string()) return v.get<std::string>() == subject;
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>()) == subject;
  return false;
}

}  // namespace

namespace {

// The server's 401 texts for a refused credential (the client credential
// check, the request's bearer identity).
bool server_401_text(const Json& detail) {
  if (!detail.is_string()) return false;
  const std::string& d = detail.get_ref<const std::string&>();
  // The first three texts must match exactly; the last is a prefix test, so more text may follow
  // it.
  return d == "invalid or revoked agent token" || d == "未登录或 token 无效" || d == "未登录" ||
         d.rfind("invalid sync token", 0) == 0;
}

// The server's validation list: [{"loc": […], "msg": "…", "type": "…"}, …].
bool server_validation_list(const Json& detail) {
  // An empty list is rejected, since the loop below would otherwise accept it without checking
  // anything. A missing field reads as null and fails its type test.
  if (!detail.is_array() || detail.empty()) return false;
  for (const Json& item : detail)
    if (!item.is_object() || !item.value("loc", Json()).is_array() ||
        !item.value("msg", Json()).is_string() || !item.value("type", Json()).is_string())
      return false;
  return true;
}

// A refusal of a body the server reads itself (result, claim): its
// validation list, or its own text for a body past its size.
bool server_body_refusal(long status, const Json& detail) {
  if (status == 413) return detail.is_string() && detail.get<std::string>() == "Request Entity Too Large";
  return server_validation_list(detail);
}

}  // namespace

// Judges whether a reply is the server's own and what it means for the route. Each check that
// fails returns `out` with its default meaning, so a proxy's or gateway's page is not taken for a
// success or a refusal. The order is: server id, content type, success shapes, then refusals by
// status.
ServerReply read_server_reply(ReplyRoute route, const std::string& subject, long status,
                              const std::string& content_type, const std::string& body,
                              const std::string& server_id) {
  ServerReply out;
  // Once the server's id is known, only answers naming it are its own
  // (the registration itself is where the id is learnt).
  if (route != ReplyRoute::kRegistration) {
    // The check is skipped while no id is known, as with a server that sends none; after that a
    // missing or different id is enough to reject the reply.
    if (auto known = registered_server_id(); known && !known->empty() && server_id != *known)
      return out;
  }
  const std::string type = core::lower(content_type);
  // A missing content type is let through and left to the body checks; "application/problem+json"
  // passes, "text/html" does not.
  if (!type.empty() && type.find("json") == std::string::npos) return out;
  // A plain call may succeed with no body, such as a 204, so this comes before parsing, where an
  // empty body would count as unreadable.
  if (route == ReplyRoute::kCall && status >= 200 && status < 300 && core::trim(body).empty()) {
    out.meaning = ReplyMeaning::kTaken;
    return out;
  }
  const Json reply = parse_json_or(body, nullptr);
  if (route == ReplyRoute::kCall && status >= 200 && status < 300) {
    // Text that doesn't parse becomes null, so for a plain call any JSON value other than null
    // counts as taken.
    if (!reply.is_null()) out.meaning = ReplyMeaning::kTaken;
    return out;
  }
  if (!reply.is_object()) return out;
  if (status >= 200 && status < 300) {
    bool named = false;
    if (route == ReplyRoute::kPending) {
      // The pending list has no subject to echo and needs no `ok`; an `items` array is enough,
      // even an empty one.
      named = reply.value("items", Json()).is_array();
    } else if (reply.value("ok", Json()) == Json(true)) {
      switch (route) {
        case ReplyRoute::kClaim:
        case ReplyRoute::kResult:
          // The reply must echo the action asked about: for subject "7", {"ok": true, "id": 7}
          // counts and id 8 does not.
          named = reply_names(reply.value("id", Json()), subject);
          break;
        case ReplyRoute::kPushRow:
          named = reply_names(reply.value("data_id", Json()), subject);
          break;
        case ReplyRoute::kRegistration: {
          named = reply.value("device_id", Json()).is_number_integer();
          // A reply naming another server than its header is no answer.
          const Json id = reply.value("server_id", Json());
          if (named && !server_id.empty() && id.is_string() && id.get<std::string>() != server_id)
            named = false;
          break;
        }
        // Neither value reaches this switch, as pending is handled above and successful calls have
        // returned; they are listed to cover the whole enum.
        case ReplyRoute::kPending:
        case ReplyRoute::kCall:
          break;
      }
    }
    if (named) out.meaning = ReplyMeaning::kTaken;
    return out;
  }
  // A refusal: the server's error shape, with its code where it has one.
  if (!reply.contains("detail") || reply["detail"].is_null()) return out;
  const Json& detail = reply["detail"];
  std::string code;
  // A code at the top level wins over one inside `detail`.
  if (reply.value("code", Json()).is_string())
    code = reply["code"].get<std::string>();
  else if (detail.is_object() && detail.value("code", Json()).is_string())
    code = detail["code"].get<std::string>();
  const bool body_route = route == ReplyRoute::kResult || route == ReplyRoute::kClaim;
  if (status == 401) {
    // A 401 counts against the credential only with one of the server's own texts; otherwise a
    // login page in front of the server could look like a revoked token.
    if (server_401_text(detail)) out.meaning = ReplyMeaning::kRights;
  } else if (status == 400 || status == 413 || status == 422) {
    // Results and claims need the strict body check. Registration, push rows and plain calls
    // accept any non-null `detail`, and the pending list has no body to refuse.
    if (body_route ? server_body_refusal(status, detail) : route != ReplyRoute::kPending)
      out.meaning = ReplyMeaning::kRefused;
  } else if (route == ReplyRoute::kRegistration) {
    // Registration is tested before the general 403 branch, so a 403 or 409 with an unexpected
    // text keeps the default meaning and isn't read as a device conflict.
    const std::string d = detail.is_string() ? detail.get<std::string>() : std::string();
    if (status == 409 && d == "device_uuid 已在其他公司注册") out.meaning = ReplyMeaning::kRefused;
    if (status == 403 && d.rfind("device_uuid 已绑定其他用户的有效凭证", 0) == 0)
      out.meaning = ReplyMeaning::kRights;
  } else if (status == 403) {
    // On the remaining routes a 403 in the server's error shape concerns the user's rights,
    // whatever its text.
    out.meaning = ReplyMeaning::kRights;
  } else if (route == ReplyRoute::kResult && (status == 404 || status == 409)) {
    // When a code is present it decides alone: an unknown code keeps the default meaning even if
    // the detail names the action.
    if (!code.empty()) {
      if (code == "action_unknown" || code == "action_finished" ||
          code == "action_not_claimed_here")
        out.meaning = ReplyMeaning::kEnded;
    } else if (detail.is_string()) {
      // Servers before the code: their detail names the action.
      const std::string& d = detail.get_ref<const std::string&>();
      const std::string prefix = "action " + subject;
      // The character after the id must be a space or the end, so subject "12" matches "action 12
      // not found" but not "action 123 not found".
      if (!subject.empty() && d.rfind(prefix, 0) == 0 &&
          (d.size() == prefix.size() || d[prefix.size()] == ' '))
        out.meaning = ReplyMeaning::kEnded;
    }
  } else if (route == ReplyRoute::kClaim && status == 409) {
    // For a claim, a 409 with any detail means the action is no longer to be had; no code is
    // needed.
    out.meaning = ReplyMeaning::kEnded;
  } else if (route == ReplyRoute::kPushRow && status == 404) {
    // The push routes always exist; the server's own 404 names the row it
    // did not find ("candidate 12 not found"). Any other 404 (something in
    // front of the server during a deploy) is no answer.
    if (detail.is_string() && !subject.empty() &&
        detail.get_ref<const std::string&>().find(" " + subject + " ") != std::string::npos)
      out.meaning = ReplyMeaning::kRefused;
  } else if (route == ReplyRoute::kPushRow && status >= 400 && status < 500 && status != 405 &&
             status != 408 && status != 429) {
    // Takes the remaining 4xx statuses, such as 409 or 410. 405, 408 and 429 are left out because
    // they say nothing about the row itself, so it isn't marked as refused.
    out.meaning = ReplyMeaning::kRefused;
  }
  // Set even when the meaning stayed at its default; successes and the early returns above carry
  // no code.
  out.code = code;
  return out;
}

void note_foreign_reply(const std::string& what, long status) {
  bool first = false;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    // try_emplace leaves an existing entry alone, so `since` keeps the start of the run while
    // status and count follow the latest reply. Only the first reply of a run is logged as a
    // warning.
    auto [it, added] = s.foreign_replies.try_emplace(what);
    first = added;
    if (added) it->second.since = core::now_utc();
    it->second.status = status;
    ++it->second.count;
  }
  if (first)
    link_state_log()->warn("[link] {}收到非服务器应答（HTTP {}），不当作服务器的答复，按原节奏重试",
                           what, status);
}

void note_reply_ok(const std::string& what) {
  bool had = false;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    // Erasing the entry ends the run, so the next foreign reply for the same call warns again with
    // a new start time.
    had = s.foreign_replies.erase(what) > 0;
  }
  if (had) link_state_log()->info("[link] {}已收到服务器应答", what);
}

const char* row_refusal_code(RowRefusal reason) {
  return reason == RowRefusal::kReadOnly ? "read_only" : "out_of_sight";
}

// The inverse of row_refusal_code; the two must be kept in step. An unknown code gives nothing and
// is not mapped to a default reason.
std::optional<RowRefusal> row_refusal_from_code(const std::string& code) {
  if (code == "out_of_sight") return RowRefusal::kOutOfSight;
  if (code == "read_only") return RowRefusal::kReadOnly;
  return std::nullopt;
}

// Replaces the push's whole set, so a row missing from `rows` is no longer refused; if a key
// occurs twice, the later entry stays.
void set_push_refused_rows(const std::vector<RefusedRow>& rows, bool writes_taken) {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  s.push_refused.clear();
  for (const auto& r : rows) s.push_refused[r.key] = r;
  s.push_refused_known = true;
  if (!writes_taken) return;
  // Writes that were taken show that the user is not read-only, so those refusals of single calls
  // are dropped. Out-of-sight ones concern single rows and stay until their own call succeeds.
  for (auto it = s.call_refused.begin(); it != s.call_refused.end();) {
    if (it->second.reason == RowRefusal::kReadOnly)
      it = s.call_refused.erase(it);
    else
      ++it;
  }
}

bool push_refused_rows_known() {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  return s.push_refused_known;
}

void note_call_refused(const std::string& key, RowRefusal reason) {
  bool first = false;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    auto it = s.call_refused.find(key);
    // A changed reason counts as a new refusal, with a new time and a new log line; a repeat for
    // the same reason keeps the original time and stays silent.
    first = it == s.call_refused.end() || it->second.reason != reason;
    if (first) s.call_refused[key] = RefusedRow{key, reason, core::now_utc()};
  }
  if (!first) return;
  if (reason == RowRefusal::kOutOfSight)
    link_state_log()->warn("[link] {} 被服务器拒绝：不在本机凭证用户的可见范围内，未同步", key);
  else
    link_state_log()->warn("[link] {} 被服务器拒绝：本机凭证的用户为只读，未同步", key);
}

void note_call_taken(const std::string& key) {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  s.call_refused.erase(key);
}

size_t rows_refused(RowRefusal reason) {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  size_t n = 0;
  // Sums both maps; each comparison adds 1 or 0.
  for (const auto* rows : {&s.push_refused, &s.call_refused})
    for (const auto& [key, row] : *rows) n += row.reason == reason;
  return n;
}

void note_foreign_result_reply(int status) {
  bool first = false;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    // An empty status marks the start of a run, so the time is set once while status and count go
    // on changing.
    first = !s.foreign_status;
    if (first) s.foreign_since = core::now_utc();
    s.foreign_status = status;
    ++s.foreign_count;
  }
  if (first)
    link_state_log()->warn("[link] 结果补报收到非服务器应答（HTTP {}），结果保留，之后每轮再报", status);
}

void note_result_reply_ok() {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  s.foreign_status.reset();
  s.foreign_count = 0;
}

// Takes a full replacement list, so an empty vector clears the entries that link_problems shows.
void set_results_waiting(std::vector<WaitingResult> waiting) {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  s.waiting = std::move(waiting);
}

// Builds the list in a fixed order: link problems, refused rows, foreign replies, waiting results.
// Each part takes the lock for itself and releases it before making messages, so an update may
// fall between two parts. `refusals` counts a different thing in each: refusals, rows, foreign
// replies or attempts.
Json link_problems() {
  Json out = Json::array();
  const auto now = link_steady_now();
  for (LinkProblem p : kLinkProblems) {
    std::optional<LinkEpisode> e;
    {
      auto& s = link_state();
      std::lock_guard lock(s.mu);
      e = s.slot(p);
    }
    // An episode is listed whether or not it matches the current credential; once its hold has run
    // out, retry_in_seconds is 0.
    if (!e) continue;
    out.push_back(Json{{"code", link_code(p)},
                       {"message", link_problem_message(p)},
                       {"since", core::to_event_ts(e->since)},
                       {"refusals", e->refusals},
                       {"retry_in_seconds", link_left(*e, now).count()}});
  }
  for (RowRefusal reason : {RowRefusal::kOutOfSight, RowRefusal::kReadOnly}) {
    size_t refused = 0;
    // Starts at the largest time so that min finds the oldest refusal; the check for zero rows
    // below keeps this start value from being formatted.
    core::Timestamp since = core::Timestamp::max();
    {
      auto& s = link_state();
      std::lock_guard lock(s.mu);
      for (const auto* rows : {&s.push_refused, &s.call_refused}) {
        for (const auto& [key, row] : *rows) {
          if (row.reason != reason) continue;
          ++refused;
          since = std::min(since, row.since);
        }
      }
    }
    if (refused == 0) continue;
    const std::string message = reason == RowRefusal::kReadOnly
                                    ? std::string("本机凭证的用户为只读，改动未同步")
                                    : std::to_string(refused) + " 条改动因无权限未同步";
    out.push_back(Json{{"code", row_refusal_code(reason)},
                       {"message", message},
                       {"since", core::to_event_ts(since)},
                       {"refusals", refused},
                       {"retry_in_seconds", 0}});
  }
  core::Timestamp since{};
  std::optional<int> foreign;
  int foreign_count = 0;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    foreign = s.foreign_status;
    foreign_count = s.foreign_count;
    since = s.foreign_since;
  }
  if (foreign)
    out.push_back(Json{{"code", "result_reply_foreign"},
                       {"message", "结果补报收到非服务器应答（HTTP " + std::to_string(*foreign) + "）"},
                       {"since", core::to_event_ts(since)},
                       {"refusals", foreign_count},
                       {"retry_in_seconds", 0}});
  std::map<std::string, LinkState::Foreign> replies;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    replies = s.foreign_replies;
  }
  for (const auto& [what, f] : replies)
    out.push_back(Json{{"code", "reply_foreign"},
                       {"message", what + "收到非服务器应答（HTTP " + std::to_string(f.status) +
                                       "），不当作服务器的答复，按原节奏重试"},
                       {"since", core::to_event_ts(f.since)},
                       {"refusals", f.count},
                       {"retry_in_seconds", 0}});
  std::vector<WaitingResult> waiting;
  {
    auto& s = link_state();
    std::lock_guard lock(s.mu);
    waiting = s.waiting;
  }
  for (const WaitingResult& w : waiting)
    out.push_back(Json{{"code", "result_waiting"},
                       {"message", "动作 #" + w.action_id + " 的结果未送达服务器（最近应答：" +
                                       w.last_answer + "），" + std::to_string(w.retry_in.count()) +
                                       " 秒后补报；送达前本机不领取新动作"},
                       {"since", core::to_event_ts(w.since)},
                       {"refusals", w.attempts},
                       {"retry_in_seconds", w.retry_in.count()},
                       {"action_id", w.action_id},
                       {"last_answer", w.last_answer}});
  return out;
}

// An empty function restores the real steady clock.
void set_link_steady_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard g(link_steady_mu());
  link_steady_slot() = std::move(clock);
}

// Leaves the test clock installed; a test that set one must clear it separately. foreign_since can
// stay because the next run overwrites it.
void reset_link_state_for_tests() {
  auto& s = link_state();
  std::lock_guard lock(s.mu);
  for (auto& e : s.episodes) e.reset();
  s.push_refused.clear();
  s.push_refused_known = false;
  s.call_refused.clear();
  s.foreign_status.reset();
  s.foreign_count = 0;
  s.waiting.clear();
  s.foreign_replies.clear();
}

}  // namespace korvana::link
