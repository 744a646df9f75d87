/*
 * Runs the two scheduler entry points, run_human_scheduler and run_active_sourcing, against a real
 * database while lambdas stand in for the outside world. Each test inserts accounts, jobs and
 * switches, moves a clock if needed, runs an entry point and then reads the returned JSON together
 * with what the hooks recorded. The hooks share the fixture's members, so changing running_,
 * quota_ or tick_answer_ between two runs changes what the next run sees. Scheduler, speed profile
 * and pause state live outside the fixture, which is why they are reset around each test. Two
 * helpers, sourcing_shares and active_greeting_quota, are also called directly.
 */
#include "src/scheduler/autonomous_jobs.hpp"

#include <gtest/gtest.h>

#include "src/browser/guards/site_errors.hpp"
#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/speed_profile/speed_profile.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/domains_fixture.hpp"

namespace korvana::scheduler {
namespace {

namespace hr = domains::hr;
using namespace std::chrono_literals;

// A client database with site accounts and jobs, a China-time clock on a
// Monday morning, a movable clock for the take-over tracker, and recording
// stand-ins for the polling pass, the sourcing tick and the Chrome pool.
class AutonomousJobsTest : public korvana::testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // Variables set on the host would change gates, budgets or intervals, so each test starts with
    // these unset and sets what it needs.
    for (const char* k :
         {"AGENT_ACTIVE_GREETING_ENABLED", "BOSS_FORCE_RUN", "ACTIVE_HOURS_ALWAYS_ON",
          "ACTIVE_SOURCING_PER_OWNER_BUDGET", "ACTIVE_SOURCING_INTERVAL",
          "SPEED_PROFILE_LOCAL_OVERRIDE", "DRY_RUN", "DAILY_ACTIVE_GREETING_LIMIT"})
      env().unset(k);
    reset_run_state_for_tests();
    speed_profile::reset_for_tests();
    // The tracker reads tracker_now_ at call time, so a test moves the take-over clock by changing
    // the member. It is independent of now_, which drives working hours and intervals.
    reset_autonomous_state_for_tests([this] { return tracker_now_; });
    AutonomousHooks hooks;
    // The call is recorded before the simulated failure, so polls_ also contains the owner whose
    // pass threw.
    hooks.boss_poll = [this](int64_t owner, const std::vector<Json>& jobs) {
      std::vector<int64_t> ids;
      for (const auto& j : jobs) ids.push_back(j["id"]);
      polls_.emplace_back(owner, ids);
      if (failing_owner_ == owner) throw std::runtime_error("page gone");
      return Json{{"ok", true}};
    };
    // The request is stored before tick_answer_ runs, so a tick that throws still counts in
    // ticks_. Without a custom answer, "sent" echoes the limit, which lets a test read the share
    // back from the result.
    hooks.sourcing_tick = [this](const SourcingTickRequest& r) {
      ticks_.push_back(r);
      if (tick_answer_) return tick_answer_(r);
      return Json{{"ok", true}, {"status", "complete"}, {"sent", r.limit}};
    };
    hooks.running_chromes = [this] { return running_; };
    hooks.probe_login_states = [this] { return login_states_; };
    hooks.greeting_quota = [this] { return quota_; };
    // Waits are noted rather than slept, and the fixed random value below makes their lengths
    // repeatable.
    hooks.wait = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
    hooks.random = [] { return 0.5; };
    set_autonomous_hooks(hooks);
  }
  // The callbacks capture this, so the scheduler state is reset while the fixture is still alive.
  // A pause set by a test is lifted here too, even if an assertion ended that test early.
  void TearDown() override {
    link::resume();
    reset_autonomous_state_for_tests();
    speed_profile::reset_for_tests();
    reset_run_state_for_tests();
    HrDbTest::TearDown();
  }
  korvana::testing::EnvGuard& env() { return iso_->env(); }
  // The server account id is Json so that a test can pass null for an account without one. The
  // returned row id is what the alert test expects in the log text.
  int64_t account(int64_t owner, Json sid, std::string label = "hr") {
    return storage::insert(hr::boss_accounts_table(), {{"owner_user_id", owner},
                                                       {"phone", "138" + std::to_string(owner)},
                                                       {"label", label},
                                                       {"is_active", true},
                                                       {"server_account_id", sid}});
  }
  // Entries in extra are applied last and replace defaults of the same name, so {"scan_enabled",
  // false} switches off a job that would otherwise be scanned. The owner is Json to allow null.
  void job(int64_t id, Json owner, Json extra = Json::object()) {
    Json row = {{"id", id},
                {"title", "岗位" + std::to_string(id)},
                {"owner_user_id", owner},
                {"scan_enabled", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    storage::insert(hr::jobs_table(), row);
  }
  void switch_row(int64_t owner, const std::string& name, bool enabled, Json job_ids) {
    storage::insert(
        hr::auto_process_settings_table(),
        {{"owner_user_id", owner}, {"name", name}, {"enabled", enabled}, {"job_ids", job_ids}});
  }
  // Takes China wall time and stores UTC: hour 10 on the 14th becomes 02:00 UTC that day.
  void at_cn(int y, int mo, int d, int h) {
    now_ = core::to_utc_from_cn(core::make_timestamp(y, mo, d, h, 0));
  }

  core::Timestamp now_ = core::to_utc_from_cn(core::make_timestamp(2026, 12, 14, 10, 0));
  // Declared after now_, so it is destroyed first and the override never outlives the value its
  // lambda reads.
  core::ClockOverride clock_{[this] { return now_; }};
  double tracker_now_ = 1000;
  std::set<int64_t> running_;
  std::map<int64_t, std::string> login_states_;
  Json quota_ = {{"ok", true}, {"used", 0}, {"limit", 20}};
  std::optional<int64_t> failing_owner_;
  std::function<Json(const SourcingTickRequest&)> tick_answer_;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> polls_;
  std::vector<SourcingTickRequest> ticks_;
  std::vector<std::chrono::milliseconds> waits_;
};

// It is both Saturday and paused at the first call, so the reported reason shows which gate wins.
// Lifting the pause then exposes the working-hours gate.
TEST_F(AutonomousJobsTest, HumanSchedulerGatesComeFirst) {
  account(1, nullptr);
  job(1, 1);
  at_cn(2026, 12, 19, 10);  // a Saturday
  link::pause(300, "test");
  EXPECT_EQ(run_human_scheduler()["skipped"], "rpa_paused");  // the pause is checked first
  link::resume();
  EXPECT_EQ(run_human_scheduler()["skipped"], "off_hours");
  // "yes" does not force a run; "1" does.
  env().set("BOSS_FORCE_RUN", "yes");
  EXPECT_EQ(run_human_scheduler()["skipped"], "off_hours");
  EXPECT_TRUE(polls_.empty());
  env().set("BOSS_FORCE_RUN", "1");
  EXPECT_EQ(run_human_scheduler()["owners_dispatched"], Json::array({1}));
  EXPECT_EQ(status()["last_result"]["human_scheduler"]["ok"], true);
}

// Owner 1 qualifies through a running Chrome and owner 2 through its null server account, while
// 103 is missing from running_, so owner 3 is reported as skipped.
TEST_F(AutonomousJobsTest, EachRunningOwnerIsPolledWithExactlyItsJobs) {
  account(1, 101);      // Chrome runs
  account(2, nullptr);  // no server account: counts as running
  account(3, 103);      // Chrome closed by the recruiter: never revived
  running_ = {101};
  job(10, 1);
  job(11, 1);
  job(20, 2);
  job(30, 3);
  job(40, nullptr);  // ownerless
  job(41, 0);        // ownerless
  job(12, 1, {{"scan_enabled", false}});
  job(13, 1, {{"is_active", false}});
  Json r = run_human_scheduler();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["owners_dispatched"], Json::array({1, 2}));
  EXPECT_EQ(r["skipped_owners"], Json::array({3}));
  // Jobs 40 and 41, with a null and a zero owner, are counted here instead of being polled.
  EXPECT_EQ(r["orphan_skipped"], 2);
  EXPECT_FALSE(r.contains("errors"));
  ASSERT_EQ(polls_.size(), 2u);
  // The vectors compare in order: job 11 comes before 10 although it was inserted later. Jobs 12
  // and 13 are absent because one has scanning off and the other is inactive.
  EXPECT_EQ(polls_[0], (std::pair<int64_t, std::vector<int64_t>>{1, {11, 10}}));
  EXPECT_EQ(polls_[1], (std::pair<int64_t, std::vector<int64_t>>{2, {20}}));

  // A failing pass does not stop the next owner.
  polls_.clear();
  // Owner 1 now throws, so it moves from owners_dispatched to errors, with the exception text
  // after its id. Both owners still appear in polls_.
  failing_owner_ = 1;
  Json failed = run_human_scheduler();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["owners_dispatched"], Json::array({2}));
  EXPECT_EQ(failed["errors"], Json::array({"owner=1: page gone"}));
  EXPECT_EQ(polls_.size(), 2u);
}

