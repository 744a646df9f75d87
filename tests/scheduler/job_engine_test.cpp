/*
 * Drives the job engine with hand-set clocks, so trigger arithmetic, late runs, overlap,
 * rescheduling and wall-clock steps are checked without waiting. The usual path is to add a job,
 * move the clock, call run_due() and compare its outcomes with the job's next run. run_due() gives
 * each body that may start to an executor, which either runs it at once or holds it; holding is
 * how a job is seen as still running. One test starts the real dispatch thread instead, and the
 * last leaves the engine out and checks the age of watchdog ticks.
 */
#include "src/scheduler/job_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "src/scheduler/watchdog.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::scheduler {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Expected run times are written as offsets from this fixed Monday noon, so no result depends on
// the day the tests run.
const Timestamp kStart = core::make_timestamp(2026, 12, 14, 12, 0, 0);

// An engine on a manual clock whose executor keeps the bodies until run().
struct EngineRig {
  // The engine's callbacks capture this and read the members above it, so engine stays declared
  // last and a rig must not be copied or moved once built.
  core::ManualClock clock{kStart};
  std::vector<std::function<void()>> held;
  // When true the body finishes inside run_due(), before it returns. When false it waits in held
  // and the job counts as running until run_held().
  bool inline_run = true;
  // The fraction of the jitter that is added to a run: 0.5 with a jitter of 600 s gives 300 s.
  double random = 0.5;
  JobEngine engine{JobEngine::Options{[this] { return clock.now(); },
                                      [this](std::function<void()> task) {
                                        if (inline_run)
                                          task();
                                        else
                                          held.push_back(std::move(task));
                                        // Both paths report the task as accepted, so a refusing
                                        // executor is not covered here.
                                        return true;
                                      },
                                      [](Timestamp) { return seconds(0); },
                                      [this] { return random; }, "test-engine"}};

  void run_held() {
    // The list is taken over before anything runs, so a task held by one of these bodies lands in
    // the emptied vector and not in the one being iterated.
    auto tasks = std::move(held);
    held.clear();
    for (auto& t : tasks) t();
  }
  // The job must exist and have a next run; neither is checked before the dereference.
  Timestamp next(const std::string& id) { return *engine.job(id)->next_run; }
};

TEST(JobEngine, IntervalTriggersFirstRunAndJitter) {
  struct Case {
    const char* name;
    Interval trigger;
    std::optional<seconds> first_delay;
    double random;
    std::vector<seconds> expected_next;  // offsets from kStart, one per run
  };
  // Jitter is added to a grid time and never carried into the next one. In the third case the grid
  // is 90, 1890, 3690; half of 600 s moves the later two to 2190 and 3990. Had the grid followed
  // the delayed run, the third would fall at 2190 + 1800 + 300 = 4290.
  const std::vector<Case> cases = {
      {"one interval after the add",
       {seconds(10)},
       std::nullopt,
       0.5,
       {seconds(10), seconds(20), seconds(30)}},
      {"explicit first run, then the grid",
       {seconds(300)},
       seconds(30),
       0.5,
       {seconds(30), seconds(330), seconds(630)}},
      {"jitter delays each run but keeps the grid",
       {seconds(1800), seconds(600)},
       seconds(90),
       0.5,
       {seconds(90), seconds(1890 + 300), seconds(3690 + 300)}},
      {"jitter at its top",
       {seconds(100), seconds(50)},
       std::nullopt,
       0.999999,
       {seconds(150), seconds(250), seconds(350)}},
  };
  for (const auto& c : cases) {
    EngineRig rig;
    rig.random = c.random;
    int runs = 0;
    JobSpec spec{"job", c.trigger, [&] { ++runs; }, std::nullopt, {}};
    // An explicit first run is used as given, without jitter. Left unset, it falls one interval
    // after the add and is jittered too, as in the last case: 100 + 0.999999 * 50, just under 150.
    if (c.first_delay) spec.first_run = kStart + *c.first_delay;
    rig.engine.add_job(spec);
    for (size_t i = 0; i < c.expected_next.size(); ++i) {
      Timestamp due = rig.next("job");
      auto diff = std::chrono::duration_cast<seconds>(due - kStart);
      // The cast cuts off fractions, so 149.99995 s counts as 149; hence the tolerance of one
      // second.
      EXPECT_NEAR(diff.count(), c.expected_next[i].count(), 1) << c.name << " run " << i;
      // One second early must yield no outcome at all, which pins the due time from below before
      // the next step reaches it exactly.
      rig.clock.set(due - seconds(1));
      EXPECT_TRUE(rig.engine.run_due().empty()) << c.name << ": not due yet";
      rig.clock.set(due);
      auto out = rig.engine.run_due();
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0].kind, DueOutcome::kSubmitted) << c.name;
    }
    EXPECT_EQ(runs, static_cast<int>(c.expected_next.size())) << c.name;
  }
}

