// Interview creation of the auto-invite engine: the first-round interview
// record with its match code, the exam session, the queued invitation, and
// the invitation texts.
#include <cstdio>

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/hr/invite/dialogue_engine.hpp"
#include "src/domains/hr/invite/intent.hpp"
#include "src/domains/hr/invite/outlets.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::domains::hr::invite {

namespace {

auto invite_interview_log() { return core::logger("src.domains.hr.pipeline.invite_engine"); }

// The pause between the reply and the invitation, so that the client sends
// them in that order.
constexpr std::chrono::milliseconds kInviteReplyGap{1500};

// Builds the early-exit result of both public flows. It carries no new_status key, so a caller
// that looks for a state change finds none.
Json interview_no_op(std::string text) {
  return Json{{"action", "no_op"}, {"error", std::move(text)}};
}

std::string interview_date_text(core::Timestamp t) { return core::to_date_text(t); }

// The title of the candidate's job, else the candidate's job text.
std::string interview_candidate_job_title(const std::optional<Json>& candidate,
                                          std::string_view tenant) {
  // The titled job record wins over the candidate's free job text. The text is used when there is
  // no job id, the job is not found in this tenant, or its title is empty; with no candidate at
  // all the title stays empty.
  if (!candidate) return "";
  if (auto job_id = repo::as_int(candidate->value("job_id", Json())))
    if (auto job = repo::get_job(*job_id, tenant)) {
      std::string title = json_str(*job, "title");
      if (!title.empty()) return title;
    }
  return json_str(*candidate, "job");
}

// Shared by the first invitation and the reschedule, which differ in requester, time and how they
// find the job title. From the session it takes just data_id and id, so a session row loaded
// before the reply was sent is still good enough here.
InterviewInvitationRequest interview_invitation_request(const Json& session,
                                                        const InviteRuleSettings& rule,
                                                        std::string job_title, core::Timestamp when,
                                                        std::string requester,
                                                        std::string_view tenant) {
  InterviewInvitationRequest req;
  req.data_id = json_str(session, "data_id");
  req.tenant_id = std::string(tenant);
  req.job_title = std::move(job_title);
  req.date = interview_date_text(when);
  req.start_time = invite_clock_text(when);
  req.online = false;
  req.requester = std::move(requester);
  req.session_id = json_int(session, "id");
  // Only the exact value "prepared" turns this on; any other mode, including the default "direct",
  // leaves it false.
  req.prepare_only = rule.invite_send_mode == "prepared";
  req.boss_account_owner_user_id = rule.owner_user_id;
  return req;
}

// The invitation was not queued: the record is marked "rpa_failed" (it stays
// reusable for the next attempt) and the session "failed".
Json interview_mark_rpa_failed(int64_t session_id, int64_t interview_id, core::Timestamp when,
                               const Json& dispatch, std::string_view tenant) {
  // Falls back from reason to status to the word "unknown", so the log line, both stored texts and
  // the returned error never end up blank.
  std::string reason = json_str(dispatch, "reason");
  if (reason.empty()) reason = json_str(dispatch, "status");
  if (reason.empty()) reason = "unknown";
  invite_interview_log()->warn(
      "[auto_invite_engine] sess={} 派 BOSS 邀面失败 → mark IR.rpa_failed: {}", session_id, reason);
  // The two writes have separate try blocks, so a failure to mark the interview does not stop the
  // session from being marked. Either failure is only logged, and the caller still gets
  // "rpa_failed", which therefore reports the failed queueing and not that both rows were written.
  try {
    repo::update_interview(interview_id,
                           {{"invitation_status", "rpa_failed"},
                            {"invitation_error", "[rpa_failed] " + core::utf8_prefix(reason, 480)}},
                           tenant);
  } catch (const std::exception& e) {
    invite_interview_log()->error("[auto_invite_engine] 标 IR.rpa_failed 异常: {}", e.what());
  }
  try {
    // Besides the status, this links the session to the interview. A later
    // create_interview_and_notify call then takes its linked-record branch and retries that record
    // instead of looking for another one. Clearing next_action_at leaves no next step scheduled on
    // the failed session.
    repo::update_invite_session(
        session_id,
        {{"interview_id", interview_id},
         {"confirmed_time", core::to_stored_text(when)},
         {"status", "failed"},
         {"abandon_reason", "派 BOSS 邀面失败: " + core::utf8_prefix(reason, 200)},
         {"next_action_at", nullptr}},
        tenant);
  } catch (const std::exception& e) {
    invite_interview_log()->error("[auto_invite_engine] sess 回滚 failed 异常: {}", e.what());
  }
  return Json{{"action", "rpa_failed"},
              {"new_status", "failed"},
              {"error", reason},
              {"interview_id", interview_id}};
}

}  // namespace

