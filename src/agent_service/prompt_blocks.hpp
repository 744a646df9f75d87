// The text blocks of a candidate run's prompt that do not depend on the
// skill registry: the "now" header with the recommended interview slot, the
// recruiting-site scene, the conversation timeline, and the value forms of
// the key=value lines. Pure functions over plain records, except the now
// header, which reads the clock and the active-hours gate.
//
//   auto slot = suggest_interview_slot(core::now_cn());   // Monday 10:00 ...
//   std::string scene = format_scene_for_prompt(scene_record);
//   std::string lines = format_timeline_for_prompt(repo_timeline);
#pragma once
#include <string>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::agent_service {

// The marker written for a missing value in key=value and scene lines.
inline constexpr const char* kMissingValue = "None";

// A value in a key=value line: text unchanged, numbers in decimal, booleans
// "True"/"False", null as kMissingValue, other values as Python prints them.
std::string prompt_value(const Json& value);
// A value as a quoted literal (text in quotes, escaped as Python's repr
// does), so that its content never reads as part of the surrounding lines.
std::string prompt_literal(const Json& value);

// "周一" .. "周日"; Monday is 0.
const char* weekday_cn(int weekday);

// Interview slots of a day, in order: 10:00-11:00 and 14:30-15:30.
inline constexpr int kLeadTimeMinHours = 6;

struct InterviewSlotSuggestion {
  std::string date;        // "%Y-%m-%d"
  std::string start_time;  // "HH:MM"
  std::string end_time;
  std::string weekday_cn;
  double lead_hours = 0;  // one decimal
  // {date, start_time, end_time, weekday_cn, lead_hours}
  Json to_json() const;
};
// The first weekday slot of the next eight days (today first) that starts
// at least six hours after `now_cn` (China wall clock); when none does,
// tomorrow 10:00-11:00 with lead 0.
InterviewSlotSuggestion suggest_interview_slot(core::Timestamp now_cn);

// Three lines: the China time with its weekday, whether the active-hours
// gate is open (a failing check counts as open) and the suggested slot.
std::string build_now_header_text();

// The scene record as prompt text: the warning for a degraded scene
// ({scan_degraded: true, degrade_reason}), else one "key = literal" line
// per key with the closing hard-rule note. An empty record gives "".
std::string format_scene_for_prompt(const Json& scene);

// The timeline entries ({ts, kind, role, text, event_type, success}, oldest
// first) under their header sentence, one line per entry; candidate text
// appears only as quoted literals. No entries gives "".
std::string format_timeline_for_prompt(const std::vector<Json>& timeline);

}  // namespace korvana::agent_service