// Fields left out stay empty, and their meaning depends on which others are set: hour 9 alone is
// 9:00, minute 5 alone is five past every hour, day 1 alone is midnight on the 1st.
Cron cron_at(std::optional<int> hour, std::optional<int> minute,
             std::optional<int> day = std::nullopt, std::optional<std::string> dow = std::nullopt) {
  Cron c;
  c.hour = hour;
  c.minute = minute;
  c.day = day;
  c.day_of_week = std::move(dow);
  return c;
}

// Calls the static calculation directly, without an engine or a clock. The result is strictly
// later than the given time: asked at exactly 04:17, the daily job answers with the next day.
TEST(JobEngine, CalendarTriggerNextTimes) {
  auto at = [](int y, int mo, int d, int h, int mi) {
    return core::make_timestamp(y, mo, d, h, mi);
  };
  struct Case {
    const char* name;
    Cron cron;
    Timestamp after;
    // The cron fields are local time, while after and expected are UTC. In the first case 00:00
    // UTC is 08:00 local, so today's 04:17 has passed; tomorrow's 04:17 local is 20:17 UTC on the
    // same UTC day.
    seconds offset;
    Timestamp expected;
  };
  // 2026-12-14 is a Monday.
  const std::vector<Case> cases = {
      {"daily 04:17 China time, asked at 08:00 local", cron_at(4, 17), at(2026, 12, 14, 0, 0),
       hours(8), at(2026, 12, 14, 20, 17)},
      {"daily 04:17 UTC, asked before it", cron_at(4, 17), at(2026, 12, 14, 4, 0), seconds(0),
       at(2026, 12, 14, 4, 17)},
      {"exactly at the time: the next day", cron_at(4, 17), at(2026, 12, 14, 4, 17), seconds(0),
       at(2026, 12, 15, 4, 17)},
      {"hour only means minute 0", cron_at(9, std::nullopt), at(2026, 12, 14, 9, 30), seconds(0),
       at(2026, 12, 15, 9, 0)},
      {"minute only means every hour", cron_at(std::nullopt, 5), at(2026, 12, 14, 10, 7),
       seconds(0), at(2026, 12, 14, 11, 5)},
      {"weekdays skip the weekend", cron_at(9, std::nullopt, std::nullopt, "mon-fri"),
       at(2026, 12, 19, 12, 0), seconds(0), at(2026, 12, 21, 9, 0)},
      {"a list of days", cron_at(8, 30, std::nullopt, "wed,sun"), at(2026, 12, 14, 0, 0),
       seconds(0), at(2026, 12, 16, 8, 30)},
      {"day of month only: midnight of the 1st", cron_at(std::nullopt, std::nullopt, 1),
       at(2026, 12, 14, 0, 0), seconds(0), at(2027, 1, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    // The offset is the same for any time asked about, so a change of offset between now and the
    // next run is not exercised.
    auto next = JobEngine::next_cron_time(c.cron, c.after, [&](Timestamp) { return c.offset; });
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(core::to_iso(*next), core::to_iso(c.expected)) << c.name;
  }
}

TEST(JobEngine, CoalescingAndMisfireGrace) {
  struct Case {
    const char* name;
    seconds every;
    bool coalesce;
    seconds jump;  // clock moves to first run + jump
    std::vector<DueOutcome::Kind> expected;
    seconds next_after;  // next run, from the first run
  };
  using K = DueOutcome::Kind;
  // The grace is left at its default, and the cases bracket it: 60 s late still runs, 90 s late is
  // dropped. In the last case the times 0, 60 and 120 are seen at 150, so they are 150, 90 and 30
  // s late. With coalescing the newest due time is what counts: at 7230 that is 7200, 30 s late.
  const std::vector<Case> cases = {
      {"two hours asleep fold into one run",
       seconds(60),
       true,
       seconds(7200 + 30),
       {K::kSubmitted},
       seconds(7260)},
      {"late by more than the grace: dropped",
       seconds(1800),
       true,
       seconds(600),
       {K::kMissed},
       seconds(1800)},
      {"late within the grace: runs",
       seconds(1800),
       true,
       seconds(60),
       {K::kSubmitted},
       seconds(1800)},
      {"without coalescing each missed time is judged",
       seconds(60),
       false,
       seconds(150),
       {K::kMissed, K::kMissed, K::kSubmitted},
       seconds(180)},
  };
  for (const auto& c : cases) {
    EngineRig rig;
    int runs = 0;
    // The first run is the start time itself, so jump is also how late that first run is.
    JobSpec spec{"job", Interval{c.every}, [&] { ++runs; }, kStart, {}};
    spec.options.coalesce = c.coalesce;
    rig.engine.add_job(spec);
    rig.clock.set(kStart + c.jump);
    auto out = rig.engine.run_due();
    std::vector<K> kinds;
    for (auto& o : out) kinds.push_back(o.kind);
    EXPECT_EQ(kinds, c.expected) << c.name;
    // A missed time must not reach the body. Bodies run inline here, so the count is final once
    // run_due() returns.
    EXPECT_EQ(runs, static_cast<int>(std::count(kinds.begin(), kinds.end(), K::kSubmitted)))
        << c.name;
    EXPECT_EQ(core::to_iso(rig.next("job")), core::to_iso(kStart + c.next_after)) << c.name;
  }
}

TEST(JobEngine, OneRunningInstancePerJobAndFailuresDoNotStopIt) {
  EngineRig rig;
  // Held bodies keep the job running while the clock moves on to its next due time.
  rig.inline_run = false;
  int runs = 0;
  rig.engine.add_job({"slow",
                      Interval{seconds(10)},
                      [&] {
                        ++runs;
                        throw std::runtime_error("body failed");
                      },
                      std::nullopt,
                      {}});
  rig.clock.advance(seconds(10));
  ASSERT_EQ(rig.engine.run_due().at(0).kind, DueOutcome::kSubmitted);
  EXPECT_EQ(rig.engine.job("slow")->running, 1);
  // Still running at the next due time: skipped, not queued behind it.
  rig.clock.advance(seconds(10));
  EXPECT_EQ(rig.engine.run_due().at(0).kind, DueOutcome::kBusy);
  EXPECT_EQ(rig.held.size(), 1u);
  rig.run_held();  // the body throws; the engine counts it out all the same
  EXPECT_EQ(rig.engine.job("slow")->running, 0);
  rig.clock.advance(seconds(10));
  // The job is due again and accepted, so neither the exception nor the skipped time took it off
  // the schedule.
  EXPECT_EQ(rig.engine.run_due().at(0).kind, DueOutcome::kSubmitted);
  rig.run_held();
  // Three due times but two runs: the busy one was dropped, not made up for later.
  EXPECT_EQ(runs, 2);
}

// What runs after a job runs on the job's own thread, after its body,
// whether the body returned or threw, and before the job is counted out.
TEST(JobEngine, AfterEachRunItsThreadTidiesUpHoweverTheRunEnded) {
  // Set up by hand because after_run has to be in the options before the engine is built, and
  // EngineRig fixes its options.
  core::ManualClock clock{kStart};
  std::vector<std::function<void()>> held;
  std::vector<std::string> seen;
  std::thread::id body_thread, after_thread;
  // The hook needs the engine, but the options exist before it does. The pointer is filled in
  // after construction and before the first run.
  JobEngine* engine_at = nullptr;
  JobEngine::Options opt{[&] { return clock.now(); },
                         [&](std::function<void()> task) {
                           held.push_back(std::move(task));
                           return true;
                         },
                         [](Timestamp) { return seconds(0); },
                         [] { return 0.5; },
                         "test-engine"};
  opt.after_run = [&] {
    after_thread = std::this_thread::get_id();
    // Reading the count inside the hook shows the order: 1 here means the run is not yet counted
    // out, while after the join it is 0.
    seen.push_back("after, running " + std::to_string(engine_at->job("j")->running));
  };
  JobEngine engine(std::move(opt));
  engine_at = &engine;
  bool fail = false;
  engine.add_job({"j", Interval{seconds(10)},
                  [&] {
                    body_thread = std::this_thread::get_id();
                    seen.push_back("body");
                    if (fail) throw std::runtime_error("body failed");
                  },
                  std::nullopt, {}});
  for (bool throws : {false, true}) {
    fail = throws;
    clock.advance(seconds(10));
    ASSERT_EQ(engine.run_due().at(0).kind, DueOutcome::kSubmitted);
    // A separate thread gives the body an id that differs from the test's. Joining it makes the
    // plain variables it wrote readable without a lock. An exception escaping a task here would
    // end the process through std::terminate.
    std::thread([&] {
      for (auto& t : held) t();
    }).join();
    held.clear();
    // Without this, equal ids for body and hook could just mean that both ran on the test's
    // thread.
    EXPECT_NE(body_thread, std::this_thread::get_id());
    EXPECT_EQ(after_thread, body_thread);
    EXPECT_EQ(engine.job("j")->running, 0);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"body", "after, running 1", "body",
                                            "after, running 1"}));
}

