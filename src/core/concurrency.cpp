/*
 * Counts free slots under one mutex: a taker that finds none sleeps on the condition variable, and
 * each release that adds a slot wakes one waiter.
 */
#include "src/core/concurrency.hpp"

namespace korvana::core {

// free_ can start from capacity_ because the class declares capacity_ first, and members
// initialise in declaration order.
LoopAgnosticSemaphore::LoopAgnosticSemaphore(long long value, std::string scope)
    : capacity_(value < 1 ? 1 : static_cast<size_t>(value)),
      scope_(std::move(scope)),
      free_(capacity_) {}

size_t LoopAgnosticSemaphore::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

void LoopAgnosticSemaphore::acquire(const CancelToken& token, Deadline deadline) {
  std::unique_lock lock(mu_);
  wait_for_condition(cv_, lock, [&] { return free_ > 0; }, token, deadline);
  --free_;
}

bool LoopAgnosticSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void LoopAgnosticSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    if (free_ >= capacity_) return;
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace korvana::core
