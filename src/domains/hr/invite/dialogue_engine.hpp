// The auto-invite dialogue engine: carries one invitation dialogue
// (`auto_invite_sessions` row) with a candidate towards an agreed interview
// time. A tick reads the dialogue, lets the intent call classify the
// candidate's latest message, and advances the session by fixed rules:
// proposes free interview times, hands the dialogue to a human when the
// candidate leaves the script, asks why an invitation was declined,
// reschedules, answers questions after acceptance, and once a time is agreed
// creates the interview and queues the site's invitation.
//
// The engine never touches the site: every message and invitation goes out
// through the invitation outlets (outlets.hpp). Every read and write
// of a tick applies to the tenant it is given. Nothing here throws to the
// caller except database errors of the session's own reads.
//
// Tick result: {action, new_status?, ...} with, per action, ai_reply,
// reasoning, intent, proposed_anchor, followup_round, interview_id,
// match_code, exam_session_id, scheduled_at, reason, attempts, error, msg,
// and `dispatch_status` (the queueing status of the bot reply) whenever a
// bot reply was queued.
//
//   Json r = process_session_tick(session_id, tenant);
//   if (r["action"] == "interview_created") ...
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/invite/slots.hpp"

namespace korvana::domains::exam {
struct CreateSessionArgs;
}

namespace korvana::domains::hr::invite {

// The texts the engine sends without asking the model.
inline constexpr std::string_view kInviteHandoverText =
    "您的问题我让 HR 同事单独和您详细沟通，稍后会有人联系您。";
inline constexpr std::string_view kInviteDeclineReasonQuestion =
    "看到您拒绝了这次面试邀请，方便告诉我下原因吗？是时间不合适，还是有其他考虑？";
inline constexpr std::string_view kInviteNoAnchorHolding =
    "稍后我再和您确认时间，方便的话您也可以直接告诉我";
inline constexpr std::string_view kInviteRescheduleLimitText =
    "看您时间一直不太合适，我让 HR 同事人工再和您沟通确认，感谢您的耐心。";

// AUTO_INVITE_MAX_FOLLOWUP_ROUNDS (5) and AUTO_INVITE_DEFAULT_MAX_RESCHEDULE
// (3), read once per process (a value that is not a positive integer gives
// the default).
int max_followup_rounds();
int default_max_reschedule_attempts();

// A rule's fields with the engine's defaults for an absent rule and for
// absent, empty or zero fields.
struct InviteRuleSettings {
  int slot_capacity = 8;
  double oversend_ratio = 1.5;
  int anchor_step_minutes = 60;
  bool work_on_saturday = false;
  int max_reschedule_attempts = 3;  // default_max_reschedule_attempts()
  std::string invite_send_mode = "direct";
  std::optional<int64_t> owner_user_id;
  std::string test_type = "combined";
};
InviteRuleSettings invite_rule_settings(const std::optional<Json>& rule);

// The session's rule settings (defaults when it has no rule or it is gone).
InviteRuleSettings session_rule_settings(const Json& session, std::string_view tenant_id);

// "那您看 MM月DD日（周X）HH:MM 这个时间方便吗？"
std::string anchor_question(core::Timestamp anchor);
// "好的，已为您安排 MM月DD日 HH:MM 的面试。详细邀请稍后发您。"
std::string default_confirm_reply(core::Timestamp t);

// One tick of a dialogue (see the header). Database errors of loading the
// session propagate; everything after is answered in the result.
Json process_session_tick(int64_t session_id, std::string_view tenant_id = "default");

// The state step after the intent call. `confirmed_time` and
// `desired_date` are China wall-clock times.
Json advance_invite_state(int64_t session_id, std::string_view intent,
                          const std::optional<core::Timestamp>& confirmed_time,
                          const std::optional<core::Timestamp>& desired_date,
                          std::string_view reply, std::string_view reasoning,
                          const std::vector<invite::TimeSlot>& slots,
                          std::string_view candidate_name, std::string_view job_title,
                          std::string_view tenant_id);

// Queues a bot text of the engine: commits ai_call_count + 1, then sends it
// (requester "auto_invite_engine:sess<id>", rate check on, the rule owner's
// site account). The dispatch result; {ok: false, error: "session 丢失"}
// when the session is gone.
Json send_bot_reply(int64_t session_id, std::string_view text, std::string_view tenant_id);

// ---- interview creation and invitation texts ----

// Creates or reuses the candidate's first-round interview, opens or reuses
// an exam session, queues the reply (for a new record) and the site
// invitation, and moves the session to "interview_created"; "rpa_failed"
// (session "failed") when the invitation was not queued. Results
// "interview_created", "interview_reused", "rpa_failed" or "no_op".
Json create_interview_and_notify(int64_t session_id, core::Timestamp confirmed_time,
                                 std::string_view reply, std::string_view tenant_id);

// For a candidate who declined an invitation and named a time inside the
// slots: moves the session's interview to the new time and queues the
// invitation again, within the rule's reschedule limit (beyond it a human
// takes over). Results "rescheduled_resent", "rpa_failed" (the invitation
// was not queued: record "rpa_failed", session "failed"),
// "ended_human_takeover" or "no_op".
Json reschedule_and_resend(int64_t session_id, core::Timestamp new_time, std::string_view reply,
                           std::string_view tenant_id);

// The invitation details as single-line candidate messages: the reply (or
// "好的，那我们就约MM月DD日（周X）HH:MM面试。"), then with an exam path the
// exam link (server address + path) and the match-code line.
std::vector<std::string> build_invitation_messages(std::string_view reply,
                                                   core::Timestamp confirmed_time,
                                                   std::string_view match_code,
                                                   const std::optional<std::string>& exam_path);
// The older single-text form, lines joined with "\n".
std::string build_invitation_detail(std::string_view reply, core::Timestamp confirmed_time,
                                    std::string_view match_code,
                                    const std::optional<std::string>& exam_path);

// ---- test seams ----

struct InviteEngineSeams {
  // Opens an exam session; default exam::create_session_internal.
  std::function<Json(const exam::CreateSessionArgs&)> create_exam_session;
  // (level, title, message, scope, dedup key) → handed on; default
  // link::push_alert.
  std::function<bool(std::string_view, std::string_view, std::string_view, std::string_view,
                     const std::string&)>
      alert;
  // The 1.5 s pause between a reply and the invitation; default a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Empty members keep the defaults; {} restores them all.
void set_invite_engine_seams_for_tests(InviteEngineSeams seams);

namespace invite_detail {
// A copy of the seams in force (defaults filled in).
InviteEngineSeams seams();
// The configured cloud address for exam links: SYNC_SERVER_URL, else
// SYNC_SERVER_DEFAULT_URL, else "".
std::string exam_link_base();
// Text with every line break replaced by "，".
std::string one_line(std::string_view text);
}  // namespace invite_detail

}  // namespace korvana::domains::hr::invite