TEST(JobEngine, ReschedulingInPlaceKeepsTheOtherSettings) {
  EngineRig rig;
  rig.inline_run = false;
  JobSpec spec{
      "active_sourcing", Interval{seconds(1800), seconds(600)}, [] {}, kStart + seconds(90), {}};
  // Set explicitly so that the busy outcome at the end shows the option outlived the reschedule.
  spec.options.max_instances = 1;
  rig.engine.add_job(spec);
  rig.clock.set(kStart + seconds(100));
  ASSERT_EQ(rig.engine.run_due().size(), 1u);  // one run in flight

  rig.clock.set(kStart + seconds(200));
  // With random at 0 no jitter enters the sum: the new schedule counts from the moment of the
  // call, 200 + 600 = 800, and not from the old grid at 90 + 1800.
  rig.random = 0;
  ASSERT_TRUE(rig.engine.reschedule("active_sourcing", Interval{seconds(600)}));
  // An unknown id is reported by the return value, not by an exception.
  EXPECT_FALSE(rig.engine.reschedule("no_such_job", Interval{seconds(600)}));
  EXPECT_EQ(core::to_iso(rig.next("active_sourcing")), core::to_iso(kStart + seconds(800)));
  auto info = rig.engine.job("active_sourcing");
  EXPECT_EQ(std::get<Interval>(info->trigger).every, seconds(600));
  EXPECT_EQ(info->running, 1);  // the run in flight is still counted
  rig.clock.set(kStart + seconds(800));
  EXPECT_EQ(rig.engine.run_due().at(0).kind, DueOutcome::kBusy);
  // Adding never replaces a job; a new trigger for a known id goes through reschedule().
  EXPECT_THROW(rig.engine.add_job(spec), std::invalid_argument);  // duplicate id
}

