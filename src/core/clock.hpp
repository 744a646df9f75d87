// Time: the UTC clock (replaceable in tests), the China wall clock and the
// text forms of timestamps.
//
// Stored timestamps are naive UTC text "YYYY-MM-DD HH:MM:SS.ffffff".
// API timestamps are ISO "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" only when the
// microseconds are not zero, with no zone. Event times are ISO UTC plus "Z".
// Business time (quotas, active hours, interview times) is the China wall
// clock, UTC+8, held as a naive timestamp.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::core {

// A naive timestamp with microsecond precision. Whether it means UTC or
// China wall-clock time is up to the caller, as with naive datetimes.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The current UTC time, from the installed clock.
Timestamp now_utc();
// Current UTC plus 8 hours, naive.
Timestamp now_cn();
// A naive China wall-clock time minus 8 hours, naive UTC.
Timestamp to_utc_from_cn(Timestamp cn);
Timestamp to_cn_from_utc(Timestamp utc);

// Seconds since the epoch of the installed clock (fractional).
double epoch_seconds();

// Test seam: replaces the clock until the returned guard is destroyed.
class ClockOverride {
 public:
  explicit ClockOverride(std::function<Timestamp()> clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
};

// A clock for tests that only moves when told to.
class ManualClock {
 public:
  explicit ManualClock(Timestamp start) : now_(start) {}
  Timestamp now() const { return now_; }
  void advance(std::chrono::microseconds d) { now_ += d; }
  void set(Timestamp t) { now_ = t; }

 private:
  Timestamp now_;
};

std::string to_stored_text(Timestamp t);  // "2026-12-14 12:00:00.000000"
std::string to_iso(Timestamp t);          // "2026-12-14T12:00:00" [".ffffff"]
std::string to_event_ts(Timestamp t);     // to_iso + "Z"
std::string to_date_text(Timestamp t);    // "2026-12-14"

// Reads stored text, ISO text (with "T" or a blank, optional fraction of up
// to 6 digits, optional "Z" or "+HH:MM" offset, which is converted to UTC)
// or a bare date. Nothing when it does not parse.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// Builds a timestamp from calendar fields (no validation beyond the
// calendar's own normalisation).
Timestamp make_timestamp(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int micros = 0);

struct CivilTime {
  int year, month, day, hour, minute, second, micros, weekday;  // weekday: Monday 0
};
CivilTime civil(Timestamp t);

}  // namespace korvana::core
