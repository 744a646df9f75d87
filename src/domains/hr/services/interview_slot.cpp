/*
 * Walks the fixed daily sessions day by day and takes the first one with enough lead time. Days
 * are built from midnight of the given wall clock, so the arithmetic stays in that clock and no
 * zone is converted here.
 */
#include "src/domains/hr/services/interview_slot.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>

namespace korvana::domains::hr::services {

namespace {

struct InterviewSlotTime {
  int start_hour, start_minute, end_hour, end_minute;
};
// Keep these in ascending order: the search takes the first entry that fits, not the earliest.
constexpr std::array<InterviewSlotTime, 2> kInterviewSlotTimes = {InterviewSlotTime{10, 0, 11, 0},
                                                                  InterviewSlotTime{14, 30, 15, 30}};

std::string interview_slot_hhmm(int hour, int minute) {
  return fmt::format("{:02d}:{:02d}", hour, minute);
}

}  // namespace

InterviewSlot suggest_interview_slot(core::Timestamp now_cn) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto today = std::chrono::floor<days>(now_cn);
  for (int offset = 0; offset <= 7; ++offset) {
    const core::Timestamp day = today + days(offset);
    const core::CivilTime c = core::civil(day);
    // Weekdays count from Monday 0, so 5 and 6 are the weekend.
    if (c.weekday >= 5) continue;
    for (const InterviewSlotTime& slot : kInterviewSlotTimes) {
      const core::Timestamp start = day + hours(slot.start_hour) + minutes(slot.start_minute);
      const double lead = std::chrono::duration<double, std::ratio<3600>>(start - now_cn).count();
      // The limit is inclusive and tested on the unrounded lead. Monday 08:30 gets 14:30 the same
      // day with exactly 6.0 hours, while Monday 09:00 leaves only 5.5 and moves on to Tuesday
      // 10:00, 25.0 hours ahead.
      if (lead >= kInterviewLeadTimeMinHours) {
        return {core::to_date_text(day), interview_slot_hhmm(slot.start_hour, slot.start_minute),
                interview_slot_hhmm(slot.end_hour, slot.end_minute), c.weekday,
                std::round(lead * 10.0) / 10.0};
      }
    }
  }
  const core::Timestamp tomorrow = today + days(1);
  return {core::to_date_text(tomorrow), "10:00", "11:00", core::civil(tomorrow).weekday, 0.0};
}

}  // namespace korvana::domains::hr::services
