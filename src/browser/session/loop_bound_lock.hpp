// A process-wide mutual-exclusion token for one Chrome: one per site
// account ("sid=<id>") and one for the shared Chrome ("global"). It belongs
// to no thread, so a holder may release it from another thread, and it is
// not re-entrant: entering a lock one already holds waits for ever, so no
// caller nests acquisitions of one lock.
//
// Waiting polls every 50 ms through a sleep that wakes on cancellation; a
// cancelled waiter leaves without holding the lock, and the guard releases
// on every way out of the holder's block. After 5 s of waiting, and then
// every 30 s, the waiter logs who holds the lock and for how long. No
// fairness and no queue: long-running users release between units of work.
//
//   LoopBoundLock lock("sid=42");
//   { LoopBoundLock::Guard g(lock, "poll:scope", cancel); work(); }
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::browser {

class LoopBoundLock {
 public:
  // Monotonic seconds; tests pass a clock and a sleep that move together.
  using Clock = std::function<double()>;

  explicit LoopBoundLock(std::string scope, Clock clock = {}, core::SleepFn sleep = {});
  LoopBoundLock(const LoopBoundLock&) = delete;
  LoopBoundLock& operator=(const LoopBoundLock&) = delete;

  const std::string& scope() const { return scope_; }

  // Takes the token, waiting as long as needed. `label` names the caller in
  // the logs (the thread's name is put in front). Throws core::Cancelled
  // when `cancel` fires while waiting, holding nothing.
  void acquire(const std::string& label,
               const core::CancelToken& cancel = core::CancelToken::none());
  // One attempt, no waiting.
  bool try_acquire(const std::string& label);
  // Clears the holder and the token; releasing a free lock is ignored.
  void release();

  bool locked() const { return token_.load(); }
  // The holder's label, or nothing when free.
  std::optional<std::string> holder() const;

  class Guard {
   public:
    Guard(LoopBoundLock& lock, const std::string& label,
          const core::CancelToken& cancel = core::CancelToken::none())
        : lock_(&lock) {
      lock_->acquire(label, cancel);
    }
    ~Guard() {
      if (lock_) lock_->release();
    }
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    LoopBoundLock* lock_;
  };

  static constexpr std::chrono::milliseconds kPoll{50};
  static constexpr double kWaitLogFirstSeconds = 5;
  static constexpr double kWaitLogEverySeconds = 30;

 private:
  std::string scope_;
  Clock clock_;
  core::SleepFn sleep_;
  std::atomic<bool> token_{false};
  mutable std::mutex holder_mu_;
  std::optional<std::pair<std::string, double>> holder_;  // label, since
};

// The lock of the single shared Chrome, for the whole process.
LoopBoundLock& global_browser_lock();

}  // namespace korvana::browser
