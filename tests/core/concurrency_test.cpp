#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/concurrency.hpp"
#include "src/core/pool.hpp"
#include "tests/support/wait.hpp"

namespace korvana {
namespace {

TEST(TenantContext, DefaultsAndNestedScopes) {
  EXPECT_EQ(context::current_tenant(), "default");
  auto token = context::set_tenant("");
  EXPECT_EQ(context::current_tenant(), "default");
  context::reset_tenant(token);
  {
    context::TenantScope a("a");
    {
      context::TenantScope b("b");
      EXPECT_EQ(context::current_tenant(), "b");
    }
    EXPECT_EQ(context::current_tenant(), "a");
    try {
      context::TenantScope c("c");
      throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(context::current_tenant(), "a");
  }
  EXPECT_EQ(context::current_tenant(), "default");
}

TEST(TenantContext, ForeignTokenIsRefused) {
  context::TenantToken token;
  std::thread([&] { token = context::set_tenant("x"); }).join();
  EXPECT_THROW(context::reset_tenant(token), std::logic_error);
}

TEST(TenantContext, HandOffCarriesTheTenantAndPlainThreadsStartAtDefault) {
  context::TenantScope scope("acme");
  std::string in_plain, in_spawned, in_pool;
  std::thread([&] { in_plain = context::current_tenant(); }).join();
  context::spawn([&] { in_spawned = context::current_tenant(); }).join();
  {
    core::WorkerPool pool(2, "test");
    std::latch done(1);
    pool.post([&] {
      in_pool = context::current_tenant();
      done.count_down();
    });
    done.wait();
  }
  EXPECT_EQ(in_plain, "default");
  EXPECT_EQ(in_spawned, "acme");
  EXPECT_EQ(in_pool, "acme");
}

TEST(TenantContext, PoolWorkerIsRestoredAfterEachTask) {
  core::WorkerPool pool(1, "one");
  std::string second;
  std::latch done(1);
  {
    context::TenantScope scope("t1");
    pool.post([] {});
  }
  pool.post([&] {
    second = context::current_tenant();
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(second, "default");
}

TEST(TenantId, HeaderForm) {
  EXPECT_TRUE(context::is_valid_tenant_id("default"));
  EXPECT_TRUE(context::is_valid_tenant_id("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(context::is_valid_tenant_id("a-b_C"));
  EXPECT_FALSE(context::is_valid_tenant_id(""));
  EXPECT_FALSE(context::is_valid_tenant_id("../x"));
  EXPECT_FALSE(context::is_valid_tenant_id(std::string(33, 'a')));
}

TEST(Semaphore, CapacityAtLeastOneAndExtraReleaseIgnored) {
  core::LoopAgnosticSemaphore zero(0, "t"), neg(-3);
  EXPECT_EQ(zero.capacity(), 1u);
  EXPECT_EQ(neg.capacity(), 1u);
  core::LoopAgnosticSemaphore two(2);
  two.release();
  EXPECT_EQ(two.available(), 2u);
  two.acquire();
  two.release();
  two.release();
  EXPECT_EQ(two.available(), 2u);
}

TEST(Semaphore, NeverMoreHoldersThanCapacityAcrossThreads) {
  core::LoopAgnosticSemaphore sem(2, "llm");
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        core::LoopAgnosticSemaphore::Guard g(sem);
        int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, ThirdCallerWaitsUntilARelease) {
  core::LoopAgnosticSemaphore sem(2);
  sem.acquire();
  sem.acquire();
  std::atomic<bool> entered{false};
  std::thread third([&] {
    sem.acquire();
    entered = true;
  });
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(entered.load());
  sem.release();
  third.join();
  EXPECT_TRUE(entered.load());
}

TEST(Cancel, WaitsUnwindOnCancelAndDeadline) {
  core::LoopAgnosticSemaphore sem(1);
  sem.acquire();
  core::CancelToken token;
  std::thread canceller([&] { token.cancel(); });
  EXPECT_THROW(sem.acquire(token), core::Cancelled);
  canceller.join();
  EXPECT_THROW(sem.acquire(core::CancelToken::none(), core::Deadline::after(std::chrono::milliseconds(1))),
               core::DeadlineExceeded);
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Cancel, SleepWakesAtOnceOnCancel) {
  core::CancelToken token;
  std::thread canceller([&] { token.cancel(); });
  // An hour-long sleep returns as soon as the token is cancelled.
  EXPECT_THROW(core::sleep_for(std::chrono::hours(1), token), core::Cancelled);
  canceller.join();
  EXPECT_THROW(core::sleep_for(std::chrono::hours(1), core::CancelToken::none(),
                               core::Deadline::after(std::chrono::milliseconds(0))),
               core::DeadlineExceeded);
}

// The state letter of one of this process's threads in /proc ('S' while it
// sleeps on a lock or condition); '?' once the thread is gone.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A waiter that leaves (its condition met, its deadline passed) while
// cancel() runs its wake-up callback on another thread must not free what the
// callback touches: ending the subscription waits for the running callback.
TEST(Cancel, ASubscriptionEndsOnlyAfterItsRunningCallbackReturns) {
  core::CancelToken token;
  std::latch started(1);
  std::promise<void> go;
  std::shared_future<void> let_go = go.get_future().share();
  std::atomic<bool> callback_done{false};
  auto sub = std::make_unique<core::CancelToken::Subscription>(token.on_cancel([&] {
    started.count_down();
    let_go.wait();
    callback_done = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  started.wait();
  std::atomic<pid_t> ender_tid{0};
  std::atomic<bool> done_when_ended{false};
  std::thread ender([&] {
    ender_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    sub.reset();
    done_when_ended = callback_done.load();
  });
  // The ender blocks in the subscription's end until the callback returns.
  ASSERT_TRUE(testing::wait_until([&] { return ender_tid != 0 && thread_state(ender_tid) == 'S'; }));
  go.set_value();
  ender.join();
  canceller.join();
  EXPECT_TRUE(done_when_ended);

  // A callback that ends its own subscription, and one that ends another's
  // not yet run: neither waits forever, and the ended one never runs.
  core::CancelToken second;
  std::unique_ptr<core::CancelToken::Subscription> self_sub, other_sub;
  bool other_ran = false;
  self_sub = std::make_unique<core::CancelToken::Subscription>(second.on_cancel([&] {
    self_sub.reset();
    other_sub.reset();
  }));
  other_sub = std::make_unique<core::CancelToken::Subscription>(
      second.on_cancel([&] { other_ran = true; }));
  second.cancel();
  EXPECT_FALSE(other_ran);
  EXPECT_TRUE(second.cancelled());
}

// Many waiters whose condition comes true just as their token is cancelled,
// each freeing its mutex and condition as soon as it leaves the wait.
TEST(Cancel, WaitersLeavingAsTheTokenIsCancelledFreeNothingInUse) {
  for (int i = 0; i < 300; ++i) {
    core::CancelToken token;
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool open = false;
    };
    auto gate = std::make_unique<Gate>();
    std::thread waiter([&] {
      std::unique_lock lock(gate->mu);
      try {
        core::wait_for_condition(gate->cv, lock, [&] { return gate->open; }, token,
                                 core::Deadline::never());
      } catch (const core::Cancelled&) {
      }
      lock.unlock();
      gate.reset();
    });
    std::thread opener([&, g = gate.get()] {
      std::lock_guard lock(g->mu);
      g->open = true;
      g->cv.notify_all();
    });
    opener.join();
    token.cancel();
    waiter.join();
  }
}

// Holders of a semaphore of two whose tokens are cancelled while they wait
// or just as they are let in: whoever gets in holds the condition (a free
// place) when the wait returns, so never more than two hold it and every
// place comes back.
TEST(Cancel, AWaitCutShortByACancelStillReturnsOnlyWithItsConditionHolding) {
  core::LoopAgnosticSemaphore sem(2);
  std::atomic<int> inside{0}, peak{0}, cancelled{0};
  std::mutex tokens_mu;
  std::vector<core::CancelToken> tokens(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        core::CancelToken mine;
        {
          std::lock_guard lock(tokens_mu);
          tokens[i] = mine;
        }
        try {
          sem.acquire(mine);
        } catch (const core::Cancelled&) {
          ++cancelled;
          continue;
        }
        const int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --inside;
        sem.release();
      }
    });
  }
  std::thread canceller([&] {
    for (int round = 0; round < 400; ++round) {
      core::CancelToken t;
      {
        std::lock_guard lock(tokens_mu);
        t = tokens[round % 8];
      }
      t.cancel();
      std::this_thread::yield();
    }
  });
  canceller.join();
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Cancel, AStopPassesAHandlerForFailuresWithItsText) {
  static_assert(!std::is_base_of_v<std::exception, core::Cancelled>);
  core::CancelToken token;
  token.cancel();
  bool failure_handler_ran = false;
  std::string seen;
  try {
    try {
      token.check();
    } catch (const std::exception&) {
      failure_handler_ran = true;
    }
  } catch (const core::Cancelled& stop) {
    seen = stop.what();
  }
  EXPECT_FALSE(failure_handler_ran);
  EXPECT_EQ(seen, "Cancelled");
  const core::Cancelled named("agent run cancelled");
  const core::Cancelled copy = named;
  EXPECT_STREQ(copy.what(), "agent run cancelled");
}

TEST(Pool, TaskQueuedBehindABlockingTaskStillRuns) {
  // The first task blocks until the second has run: the second must get a
  // worker of its own even though one is awake and busy.
  core::WorkerPool pool(2, "block");
  std::promise<void> first_started, second_ran;
  std::shared_future<void> released = second_ran.get_future().share();
  std::future<void> started = first_started.get_future();
  pool.post([&] {
    first_started.set_value();
    released.wait_for(korvana::testing::kHangGuard);
  });
  started.wait();
  pool.post([&] { second_ran.set_value(); });
  EXPECT_EQ(released.wait_for(korvana::testing::kHangGuard), std::future_status::ready);
  pool.stop();
}

TEST(Pool, TaskHeldBackAfterEveryWorkerWasBusyStillRuns) {
  // Both workers busy when a task is queued; then one finishes, runs it and
  // parks. A task queued behind the one still blocked must wake it.
  core::WorkerPool pool(2, "busy");
  std::promise<void> a_started, b_started, d_ran;
  std::promise<void> release_b;
  std::shared_future<void> a_released = d_ran.get_future().share();
  std::shared_future<void> b_released = release_b.get_future().share();
  std::latch c_ran(1);
  pool.post([&] {
    a_started.set_value();
    a_released.wait_for(korvana::testing::kHangGuard);
  });
  pool.post([&] {
    b_started.set_value();
    b_released.wait_for(korvana::testing::kHangGuard);
  });
  a_started.get_future().wait();
  b_started.get_future().wait();
  pool.post([&] { c_ran.count_down(); });
  release_b.set_value();
  c_ran.wait();
  // Give the worker that ran the third task the moment it needs to park.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool.post([&] { d_ran.set_value(); });
  EXPECT_EQ(a_released.wait_for(korvana::testing::kHangGuard), std::future_status::ready);
  pool.stop();
}

// Runs `n` tasks on `pool` that each wait until all `n` are running at
// once, so the pool must have (or start) `n` workers; true when all ran.
bool run_all_at_once(core::WorkerPool& pool, size_t n) {
  auto inside = std::make_shared<std::atomic<size_t>>(0);
  auto done = std::make_shared<std::atomic<size_t>>(0);
  for (size_t i = 0; i < n; ++i) {
    pool.post([inside, done, n] {
      ++*inside;
      korvana::testing::wait_until([&] { return inside->load() >= n; });
      ++*done;
    });
  }
  return korvana::testing::wait_until([&] { return done->load() == n; });
}

TEST(Pool, WorkersBeyondTheKeptOnesLeaveOnceIdleAndTenTasksAtOnceStillRunRightAfter) {
  for (size_t keep : {0u, 1u, 3u}) {
    SCOPED_TRACE("kept " + std::to_string(keep));
    core::WorkerPool pool(10, "shrink", core::PoolShrink{keep, std::chrono::milliseconds(2)});
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(run_all_at_once(pool, 10));
      EXPECT_TRUE(korvana::testing::wait_until([&] { return pool.workers() == keep; }))
          << pool.workers() << " workers";
    }
    pool.stop();
    EXPECT_FALSE(pool.post([] {}));
  }
}

// Workers leave while tasks keep coming from ten threads, some of them
// posted just as the pool has shrunk to nothing: every task runs, and a
// busy worker never leaves (a task that outlasts the idle period ends).
TEST(Pool, EveryTaskRunsWhilePostedAsTheWorkersLeave) {
  core::WorkerPool pool(4, "churn", core::PoolShrink{0, std::chrono::milliseconds(1)});
  std::atomic<int> ran{0};
  constexpr int kPosters = 10, kEach = 40;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if ((i + p) % 8 == 0) korvana::testing::wait_until([&] { return pool.workers() == 0; });
        const bool longer = i % 13 == 0;
        ASSERT_TRUE(pool.post([&ran, longer] {
          if (longer) std::this_thread::sleep_for(std::chrono::milliseconds(3));
          ++ran;
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(korvana::testing::wait_until([&] { return ran.load() == kPosters * kEach; }))
      << ran.load() << " of " << kPosters * kEach;
  EXPECT_TRUE(korvana::testing::wait_until([&] { return pool.workers() == 0; }));
  pool.stop();
}

// Tasks coming one at a time, seconds apart (the scheduler's ticks, a
// lone HR tab's requests), all run on the worker that parked last: its
// heap is the one the last task left in memory, and the others stay parked
// until they leave. Rotating among them would make every worker's heap
// grow with the same work.
TEST(Pool, ATaskGoesToTheWorkerThatParkedLast) {
  for (size_t workers : {2u, 3u, 5u}) {
    for (size_t last : std::vector<size_t>{0, workers - 1}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, parked last: " << last);
      core::WorkerPool pool(workers, "warm");
      // `workers` tasks at once, so the pool has that many workers; each one
      // ends when told, in turn, the one at `last` at the end.
      std::vector<size_t> order;
      for (size_t i = 0; i < workers; ++i)
        if (i != last) order.push_back(i);
      order.push_back(last);
      std::vector<std::thread::id> ran_on(workers);
      std::atomic<size_t> inside{0}, released{0};
      for (size_t i = 0; i < workers; ++i) {
        ASSERT_TRUE(pool.post([&, i] {
          ran_on[i] = std::this_thread::get_id();
          ++inside;
          korvana::testing::wait_until([&] {
            const size_t r = released.load();
            return r > 0 && order[r - 1] == i;
          });
        }));
      }
      ASSERT_TRUE(korvana::testing::wait_until([&] { return inside.load() == workers; }));
      for (size_t r = 1; r <= workers; ++r) {
        released = r;
        ASSERT_TRUE(korvana::testing::wait_until([&] { return pool.parked() == r; }));
      }
      for (int tick = 0; tick < 4; ++tick) {
        std::atomic<bool> ran{false};
        std::thread::id on;
        ASSERT_TRUE(pool.post([&] {
          on = std::this_thread::get_id();
          ran = true;
        }));
        ASSERT_TRUE(korvana::testing::wait_until([&] { return ran.load(); }));
        ASSERT_TRUE(korvana::testing::wait_until([&] { return pool.parked() == workers; }));
        EXPECT_EQ(on, ran_on[last]) << "tick " << tick;
      }
      pool.stop();
    }
  }
}

// A thread start takes long (and longer on a busy machine); under the
// pool's lock it would hold every post behind it, the server's I/O threads
// among them. Each start is checked from another thread with a try of the
// lock, never a wait: in these cases nothing else holds it then.
TEST(Pool, AThreadStartNeverHappensUnderThePoolsLock) {
  struct Case {
    const char* name;
    size_t limit;
    size_t least_starts;  // workers and watcher started
    std::function<void(core::WorkerPool&)> load;
  };
  const std::vector<Case> cases = {
      {"the first post starts a worker", 2, 1,
       [](core::WorkerPool& pool) {
         auto ran = std::make_shared<std::promise<void>>();
         pool.post([ran] { ran->set_value(); });
         EXPECT_EQ(ran->get_future().wait_for(korvana::testing::kHangGuard),
                   std::future_status::ready);
       }},
      {"a task behind a blocking one gets the watcher and a new worker", 2, 3,
       [](core::WorkerPool& pool) {
         // The tasks hold their own handles on the promises and the future:
         // they may still be on their way out when this case's locals are gone.
         auto started = std::make_shared<std::promise<void>>();
         auto second_ran = std::make_shared<std::promise<void>>();
         std::shared_future<void> released = second_ran->get_future().share();
         pool.post([started, released] {
           started->set_value();
           released.wait_for(korvana::testing::kHangGuard);
         });
         started->get_future().wait();
         pool.post([second_ran] { second_ran->set_value(); });
         EXPECT_EQ(released.wait_for(korvana::testing::kHangGuard), std::future_status::ready);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> starts{0}, under_lock{0};
    core::WorkerPool::on_thread_start_for_tests([&](core::WorkerPool& pool) {
      ++starts;
      const bool free =
          std::async(std::launch::async, [&pool] { return pool.lock_free_for_tests(); }).get();
      if (!free) ++under_lock;
    });
    {
      core::WorkerPool pool(c.limit, "start");
      c.load(pool);
      pool.stop();
    }
    core::WorkerPool::on_thread_start_for_tests({});
    EXPECT_GE(starts.load(), c.least_starts);
    EXPECT_EQ(under_lock.load(), 0u) << "of " << starts.load() << " starts";
  }
}

TEST(Pool, RaisingTaskDoesNotStopTheWorker) {
  // A failure, a stop (which is no std::exception) and anything else thrown
  // end the task, never its worker.
  const std::vector<std::pair<const char*, std::function<void()>>> raisers = {
      {"failure", [] { throw std::runtime_error("boom"); }},
      {"stop",
       [] {
         core::CancelToken token;
         token.cancel();
         core::sleep_for(std::chrono::hours(1), token);
       }},
      {"other", [] { throw 7; }},
  };
  for (const auto& [what, raise] : raisers) {
    SCOPED_TRACE(what);
    core::WorkerPool pool(1, "raise");
    std::latch done(1);
    pool.post(raise);
    pool.post([&] { done.count_down(); });
    done.wait();
    pool.stop();
    EXPECT_FALSE(pool.post([] {}));
  }
}

}  // namespace
}  // namespace korvana
