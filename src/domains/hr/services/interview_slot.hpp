// The recommended interview slot: the fixed daily sessions 10:00-11:00 and
// 14:30-15:30 on weekdays, the first one that leaves the candidate at least
// six hours to prepare. The agent prompts show it and the invitation tool
// takes it when no time was named.
//
//   auto slot = services::suggest_interview_slot(core::now_cn());  // Monday 10:00 ...
#pragma once
#include <string>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

inline constexpr int kInterviewLeadTimeMinHours = 6;

struct InterviewSlot {
  std::string date;        // "%Y-%m-%d"
  std::string start_time;  // "HH:MM"
  std::string end_time;
  int weekday = 0;         // Monday 0
  double lead_hours = 0;   // one decimal
};

// The first weekday slot of the next eight days (today first) that starts
// at least six hours after `now_cn` (China wall clock); when none does,
// tomorrow 10:00-11:00 with lead 0.
InterviewSlot suggest_interview_slot(core::Timestamp now_cn);

}  // namespace korvana::domains::hr::services
