// Waiting in tests for something another thread or process does.
#pragma once
#include <chrono>
#include <thread>

namespace korvana::testing {

// Waits until `done()` holds, looking every few milliseconds; false only
// after `guard` (a guard against a hung test, never a time budget the code
// under test must meet).
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds guard = std::chrono::minutes(2)) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvana::testing