TEST(JobEngine, DispatchThreadRunsDueJobsUntilShutdown) {
  std::promise<void> ran;
  std::atomic<int> runs{0};
  // The empty functions leave clock, offset and random source to the engine, so this test runs in
  // real time.
  JobEngine engine(JobEngine::Options{{},
                                      [](std::function<void()> task) {
                                        task();
                                        return true;
                                      },
                                      {},
                                      {},
                                      "test-dispatch"});
  engine.add_job({"now",
                  Interval{seconds(3600)},
                  [&] {
                    // A promise can be set once; a second set_value() would throw, hence the check
                    // on the first run.
                    if (runs.fetch_add(1) == 0) ran.set_value();
                  },
                  core::now_utc(),
                  {}});
  engine.start();
  EXPECT_TRUE(engine.running());
  // Waits for the dispatch thread with an upper bound, so a thread that never fires fails the test
  // and does not hang it.
  ASSERT_EQ(ran.get_future().wait_for(korvana::testing::kHangGuard), std::future_status::ready);
  engine.shutdown();
  EXPECT_FALSE(engine.running());
  EXPECT_TRUE(engine.run_due().empty());  // nothing is handed over after shutdown
  // The next run lies an hour ahead, so a count above one would mean the same due time was handed
  // over twice.
  EXPECT_EQ(runs.load(), 1);
}