TEST_F(AutonomousJobsTest, NothingToWorkOnIsASkip) {
  EXPECT_EQ(run_human_scheduler()["skipped"], "no_active_boss_account");
  EXPECT_TRUE(status()["last_result"]["human_scheduler"]["ts"].is_number());
  // There is still no account, yet the reason changes, so missing hooks are detected before
  // accounts are looked at.
  set_autonomous_hooks({});
  EXPECT_EQ(run_human_scheduler()["skipped"], "not_built");
}

TEST_F(AutonomousJobsTest, AnAccountThatShouldWorkButIsNotTakenOverRaisesTheAlert) {
  korvana::testing::LogCapture logs;
  const int64_t closed = account(3, 103);  // should work: jobs, status ok, logged in
  const int64_t out = account(4, 104);     // logged out: should not work
  running_ = {};
  // The map is keyed by server account id. 103 has no entry and is still expected to work, so an
  // unknown login state does not silence the alert.
  login_states_ = {{104, "logged_out"}};
  job(30, 3);
  job(40, 4);
  EXPECT_EQ(run_human_scheduler()["owners_dispatched"], Json::array());
  // The first run starts the stall at 1000. This one is at 1300, 300 seconds in, and stays quiet;
  // the next is at 1601, 601 seconds in, and alerts.
  tracker_now_ += 300;
  run_human_scheduler();
  EXPECT_FALSE(logs.has("持续未接管达阈值"));
  tracker_now_ += 301;  // more than 10 minutes without a take-over
  run_human_scheduler();
  EXPECT_TRUE(logs.has("[cdp_alert] owner=3 账号#" + std::to_string(closed) + " 持续未接管达阈值"));
  EXPECT_FALSE(logs.has("账号#" + std::to_string(out) + " 持续未接管"));
  // Once the Chrome runs and the owner is polled, the stall ends.
  running_ = {103};
  tracker_now_ += 60;
  EXPECT_EQ(run_human_scheduler()["owners_dispatched"], Json::array({3}));
  // The count covers the whole test, so the run after recovery added no second alert.
  EXPECT_EQ(logs.count("持续未接管达阈值"), 1);
}

