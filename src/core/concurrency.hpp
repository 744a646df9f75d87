// LoopAgnosticSemaphore: a process-wide counting limit usable from any
// thread. Entering blocks the calling thread until a slot is free (no
// polling); a release above the capacity is ignored.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::core {

class LoopAgnosticSemaphore {
 public:
  // Capacity is the larger of 1 and `value`.
  explicit LoopAgnosticSemaphore(long long value, std::string scope = "");

  size_t capacity() const { return capacity_; }
  size_t available() const;
  const std::string& scope() const { return scope_; }

  // Takes a slot; waits while none is free. Throws Cancelled or
  // DeadlineExceeded, taking nothing.
  void acquire(const CancelToken& token = CancelToken::none(),
               Deadline deadline = Deadline::never());
  bool try_acquire();
  // Gives a slot back; a release that would exceed the capacity is ignored.
  void release();

  // Holds one slot for a scope.
  class Guard {
   public:
    explicit Guard(LoopAgnosticSemaphore& sem, const CancelToken& token = CancelToken::none(),
                   Deadline deadline = Deadline::never())
        : sem_(&sem) {
      sem_->acquire(token, deadline);
    }
    ~Guard() {
      if (sem_) sem_->release();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    LoopAgnosticSemaphore* sem_;
  };

 private:
  size_t capacity_;
  std::string scope_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

}  // namespace korvana::core
