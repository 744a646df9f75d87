/*
 * Drives a real TaskQueue through its whole life: handlers are registered, tasks are enqueued by
 * channel, workers are started, and the result is read from stats() and the captured log.
 * Concurrency is checked with handlers that count themselves under a mutex and then block until
 * the test sets `open`, so the queue can be inspected while a known number of tasks is held. Those
 * handlers refer to locals of the test body, so a body has to release them and wait for idle
 * before it returns.
 */
#include "src/taskqueue/task_queue.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <condition_variable>
#include <filesystem>
#include <regex>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::taskqueue {
namespace {

class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into `logged` by reference, so TearDown has to detach it before the
    // fixture's members are destroyed.
    core::set_log_sink_for_tests(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
    // Three different counts, so a mix-up between channels shows. The queue member already exists
    // here, which works because the counts are not read before start_workers().
    env.set("Q_BROWSER_WORKERS", "1");
    env.set("Q_AI_WORKERS", "2");
    env.set("Q_IO_WORKERS", "3");
  }
  void TearDown() override {
    // Workers may still log until they are stopped, so this comes before the sink is taken away.
    queue.stop();
    core::set_log_sink_for_tests(nullptr);
  }
  // The sink's mutex guards only its own writes, not this read; call it while no worker is
  // logging.
  std::string log() const { return logged.str(); }

  std::ostringstream logged;
  testing::EnvGuard env;
  TaskQueue queue;
};

TEST_F(TaskQueueTest, StartsChannelsAndReportsEmptyStats) {
  auto workers = queue.start_workers();
  // Names count from 1 within each channel and are returned for the configured workers, whether or
  // not a thread exists yet.
  EXPECT_EQ(workers,
            (std::vector<std::string>{"browser/w1", "ai/w1", "ai/w2", "io/w1", "io/w2", "io/w3"}));
  EXPECT_NE(log().find("INFO src.core.task_queue - [queue] workers started: "
                       "{'browser': 1, 'ai': 2, 'io': 3}"),
            std::string::npos)
      << log();
  EXPECT_EQ(queue.stats(), (Json{{"queues", {{"browser", 0}, {"ai", 0}, {"io", 0}}},
                                 {"handlers", Json::array()},
                                 {"stats", {{"enqueued", 0}, {"completed", 0}, {"failed", 0}}}}));
}

// Threads of this process, as the kernel lists them.
size_t thread_count() {
  // Counts the main thread and any library threads too, so tests compare against a value taken
  // beforehand.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(TaskQueueTest, WorkersStartWithTheTasksThatNeedThemUpToTheirCount) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool open = false;
  queue.register_handler("held", [&](const Json&) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  });
  // Worked numbers: one held task gives before + 1; four more make five tasks for three io
  // workers, so before + 3 threads and two tasks left waiting.
  const size_t before = thread_count();
  queue.start_workers();
  EXPECT_EQ(thread_count(), before);  // an idle queue holds no thread
  queue.enqueue("io", "held", Json::object());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return running == 1; }));
  }
  EXPECT_EQ(thread_count(), before + 1);
  for (int i = 0; i < 4; ++i) queue.enqueue("io", "held", Json::object());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return running == 3; }));
    EXPECT_EQ(thread_count(), before + 3);  // Q_IO_WORKERS
    EXPECT_EQ(queue.stats()["queues"]["io"], 2);
    // Stays true from here on, so the sixth task below passes straight through the handler.
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(queue.wait_idle(korvana::testing::kHangGuard.count()));
  EXPECT_EQ(queue.stats()["stats"]["completed"], 5);
  // The workers stay for the next tasks: no new thread for them.
  queue.enqueue("io", "held", Json::object());
  ASSERT_TRUE(queue.wait_idle(korvana::testing::kHangGuard.count()));
  EXPECT_EQ(thread_count(), before + 3);
}

TEST_F(TaskQueueTest, NonIntegerWorkerCountStartsNothing) {
  env.set("Q_IO_WORKERS", "three");
  EXPECT_THROW(queue.start_workers(), std::invalid_argument);
  // The browser and ai counts are valid, yet no channel is set up: a bad count leaves nothing half
  // started.
  EXPECT_EQ(queue.stats()["queues"], Json::object());
}