// Gates are opened one at a time while later ones stay shut, which pins parts of their order. The
// pause is active during the first call, yet the disabled switch is reported.
TEST_F(AutonomousJobsTest, SourcingGatesAndQuota) {
  link::pause(300, "test");
  EXPECT_EQ(run_active_sourcing()["skipped"], "env_disabled");
  // Surrounding spaces and upper case are accepted in the switch value.
  env().set("AGENT_ACTIVE_GREETING_ENABLED", " ON ");
  EXPECT_EQ(run_active_sourcing()["skipped"], "rpa_paused");
  link::resume();
  at_cn(2026, 12, 14, 23);
  EXPECT_EQ(run_active_sourcing()["skipped"], "off_hours");
  at_cn(2026, 12, 14, 10);
  EXPECT_EQ(run_active_sourcing()["skipped"], "auto_mode_off");
  switch_row(1, "__auto_mode__", true, Json::array({1}));
  // No account exists yet, so this reason also shows that the quota is checked before accounts.
  // The used and limit figures are passed through to the result.
  quota_ = {{"ok", false}, {"used", 20}, {"limit", 20}};
  Json r = run_active_sourcing();
  EXPECT_EQ(r["skipped"], "quota_exceeded");
  EXPECT_EQ(r["used"], 20);
  EXPECT_EQ(r["limit"], 20);
  quota_ = {{"ok", true}, {"used", 0}, {"limit", 20}};
  EXPECT_EQ(run_active_sourcing()["skipped"], "no_active_boss_account");
  EXPECT_TRUE(ticks_.empty());
}

