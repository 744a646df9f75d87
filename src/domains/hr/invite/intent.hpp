// The intent call of an invitation dialogue: from the dialogue so far, the
// company's interview slots, a few free interview times and (after an
// accepted invitation) the interview's details, the LLM classifies the
// candidate's latest message into one of ten intents and drafts the next
// reply as strict JSON. Beside it, the slot and time helpers the auto-invite
// engine shares with it.
//
// Every time here is China wall-clock time without a zone.
//
//   auto answer = call_llm_for_intent(transcript, slots, "张三", "店长", anchors);
//   if (json_str(answer, "intent") == "confirm_time") ...
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/invite/slots.hpp"

namespace korvana::domains::hr::invite {

// The ten intents the call may answer.
bool is_invite_intent(std::string_view intent);

// The company-slot block of the system prompt: a fixed sentence when there
// are no slots or all are disabled; otherwise one line per weekday
// (ascending, slots without weekday last) "- 周X: 09:00-12:00 / 14:00-18:00"
// over the enabled slots.
std::string build_available_slots_text(const std::vector<invite::TimeSlot>& slots);

// No slots: every time is in. Otherwise an enabled slot of the time's
// weekday (a slot without weekday: Monday to Friday) whose start <= "HH:MM"
// <= end, compared as text. Capacity is not looked at.
bool is_time_in_slots(core::Timestamp t, const std::vector<invite::TimeSlot>& slots);

// One line per entry, "招聘小助手: text" for the bot, "候选人: text" otherwise.
std::string format_invite_transcript(const Json& transcript);

// An ISO-8601 time read as the wall-clock time written: a trailing "Z" and
// any offset are dropped, never converted. Nothing for empty or unreadable
// text (a JSON value that is not a string counts as empty).
std::optional<core::Timestamp> parse_invite_time(const Json& value);
std::optional<core::Timestamp> parse_invite_time_text(std::string_view text);

// "MM月DD日（周X）" of a time.
std::string invite_day_label(core::Timestamp t);
// "HH:MM" of a time.
std::string invite_clock_text(core::Timestamp t);

// What the model is told after an accepted invitation.
struct FollowupContext {
  std::optional<core::Timestamp> scheduled_at;
  std::string work_address;
  std::string location;
  std::string contact_phone;
  int followup_round = 0;  // rounds answered so far
};

// The system text with the slot block and today (China clock, ISO to the
// second) filled in.
std::string invite_intent_system_prompt(const std::vector<invite::TimeSlot>& slots);
// The user text of the call.
std::string invite_intent_user_prompt(const Json& transcript, std::string_view candidate_name,
                                      std::string_view job_title,
                                      const std::vector<invite::Anchor>& nearby_anchors,
                                      const std::optional<FollowupContext>& followup);

// One chat call (temperature 0.6, 400 tokens, JSON mode) and the checks of
// its answer. Returns the answer object with `confirmed_time` and
// `desired_date` null and `ai_reply`/`ai_reasoning` "" when missing; other
// keys the model gave are kept. Throws std::runtime_error "LLM 返回空",
// "LLM 输出非 JSON: 不是 JSON|JSON 格式错误; raw=<the answer's first 200
// characters>", "LLM 输出缺 intent: <object>",
// "intent 非法: <intent>", or the chat call's own error. Blocking.
Json call_llm_for_intent(const Json& transcript, const std::vector<invite::TimeSlot>& slots,
                         std::string_view candidate_name, std::string_view job_title,
                         const std::vector<invite::Anchor>& nearby_anchors,
                         const std::optional<FollowupContext>& followup = std::nullopt,
                         const core::CancelToken& cancel = core::CancelToken::none());

}  // namespace korvana::domains::hr::invite
