/*
 * Tests that the mirror pauses after five failures in a row and that its errors never reach the
 * caller of sync().
 */
#include "src/site_pipeline/feishu_mirror.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "src/core/clock.hpp"

namespace korvana::site_pipeline {
namespace {

TEST(FeishuMirror, FiveFailuresPauseAndAlertOnce) {
  core::ManualClock clock(core::make_timestamp(2026, 12, 14, 4, 0));
  // Time moves only when the test advances it, so the pause can run out without waiting.
  core::ClockOverride override([&] { return clock.now(); });
  std::vector<std::string> alerts;
  FeishuMirror mirror(
      [](std::function<void()> task) {
        // Runs the task inside sync(), so counts and alerts can be checked right after each call.
        task();
        return true;
      },
      [&](std::string_view m) { alerts.emplace_back(m); });
  int calls = 0;
  bool fail = true;
  mirror.set_upsert([&](const std::string&) {
    ++calls;
    if (fail) throw std::runtime_error("feishu 500");
    return true;
  });
  for (int i = 0; i < 4; ++i) mirror.sync("c1");
  EXPECT_EQ(mirror.consecutive_failures(), 4);
  EXPECT_FALSE(mirror.paused());
  EXPECT_TRUE(alerts.empty());
  mirror.sync("c1");
  EXPECT_TRUE(mirror.paused());
  ASSERT_EQ(alerts.size(), 1u);
  mirror.sync("c1");  // paused: not even tried
  EXPECT_EQ(calls, 5);

  // After 301 seconds the pause is over: the sixth upsert runs, and its success resets the failure
  // count without a second alert.
  clock.advance(std::chrono::seconds(301));
  fail = false;
  mirror.sync("c1");
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(mirror.consecutive_failures(), 0);
  EXPECT_EQ(alerts.size(), 1u);
}

TEST(FeishuMirror, WithoutUpsertOrWithFailingSchedulerTheCallerNeverSeesAFailure) {
  FeishuMirror idle([](std::function<void()>) -> bool { throw std::runtime_error("no pool"); });
  EXPECT_NO_THROW(idle.sync("c1"));
  idle.set_upsert([](const std::string&) { return true; });
  EXPECT_NO_THROW(idle.sync("c1"));
}

}  // namespace
}  // namespace korvana::site_pipeline