TEST_F(TaskQueueTest, MissingHandlerAndThrowingHandlerCountFailedAndWorkerGoesOn) {
  std::vector<std::string> seen;
  std::mutex mu;
  queue.register_handler("ok", [&](const Json& p) {
    std::lock_guard lock(mu);
    seen.push_back(json_str(p, "data_id") + "@" + context::current_tenant());
  });
  queue.register_handler("bad", [](const Json&) { throw std::runtime_error("llm down"); });
  std::string bad_id;
  {
    // The scope ends before the workers start, so "c@acme" below can only come from a tenant
    // stored with the task at enqueue time.
    context::TenantScope scope("acme");
    queue.enqueue("browser", "nobody", {{"data_id", "a"}});
    bad_id = queue.enqueue("browser", "bad", {{"data_id", "b"}});
    queue.enqueue("browser", "ok", {{"data_id", "c"}});
  }
  // No worker serves this channel. The task stays queued, and wait_idle() must still return true
  // despite it.
  queue.enqueue("parked", "ok", {{"data_id", "never"}});
  queue.start_workers();
  ASSERT_TRUE(queue.wait_idle(korvana::testing::kHangGuard.count()));

  EXPECT_EQ(seen, (std::vector<std::string>{"c@acme"}));
  Json stats = queue.stats();
  // Four enqueued: "c" completed, "a" (no handler) and "b" (throws) failed, and the parked one
  // counts as neither.
  EXPECT_EQ(stats["stats"], (Json{{"enqueued", 4}, {"completed", 1}, {"failed", 2}}));
  EXPECT_EQ(stats["queues"]["parked"], 1);
  EXPECT_EQ(stats["handlers"], (Json{"ok", "bad"}));
  const std::string text = log();
  EXPECT_NE(text.find("WARNING src.core.task_queue - [queue/browser/w1] no handler: nobody"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR src.core.task_queue - [queue/browser/w1] task " + bad_id +
                      " failed: llm down"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[queue/browser/w1\] ok done in \d+\.\d\ds)")))
      << text;
}

TEST_F(TaskQueueTest, ChannelRunsAtMostItsWorkerCountAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool open = false;
  queue.register_handler("v2_profile", [&](const Json&) {
    std::unique_lock lock(mu);
    // Updated under the lock at each entry, so a third task running at once would be recorded even
    // after the gate opens.
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  });
  std::set<std::string> ids;
  // Enqueued before the start, so the workers also have to pick up a backlog.
  for (int i = 0; i < 5; ++i) ids.insert(queue.enqueue("ai", "v2_profile", {{"i", i}}));
  queue.start_workers();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return running == 2; }));
    // Both workers are held, so three tasks must still be waiting.
    EXPECT_EQ(queue.stats()["queues"]["ai"], 3);
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(queue.wait_idle(korvana::testing::kHangGuard.count()));
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(queue.stats()["stats"]["completed"], 5);
  EXPECT_EQ(ids.size(), 5u);
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
}

TEST_F(TaskQueueTest, TasksPostedToIdleWorkersWakeOneWorkerEach) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool open = false;
  queue.register_handler("fetch", [&](const Json&) {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  });
  queue.register_handler("other", [](const Json&) {});
  queue.start_workers();
  // Work for the other channels first: it must not use up the wake-ups.
  queue.enqueue("browser", "other", Json::object());
  queue.enqueue("ai", "other", Json::object());
  // With the gate closed no worker can take a second task, so running reaches 3 only if three
  // workers are active; one lost wake-up would leave it at 2 until the guard runs out.
  for (int i = 0; i < 3; ++i) queue.enqueue("io", "fetch", {{"i", i}});
  {
    std::unique_lock lock(mu);
    // All three io workers hold a task at once: each post woke its own.
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return running == 3; }));
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(queue.wait_idle(korvana::testing::kHangGuard.count()));
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(queue.stats()["stats"]["completed"], 5);
}

TEST_F(TaskQueueTest, ChannelWithHeldWorkersDoesNotHoldBackAnother) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool open = false, other_done = false;
  queue.register_handler("slow", [&](const Json&) {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  queue.register_handler("quick", [&](const Json&) {
    std::lock_guard lock(mu);
    other_done = true;
    cv.notify_all();
  });
  queue.start_workers();
  // Two tasks occupy both ai workers and two stay queued behind them, so the channel is full when
  // the io task arrives.
  for (int i = 0; i < 4; ++i) queue.enqueue("ai", "slow", {{"i", i}});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return held == 2; }));
  lock.unlock();
  queue.enqueue("io", "quick", Json::object());
  lock.lock();
  // EXPECT rather than ASSERT: on failure the body must go on to open the gate, or the held
  // handlers would never finish.
  EXPECT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return other_done; }));
  open = true;
  cv.notify_all();
  lock.unlock();
  ASSERT_TRUE(queue.wait_idle(korvana::testing::kHangGuard.count()));
  EXPECT_EQ(queue.stats()["stats"]["completed"], 5);
}

}  // namespace
}  // namespace korvana::taskqueue