// The wall clock steps (time sync after a clock an hour or eight ahead, a
// day, or forward): an interval job still fires within its interval of its
// last run on the boot clock, a calendar job keeps its wall time, and the
// step is logged once.
TEST(JobEngine, IntervalJobsKeepTheirCadenceAcrossWallSteps) {
  struct Case {
    const char* name;
    std::chrono::microseconds step;
  };
  const std::vector<Case> cases = {{"back 1 hour", -hours(1)},
                                   {"back 8 hours", -hours(8)},
                                   {"back 1 day", -hours(24)},
                                   {"forward 1 hour", hours(1)},
                                   {"forward 1 day", hours(24)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock wall{kStart};
    // Boot time has its own origin, unrelated to kStart; what matters is how far it moves.
    std::chrono::microseconds boot{hours(5)};
    std::vector<std::string> ran;
    JobEngine::Options opt;
    opt.clock = [&] { return wall.now(); };
    opt.boot_clock = [&] { return boot; };
    opt.executor = [](std::function<void()> task) {
      task();
      return true;
    };
    opt.utc_offset = [](Timestamp) { return seconds(0); };
    opt.random = [] { return 0.0; };
    JobEngine engine(opt);
    for (const char* id : {"action_poll", "sync_push", "event_pusher", "jobs_pull"})
      engine.add_job({.id = id,
                      .trigger = Interval{seconds(std::string(id) == "action_poll" ? 2 : 30)},
                      .fn = [&ran, id = std::string(id)] { ran.push_back(id); }});
    engine.add_job({.id = "db_backup", .trigger = Cron{.hour = 4, .minute = 17}, .fn = [&] { ran.push_back("db_backup"); }});
    // Normal time moves both clocks by the same amount. A step moves the wall clock alone, and
    // that difference is what tells the two apart.
    auto tick = [&](seconds d) {
      wall.advance(d);
      boot += d;
      engine.run_due();
    };
    // The 2 s job has 15 due times behind it and folds them into one run. Afterwards all four
    // interval jobs have last run at the same moment.
    tick(seconds(30));
    ASSERT_EQ(std::count(ran.begin(), ran.end(), "action_poll"), 1);  // coalesced
    ran.clear();

    korvana::testing::LogCapture log;
    wall.advance(c.step);  // time sync; the boot clock does not move
    // Fifteen ticks of 2 s make 30 s of boot time: one poll per tick, and each 30 s job once.
    // Scheduled by the wall clock, a step back of an hour would silence them all for that hour.
    for (int i = 0; i < 15; ++i) tick(seconds(2));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "action_poll"), 15);
    for (const char* id : {"sync_push", "event_pusher", "jobs_pull"})
      EXPECT_EQ(std::count(ran.begin(), ran.end(), id), 1) << id;
    // The engine is asked fifteen times after the step, yet the jump is reported a single time.
    EXPECT_EQ(log.count("系统时间跳变"), 1);
    // The calendar job follows the corrected clock. After a step back of 8 hours the wall reads
    // 04:01, so the backup is due at 04:17 that same day, not the day after.
    EXPECT_EQ(*engine.job("db_backup")->next_run,
              JobEngine::next_cron_time(Cron{.hour = 4, .minute = 17}, wall.now(), opt.utc_offset));
  }
}

// The watchdog ages ticks on the boot clock: a wall step back does not make a
// stopped job look fresh, a step forward does not make a live one look stale.
TEST(JobEngine, TheWatchdogSeesAJobThatStoppedWhateverTheWallClockDoes) {
  for (const auto step : {-hours(8), hours(8)}) {
    core::ManualClock wall{kStart};
    // The watchdog functions take no clock argument, so both clocks are overridden for the scope
    // of one round.
    core::ClockOverride wall_guard{[&] { return wall.now(); }};
    std::chrono::microseconds boot{hours(5)};
    BootClockOverride boot_guard{[&] { return boot; }};
    // Ticks are kept outside this test, so they are cleared before and after each round.
    clear_ticks_for_tests();
    mark_tick("action_poll");
    wall.advance(step);
    // No boot time has passed since the tick. Judged by the wall clock, the forward step would
    // make it look 8 hours old.
    EXPECT_FALSE(is_stale("action_poll")) << step.count();
    // After the step back the wall still reads 27899 s before the tick even now, so the boot clock
    // alone can show its age.
    boot += seconds(901);
    wall.advance(seconds(901));
    EXPECT_TRUE(is_stale("action_poll")) << step.count();
    clear_ticks_for_tests();
  }
}

}  // namespace
}  // namespace korvana::scheduler