// Settles which interview record to use, then attaches an exam session, sends the reply, queues
// the invitation and finally stores the outcome. The record comes first because the exam link, the
// invitation outcome and the session link all need its id. Only the exam step is shielded by a try
// block here; exceptions from the other repository calls made directly in this function reach the
// caller.
Json create_interview_and_notify(int64_t session_id, core::Timestamp confirmed_time,
                                 std::string_view reply, std::string_view tenant_id) {
  const std::string tenant(tenant_id.empty() ? std::string_view("default") : tenant_id);
  auto session = repo::get_invite_session(session_id, tenant);
  if (!session) return interview_no_op("session 丢失");
  const std::string data_id = json_str(*session, "data_id");
  const std::string when = core::to_stored_text(confirmed_time);
  const auto rule = session_rule_settings(*session, tenant);

  std::optional<Json> record;
  bool reused = false;
  // A session that already has an interview may continue only if that record is open for a new
  // schedule. If it is gone or not reusable, the call ends before any write or message, which
  // keeps a repeated call from inviting the candidate twice for the same session.
  if (auto linked = repo::as_int(session->value("interview_id", Json()))) {
    auto ir = repo::get_interview(*linked, tenant);
    if (!ir || !repo::interview_can_be_reused_for_new_schedule(*ir))
      return interview_no_op("session 已有关联面试 #" + std::to_string(*linked));
    record = repo::update_interview(*linked,
                                    {{"scheduled_at", when},
                                     {"status", "scheduled"},
                                     {"invitation_status", "pending"},
                                     {"invitation_error", nullptr}},
                                    tenant);
    // When the round 1 lookup finds a record, the id and match code used below come from it;
    // otherwise they come from what the update returned.
    if (auto newest = repo::get_interview_by_round(data_id, 1, {}, tenant)) record = newest;
    reused = true;
  } else if (auto first = repo::get_interview_by_round(data_id, 1, {}, tenant)) {
    // The session has no link yet, but the candidate already has a first-round interview, for
    // example from another dialogue. Creating a second one is avoided by adopting it.
    const int64_t first_id = json_int(*first, "id");
    if (!repo::interview_can_be_reused_for_new_schedule(*first)) {
      // A record that is not open for rescheduling is adopted as it stands: the session is closed
      // onto it and the interview row is not modified. This path returns before the exam session,
      // reply and invitation, so its result has no exam_session_id, scheduled_at or
      // dispatch_status.
      repo::update_invite_session(session_id,
                                  {{"interview_id", first_id},
                                   {"confirmed_time", when},
                                   {"status", "interview_created"},
                                   {"last_ai_intent", "confirm_time"}},
                                  tenant);
      return Json{{"action", "interview_reused"},
                  {"new_status", "interview_created"},
                  {"interview_id", first_id},
                  {"match_code", first->value("match_code", Json())}};
    }
    record = repo::update_interview(first_id,
                                    {{"scheduled_at", when},
                                     {"status", "scheduled"},
                                     {"auto_invite_session_id", session_id},
                                     {"invitation_status", "pending"},
                                     {"invitation_error", nullptr}},
                                    tenant);
    // The record was just pointed at this session, and this is the link in the other direction. It
    // is stored before anything is sent, so if a later step throws, the next call finds the
    // interview through the session.
    repo::update_invite_session(session_id, {{"interview_id", first_id}}, tenant);
    reused = true;
  } else {
    // A match code is generated only for a new record; reused records keep the one they have. The
    // session is not linked here: that happens with the final success write or in
    // interview_mark_rpa_failed.
    const std::string code = repo::generate_match_code(12, tenant);
    record = repo::create_interview(data_id,
                                    {{"round", 1},
                                     {"round_label", "一面"},
                                     {"scheduled_at", when},
                                     {"match_code", code},
                                     {"status", "scheduled"},
                                     {"auto_invite_session_id", session_id},
                                     {"invitation_status", "pending"}},
                                    tenant);
  }
  if (!record || !record->contains("id")) {
    // Dry-run mode: the repository wrote no interview, so nothing that
    // would announce one is queued either.
    return interview_no_op("dry-run 模式未创建面试记录");
  }
  const int64_t interview_id = json_int(*record, "id");
  // Kept as Json so that a record without a code yields null in the result instead of an empty
  // string.
  const Json match_code = record->value("match_code", Json());
  if (reused)
    invite_interview_log()->info("[auto_invite_engine] sess={} 复用 rpa_failed IR#{} 重试邀面",
                                 session_id, interview_id);

  auto candidate = repo::get_candidate(data_id, tenant);
  Json exam_session_id = nullptr;
  // The exam session is optional: if opening it fails, the invitation still goes out and
  // exam_session_id is null in the result.
  try {
    exam::CreateSessionArgs args;
    args.tenant_id = tenant;
    args.test_type = rule.test_type;
    if (candidate) args.linked_job_id = repo::as_int(candidate->value("job_id", Json()));
    // 168 hours is 7 * 24, so the session lasts one week.
    args.ttl_hours = 168;
    args.reuse_if_active = true;
    Json es = invite_detail::seams().create_exam_session(args);
    exam_session_id = es.value("id", Json());
    if (json_bool(es, "reused"))
      invite_interview_log()->info("[auto_invite_engine] sess={} 复用现有测评场次 #{}", session_id,
                                   dump_python(exam_session_id));
    // This write sits inside the same try block, so if it fails the result also reports a null
    // exam_session_id, even though the exam session itself was opened.
    repo::update_interview(interview_id, {{"exam_session_id", exam_session_id}}, tenant);
  } catch (const std::exception& e) {
    exam_session_id = nullptr;
    invite_interview_log()->warn("[auto_invite_engine] 自动建场次失败 sess={}: {}", session_id,
                                 e.what());
  }

  // Three sources in order: the job the dialogue was started for, the candidate's own job, then
  // the candidate's job text. The title can still be empty after all three.
  std::string job_title;
  if (auto sid_job = repo::as_int(session->value("job_id", Json())))
    if (auto job = repo::get_job(*sid_job, tenant)) job_title = json_str(*job, "title");
  if (job_title.empty()) job_title = interview_candidate_job_title(candidate, tenant);

  Json result = Json::object();
  // A retry on a reused record skips the reply, so the candidate is not sent the confirmation
  // again. A reply of only whitespace is skipped as well, and then dispatch_status is absent from
  // the result.
  if (!reused && !core::trim(reply).empty()) {
    Json d = send_bot_reply(session_id, invite_detail::one_line(reply), tenant);
    // A dispatch result without a status, such as the one for a lost session, is reported as
    // "error". A failed reply does not stop the invitation below.
    result["dispatch_status"] = d.contains("status") ? d["status"] : Json("error");
    // Blocks the calling thread for 1.5 seconds, whether or not the reply was queued.
    invite_detail::seams().sleep(kInviteReplyGap);
  }

  Json dispatch = outlet_send_invitation(
      interview_invitation_request(*session, rule, job_title, confirmed_time,
                                   "auto_invite_engine:sess" + std::to_string(session_id), tenant));
  invite_interview_log()->info("[auto_invite_engine] sess={} 派 BOSS 邀面 RPA: {}", session_id,
                               dump_python(dispatch));

  // The interview and any exam session are kept when queueing fails; only their states change. The
  // reply's dispatch_status is copied over because the candidate may already have been sent the
  // confirmation.
  if (!json_bool(dispatch, "ok")) {
    Json failed =
        interview_mark_rpa_failed(session_id, interview_id, confirmed_time, dispatch, tenant);
    if (result.contains("dispatch_status")) failed["dispatch_status"] = result["dispatch_status"];
    return failed;
  }

  // Written only after queueing succeeded. The status stays "pending" because being queued does
  // not yet mean the invitation reached the candidate.
  repo::update_interview(interview_id,
                         {{"invitation_sent_at", core::to_stored_text(core::now_utc())},
                          {"invitation_channel", "boss"},
                          {"invitation_status", "pending"}},
                         tenant);
  // On this path "interview_created" is stored last, so the session does not claim success while
  // the invitation is still unqueued.
  repo::update_invite_session(session_id,
                              {{"interview_id", interview_id},
                               {"confirmed_time", when},
                               {"status", "interview_created"},
                               {"last_ai_intent", "confirm_time"},
                               {"next_action_at", nullptr}},
                              tenant);
  Json out = {{"action", "interview_created"},      {"new_status", "interview_created"},
              {"interview_id", interview_id},       {"match_code", match_code},
              {"exam_session_id", exam_session_id}, {"scheduled_at", core::to_iso(confirmed_time)}};
  if (result.contains("dispatch_status")) out["dispatch_status"] = result["dispatch_status"];
  return out;
}

