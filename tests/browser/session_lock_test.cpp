// The cross-thread page lock: exclusion between threads, waiting logs on an
// injected clock, cancellation of a waiter and of a holder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/browser/session/loop_bound_lock.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::testing {
namespace {

using browser::LoopBoundLock;

// A clock that moves only through the lock's own sleep.
struct SteppedTime {
  std::atomic<long long> now_ms{0};
  std::function<void(double)> on_tick;  // called with the time after each sleep
  LoopBoundLock::Clock clock() {
    return [this] { return static_cast<double>(now_ms.load()) / 1000.0; };
  }
  core::SleepFn sleep() {
    return [this](std::chrono::milliseconds d, const core::CancelToken& cancel) {
      cancel.check();
      now_ms += d.count();
      if (on_tick) on_tick(static_cast<double>(now_ms.load()) / 1000.0);
      std::this_thread::yield();
      cancel.check();
    };
  }
};

TEST(SessionLockTest, ASecondHolderWaitsWithLogsUntilTheFirstLeaves) {
  LogCapture logs;
  SteppedTime t;
  LoopBoundLock lock("sid=42", t.clock(), t.sleep());
  lock.acquire("scope-job-1");
  EXPECT_FALSE(lock.try_acquire("same-task-again"));  // not re-entrant
  t.on_tick = [&lock](double now) {
    if (now >= 40.0 && lock.locked() && lock.holder()->find("scope-job-1") != std::string::npos)
      lock.release();  // the first holder's block ends at 40 s
  };
  std::thread second([&lock] {
    LoopBoundLock::Guard g(lock, "executor-send");
    EXPECT_NE(lock.holder()->find("executor-send"), std::string::npos);
  });
  second.join();
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(logs.count("[LoopBoundLock scope=sid=42]"), 3);
  EXPECT_TRUE(logs.has("等锁 5.0s, 持有者="));
  EXPECT_TRUE(logs.has("等锁 35.0s, 持有者="));
  EXPECT_TRUE(logs.has("等锁 40.0s 后获得"));
  EXPECT_TRUE(logs.has(":scope-job-1 已持锁"));
}

TEST(SessionLockTest, CancellingAWaiterLeavesTheLockWithItsHolder) {
  LoopBoundLock lock("global");
  lock.acquire("holder");
  core::CancelToken cancel;
  std::atomic<bool> cancelled{false};
  std::thread waiter([&] {
    try {
      LoopBoundLock::Guard g(lock, "waiter", cancel);
    } catch (const core::Cancelled&) {
      cancelled = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  cancel.cancel();
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(lock.locked());
  EXPECT_NE(lock.holder()->find("holder"), std::string::npos);
  lock.release();
}

TEST(SessionLockTest, AHolderThatFailsOrIsCancelledReleasesOnTheWayOut) {
  LoopBoundLock lock("sid=7");
  for (bool by_cancel : {false, true}) {
    core::CancelToken cancel;
    try {
      LoopBoundLock::Guard g(lock, "holder", cancel);
      if (by_cancel) {
        cancel.cancel();
        core::sleep_for(std::chrono::seconds(5), cancel);
      }
      throw std::runtime_error("page script failed");
    } catch (const core::Cancelled&) {
      // The cancelled holder's way out.
    } catch (const std::exception&) {
      // The failing holder's way out.
    }
    EXPECT_FALSE(lock.locked());
    EXPECT_FALSE(lock.holder());
  }
  // A free lock released again stays free; two locks are independent.
  lock.release();
  LoopBoundLock other("sid=8");
  LoopBoundLock::Guard a(lock, "a");
  LoopBoundLock::Guard b(other, "b");
  EXPECT_TRUE(lock.locked() && other.locked());
}

}  // namespace
}  // namespace korvana::testing
