/*
 * Supplies the current time, from the system clock or a replacement, and converts timestamps to
 * and from text. A timestamp carries no zone: China time is the same type shifted by eight hours,
 * so callers must know which of the two they hold. The formatters split a value through civil()
 * and print the fields as they stand. The parser goes the other way, building the value with
 * make_timestamp and then applying any offset written at the end.
 */
#include "src/core/clock.hpp"

#include <cstdio>
#include <mutex>

namespace korvana::core {
namespace {

using namespace std::chrono;

std::mutex g_clock_mu;
std::function<Timestamp()> g_clock;  // empty: the system clock

constexpr auto kCnOffset = hours(8);

}  // namespace

Timestamp now_utc() {
  std::function<Timestamp()> clock;
  {
    std::lock_guard lock(g_clock_mu);
    // A copy, so an override that ends meanwhile does not destroy the function during the call.
    clock = g_clock;
  }
  // Called outside the lock: no lock is held while calling out.
  if (clock) return clock();
  return time_point_cast<microseconds>(system_clock::now());
}

Timestamp now_cn() { return now_utc() + kCnOffset; }
Timestamp to_utc_from_cn(Timestamp cn) { return cn - kCnOffset; }
Timestamp to_cn_from_utc(Timestamp utc) { return utc + kCnOffset; }

double epoch_seconds() {
  return static_cast<double>(now_utc().time_since_epoch().count()) / 1e6;
}

ClockOverride::ClockOverride(std::function<Timestamp()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

ClockOverride::~ClockOverride() {
  std::lock_guard lock(g_clock_mu);
  // Goes back to the system clock, not to an override that was set before this one.
  g_clock = nullptr;
}

CivilTime civil(Timestamp t) {
  // floor rounds towards the past, so the time of day is not negative before 1970: one second
  // before the epoch is 23:59:59 on 31 December 1969.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  weekday wd{day};
  // The weekday counts from Monday as 0: c_encoding gives Sunday as 0, and (0 + 6) % 7 = 6.
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   static_cast<int>(hms.subseconds().count()),
                   static_cast<int>((wd.c_encoding() + 6) % 7)};
}

Timestamp make_timestamp(int year, int month, int day, int hour, int minute, int second,
                         int micros) {
  auto d = sys_days{std::chrono::year{year} / month / day};
  return Timestamp{d} + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
}

std::string to_stored_text(Timestamp t) {
  auto c = civil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.micros);
  return buf;
}

std::string to_iso(Timestamp t) {
  auto c = civil(t);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  // The fraction overwrites the terminator at `n` and is left out when zero, so the text has two
  // possible lengths.
  if (c.micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06d", c.micros);
  return buf;
}

// Appends the "Z" without converting, so `t` must already be UTC.
std::string to_event_ts(Timestamp t) { return to_iso(t) + "Z"; }

std::string to_date_text(Timestamp t) {
  auto c = civil(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  int y, mo, d, h = 0, mi = 0, sec = 0, us = 0;
  // digits() checks its own range; the size test has to come before the direct reads of s[4] and
  // s[7].
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  size_t pos = 10;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    // Once a separator is present, hours and minutes are required; seconds and fraction stay
    // optional.
    if (!digits(pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size() && s[pos] == '.') {
      size_t start = ++pos;
      int frac = 0, count = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are read but dropped, not rounded. Shorter fractions are filled
        // up below: ".5" becomes 500000.
        if (count < 6) {
          frac = frac * 10 + (s[pos] - '0');
          ++count;
        }
        ++pos;
      }
      if (pos == start) return std::nullopt;
      while (count < 6) {
        frac *= 10;
        ++count;
      }
      us = frac;
    }
  }
  // Second 60 is let through for leap seconds; make_timestamp carries it into the next minute.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  Timestamp t = make_timestamp(y, mo, d, h, mi, sec, us);
  // Text without a suffix gives the same value as with "Z". An offset must be the last six
  // characters, as in "+08:00".
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) return t;
    if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
      int oh, om;
      if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return std::nullopt;
      auto off = hours(oh) + minutes(om);
      // A zone ahead of UTC is subtracted: 08:00+08:00 becomes 00:00 UTC.
      return s[pos] == '+' ? t - off : t + off;
    }
    return std::nullopt;
  }
  return t;
}

}  // namespace korvana::core