// Moves the existing interview instead of creating one, so its match code and exam session carry
// over unchanged. The limit is checked before any write; after that the order is interview,
// attempt count, reply, invitation, session status.
Json reschedule_and_resend(int64_t session_id, core::Timestamp new_time, std::string_view reply,
                           std::string_view tenant_id) {
  const std::string tenant(tenant_id.empty() ? std::string_view("default") : tenant_id);
  auto session = repo::get_invite_session(session_id, tenant);
  if (!session) return interview_no_op("session 或 IR 不存在");
  auto ir_id = repo::as_int(session->value("interview_id", Json()));
  std::optional<Json> ir = ir_id ? repo::get_interview(*ir_id, tenant) : std::nullopt;
  // The two texts tell a session that was never linked from one whose linked interview can no
  // longer be found.
  if (!ir) return interview_no_op(ir_id ? "IR 不存在" : "session 或 IR 不存在");

  const auto rule = session_rule_settings(*session, tenant);
  const int64_t max_attempts = rule.max_reschedule_attempts;
  const int64_t attempts = json_int(*session, "reschedule_attempts", 0);
  const std::string sid = std::to_string(session_id);
  // The stored count is that of moves already made. With a limit of 3, calls that find 0, 1 or 2
  // go ahead, and a call that finds 3 hands the dialogue to a human. The interview row is left at
  // its previous time.
  if (attempts >= max_attempts) {
    invite_interview_log()->warn("[auto_invite_engine] sess={} 改约 {} 次达上限 {}，转人工",
                                 session_id, attempts, max_attempts);
    Json result = {{"action", "ended_human_takeover"},
                   {"new_status", "ended_human_takeover"},
                   {"reason", "max_reschedule_attempts"},
                   {"attempts", attempts}};
    // The fixed handover text replaces the caller's reply here, since that reply may confirm a
    // time that is not going to be booked.
    Json d = send_bot_reply(session_id, kInviteRescheduleLimitText, tenant);
    result["dispatch_status"] = d.contains("status") ? d["status"] : Json("error");
    repo::update_invite_session(
        session_id,
        {{"status", "ended_human_takeover"},
         {"abandon_reason", "改约次数超限（" + std::to_string(attempts) + "/" +
                                std::to_string(max_attempts) + "），HR 介入"},
         {"last_ai_intent", "max_reschedule_takeover"},
         {"next_action_at", nullptr}},
        tenant);
    // The takeover is already stored at this point, so a failing alert is just logged. The dedup
    // key contains the session id, which keeps alerts of different sessions apart.
    try {
      invite_detail::seams().alert(
          "warning", "候选人 " + json_str(*session, "data_id") + " 改约超限",
          "sess #" + sid + " 已改约 " + std::to_string(attempts) + " 次，已转人工。请 HR 介入。",
          "auto_invite_max_reschedule", "auto_invite_max_reschedule_" + sid);
    } catch (const std::exception& e) {
      invite_interview_log()->debug("[auto_invite_engine] alert 失败: {}", e.what());
    }
    return result;
  }

  const std::string when = core::to_stored_text(new_time);
  repo::update_interview(
      *ir_id,
      {{"scheduled_at", when}, {"invitation_status", "pending"}, {"invitation_error", nullptr}},
      tenant);
  // Counted before the invitation is queued, so a failed attempt uses up one of the allowed moves
  // too. For example, a session at 2 of 3 whose invitation fails is left at 3, and a further call
  // would hand over to a human.
  repo::update_invite_session(session_id, {{"reschedule_attempts", attempts + 1}}, tenant);

  auto candidate = repo::get_candidate(json_str(*session, "data_id"), tenant);
  // Unlike creation, this goes straight to the candidate's job and does not consult the session's
  // job_id.
  const std::string job_title = interview_candidate_job_title(candidate, tenant);

  Json result = Json::object();
  // Every accepted move sends its reply, because the candidate has not yet heard the new time
  // confirmed. Creation, by contrast, stays silent on a reused record.
  if (!core::trim(reply).empty()) {
    Json d = send_bot_reply(session_id, invite_detail::one_line(reply), tenant);
    result["dispatch_status"] = d.contains("status") ? d["status"] : Json("error");
    invite_detail::seams().sleep(kInviteReplyGap);
  }
  // The requester has its own prefix, so a resent invitation can be told from a first one while
  // still naming the session.
  Json dispatch = outlet_send_invitation(interview_invitation_request(
      *session, rule, job_title, new_time, "auto_invite_engine_reschedule:sess" + sid, tenant));
  invite_interview_log()->info("[auto_invite v7 reschedule] sess={} 重派 BOSS 邀面: {}", session_id,
                               dump_python(dispatch));

  // The interview keeps the new time and the raised attempt count stays; nothing returns to the
  // previous appointment.
  if (!json_bool(dispatch, "ok")) {
    Json failed = interview_mark_rpa_failed(session_id, *ir_id, new_time, dispatch, tenant);
    if (result.contains("dispatch_status")) failed["dispatch_status"] = result["dispatch_status"];
    return failed;
  }

  // Clears abandon_reason so that a text left by an earlier decline or failure does not remain on
  // a session that is active again. The attempt count is not reset, so the limit covers the whole
  // life of the session.
  repo::update_invite_session(session_id,
                              {{"status", "interview_created"},
                               {"confirmed_time", when},
                               {"last_ai_intent", "decline_reason_reschedule"},
                               {"next_action_at", nullptr},
                               {"abandon_reason", nullptr}},
                              tenant);
  Json out = {{"action", "rescheduled_resent"},
              {"new_status", "interview_created"},
              {"interview_id", *ir_id},
              {"scheduled_at", core::to_iso(new_time)}};
  if (result.contains("dispatch_status")) out["dispatch_status"] = result["dispatch_status"];
  return out;
}

