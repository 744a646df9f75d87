/*
 * Queues outbound BOSS actions for HR invitations as pending_action rows, and later writes the
 * result of a finished action back to the interview record and the invite session. The sending
 * functions build a JSON payload after whatever guards they use, then enqueue_action derives a
 * dedup key from that payload and inserts a row unless a live or done one holds the key. The
 * session id stored in the payload links the two halves: on_action_completed reads it back to find
 * the session. There the record step runs before the session step, because it produces the
 * transcript line and site state that the session step uses.
 */
#include "src/domains/hr/invite/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::invite {

namespace {

std::shared_ptr<spdlog::logger> invite_dispatch_log() {
  return core::logger("src.domains.hr.services.auto_invite_dispatch");
}

// A refusal carries ok=false and no action id, and is returned before a row is queued, so the
// caller has nothing to track or cancel.
DispatchResult invite_dispatch_refused(std::string status, std::string reason) {
  return {false, std::move(status), std::nullopt, std::move(reason)};
}

// Non-object input, a missing key and null all collapse to "", so callers test a single empty
// value. Non-strings come back as JSON text: a session id stored as the integer 42 yields "42",
// which is how it gets into the dedup keys.
std::string invite_dispatch_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Loose truth test for flags of varying JSON type. Numbers count when nonzero, containers when
// they have elements, and strings when they are non-empty, so the strings "false" and "0" are both
// true here.
bool invite_dispatch_flag(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

// Two different misses: nullopt means no candidate was found, while an empty string means the
// candidate exists but the trimmed name is blank. send_invite_message refuses each with its own
// status; the other senders just leave the name out of the payload.
std::optional<std::string> invite_dispatch_candidate_name(std::string_view data_id,
                                                          std::string_view tenant_id) {
  auto cand = repo::get_candidate(data_id, tenant_id);
  if (!cand) return std::nullopt;
  return std::string(core::trim(json_str(*cand, "name")));
}

std::string invite_dispatch_cut(std::string_view text, size_t n) {
  return core::utf8_prefix(text, n);
}

}  // namespace

// Absent values are written as null instead of being dropped, so the four keys are present in
// every result.
Json DispatchResult::to_json() const {
  return Json{{"ok", ok},
              {"status", status},
              {"action_id", action_id ? Json(*action_id) : Json()},
              {"reason", reason ? Json(*reason) : Json()}};
}

// A prefix test, so longer requester names that begin with this text are automatic too. Other
// requesters bypass the session guard below.
bool is_auto_request(std::string_view requested_by) {
  return requested_by.starts_with("auto_invite");
}

// Returns {blocked, reason}, so true means stop. It blocks only an automatic request whose session
// is found in one of kBlockAutoSendStatuses; a request from a person goes through even then. The
// guard fails open: an absent session or a failing lookup lets the message continue, the latter
// with a warning in the log.
std::pair<bool, std::string> session_blocks_auto_send(std::optional<int64_t> session_id,
                                                      std::string_view requested_by,
                                                      std::string_view tenant_id) {
  if (!session_id || !is_auto_request(requested_by)) return {false, ""};
  try {
    auto session = repo::get_invite_session(*session_id, tenant_id);
    if (!session) return {false, ""};
    const std::string status = json_str(*session, "status");
    if (std::find(kBlockAutoSendStatuses.begin(), kBlockAutoSendStatuses.end(), status) !=
        kBlockAutoSendStatuses.end()) {
      return {true, "会话已 " + status + "（人工接管/终态），自动发送已跳过，交由 HR 处理"};
    }
  } catch (const std::exception& e) {
    invite_dispatch_log()->warn("[auto_invite] session 守卫查询异常（放行，不阻塞）: {}", e.what());
  }
  return {false, ""};
}

// Returns {allowed, reason}, the opposite sense to session_blocks_auto_send. Two sliding windows
// are checked: messages to one candidate over 24 hours, and messages from one account owner, or
// from the whole system when no owner is given, over 60 seconds.
std::pair<bool, std::string> check_rate_limits(std::string_view data_id,
                                               std::optional<int64_t> boss_account_owner_user_id) {
  const core::Timestamp now = core::now_utc();
  const std::string day_ago = core::to_stored_text(now - std::chrono::hours(24));
  const std::string minute_ago = core::to_stored_text(now - std::chrono::seconds(60));
  // Only greetings use up quota, so interview cards, confirmations and scans are not counted. Rows
  // in other statuses, such as failed ones, are left out as well. The cutoffs are bound as stored
  // text, so the comparison relies on requested_at using that same format.
  constexpr const char* kCounted =
      "SELECT COUNT(*) FROM pending_action WHERE action_type = 'send_greeting' "
      "AND status IN ('pending', 'running', 'done') AND requested_at >= ?";
  const auto [candidate_24h, owner_1min] = storage::db().read([&](storage::Connection& c) {
    auto per_candidate =
        c.query_value(std::string(kCounted) + " AND data_id = ?", {day_ago, std::string(data_id)});
    std::optional<Json> per_owner;
    if (boss_account_owner_user_id) {
      // The owner is matched through the payload, so this depends on the key name that
      // send_invite_message writes. A row whose payload has no owner extracts as NULL, never
      // equals the bound id and so is not counted against any owner.
      per_owner = c.query_value(std::string(kCounted) +
                                    " AND CAST(json_extract(payload_json, "
                                    "'$.boss_account_owner_user_id') AS INTEGER) = ?",
                                {minute_ago, *boss_account_owner_user_id});
    } else {
      per_owner = c.query_value(kCounted, {minute_ago});
    }
    return std::make_pair(per_candidate ? repo::as_int(*per_candidate).value_or(0) : 0,
                          per_owner ? repo::as_int(*per_owner).value_or(0) : 0);
  });
  // The count covers rows already queued, not the message being asked for, so >= is needed: with a
  // limit of 3, three existing rows refuse the fourth message, while > would let it through.
  if (candidate_24h >= kMaxMsgPerCandidatePerDay) {
    return {
        false,
        fmt::format("候选人 24h 内已收 {} 条系统消息（上限 {}），为避免骚扰候选人，本次邀约已跳过。"
                    "请等待 24h 或人工跟进。",
                    candidate_24h, kMaxMsgPerCandidatePerDay)};
  }
  if (owner_1min >= kMaxMsgPerTenantPerMinute) {
    const std::string scope = boss_account_owner_user_id
                                  ? "owner_user_id=" + std::to_string(*boss_account_owner_user_id)
                                  : std::string("系统全局");
    return {
        false,
        fmt::format(
            "{} 1 分钟内已派发 {} 条 BOSS 消息（上限 {}），为防 BOSS 风控识别异常，本次邀约延后。",
            scope, owner_1min, kMaxMsgPerTenantPerMinute)};
  }
  return {true, ""};
}

// Builds the string that decides whether two requests are the same action. Each type uses what
// identifies it: message text for greetings, the time slot for cards, the session for
// confirmations, and a clock bucket for the rest. The payload must therefore be complete, session
// id included, before this runs.
std::string make_dedup_key(std::string_view action_type, std::string_view data_id,
                           const Json& payload) {
  const std::string sid = invite_dispatch_text(payload, "__auto_invite_session_id");
  const std::string id(data_id);
  if (action_type == "send_greeting") {
    // Hashing keeps the key short whatever the message length; 16 hex digits hold 64 bits of the
    // digest. Trimming first means that texts differing only in outer whitespace share a key.
    const std::string h =
        core::sha256_hex(std::string(core::trim(invite_dispatch_text(payload, "text"))))
            .substr(0, 16);
    return sid.empty() ? "send:" + id + ":" + h : "auto_invite_msg:" + id + ":" + sid + ":" + h;
  }
  if (action_type == "send_invite_interview_rpa") {
    // Only date and start time identify the card. A second request for the same slot that changes
    // just the note, location, end time or prepare_only gets the same key and is reported as a
    // duplicate.
    const std::string d = invite_dispatch_text(payload, "date");
    const std::string t = invite_dispatch_text(payload, "start_time");
    return sid.empty() ? "invite:" + id + ":" + d + ":" + t
                       : "invite:" + id + ":" + sid + ":" + d + ":" + t;
  }
  // With no time part, the key stays taken for as long as a pending, running or done confirmation
  // exists for this candidate and session. Without a session id the key ends in a bare colon, so
  // those confirmations share one key per candidate.
  if (action_type == "confirm_prepared_invite_rpa") return "confirm:" + id + ":" + sid;
  const core::CivilTime c = core::civil(core::now_utc());
  if (action_type == "scan_inbound") {
    // Integer division rounds the minute down to a multiple of five: 13 / 5 * 5 is 10 and 17 / 5 *
    // 5 is 15. Scans at 10:11 and 10:14 share a key, while one at 10:15 starts a new bucket.
    return fmt::format("scan_inbound:{}:{}:{:04d}{:02d}{:02d}{:02d}{:02d}", id, sid, c.year,
                       c.month, c.day, c.hour, c.minute / 5 * 5);
  }
  // Other action types are limited to one per candidate and clock minute. The bucket follows the
  // minute on the clock, so requests a second apart on either side of a minute change are both
  // queued.
  return fmt::format("{}:{}:{:04d}{:02d}{:02d}{:02d}{:02d}", action_type, id, c.year, c.month,
                     c.day, c.hour, c.minute);
}

// The lookup and the insert share one transaction, so the check for an existing key and the new
// row belong to the same unit of work.
DispatchResult enqueue_action(std::string_view action_type, std::string_view data_id,
                              const Json& payload, std::string_view requested_by,
                              std::string_view tenant_id) {
  const std::string key = make_dedup_key(action_type, data_id, payload);
  const std::string tenant = repo::tid(tenant_id);
  return storage::db().transaction([&](storage::Connection& c) {
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    newest.limit = 1;
    // Only these three statuses hold a key. Once an action ends in another one, such as failed,
    // the same request can be queued again. Ordering by id descending reports the latest holder if
    // there are several.
    auto existing = storage::select_one(
        c, pending_action_table(),
        storage::Where().eq("idempotency_key", key).in("status", {"pending", "running", "done"}),
        newest);
    if (existing) {
      const int64_t id = json_int(*existing, "id");
      // A duplicate counts as success: ok is true and the id is that of the existing row. Callers
      // that must know whether a new row was made have to look at the status.
      return DispatchResult{true, "duplicate_skipped", id,
                            "已有同 dedup_key 的 PA #" + std::to_string(id) +
                                " (status=" + json_str(*existing, "status") + ")"};
    }
    const int64_t id = storage::insert(c, pending_action_table(),
                                       {{"tenant_id", tenant},
                                        {"data_id", std::string(data_id)},
                                        {"action_type", std::string(action_type)},
                                        {"payload_json", payload},
                                        {"status", "pending"},
                                        {"requested_by", std::string(requested_by)},
                                        {"idempotency_key", key}});
    return DispatchResult{true, "queued", id, std::nullopt};
  });
}

// Checks run in order and the first refusal wins, with no row queued. The text is trimmed once at
// the top, and that trimmed form is what gets tested, stored and hashed for the dedup key.
DispatchResult send_invite_message(const InviteMessageRequest& request) {
  const std::string text(core::trim(request.text));
  if (text.empty()) return invite_dispatch_refused("skipped", "text 为空");
  auto [blocked, why] =
      session_blocks_auto_send(request.session_id, request.requested_by, request.tenant_id);
  if (blocked) return invite_dispatch_refused("skipped", why);
  auto name = invite_dispatch_candidate_name(request.data_id, request.tenant_id);
  if (!name) {
    return invite_dispatch_refused("candidate_not_found", "候选人 " + request.data_id + " 不存在");
  }
  if (name->empty()) {
    return invite_dispatch_refused("skipped",
                                   "候选人 " + request.data_id + " name 为空，BOSS 搜索无法定位");
  }
  // Skipping this lifts both the candidate and the owner limit, but the session guard has already
  // run and enqueue_action still rejects duplicates.
  if (!request.skip_rate_check) {
    auto [allowed, reason] = check_rate_limits(request.data_id, request.boss_account_owner_user_id);
    if (!allowed) return invite_dispatch_refused("rate_limited", reason);
  }
  Json payload = {{"text", text}, {"__candidate_name", *name}};
  // The key is added only when a session exists. Its absence selects the "send:" form of the dedup
  // key, and on completion leaves no session to update.
  if (request.session_id) payload["__auto_invite_session_id"] = *request.session_id;
  if (request.boss_account_owner_user_id) {
    payload["boss_account_owner_user_id"] = *request.boss_account_owner_user_id;
  }
  return enqueue_action("send_greeting", request.data_id, payload, request.requested_by,
                        request.tenant_id);
}

// Date and start time are mandatory because they form the dedup key. Unlike greetings, cards pass
// the session guard but no rate check.
DispatchResult send_interview_invitation(const InvitationCardRequest& request) {
  if (request.date.empty() || request.start_time.empty()) {
    return invite_dispatch_refused("skipped", "date / start_time 必填");
  }
  auto [blocked, why] =
      session_blocks_auto_send(request.session_id, request.requested_by, request.tenant_id);
  if (blocked) return invite_dispatch_refused("skipped", why);
  // prepare_only is read again on completion, where it decides whether the record becomes
  // "prepared" or "sent".
  Json payload = {{"date", request.date},
                  {"start_time", request.start_time},
                  {"end_time", request.end_time},
                  {"location", request.location},
                  {"note", request.note},
                  {"online", request.online},
                  {"job_title", request.job_title},
                  {"dry_run", false},
                  {"prepare_only", request.prepare_only}};
  // The name is optional here: an unknown candidate or a blank name drops the field and the card
  // is still queued, whereas send_invite_message refuses in both cases.
  if (auto name = invite_dispatch_candidate_name(request.data_id, request.tenant_id);
      name && !name->empty()) {
    payload["__candidate_name"] = *name;
  }
  if (request.session_id) payload["__auto_invite_session_id"] = *request.session_id;
  if (request.boss_account_owner_user_id) {
    payload["boss_account_owner_user_id"] = *request.boss_account_owner_user_id;
  }
  return enqueue_action("send_invite_interview_rpa", request.data_id, payload, request.requested_by,
                        request.tenant_id);
}

// Queues the second step for a card made with prepare_only. No guard or rate check is applied
// here; repeats are held back by the dedup key alone, which is built from the candidate and
// session.
DispatchResult send_confirm_prepared_invite(std::string_view data_id, std::string_view tenant_id,
                                            std::string_view requested_by,
                                            std::optional<int64_t> session_id,
                                            std::optional<int64_t> boss_account_owner_user_id) {
  Json payload = Json::object();
  if (auto name = invite_dispatch_candidate_name(data_id, tenant_id); name && !name->empty()) {
    payload["__candidate_name"] = *name;
  }
  if (session_id) payload["__auto_invite_session_id"] = *session_id;
  if (boss_account_owner_user_id)
    payload["boss_account_owner_user_id"] = *boss_account_owner_user_id;
  return enqueue_action("confirm_prepared_invite_rpa", data_id, payload, requested_by, tenant_id);
}

// The session id is required, unlike in the other senders, and it forms part of the five-minute
// dedup key. on_action_completed ignores this action type, so a finished scan changes neither the
// record nor the session there.
DispatchResult send_scan_inbound(std::string_view data_id, std::string_view tenant_id,
                                 int64_t session_id, std::string_view requested_by) {
  Json payload = {{"__auto_invite_session_id", session_id}};
  if (auto name = invite_dispatch_candidate_name(data_id, tenant_id); name && !name->empty()) {
    payload["__candidate_name"] = *name;
  }
  return enqueue_action("scan_inbound", data_id, payload, requested_by, tenant_id);
}

// Tells failures that need a person from ordinary ones. The record step and the session step both
// call it with the same inputs, so a card marked needs_review goes together with a session in
// human_takeover.
std::pair<bool, std::string> is_non_retryable_invite_failure(
    const std::optional<std::string>& error, const Json& result_details) {
  const Json details = result_details.is_object() ? result_details : Json::object();
  // The explicit error comes first; the one inside the details is used only when the first is
  // missing or blank.
  std::string error_text(core::trim(error.value_or("")));
  if (error_text.empty()) error_text = invite_dispatch_text(details, "error");
  const Json diagnostic = details.value("diagnostic", Json::object());
  std::vector<std::string> buttons;
  if (diagnostic.is_object()) {
    for (const Json& b : diagnostic.value("buttonTexts", Json::array())) {
      buttons.push_back(b.is_string() ? b.get<std::string>() : b.dump());
    }
  }
  const std::string button_text = core::join(buttons, " ");
  // Evidence of an overlay is either a blocker flagged as the chat mask or a non-empty list of
  // masks.
  bool mask_blocked = false;
  if (diagnostic.is_object()) {
    const Json blocker = diagnostic.value("blocker", Json::object());
    mask_blocked = invite_dispatch_flag(blocker, "isChatMask");
    const Json masks = diagnostic.value("masks", Json::array());
    mask_blocked = mask_blocked || (masks.is_array() && !masks.empty());
  }
  // This phrase is conclusive wherever it turns up, in the error or in a button label captured by
  // the diagnostic, so either place is enough.
  if (error_text.find("双方回复后可用") != std::string::npos ||
      button_text.find("双方回复后可用") != std::string::npos) {
    return {true, "BOSS 邀面按钮显示“双方回复后可用”，当前对话未满足 BOSS 发邀面卡条件"};
  }
  // The mask message alone is not enough. Without supporting evidence in the diagnostic the
  // failure is treated as ordinary.
  if (error_text.find("邀面按钮被 BOSS 对话区加载遮罩阻挡") != std::string::npos && mask_blocked) {
    return {true, "BOSS 对话区遮罩持续阻挡邀面按钮，疑似当前候选人暂不可发原生邀面卡"};
  }
  return {false, ""};
}

namespace {

// Carries results from the record step to the session step: line becomes the transcript entry, and
// site_state is the invitation state reported by the action, empty when none was reported.
struct InviteHookOutcome {
  std::string line;
  std::string site_state;
};

bool invite_hook_in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Table A for the confirmation of a prepared card.
Json invite_hook_confirm_fields(const Json& details, bool success,
                                const std::optional<std::string>& error, const Json& record,
                                InviteHookOutcome& out) {
  const bool skipped = invite_dispatch_flag(details, "skipped_by_perception");
  const bool review = invite_dispatch_flag(details, "needs_human_review") ||
                      invite_dispatch_flag(details, "degraded");
  const std::string now = core::to_stored_text(core::now_utc());
  Json fields = Json::object();
  // A perception skip is tested before success, because then nothing was confirmed and the
  // observed state decides. Inside, a review flag outranks that state. A state in neither list
  // leaves the fields empty, so the record is not touched.
  if (skipped) {
    out.site_state = invite_dispatch_text(details, "boss_invitation_status");
    const std::string reason = invite_dispatch_text(details, "skip_reason");
    out.line = "[BOSS 邀面卡片-确认前已跳过] 现场=" +
               (out.site_state.empty() ? std::string("unknown") : out.site_state) +
               "，原因=" + (reason.empty() ? std::string("send_gate") : reason);
    if (review) {
      fields["invitation_status"] = "needs_review";
      fields["invitation_error"] = invite_dispatch_cut(
          "[needs_review] confirm 前感知到现场分叉/降级：" +
              (out.site_state.empty() ? std::string("unknown") : out.site_state),
          500);
    } else if (invite_hook_in(out.site_state, {"sent", "accepted", "arrived"})) {
      fields["invitation_status"] = out.site_state;
      fields["invitation_error"] = nullptr;
      // The card was already out before this attempt, so an existing send time is kept. The plain
      // success branch below overwrites it, since the send happened just now.
      if (record.value("invitation_sent_at", Json()).is_null()) fields["invitation_sent_at"] = now;
    } else if (invite_hook_in(out.site_state, {"declined", "cancelled", "prepared"})) {
      fields["invitation_status"] = out.site_state;
      fields["invitation_error"] = nullptr;
    }
  } else if (success) {
    out.line = "[BOSS 邀面卡片-已确认发送]";
    fields["invitation_status"] = "sent";
    fields["invitation_sent_at"] = now;
  } else {
    out.line = "[BOSS 邀面卡片-确认发送失败]";
    // Only the error is stored; invitation_status keeps its earlier value, unlike a failed card,
    // which is moved to rpa_failed or needs_review.
    fields["invitation_error"] =
        invite_dispatch_cut(error && !error->empty() ? *error : std::string("确认发送失败"), 500);
  }
  return fields;
}

// Table A for an invitation card.
Json invite_hook_card_fields(const Json& payload, const Json& details, bool success,
                             const std::optional<std::string>& error, const Json& record,
                             InviteHookOutcome& out) {
  const bool reconciled = invite_dispatch_flag(details, "reconciled_from_boss");
  out.site_state = invite_dispatch_text(details, "invitation_status");
  if (out.site_state.empty())
    out.site_state = invite_dispatch_text(details, "boss_invitation_status");
  const std::string reason = invite_dispatch_text(details, "skip_reason");
  const bool prepare_only = invite_dispatch_flag(payload, "prepare_only");
  out.line = reconciled     ? "[BOSS 邀面卡片-现场协调]"
             : prepare_only ? "[BOSS 邀面卡片-待发送]"
                            : "[BOSS 邀面卡片-已发送]";
  out.line += " " + invite_dispatch_text(payload, "date") + " " +
              invite_dispatch_text(payload, "start_time");
  if (reconciled && !out.site_state.empty()) {
    out.line += "（BOSS现场=" + out.site_state + "，原因=" + reason + "）";
  }
  if (const std::string note = invite_dispatch_text(payload, "note"); !note.empty()) {
    out.line += "，备注: " + core::utf8_prefix(note, 200);
  }

  const std::string now = core::to_stored_text(core::now_utc());
  Json fields = {{"invitation_channel", "boss"}};
  if (!success) {
    auto [non_retryable, why] = is_non_retryable_invite_failure(error, details);
    if (non_retryable) {
      fields["invitation_status"] = "needs_review";
      // Cutting at 480 leaves room for the tag within the 500 used for the other error texts:
      // "[needs_review] " adds 15 characters, giving at most 495, and "[rpa_failed] " adds 13.
      fields["invitation_error"] = "[needs_review] " + core::utf8_prefix(why, 480);
    } else {
      fields["invitation_status"] = "rpa_failed";
      fields["invitation_error"] =
          "[rpa_failed] " + core::utf8_prefix(error && !error->empty() ? *error : "未知错误", 480);
    }
    fields["invitation_sent_at"] = now;
    return fields;
  }
  // The states copied from this value have at most 8 characters, so the cut leaves them whole.
  const std::string state = core::utf8_prefix(out.site_state, 16);
  if (reconciled) {
    if (invite_hook_in(out.site_state, {"sent", "accepted", "arrived", "declined", "prepared"})) {
      fields["invitation_status"] = state;
      fields["invitation_error"] = nullptr;
      // Arrival also closes the interview itself, not just its invitation.
      if (out.site_state == "arrived") fields["status"] = "completed";
    } else if (invite_hook_in(out.site_state, {"cancelled", "needs_review"})) {
      // A cancelled card found on site is not copied into the record as it is in the confirmation
      // path; it goes to review with the skip reason, or with the state when no reason was given.
      fields["invitation_status"] = "needs_review";
      fields["invitation_error"] = invite_dispatch_cut(
          "[needs_review] BOSS现场与旧PA不一致：" + (reason.empty() ? out.site_state : reason),
          500);
    } else {
      // Reached by a state outside both lists, including an empty one: the result counts as
      // uncertain and is left to a person.
      fields["invitation_status"] = "needs_review";
      fields["invitation_error"] = "[needs_review] 邀面前感知结果不确定，已跳过旧动作";
    }
  } else {
    fields["invitation_status"] = prepare_only ? "prepared" : "sent";
  }
  const std::string result = json_str(fields, "invitation_status");
  // The time is filled only when missing, so a repeated reconciliation does not move it. A
  // prepared card gets one here too, which a later successful confirmation replaces. needs_review
  // results get none.
  if (invite_hook_in(result, {"sent", "prepared", "accepted", "arrived", "declined"}) &&
      record.value("invitation_sent_at", Json()).is_null()) {
    fields["invitation_sent_at"] = now;
  }
  return fields;
}

// Table B.
Json invite_hook_session_fields(const Json& session, const std::string& action_type,
                                const Json& details, bool success,
                                const std::optional<std::string>& error,
                                const std::string& site_state) {
  const core::Timestamp now = core::now_utc();
  const std::string now_text = core::to_stored_text(now);
  const std::string in_a_day = core::to_stored_text(now + std::chrono::hours(24));
  // The details are read in the opposite order to invite_hook_card_fields, so scene and site_state
  // can differ. With boss_invitation_status "sent" and invitation_status "cancelled", a card has
  // scene "sent" but site_state "cancelled", and ends in human_takeover below.
  std::string scene = invite_dispatch_text(details, "boss_invitation_status");
  if (scene.empty()) scene = invite_dispatch_text(details, "invitation_status");
  if (scene.empty()) scene = site_state;
  const std::string status = json_str(session, "status");
  (void)action_type;
  if (success) {
    // The order of these tests matters. A scene that shows the candidate's own outcome is handled
    // before the review flags, and the plain move to waiting_reply comes last.
    if (scene == "arrived") return {{"status", "ended_completed"}, {"next_action_at", nullptr}};
    if (scene == "accepted") return {{"status", "accepted_followup"}, {"next_action_at", in_a_day}};
    if (scene == "declined" || scene == "cancelled") {
      return {{"status", "asking_decline_reason"},
              {"next_action_at", now_text},
              {"abandon_reason", nullptr}};
    }
    const bool degraded = invite_dispatch_flag(details, "degraded");
    // Handing over clears next_action_at, so no follow-up time stays set while a person has the
    // session.
    if (invite_dispatch_flag(details, "needs_human_review") || degraded ||
        site_state == "needs_review" || site_state == "cancelled") {
      std::string why = invite_dispatch_text(details, "skip_reason");
      if (why.empty()) why = site_state.empty() ? "unknown" : site_state;
      return {{"status", "human_takeover"},
              {"next_action_at", nullptr},
              {"abandon_reason", invite_dispatch_cut(std::string("BOSS现场需要复核") +
                                                         (degraded ? " [降级]" : "") + "：" + why,
                                                     500)}};
    }
    // Only the two opening statuses move to waiting_reply. A session further along keeps its
    // status, and gets a follow-up time only if it has none, so an earlier schedule is not pushed
    // back.
    if (status == "initiated" || status == "interview_created") {
      return {{"status", "waiting_reply"}, {"next_action_at", in_a_day}};
    }
    if (session.value("next_action_at", Json()).is_null()) return {{"next_action_at", in_a_day}};
    return Json::object();
  }
  auto [non_retryable, why] = is_non_retryable_invite_failure(error, details);
  if (non_retryable) {
    return {{"status", "human_takeover"},
            {"next_action_at", nullptr},
            {"abandon_reason", invite_dispatch_cut("BOSS 原生邀面卡暂不可自动发送: " + why, 500)}};
  }
  return {{"status", "failed"},
          {"abandon_reason",
           "BOSS 发送失败: " + (error && !error->empty() ? *error : std::string("未知错误"))}};
}

void invite_hook_update_record(std::optional<int64_t> record_id, const Json& payload,
                               const Json& details, bool success,
                               const std::optional<std::string>& error,
                               const std::string& action_type, InviteHookOutcome& out) {
  const bool confirm = action_type == "confirm_prepared_invite_rpa";
  const char* failure_log = confirm
                                ? "[auto_invite] confirm_prepared 同步 IR 失败: {}"
                                : "[auto_invite] 同步 InterviewRecord.invitation_status 异常: {}";
  try {
    // An empty object stands for an absent record. The field builders still run with it, because
    // they also fill out.line and out.site_state, which the transcript and session steps need;
    // only the database update is skipped.
    Json record = Json::object();
    if (record_id) {
      if (auto found = repo::get_interview(*record_id)) record = *found;
    }
    Json fields = confirm ? invite_hook_confirm_fields(details, success, error, record, out)
                          : invite_hook_card_fields(payload, details, success, error, record, out);
    if (record_id && !record.empty() && !fields.empty()) repo::update_interview(*record_id, fields);
  } catch (const std::exception& e) {
    // A failure here is logged and not passed on, so the session is still updated. fmt::runtime is
    // needed because the format string is chosen at run time and cannot be checked at compile
    // time.
    invite_dispatch_log()->warn(fmt::runtime(failure_log), e.what());
  }
}

}  // namespace

// Completion hook for the three sending actions. The record, transcript and session updates each
// have their own error handling, so one failing does not stop the next, and standard exceptions do
// not reach the caller.
void on_action_completed(int64_t action_id, std::string_view action_type, std::string_view data_id,
                         const Json& payload, bool success, const std::optional<std::string>& error,
                         const Json& result_details) {
  try {
    const std::string type(action_type);
    if (type != "send_greeting" && type != "send_invite_interview_rpa" &&
        type != "confirm_prepared_invite_rpa") {
      return;
    }
    const Json body = payload.is_object() ? payload : Json::object();
    const std::optional<int64_t> session_id =
        repo::as_int(body.value("__auto_invite_session_id", Json()));
    const std::optional<int64_t> payload_record =
        repo::as_int(body.value("interview_record_id", Json()));
    // Either id is enough to go on. With only a record id, the interview record is updated and the
    // function returns before the transcript step.
    if (!session_id && !payload_record) return;
    const Json details = result_details.is_object() ? result_details : Json::object();

    std::optional<Json> session;
    if (session_id) session = repo::get_invite_session(*session_id);
    InviteHookOutcome out;
    if (type == "send_greeting") {
      // A greeting has no record step, so its transcript line is the message text itself, replaced
      // by a skip note when the preflight check stopped the send.
      out.line = invite_dispatch_text(body, "text");
      if (invite_dispatch_flag(details, "skipped_preflight")) {
        out.site_state = invite_dispatch_text(details, "boss_invitation_status");
        const std::string reason = invite_dispatch_text(details, "skip_reason");
        out.line = "[自动邀约开场白-已跳过] BOSS现场=" +
                   (out.site_state.empty() ? std::string("unknown") : out.site_state) +
                   "，原因=" + (reason.empty() ? std::string("invite_state_preflight") : reason);
      }
    } else {
      // The interview linked to the session takes priority; the id in the payload is a fallback
      // for when the session is absent or has no interview.
      std::optional<int64_t> record_id =
          session ? repo::as_int(session->value("interview_id", Json())) : std::nullopt;
      if (!record_id) record_id = payload_record;
      invite_hook_update_record(record_id, body, details, success, error, type, out);
    }

    if (!session_id) return;
    if (!session) {
      invite_dispatch_log()->warn("[auto_invite] action_completed 找不到 session {}", *session_id);
      return;
    }
    try {
      storage::db().transaction([&](storage::Connection& c) {
        // The session is read again instead of using the copy loaded earlier, so transcript lines
        // stored in between are kept when the whole array is written back.
        auto current = repo::get_invite_session(*session_id);
        Json transcript = current ? current->value("transcript", Json::array()) : Json::array();
        // push_back needs an array, so a stored value of another type is replaced with a new list.
        if (!transcript.is_array()) transcript = Json::array();
        transcript.push_back({{"role", "bot"},
                              {"text", out.line},
                              {"ts", core::to_iso(core::now_utc())},
                              {"delivery_success", success},
                              {"delivery_error", error ? Json(*error) : Json()}});
        repo::update_invite_session(c, *session_id,
                                    {{"transcript", transcript},
                                     {"last_message_at", core::to_stored_text(core::now_utc())}},
                                    repo::tid({}));
      });
    } catch (const std::exception& e) {
      invite_dispatch_log()->warn("[auto_invite] sess#{} transcript 写入异常: {}", *session_id,
                                  e.what());
    }
    try {
      Json fields =
          invite_hook_session_fields(*session, type, details, success, error, out.site_state);
      // Set even when the session step returned no changes, so the update is never empty and the
      // session shows when its last action finished.
      fields["updated_at"] = core::to_stored_text(core::now_utc());
      repo::update_invite_session(*session_id, fields);
    } catch (const std::exception& e) {
      invite_dispatch_log()->warn("[auto_invite] sess#{} 状态推进异常: {}", *session_id, e.what());
    }
    (void)action_id;
    (void)data_id;
  } catch (const std::exception& e) {
    invite_dispatch_log()->error("[auto_invite] on_action_completed 顶层异常（吞掉）: {}",
                                 e.what());
  }
}

}  // namespace korvana::domains::hr::invite