// A share is budget * priority / sum of priorities, rounded half to even and raised to at least 1.
// For 6 over {5, 10} that is 6*5/15 = 2 and 6*10/15 = 4. Because of rounding and the minimum, the
// shares can add up to more or less than the budget.
TEST_F(AutonomousJobsTest, TheBudgetIsSplitByPriorityRoundingHalvesToEven) {
  struct Case {
    int64_t budget;
    std::vector<Json> priorities;
    std::vector<int64_t> shares;
  };
  std::vector<Case> cases = {
      {6, {5, 10}, {2, 4}},
      {6, {5, 5, 5, 5}, {2, 2, 2, 2}},  // 1.5 each goes to 2: eight in all
      {6, {5, 5, 5, 5, 5}, {1, 1, 1, 1, 1}},
      {6, {nullptr, 0, 5}, {2, 2, 2}},  // empty and 0 count as 5
      {1, {5, 5, 5}, {1, 1, 1}},        // 0.33 rounds to 0, at least 1
      {10, {1, 3}, {2, 8}},             // 2.5 goes to 2, 7.5 to 8
  };
  for (const auto& tc : cases) EXPECT_EQ(sourcing_shares(tc.budget, tc.priorities), tc.shares);
}

TEST_F(AutonomousJobsTest, DueOwnersGreetOnJobsBothSwitchesSelect) {
  env().set("AGENT_ACTIVE_GREETING_ENABLED", "true");
  account(1, 101);
  account(2, 102);
  running_ = {101, 102};
  // The two lists for owner 1 overlap in jobs 1 and 2, which are the ones that get ticks.
  switch_row(1, "__auto_mode__", true, Json::array({1, 2, 3}));
  switch_row(1, "__active_greeting__", true, Json::array({1, 2, 4}));
  switch_row(2, "__active_greeting__", false, Json::array({5}));
  job(1, 1, {{"auto_collect", true}, {"boss_part_time_job_id", "b1"}, {"priority", 5}});
  job(2, 1, {{"auto_collect", true}, {"boss_part_time_job_id", "b2"}, {"priority", 10}});
  job(3, 1, {{"auto_collect", true}, {"priority", 5}});  // not published on the site
  job(4, 1, {{"auto_collect", true}, {"boss_part_time_job_id", "b4"}});  // not in full-auto
  job(5, 2, {{"auto_collect", true}, {"boss_part_time_job_id", "b5"}});

  Json r = run_active_sourcing();
  EXPECT_EQ(r["ok"], true);
  ASSERT_EQ(ticks_.size(), 2u);
  EXPECT_EQ(ticks_[0].job_id, 2);  // newest job first
  // Priorities 10 and 5 split a default budget of 6 into 4 and 2.
  EXPECT_EQ(ticks_[0].limit, 4);
  EXPECT_EQ(ticks_[0].boss_job_id, "b2");
  EXPECT_EQ(ticks_[1].job_id, 1);
  EXPECT_EQ(ticks_[1].limit, 2);
  EXPECT_EQ(r["dispatched"][0],
            (Json{{"owner", 1}, {"job_id", 2}, {"ok", true}, {"status", "complete"}, {"sent", 4}}));
  EXPECT_EQ(r["skipped_owners"], Json::array({{{"owner", 2}, {"reason", "active_greeting_off"}}}));
  // One wait is recorded per tick.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{5500ms, 5500ms}));

  // Within the owner's interval the next run passes it over.
  now_ += 1799s;
  // At 1799 seconds after the first run the owner is still held back; one second later it is due.
  // The held-back run adds no ticks, so the total is 2 + 2 = 4.
  EXPECT_EQ(run_active_sourcing()["skipped_owners"][0],
            (Json{{"owner", 1}, {"reason", "not_due"}}));
  now_ += 1s;
  run_active_sourcing();
  EXPECT_EQ(ticks_.size(), 4u);
}

