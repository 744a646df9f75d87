/*
 * Checks when the action poll counts as stuck and when the watchdog rebuilds it. Time is moved by
 * hand through overrides of the wall and boot clocks, so most cases call `WatchCheck` directly and
 * need no waiting. Ticks are shared by the whole process, and a rebuild needs both a stale tick
 * and a grace period that has run out. The last case starts the real background thread and looks
 * only at start, double start and stop.
 */
#include "src/scheduler/watchdog.hpp"

#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/scheduler/job_engine.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::scheduler {
namespace {

using std::chrono::seconds;

// The installed UTC clock, moved by hand.
struct ManualTime {
  // The two overrides below read this clock through `this`, so it must be declared first; it is
  // then also destroyed last.
  core::ManualClock clock{core::make_timestamp(2026, 12, 14, 12, 0, 0)};
  core::ClockOverride guard{[this] { return clock.now(); }};
  BootClockOverride boot_guard{[this] { return clock.now().time_since_epoch(); }};
  void advance(int s) { clock.advance(seconds(s)); }
  ManualTime() { clear_ticks_for_tests(); }
  ~ManualTime() { clear_ticks_for_tests(); }
};

TEST(Watchdog, StaleOnlyAfterATickOlderThanTheThreshold) {
  ManualTime t;
  EXPECT_FALSE(is_stale("action_poll"));  // never ticked
  mark_tick("action_poll");
  t.advance(900);
  EXPECT_FALSE(is_stale("action_poll"));  // exactly 900 s is not yet stale
  t.advance(1);
  EXPECT_TRUE(is_stale("action_poll"));
  EXPECT_FALSE(is_stale("action_poll", 1000));
}

TEST(Watchdog, RebuildRuleAcrossGraceAndTicks) {
  // Each step moves the clock, optionally ticks the action poll first, then
  // runs one check; `rebuilds` is the callback count after the check.
  struct Step {
    const char* what;
    int advance;
    bool tick_before;
    bool rebuild_fails;
    int rebuilds;
    bool tick_kept;  // whether a tick is recorded after the check
  };
  // Example: the rebuild at 931 s restarts the grace. At 1850 s the tick from 932 s is 918 s old
  // and stale, but only 919 s of grace have passed; at 1862 s it is 931 s and the second rebuild
  // runs.
  const std::vector<Step> steps = {
      {"ticks once, then the computer sleeps", 0, true, false, 0, true},
      {"within the grace nothing happens though the tick is stale", 929, false, false, 0, true},
      {"after the grace a tick 931 s old rebuilds and is removed", 2, false, false, 1, false},
      {"a fresh tick right after the rebuild", 1, true, false, 1, true},
      {"stale again, but the new grace runs 930 s from the rebuild", 918, false, false, 1, true},
      {"the new grace is over", 12, false, false, 2, false},
      {"a fresh tick after the grace is not stale", 1000, true, false, 2, true},
      {"a failing rebuild leaves tick and grace as they are", 1000, false, true, 2, true},
      {"so the next check a minute later tries again", 60, false, false, 3, false},
  };
  ManualTime t;
  int rebuilds = 0;
  bool fail = false;
  WatchCheck watch([&] {
    if (fail) throw std::runtime_error("loop busy");
    ++rebuilds;
  });
  watch.begin();
  for (const auto& s : steps) {
    t.advance(s.advance);
    if (s.tick_before) mark_tick("action_poll");
    fail = s.rebuild_fails;
    watch.check();
    EXPECT_EQ(rebuilds, s.rebuilds) << s.what;
    EXPECT_EQ(get_last_tick("action_poll").has_value(), s.tick_kept) << s.what;
  }
}

TEST(Watchdog, AProcessThatNeverTickedNeverRebuilds) {
  ManualTime t;
  int rebuilds = 0;
  WatchCheck watch([&] { ++rebuilds; });
  watch.begin();
  // The first hour alone outlasts the grace, so only the missing tick holds the rebuild back.
  for (int i = 0; i < 100; ++i) {
    t.advance(3600);
    EXPECT_FALSE(watch.check());
  }
  EXPECT_EQ(rebuilds, 0);
}

TEST(Watchdog, OneThreadAtATimeAndStopEndsIt) {
  testing::LogCapture log;
  std::atomic<int> rebuilds{0};
  watchdog_start([&] { ++rebuilds; });
  watchdog_start([&] { ++rebuilds; });
  EXPECT_TRUE(watchdog_running());
  EXPECT_EQ(log.count("[watchdog] 已在运行，跳过启动"), 1);
  watchdog_stop();
  EXPECT_FALSE(watchdog_running());
  watchdog_stop();  // a second stop does nothing
  EXPECT_EQ(rebuilds.load(), 0);
}

}  // namespace
}  // namespace korvana::scheduler
