// When the take-over alert tracker asks for a report, on a fake clock.
#include "src/browser/takeover/takeover_alert.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

using browser::TakeoverAlertTracker;

// The returned function keeps a pointer to this object, so the clock must stay in place and
// outlive the tracker; the tests declare it first for that reason.
struct FakeSeconds {
  double now = 1000;
  TakeoverAlertTracker::Clock fn() {
    return [this] { return now; };
  }
};

// One observation: advance the clock, observe, expect.
struct Step {
  // Seconds added before the observation; 0 observes at the current time.
  double advance;
  bool should_work;
  bool took_over;
  bool report;
};

// Uses one account name throughout, so the steps form a single history; the step index in the
// message finds the failing one.
void run_steps(TakeoverAlertTracker& tracker, FakeSeconds& clock, const std::vector<Step>& steps,
               const std::string& name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.now += steps[i].advance;
    EXPECT_EQ(tracker.observe("acct", steps[i].should_work, steps[i].took_over), steps[i].report)
        << name << " step " << i;
  }
}

TEST(TakeoverAlertTracker, ReportsAStallOnceAfterTheGraceThenOncePerInterval) {
  FakeSeconds clock;
  TakeoverAlertTracker tracker(600, 86400, 1800, clock.fn());
  // Every 30 s, never taken over: first report at the first look 600 s or
  // more after the first observation (t=600), then silence until 86400 s later.
  std::vector<bool> answers;
  // Runs to 87030 s, one look past the second report due at 87000 s, so a repeat directly after it
  // would show up.
  for (int t = 0; t <= 86400 + 630; t += 30) {
    clock.now = 1000 + t;
    answers.push_back(tracker.observe("acct", true, false));
  }
  std::vector<int> reported_at;
  for (size_t i = 0; i < answers.size(); ++i) {
    // Looks are 30 s apart, so the index times 30 gives the time: index 20 is t=600.
    if (answers[i]) reported_at.push_back(static_cast<int>(i) * 30);
  }
  EXPECT_EQ(reported_at, (std::vector<int>{600, 600 + 86400}));
}

TEST(TakeoverAlertTracker, TakeOversGapsAndIdleSpellsRestartTheTiming) {
  struct Case {
    std::string name;
    std::optional<double> gap_reset;
    std::vector<Step> steps;
  };
  // Idle and take-over differ in what they forget. After a report at 600, a take-over at 630
  // permits a new report at 1230. With an idle look at 630 instead, the grace has passed by 1830,
  // but only 1230 s have gone by since the report, so the 86400 s interval keeps it silent. A gap
  // above 1800 s forgets the report too: unseen from 600 to 2460, the account reports again at
  // 3060. A gap of exactly 1800 s still counts as stall time.
  std::vector<Case> cases = {
      {"a take-over resets the timer",
       1800,
       {{0, true, false, false},
        {590, true, false, false},
        {10, true, true, false},
        {590, true, false, false},
        {10, true, false, true}}},
      {"31 minutes unseen start afresh",
       1800,
       {{0, true, false, false},
        {600, true, false, true},
        {31 * 60, true, false, false},
        {599, true, false, false},
        {1, true, false, true}}},
      {"a gap within the reset counts as stall",
       1800,
       {{0, true, false, false}, {1800, true, false, true}}},
      {"without a gap reset any gap counts",
       std::nullopt,
       {{0, true, false, false}, {7 * 86400, true, false, true}, {30, true, false, false}}},
      {"idle restarts the grace but keeps the last report",
       1800,
       {{0, true, false, false},
        {600, true, false, true},
        {30, false, false, false},
        {600, true, false, false},
        {600, true, false, false}}},
      {"idle long enough lets the next stall report after the interval",
       std::nullopt,
       {{0, true, false, false},
        {600, true, false, true},
        {86400, false, false, false},
        {599, true, false, false},
        {1, true, false, true}}},
      {"a take-over forgets the last report",
       1800,
       {{0, true, false, false},
        {600, true, false, true},
        {30, true, true, false},
        {600, true, false, true}}},
  };
  for (const auto& c : cases) {
    // A new clock and tracker per row, because the tracker remembers the account between calls.
    FakeSeconds clock;
    TakeoverAlertTracker tracker(600, 86400, c.gap_reset, clock.fn());
    run_steps(tracker, clock, c.steps, c.name);
  }
}

// Account b is first seen 300 s after a, so a reports at 600 s while b, at 300 s, stays quiet
// until 900 s. One account's report must not use up the other's.
TEST(TakeoverAlertTracker, AccountsAreTimedApartAndShouldWorkNeedsAllThree) {
  FakeSeconds clock;
  TakeoverAlertTracker tracker(600, 86400, 1800, clock.fn());
  EXPECT_FALSE(tracker.observe("a", true, false));
  clock.now += 300;
  EXPECT_FALSE(tracker.observe("b", true, false));
  clock.now += 300;
  EXPECT_TRUE(tracker.observe("a", true, false));
  EXPECT_FALSE(tracker.observe("b", true, false));
  clock.now += 300;
  EXPECT_TRUE(tracker.observe("b", true, false));

  struct Case {
    std::string status;
    bool token, jobs, works;
  };
  // The status is compared exactly, so "OK" does not count as "ok".
  for (const auto& c : std::vector<Case>{{"ok", true, true, true},
                                         {"ok", false, true, false},
                                         {"ok", true, false, false},
                                         {"expired", true, true, false},
                                         {"OK", true, true, false}}) {
    EXPECT_EQ(browser::account_should_work(c.status, c.token, c.jobs), c.works) << c.status;
  }

  EnvGuard env;
  // The variable is in minutes and the result in seconds: " 2.5 " gives 150. Text that is no
  // number, zero and negative values all fall back to 600, so a bad setting can't make alerts fire
  // at once.
  for (const auto& [value, seconds] : std::vector<std::pair<std::optional<std::string>, double>>{
           {std::nullopt, 600}, {"30", 1800}, {" 2.5 ", 150}, {"soon", 600}, {"-5", 600}, {"0", 600}}) {
    if (value)
      env.set("NO_TAKEOVER_ALERT_MINUTES", *value);
    else
      env.unset("NO_TAKEOVER_ALERT_MINUTES");
    EXPECT_EQ(browser::takeover_alert_after_seconds_from_env(), seconds)
        << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace korvana::testing