TEST_F(AutonomousJobsTest, ARiskPageOrTheDailyLimitEndsTheRun) {
  env().set("AGENT_ACTIVE_GREETING_ENABLED", "1");
  account(1, nullptr);
  account(2, nullptr);
  // Job 3 belongs to owner 2 but is listed in owner 1's full-auto row, and the last part of this
  // test relies on it being greeted. Full-auto lists therefore count across owners.
  switch_row(1, "__auto_mode__", true, Json::array({1, 2, 3}));
  switch_row(1, "__active_greeting__", true, Json::array({1, 2}));
  switch_row(2, "__active_greeting__", true, Json::array({3}));
  job(1, 1, {{"auto_collect", true}, {"boss_part_time_job_id", "b1"}});
  job(2, 1, {{"auto_collect", true}, {"boss_part_time_job_id", "b2"}});
  job(3, 2, {{"auto_collect", true}, {"boss_part_time_job_id", "b3"}});

  tick_answer_ = [](const SourcingTickRequest&) -> Json {
    // This exception type ends the whole run after one tick and pauses the link, but leaves "ok"
    // true and is reported as degraded. An ordinary runtime_error, used further down, is handled
    // per job.
    throw browser::BossRiskTriggered("滑动验证");
  };
  Json risk = run_active_sourcing();
  EXPECT_EQ(risk["ok"], true);
  EXPECT_EQ(risk["degraded"], "risk_paused");
  EXPECT_EQ(risk["dispatched"], Json::array({{{"owner", 1},
                                              {"job_id", 2},
                                              {"ok", false},
                                              {"status", "risk_paused"},
                                              {"degraded", "risk_paused"},
                                              {"msg", "滑动验证"}}}));
  EXPECT_EQ(ticks_.size(), 1u);
  EXPECT_TRUE(link::is_paused());
  link::resume();

  // The clock has not moved since the last run, so the speed profile is reset to make the owners
  // due again.
  speed_profile::reset_for_tests();
  ticks_.clear();
  tick_answer_ = [](const SourcingTickRequest& r) {
    // Job 2 goes first and reports false; job 1 then reports true, which stops the run after two
    // ticks.
    return Json{{"ok", true}, {"quota_exhausted", r.job_id == 1}};
  };
  Json quota = run_active_sourcing();
  EXPECT_EQ(quota["quota_exhausted_all"], true);
  EXPECT_EQ(ticks_.size(), 2u);  // owner 2 is not reached
  EXPECT_EQ(quota["dispatched"].size(), 2u);

  speed_profile::reset_for_tests();
  tick_answer_ = [](const SourcingTickRequest& r) -> Json {
    if (r.job_id == 2) throw std::runtime_error("feed did not load");
    return Json{{"ok", true}};
  };
  Json partial = run_active_sourcing();
  EXPECT_EQ(partial["ok"], false);
  // The failed job is listed under errors and left out of dispatched, which is why two entries
  // remain there.
  EXPECT_EQ(partial["errors"], Json::array({"owner=1 job=2: feed did not load"}));
  EXPECT_EQ(partial["dispatched"].size(), 2u);  // job 1 and owner 2's job still ran
}

TEST_F(AutonomousJobsTest, DailyGreetingQuotaCountsTodaysChinaDay) {
  env().set("DAILY_ACTIVE_GREETING_LIMIT", "2");
  auto greet = [](core::Timestamp at, bool ok) {
    storage::insert(
        hr::action_log_table(),
        {{"action", "active_greeting"}, {"success", ok}, {"created_at", core::to_stored_text(at)}});
  };
  // 10:00 in China on the 14th; the China day began at 16:00 UTC on the 13th.
  greet(core::make_timestamp(2026, 12, 13, 15, 59), true);  // yesterday in China
  // This is 00:01 on the 14th in China, so it counts, while the row two minutes earlier falls on
  // the day before.
  greet(core::make_timestamp(2026, 12, 13, 16, 1), true);
  // A failed greeting within the day leaves the count at 1.
  greet(core::make_timestamp(2026, 12, 14, 1, 0), false);
  EXPECT_EQ(active_greeting_quota(), (Json{{"ok", true}, {"used", 1}, {"limit", 2}}));
  greet(core::make_timestamp(2026, 12, 14, 1, 30), true);
  // Reaching the limit is enough to close the quota: 2 used of 2 gives "ok" false.
  EXPECT_EQ(active_greeting_quota(), (Json{{"ok", false}, {"used", 2}, {"limit", 2}}));
}

}  // namespace
}  // namespace korvana::scheduler
