// Waiting in tests for something another thread or process does.
#pragma once
#include <algorithm>
#include <chrono>
#include <thread>

#include "src/core/env.hpp"

namespace korvana::testing {

// How many times longer than usual this machine may take for a step:
// KORVANA_TEST_TIME_SCALE (default 1, never below 1), read once. Every
// guard below, and the page fixtures' limits, are multiplied by it; limits
// that a test sets short on purpose, to see a time-out, are not.
inline double time_scale() {
  static const double scale = std::max(1.0, korvana::env::get_double("KORVANA_TEST_TIME_SCALE", 1));
  return scale;
}

// A guard stretched by time_scale().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(static_cast<long long>(
      std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count() *
      time_scale()));
}

// How long a test waits for something another thread or process does
// before it calls the test hung: a guard, never a time budget the code under
// test must meet (a loaded machine can take many seconds for any step).
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(2);

// The same guard for one browser call (a page's default timeout): shorter,
// since a test makes many of them. Tests of a time limit pass their own.
inline constexpr std::chrono::seconds kPageGuard{60};

// Waits until `done()` holds, looking every few milliseconds; false only
// after `guard`.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds guard = kHangGuard) {
  const auto give_up = std::chrono::steady_clock::now() + scaled(guard);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvana::testing