// ---- invitation texts ----

std::vector<std::string> build_invitation_messages(std::string_view reply,
                                                   core::Timestamp confirmed_time,
                                                   std::string_view match_code,
                                                   const std::optional<std::string>& exam_path) {
  std::vector<std::string> out;
  // Trimming comes before the line breaks are replaced; otherwise a trailing break would turn into
  // a dangling "，". For example, "好的\n周三见\n" becomes "好的，周三见".
  std::string first = invite_detail::one_line(core::trim(reply));
  if (first.empty())
    first = "好的，那我们就约" + invite_day_label(confirmed_time) +
            invite_clock_text(confirmed_time) + "面试。";
  out.push_back(std::move(first));
  // Without an exam path the result is a single message and the match code is left out, since it
  // is only quoted together with the test. With a path there are three messages.
  if (exam_path && !exam_path->empty()) {
    // The path is appended directly to the configured address with no separator added, so the
    // slash between them must come from one of the two.
    out.push_back("面试前请扫码完成测评（约 65 分钟）：" + invite_detail::exam_link_base() +
                  *exam_path);
    out.push_back("测评序号：" + std::string(match_code) + "（届时口头报给面试官）");
  }
  return out;
}

// Differs from build_invitation_messages in more than the joining: the reply keeps its own line
// breaks, a blank reply gets no substitute sentence, the interview time has its own line, and the
// match-code line appears even without an exam path. A blank reply and no path therefore give
// exactly two lines.
std::string build_invitation_detail(std::string_view reply, core::Timestamp confirmed_time,
                                    std::string_view match_code,
                                    const std::optional<std::string>& exam_path) {
  std::vector<std::string> lines;
  if (!core::trim(reply).empty()) lines.emplace_back(reply);
  lines.push_back("面试时间：" + interview_date_text(confirmed_time) + " " +
                  invite_clock_text(confirmed_time));
  if (exam_path && !exam_path->empty()) {
    lines.emplace_back("面试前请扫码或点链接完成在线测评（约 65 分钟）：");
    lines.push_back(invite_detail::exam_link_base() + *exam_path);
  }
  lines.push_back("测评序号：" + std::string(match_code) + "（届时口头报给面试官）");
  return core::join(lines, "\n");
}

}  // namespace korvana::domains::hr::invite
