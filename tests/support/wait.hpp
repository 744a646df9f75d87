// Waiting in tests for something another thread or process does.
#pragma once
#include <chrono>
#include <thread>

namespace korvana::testing {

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
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvana::testing
