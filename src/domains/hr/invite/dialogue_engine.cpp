/*
 * Drives an interview invitation dialogue one step per tick: it checks whether a candidate message
 * awaits an answer, has a language model turn it into an intent and moves the session to its next
 * status. process_session_tick offers the session to the v2 pipeline first; if that declines or
 * throws, it gathers slots, bookings and follow-up context for the model. advance_invite_state
 * then branches on the intent. Open steps use invite_open_step, which holds the step back when the
 * reply is refused, while closing steps use invite_close, which writes the status either way.
 */
#include "src/domains/hr/invite/dialogue_engine.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/hr/invite/intent.hpp"
#include "src/domains/hr/invite/outlets.hpp"
#include "src/domains/hr/pipeline/skill_mode.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::domains::hr::invite {

namespace {

auto invite_engine_log() { return core::logger("src.domains.hr.pipeline.invite_engine"); }

// Statuses a tick leaves alone ("human_takeover" is answered separately).
constexpr std::array<std::string_view, 6> kInviteEndedStatuses = {
    "abandoned",      "failed", "human_takeover_done", "ended_no_interest", "ended_human_takeover",
    "ended_completed"};

// A refused reply leaves the dialogue where it was and looks again this
// much later instead of at every tick.
constexpr auto kInviteRefusedRetry = std::chrono::minutes(30);

// Unset, unparsable, zero and negative settings all give `def`.
int invite_env_positive(const char* key, int def) {
  auto v = core::parse_int(core::trim(env::get_or(key, "")));
  return (v && *v > 0) ? static_cast<int>(*v) : def;
}

// Guards the slot below, which is read and written only under this lock. Both are function-local
// statics, built on first use, so they do not depend on the order in which other static objects
// start.
std::mutex& invite_seams_mutex() {
  static std::mutex mu;
  return mu;
}
InviteEngineSeams& invite_seams_slot() {
  static InviteEngineSeams s;
  return s;
}

// Without a status the `new_status` key is left out rather than set to null, as in the results of
// invite_no_op.
Json invite_result(std::string_view action, std::optional<std::string_view> new_status = {}) {
  Json r = {{"action", action}};
  if (new_status) r["new_status"] = *new_status;
  return r;
}

Json invite_no_op(std::string_view key, std::string text) {
  Json r = invite_result("no_op");
  r[std::string(key)] = std::move(text);
  return r;
}

std::string invite_now_plus(std::chrono::minutes d) {
  return core::to_stored_text(core::now_utc() + d);
}

bool invite_alert(std::string_view level, const std::string& title, const std::string& message,
                  std::string_view scope, const std::string& key) {
  try {
    return invite_detail::seams().alert(level, title, message, scope, key);
  } catch (const std::exception& e) {
    // Alerts are best effort: the session's state is already written.
    invite_engine_log()->debug("[auto_invite_engine] alert 失败: {}", e.what());
    return false;
  }
}

// Queues a bot text and notes its queueing status on the result.
Json invite_queue_reply(int64_t session_id, std::string_view text, std::string_view tenant,
                        Json& result) {
  Json d = send_bot_reply(session_id, text, tenant);
  // A result without `status`, such as the one send_bot_reply gives for a lost session, is noted
  // as "error".
  result["dispatch_status"] = d.contains("status") ? d["status"] : Json("error");
  return d;
}

std::optional<core::Timestamp> invite_desired_date(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = core::trim(v.get_ref<const std::string&>());
  // Only a bare date in the form YYYY-MM-DD passes; a full timestamp or free text counts as no
  // wish, and the anchor search runs without a desired date. The length test comes first so that
  // positions 4 and 7 exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  return core::parse_timestamp(s);
}

std::string invite_candidate_name(const Json& session, std::string_view tenant) {
  auto c = repo::get_candidate(json_str(session, "data_id"), tenant);
  return c ? json_str(*c, "name") : std::string();
}

std::optional<Json> invite_session_job(const Json& session, std::string_view tenant) {
  auto job_id = repo::as_int(session.value("job_id", Json()));
  if (!job_id) return std::nullopt;
  return repo::get_job(*job_id, tenant);
}

invite::SlotOptions invite_slot_options(const InviteRuleSettings& rule,
                                        std::optional<core::Timestamp> desired = {}) {
  invite::SlotOptions o;
  o.slot_capacity = rule.slot_capacity;
  o.oversend_ratio = rule.oversend_ratio;
  o.anchor_step_minutes = rule.anchor_step_minutes;
  // Both callers also pass 7 to load_booked_anchors, so a change here needs the same change there.
  o.days_ahead = 7;
  o.desired_date = desired;
  o.allow_saturday = rule.work_on_saturday;
  return o;
}

// The earliest free anchor on or after the desired date, else the earliest
// over-booking one; nothing when both fail or the bookings cannot be read.
std::optional<invite::Anchor> invite_pick_reschedule_anchor(
    const Json& session, const std::optional<core::Timestamp>& desired,
    const std::vector<invite::TimeSlot>& slots, std::string_view tenant) {
  auto rule = session_rule_settings(session, tenant);
  try {
    // Bookings are read again instead of being reused from the tick, so those made while the model
    // was answering are taken into account.
    auto booked = invite::load_booked_anchors(tenant, 7, rule.anchor_step_minutes);
    return invite::pick_anchor_for_candidate(slots, booked, invite_slot_options(rule, desired))
        .first;
  } catch (const std::exception& e) {
    invite_engine_log()->warn("[auto_invite_engine] 选改约锚点失败: {}", e.what());
    return std::nullopt;
  }
}

// An open-state step with an optional reply: the reply goes out first; when
// it was refused the step is not recorded and the session looks again in 30
// minutes; otherwise (also without a reply) `fields` are written.
void invite_open_step(int64_t session_id, std::string_view reply, const Json& fields,
                      std::string_view current_status, std::string_view tenant, Json& result) {
  if (!reply.empty()) {
    Json d = invite_queue_reply(session_id, reply, tenant, result);
    // A refused reply means the candidate has not been asked anything. Writing `fields` now would
    // record a proposal or a follow-up round that never went out, so only the time of the next
    // look is stored.
    if (!json_bool(d, "ok")) {
      invite_engine_log()->warn(
          "[auto_invite_engine] sess={} 回复未入队({})，本步不记录，30 分钟后再看", session_id,
          json_str(d, "status"));
      repo::update_invite_session(
          session_id, {{"next_action_at", invite_now_plus(kInviteRefusedRetry)}}, tenant);
      // The caller has already put the intended status on the result. It is set back because the
      // session did not move, while other keys such as `ai_reply` stay.
      result["new_status"] = current_status;
      return;
    }
  }
  repo::update_invite_session(session_id, fields, tenant);
}

// The question text and the stored time come from the same anchor, so they cannot disagree. The
// model's own reply is not sent on this path, since it was written before the anchor was picked
// and may name another time.
Json invite_propose_anchor(int64_t session_id, invite::Anchor anchor, std::string_view intent,
                           std::string_view new_status, std::string_view current_status,
                           std::string_view tenant) {
  const std::string question = anchor_question(anchor);
  Json result = invite_result("ai_reply_sent", new_status);
  result["ai_reply"] = question;
  result["proposed_anchor"] = core::to_iso(anchor);
  invite_open_step(session_id, question,
                   {{"status", new_status},
                    {"proposed_time_text", core::to_iso(anchor)},
                    {"last_ai_intent", intent}},
                   current_status, tenant, result);
  return result;
}

// A move into a closing status: the message (when any) goes out first,
// then the state is committed.
Json invite_close(int64_t session_id, std::string_view reply, const Json& fields,
                  std::string_view tenant, Json result) {
  // The outcome of the reply is noted on the result but not checked: a refused message still
  // closes the session, unlike in invite_open_step.
  if (!reply.empty()) invite_queue_reply(session_id, reply, tenant, result);
  repo::update_invite_session(session_id, fields, tenant);
  return result;
}

Json invite_ask_decline_reason(int64_t session_id, std::string_view tenant) {
  Json result = invite_result("ask_decline_reason", "asking_decline_reason");
  result["ai_reply"] = kInviteDeclineReasonQuestion;
  invite_queue_reply(session_id, kInviteDeclineReasonQuestion, tenant, result);
  // The status stays "asking_decline_reason" and only the next action moves, by 24 hours, so that
  // the question is not repeated at the following tick. The candidate's answer is handled by the
  // decline_reason_* branches of advance_invite_state.
  repo::update_invite_session(
      session_id, {{"next_action_at", invite_now_plus(std::chrono::hours(24))}}, tenant);
  return result;
}

// A missing interview or job just leaves its fields at their defaults. An exception in any lookup
// discards the whole context, including what was already read, and the model is then called
// without it.
std::optional<FollowupContext> invite_followup_context(const Json& session,
                                                       std::string_view tenant) {
  try {
    FollowupContext f;
    f.followup_round = static_cast<int>(json_int(session, "followup_round_count", 0));
    if (auto ir_id = repo::as_int(session.value("interview_id", Json()))) {
      if (auto ir = repo::get_interview(*ir_id, tenant)) {
        f.scheduled_at = parse_invite_time(ir->value("scheduled_at", Json()));
        f.location = json_str(*ir, "location");
      }
    }
    if (auto job = invite_session_job(session, tenant)) {
      f.work_address = json_str(*job, "work_address");
      f.contact_phone = json_str(*job, "contact_phone");
    }
    return f;
  } catch (const std::exception& e) {
    invite_engine_log()->warn("[auto_invite_engine] 注入 IR 上下文失败: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

// ---- settings ----

int max_followup_rounds() {
  // Read once, on the first call, and kept for the life of the process, so a changed setting needs
  // a restart. The same goes for default_max_reschedule_attempts.
  static const int v = invite_env_positive("AUTO_INVITE_MAX_FOLLOWUP_ROUNDS", 5);
  return v;
}

int default_max_reschedule_attempts() {
  static const int v = invite_env_positive("AUTO_INVITE_DEFAULT_MAX_RESCHEDULE", 3);
  return v;
}

// Starts from the struct's defaults and replaces most fields only when the rule holds a usable
// value: a slot_capacity of 0 or a blank invite_send_mode keeps the default. The default for
// max_reschedule_attempts comes from the environment setting instead of the struct.
InviteRuleSettings invite_rule_settings(const std::optional<Json>& rule) {
  InviteRuleSettings s;
  s.max_reschedule_attempts = default_max_reschedule_attempts();
  if (!rule || !rule->is_object()) return s;
  const Json& r = *rule;
  if (auto v = json_int(r, "slot_capacity", 0); v > 0) s.slot_capacity = static_cast<int>(v);
  if (auto v = json_num(r, "oversend_ratio", 0.0); v > 0) s.oversend_ratio = v;
  if (auto v = json_int(r, "anchor_step_minutes", 0); v > 0)
    s.anchor_step_minutes = static_cast<int>(v);
  // Assigned outright, unlike its neighbours: a rule without this key means no Saturday work
  // whatever the struct's default is.
  s.work_on_saturday = json_bool(r, "work_on_saturday", false);
  if (auto v = json_int(r, "max_reschedule_attempts", 0); v > 0)
    s.max_reschedule_attempts = static_cast<int>(v);
  if (auto v = std::string(core::trim(json_str(r, "invite_send_mode"))); !v.empty())
    s.invite_send_mode = v;
  s.owner_user_id = repo::as_int(r.value("owner_user_id", Json()));
  if (auto v = std::string(core::trim(json_str(r, "test_type"))); !v.empty()) s.test_type = v;
  return s;
}

// Sessions without a rule id, and those whose rule is not found, run on the default settings, so
// callers need no separate case for them.
InviteRuleSettings session_rule_settings(const Json& session, std::string_view tenant_id) {
  auto rule_id = repo::as_int(session.value("rule_id", Json()));
  if (!rule_id) return invite_rule_settings(std::nullopt);
  return invite_rule_settings(repo::get_auto_invite_rule(*rule_id, tenant_id));
}

std::string anchor_question(core::Timestamp anchor) {
  return "那您看 " + invite_day_label(anchor) + invite_clock_text(anchor) + " 这个时间方便吗？";
}

std::string default_confirm_reply(core::Timestamp t) {
  auto c = core::civil(t);
  char day[32];
  // Both numbers are padded to two digits: month 3 and day 8 give "03月08日".
  std::snprintf(day, sizeof(day), "%02d月%02d日", c.month, c.day);
  return "好的，已为您安排 " + std::string(day) + " " + invite_clock_text(t) +
         " 的面试。详细邀请稍后发您。";
}

// ---- bot reply ----

Json send_bot_reply(int64_t session_id, std::string_view text, std::string_view tenant_id) {
  // Read again here because the counter below is computed from it, and the caller's copy may be
  // older.
  auto session = repo::get_invite_session(session_id, tenant_id);
  if (!session) return Json{{"ok", false}, {"error", "session 丢失"}};
  // Raised before the send, so the counter includes replies that are refused afterwards.
  repo::update_invite_session(
      session_id, {{"ai_call_count", json_int(*session, "ai_call_count", 0) + 1}}, tenant_id);
  auto rule = session_rule_settings(*session, tenant_id);
  OutletMessageRequest req;
  req.data_id = json_str(*session, "data_id");
  req.text = std::string(text);
  req.tenant_id = std::string(tenant_id);
  // Carries the session id into the request, for example "auto_invite_engine:sess7", so a message
  // can be traced back to its dialogue.
  req.requester = "auto_invite_engine:sess" + std::to_string(session_id);
  req.session_id = session_id;
  req.skip_rate_check = false;
  req.boss_account_owner_user_id = rule.owner_user_id;
  return outlet_send_message(req);
}

// ---- tick ----

Json process_session_tick(int64_t session_id, std::string_view tenant_id) {
  const std::string tenant(tenant_id.empty() ? std::string_view("default") : tenant_id);
  // Stays open for the whole tick, including the call to call_llm_for_intent, which is given no
  // tenant argument.
  context::TenantScope tenant_scope(tenant);

  try {
    Json v2 = pipeline::process_session_tick_v2(session_id, tenant);
    // A v2 result is final when it names an action other than "fallback_to_legacy". A missing or
    // null action, or an exception, leads on to the steps below. The session is loaded only after
    // this, so whatever v2 wrote before handing back is seen.
    if (v2.is_object() && v2.contains("action") && !v2["action"].is_null() &&
        v2["action"] != "fallback_to_legacy")
      return v2;
  } catch (const std::exception& e) {
    invite_engine_log()->error("[v2_entry] session_tick_v2 异常 fallback: {}", e.what());
  }

  auto session = repo::get_invite_session(session_id, tenant);
  if (!session) return invite_no_op("error", "session 不存在");
  const std::string status = json_str(*session, "status");
  for (auto ended : kInviteEndedStatuses)
    if (status == ended) return invite_no_op("error", "session 已结束 (" + status + ")");
  if (status == "human_takeover") return invite_no_op("error", "session 已被 HR 接管");

  const Json transcript = session->value("transcript", Json::array());
  // Only the last transcript entry counts: once someone other than the candidate has spoken last,
  // no answer is owed.
  const bool candidate_spoke = transcript.is_array() && !transcript.empty() &&
                               json_str(transcript.back(), "role") == "candidate";
  if (!candidate_spoke) {
    // The one status that acts without a new message, because the bot has to ask its question
    // first. Other sessions wait for the candidate.
    if (status == "asking_decline_reason") return invite_ask_decline_reason(session_id, tenant);
    if (status == "accepted_followup") return invite_no_op("msg", "accepted_followup 等候选人提问");
    return invite_no_op("error", "无候选人新消息");
  }

  const std::string candidate_name = invite_candidate_name(*session, tenant);
  std::string job_title;
  if (auto job = invite_session_job(*session, tenant)) job_title = json_str(*job, "title");

  // The same list goes to the model and on to advance_invite_state, so a time the model picks is
  // checked against the slots it was shown.
  const auto slots = invite::slots_from_records(repo::list_available_time_slots(true, tenant));
  std::vector<invite::Anchor> nearby;
  try {
    auto rule = session_rule_settings(*session, tenant);
    auto booked = invite::load_booked_anchors(tenant, 7, rule.anchor_step_minutes);
    auto around = parse_invite_time(session->value("suggested_time", Json()));
    // Without a readable suggested time the search centres on 24 hours from now.
    if (!around) around = core::now_cn() + std::chrono::hours(24);
    nearby =
        invite::find_nearby_available_anchors(*around, slots, booked, invite_slot_options(rule), 3);
  } catch (const std::exception& e) {
    invite_engine_log()->warn(
        "[auto_invite_engine] 加载 booked/nearby 失败（降级 LLM 不知容量）: {}", e.what());
    // The nearby anchors only inform the model; advance_invite_state picks its own anchor from
    // bookings it reads itself. An empty list therefore makes the answer less informed but does
    // not stop the tick.
    nearby.clear();
  }

  std::optional<FollowupContext> followup;
  if (status == "accepted_followup") {
    const int rounds = static_cast<int>(json_int(*session, "followup_round_count", 0));
    const int max_rounds = max_followup_rounds();
    // Rounds are counted by the accepted_question step. With the default limit of 5, counts 0 to 4
    // still go to the model, and a count of 5 hands the session to a person without a model call.
    if (rounds >= max_rounds) {
      invite_engine_log()->warn("[auto_invite_engine] sess={} followup {} 轮达上限 {}，转人工",
                                session_id, rounds, max_rounds);
      Json result = invite_result("ended_human_takeover", "ended_human_takeover");
      result["reason"] = "max_followup_rounds";
      result =
          invite_close(session_id, kInviteHandoverText,
                       {{"status", "ended_human_takeover"},
                        {"abandon_reason", "followup 跟进 " + std::to_string(rounds) +
                                               " 轮超限（max=" + std::to_string(max_rounds) + "）"},
                        {"last_ai_intent", "max_followup_takeover"}},
                       tenant, std::move(result));
      // Goes out after the status is written, so a failing alert cannot undo the handover. The
      // session id in the key keeps the alerts of different sessions apart.
      invite_alert("warning", "候选人 " + json_str(*session, "data_id") + " 跟进超限",
                   "sess #" + std::to_string(session_id) + " 已 followup " +
                       std::to_string(rounds) + " 轮，转人工。",
                   "auto_invite_max_followup",
                   "auto_invite_max_followup_" + std::to_string(session_id));
      return result;
    }
    followup = invite_followup_context(*session, tenant);
  }

  Json answer;
  try {
    answer = call_llm_for_intent(transcript, slots, candidate_name, job_title, nearby, followup);
  } catch (const std::exception& e) {
    const std::string err = e.what();
    invite_engine_log()->warn("[auto_invite_engine] sess={} 意图解析失败，转人工: {}", session_id,
                              err);
    // No retry and no message to the candidate: the status becomes "human_takeover", which the
    // check near the top of this function answers with a no_op on later ticks. The call counter is
    // raised by hand because send_bot_reply, which normally does it, is not reached. The stored
    // reason is cut to 100 characters, while the result carries the full error.
    repo::update_invite_session(
        session_id,
        {{"status", "human_takeover"},
         {"abandon_reason", "AI 解析失败: " + core::utf8_prefix(err, 100) + "（已转人工）"},
         {"last_ai_intent", "error"},
         {"ai_call_count", json_int(*session, "ai_call_count", 0) + 1}},
        tenant);
    Json r = invite_result("human_takeover_required");
    r["error"] = err;
    r["new_status"] = "human_takeover";
    return r;
  }

  auto confirmed = parse_invite_time(answer.value("confirmed_time", Json()));
  auto desired = invite_desired_date(answer.value("desired_date", Json()));
  const std::string reply(core::trim(json_str(answer, "ai_reply")));
  const std::string reasoning(core::trim(json_str(answer, "ai_reasoning")));
  return advance_invite_state(session_id, json_str(answer, "intent"), confirmed, desired, reply,
                              reasoning, slots, candidate_name, job_title, tenant);
}

// ---- state step ----

Json advance_invite_state(int64_t session_id, std::string_view intent,
                          const std::optional<core::Timestamp>& confirmed_time,
                          const std::optional<core::Timestamp>& desired_date,
                          std::string_view reply, std::string_view reasoning,
                          const std::vector<invite::TimeSlot>& slots,
                          std::string_view /*candidate_name*/, std::string_view /*job_title*/,
                          std::string_view tenant_id) {
  const std::string tenant(tenant_id.empty() ? std::string_view("default") : tenant_id);
  // Loaded again because the model call may have taken a while. `status` is what the result
  // reports when a reply is refused, and the session also supplies the rule and the follow-up
  // count.
  auto session = repo::get_invite_session(session_id, tenant);
  if (!session) return invite_no_op("error", "session 丢失");
  const std::string status = json_str(*session, "status");
  const std::string data_id = json_str(*session, "data_id");
  const std::string sid = std::to_string(session_id);
  const std::string reason100 = core::utf8_prefix(reasoning, 100);

  if (intent == "out_of_scope") {
    // This branch does not end in silence: the handover text stands in for an empty model reply.
    // The decline branches below pass an empty reply on, and invite_close then sends nothing.
    const std::string farewell =
        reply.empty() ? std::string(kInviteHandoverText) : std::string(reply);
    Json result = invite_result("out_of_scope_takeover", "ended_human_takeover");
    result["ai_reply"] = farewell;
    result["reasoning"] = reasoning;
    result = invite_close(
        session_id, farewell,
        {{"status", "ended_human_takeover"},
         {"abandon_reason", "超出预设逻辑（out_of_scope）: " + core::utf8_prefix(reasoning, 200)},
         {"last_ai_intent", "out_of_scope"}},
        tenant, std::move(result));
    invite_alert(
        "critical", "候选人 " + data_id + " 超出预设逻辑",
        "sess #" + sid + " 触发 out_of_scope，已转人工。原因: " + core::utf8_prefix(reasoning, 150),
        "auto_invite_out_of_scope", "auto_invite_oos_" + sid);
    return result;
  }

  if (intent == "decline") {
    Json result = invite_result("abandoned", "abandoned");
    result["ai_reply"] = reply;
    result["reasoning"] = reasoning;
    return invite_close(session_id, reply,
                        {{"status", "abandoned"},
                         {"abandon_reason", "候选人拒绝面试: " + reason100},
                         {"last_ai_intent", "decline"}},
                        tenant, std::move(result));
  }

  if (intent == "decline_reason_no_interest") {
    Json result = invite_result("ended_no_interest", "ended_no_interest");
    result["ai_reply"] = reply;
    result["reasoning"] = reasoning;
    return invite_close(session_id, reply,
                        {{"status", "ended_no_interest"},
                         {"abandon_reason", "候选人拒绝原因 - 无意愿: " + reason100},
                         {"last_ai_intent", "decline_reason_no_interest"}},
                        tenant, std::move(result));
  }

  if (intent == "decline_reason_reschedule") {
    // A time inside the slots is taken as the candidate named it, without an anchor search. The
    // default confirmation fills in for an empty reply.
    if (confirmed_time && is_time_in_slots(*confirmed_time, slots)) {
      return reschedule_and_resend(
          session_id, *confirmed_time,
          reply.empty() ? default_confirm_reply(*confirmed_time) : std::string(reply), tenant);
    }
    auto anchor = invite_pick_reschedule_anchor(*session, desired_date, slots, tenant);
    // With nothing to offer, the fixed holding text goes out instead of the model's reply, and a
    // person takes over.
    if (!anchor) {
      return invite_close(session_id, kInviteNoAnchorHolding,
                          {{"status", "ended_human_takeover"},
                           {"abandon_reason", "无可用面试时段（cap 满 / 窗外）"},
                           {"last_ai_intent", "decline_reason_reschedule"}},
                          tenant, invite_result("ended_human_takeover", "ended_human_takeover"));
    }
    // The step stays open: the candidate gets a concrete time to answer, and the session moves to
    // "rescheduling" only if the question was not refused.
    return invite_propose_anchor(session_id, *anchor, "decline_reason_reschedule", "rescheduling",
                                 status, tenant);
  }

  // An unclear reason is not asked about a second time; the session ends with a handover.
  if (intent == "decline_reason_ambiguous") {
    Json result = invite_result("ended_human_takeover", "ended_human_takeover");
    result["ai_reply"] = reply;
    return invite_close(session_id, reply,
                        {{"status", "ended_human_takeover"},
                         {"abandon_reason", "候选人拒绝原因不明确，已转人工: " + reason100},
                         {"last_ai_intent", "decline_reason_ambiguous"}},
                        tenant, std::move(result));
  }

  if (intent == "accepted_question") {
    // The new count is written only when the reply was not refused, so a refused answer uses up
    // none of the rounds that process_session_tick limits.
    const int64_t round = json_int(*session, "followup_round_count", 0) + 1;
    Json result = invite_result("ai_reply_sent", "accepted_followup");
    result["ai_reply"] = reply;
    result["followup_round"] = round;
    invite_open_step(session_id, reply,
                     {{"followup_round_count", round}, {"last_ai_intent", "accepted_question"}},
                     status, tenant, result);
    return result;
  }

  const bool time_intent = intent == "confirm_time" || intent == "propose_time";
  // Three outcomes follow. A time inside the slots leads to the interview being created. One
  // outside, say 20:00 when the slots end at 18:00, is answered with a question about a free
  // anchor. If no anchor is found either, the model's reply goes out and the candidate's own time
  // is kept as the proposed one.
  if (time_intent && confirmed_time) {
    if (is_time_in_slots(*confirmed_time, slots)) {
      return create_interview_and_notify(
          session_id, *confirmed_time,
          reply.empty() ? default_confirm_reply(*confirmed_time) : std::string(reply), tenant);
    }
    if (auto anchor = invite_pick_reschedule_anchor(*session, desired_date, slots, tenant))
      return invite_propose_anchor(session_id, *anchor, intent, "time_proposed", status, tenant);
    Json result = invite_result("ai_reply_sent", "time_proposed");
    result["ai_reply"] = reply;
    invite_open_step(session_id, reply,
                     {{"status", "time_proposed"},
                      {"proposed_time_text", core::to_iso(*confirmed_time)},
                      {"last_ai_intent", intent}},
                     status, tenant, result);
    return result;
  }

  // Reached only without a confirmed time, since the block above returns in each of its cases. A
  // wish such as "some day next week" gets a concrete anchor to answer; if none is found, the
  // general step below takes over.
  if (intent == "propose_time") {
    if (auto anchor = invite_pick_reschedule_anchor(*session, desired_date, slots, tenant))
      return invite_propose_anchor(session_id, *anchor, intent, "time_proposed", status, tenant);
  }

  // Catches what is left: confirm_time without a readable time, propose_time without an anchor,
  // and intents that match no branch above. The model's reply is sent and the status becomes
  // "time_proposed", but proposed_time_text keeps its earlier value because no new time is known.
  Json result = invite_result("ai_reply_sent", "time_proposed");
  result["ai_reply"] = reply;
  result["intent"] = intent;
  result["reasoning"] = reasoning;
  invite_open_step(session_id, reply, {{"status", "time_proposed"}, {"last_ai_intent", intent}},
                   status, tenant, result);
  return result;
}

// ---- seams and shared helpers ----

void set_invite_engine_seams_for_tests(InviteEngineSeams seams) {
  // Replaces all seams at once. Members left empty get the real functions from seams(), so passing
  // a default-constructed value takes earlier overrides back.
  std::lock_guard lock(invite_seams_mutex());
  invite_seams_slot() = std::move(seams);
}

namespace invite_detail {

// Returns a copy, and the lock is held only while copying, so a slow call through a seam does not
// block other users and a later replacement does not affect a copy in use. The defaults are filled
// in on the copy; the shared slot keeps only the overrides.
InviteEngineSeams seams() {
  InviteEngineSeams s;
  {
    std::lock_guard lock(invite_seams_mutex());
    s = invite_seams_slot();
  }
  if (!s.create_exam_session)
    s.create_exam_session = [](const exam::CreateSessionArgs& a) {
      return exam::create_session_internal(a);
    };
  if (!s.alert)
    s.alert = [](std::string_view level, std::string_view title, std::string_view message,
                 std::string_view scope, const std::string& key) {
      return link::push_alert(level, title, message, scope, key);
    };
  if (!s.sleep) s.sleep = [](std::chrono::milliseconds d) { core::sleep_for(d); };
  return s;
}

std::string exam_link_base() {
  // A configured server address wins and is returned as it is. The fallback setting loses its
  // trailing slashes, so "host//" becomes "host". With neither set the result is empty, which
  // callers have to allow for.
  if (auto url = link::server_url()) return *url;
  std::string def(core::trim(env::get_or("SYNC_SERVER_DEFAULT_URL", "")));
  while (!def.empty() && def.back() == '/') def.pop_back();
  return def;
}

std::string one_line(std::string_view text) {
  // The two-character line end has to be replaced first: "a\r\nb" becomes "a，b", whereas handling
  // the single characters first would give two commas.
  std::string s = core::replace_all(std::string(text), "\r\n", "，");
  s = core::replace_all(std::move(s), "\n", "，");
  return core::replace_all(std::move(s), "\r", "，");
}

}  // namespace invite_detail

}  // namespace korvana::domains::hr::invite
