/*
 * Tests the queries that decide when automation may run, for which owners and jobs, and at what
 * score a candidate is invited. The tests write setting and rule rows for several owners and
 * tenants, then compare what comes back for one owner, one tenant or all of them. The clock and
 * environment variables are inputs as well and must be set before the query that depends on them.
 * Settings and rules are separate tables, even where their rows share the name __auto_mode__.
 */
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using repo::JobIdSet;
using testing::RepoTest;

class RepoAutomationTest : public RepoTest {
 protected:
  // The name tells apart the switches an owner can have; job_ids is any Json, so that unreadable
  // content can be stored too.
  void setting(const std::string& tenant, int64_t owner, const std::string& name, bool enabled,
               Json job_ids) {
    seed(auto_process_settings_table(), {{"tenant_id", tenant},
                                         {"owner_user_id", owner},
                                         {"name", name},
                                         {"enabled", enabled},
                                         {"job_ids", job_ids}});
  }
  // The update time is given explicitly because the newest rule decides a tenant's switch and
  // threshold.
  void rule(const std::string& tenant, int64_t owner, bool enabled, Json job_ids,
            const std::string& updated_at, Json min_score = 70) {
    seed(auto_invite_rules_table(), {{"tenant_id", tenant},
                                     {"owner_user_id", owner},
                                     {"name", "__auto_mode__"},
                                     {"enabled", enabled},
                                     {"job_ids", job_ids},
                                     {"min_ai_score", min_score},
                                     {"updated_at", updated_at}});
  }
};

TEST_F(RepoAutomationTest, ActiveHoursFollowTheChinaWorkingWeek) {
  struct Case {
    const char* what;
    int day, hour, minute;  // December 2026: the 11th is a Friday
    const char* always_on;  // nullptr: unset
    bool in_hours;
  };
  // The working day includes 09:00 and excludes 22:00, Monday to Friday. The override ignores case
  // and surrounding blanks, so " On " opens Saturday, while off leaves Monday 03:00 closed.
  for (const Case& c : std::vector<Case>{
           {"Friday 21:59", 11, 21, 59, nullptr, true},
           {"Friday 22:00", 11, 22, 0, nullptr, false},
           {"Monday 08:59", 14, 8, 59, nullptr, false},
           {"Monday 09:00", 14, 9, 0, nullptr, true},
           {"Saturday 10:00", 12, 10, 0, nullptr, false},
           {"Sunday 10:00", 13, 10, 0, nullptr, false},
           {"Saturday 10:00, always on", 12, 10, 0, " On ", true},
           {"Monday 03:00, always on", 14, 3, 0, "1", true},
           {"Monday 03:00, switch off", 14, 3, 0, "off", false},
       }) {
    SCOPED_TRACE(c.what);
    if (c.always_on) {
      env().set("ACTIVE_HOURS_ALWAYS_ON", c.always_on);
    } else {
      // Without this, the value set by an earlier row would still apply.
      env().unset("ACTIVE_HOURS_ALWAYS_ON");
    }
    at_cn(2026, 12, c.day, c.hour, c.minute);
    EXPECT_EQ(repo::in_active_hours(), c.in_hours);
  }
}

TEST_F(RepoAutomationTest, SwitchesAreReadPerOwnerAndUnitedAcrossOwnersAndTenants) {
  setting("default", 1, "__active_greeting__", false, Json::array({4, 6}));
  // A stored false differs from having no row, which gives nullopt. The job list is returned even
  // while the switch is off.
  EXPECT_EQ(repo::active_greeting_setting(1), false);
  EXPECT_EQ(repo::active_greeting_setting(2), std::nullopt);
  EXPECT_EQ(repo::active_greeting_setting(std::nullopt), std::nullopt);
  EXPECT_EQ(repo::active_greeting_job_ids_for_owner(1), (JobIdSet{4, 6}));
  EXPECT_EQ(repo::active_greeting_job_ids_for_owner(2), JobIdSet{});

  // The greeting row above does not count here, since it carries another name.
  EXPECT_FALSE(repo::local_auto_mode_job_ids_union().any_row);
  setting("default", 1, "__auto_mode__", true, Json::array({1, 2}));
  setting("default", 2, "__auto_mode__", false, Json::array({3}));
  setting("default", 3, "__auto_mode__", true, "not json");
  setting("other", 4, "__auto_mode__", true, Json::array({9}));
  // Only owner 1 contributes jobs: owner 2 is switched off, owner 3 has an unreadable list and
  // owner 4 belongs to another tenant.
  auto local = repo::local_auto_mode_job_ids_union();
  EXPECT_TRUE(local.any_row);
  EXPECT_EQ(local.job_ids, (JobIdSet{1, 2}));
  auto by_owner = repo::auto_mode_whitelist_by_owner();
  // Without a tenant the whitelist spans all of them, so owner 4 appears; owners 2 and 3 get no
  // entry instead of an empty one.
  EXPECT_EQ(by_owner, (std::map<int64_t, JobIdSet>{{1, {1, 2}}, {4, {9}}}));
  EXPECT_EQ(repo::auto_mode_whitelist_by_owner("default").size(), 1u);

  rule("default", 1, true, Json::array({1, 2}), "2026-12-14 01:00:00.000000");
  rule("default", 2, false, Json::array({3}), "2026-12-14 02:00:00.000000");
  rule("other", 5, true, Json::array({7}), "2026-12-14 01:00:00.000000");
  auto tenant = repo::auto_mode_job_whitelist_union("default");
  EXPECT_TRUE(tenant.any_row);
  EXPECT_EQ(tenant.job_ids, (JobIdSet{1, 2}));
  // Drawn from the rules, not the settings: job 7 is in, and job 9 of the settings is absent.
  EXPECT_EQ(repo::auto_mode_job_whitelist_union().job_ids, (JobIdSet{1, 2, 7}));
  EXPECT_FALSE(repo::auto_mode_job_whitelist_union("empty").any_row);
  // The rule updated last decides the tenant's invitation switch.
  auto mode = repo::auto_mode_setting("default");
  // Owner 2's rule of 02:00 is newer than owner 1's of 01:00, so its disabled state and job 3 are
  // returned alone, not united with jobs 1 and 2.
  EXPECT_TRUE(mode.exists);
  EXPECT_FALSE(mode.enabled);
  EXPECT_EQ(mode.job_ids, JobIdSet{3});
  EXPECT_FALSE(repo::auto_mode_setting("empty").exists);
  EXPECT_TRUE(repo::auto_mode_setting("").exists);  // "default"
}

TEST_F(RepoAutomationTest, SyncedSettingKeepsItsJobsWhenNoneAreSent) {
  // Without an owner there is no row to address, so no id comes back.
  EXPECT_FALSE(repo::upsert_auto_process_setting_sync(std::nullopt, "__auto_mode__", true, "[1]"));
  auto id = repo::upsert_auto_process_setting_sync(8, "__auto_mode__", true, "[1, 2]");
  ASSERT_TRUE(id);
  // The same owner and name address the same row: the id stays and the switch changes, while
  // nullopt for the jobs means keep them, not clear them.
  EXPECT_EQ(repo::upsert_auto_process_setting_sync(8, "__auto_mode__", false, std::nullopt), id);
  auto row = storage::select_one(auto_process_settings_table(), storage::Where().eq("id", *id));
  EXPECT_EQ((*row)["enabled"], false);
  EXPECT_EQ((*row)["job_ids"], Json::array({1, 2}));
  EXPECT_EQ(storage::count(auto_process_settings_table()), 1);
}

TEST_F(RepoAutomationTest, InviteThresholdFallsFromJobToRuleToEnvironment) {
  env().unset("AUTO_INVITE_MIN_SCORE");
  seed(jobs_table(), {{"id", 1}, {"title", "a"}, {"invite_min_score", 85}});
  seed(jobs_table(), {{"id", 2}, {"title", "b"}});
  // Neither job, rule nor environment sets a value here, so the built-in 75 applies.
  EXPECT_EQ(repo::get_invite_score_threshold(2), 75);
  env().set("AUTO_INVITE_MIN_SCORE", "66.5");
  EXPECT_EQ(repo::get_invite_score_threshold(2), 66.5);
  // The variable matters only when the search gets that far: the bad text throws for job 2, but
  // not for job 1, nor for job 2 once rules exist.
  env().set("AUTO_INVITE_MIN_SCORE", "high");
  EXPECT_THROW(repo::get_invite_score_threshold(2), std::invalid_argument);
  EXPECT_EQ(repo::get_invite_score_threshold(1), 85);  // the job's own score needs no fallback
  // The newer rule is inserted first, so taking the last inserted row would give 90 instead of 80.
  rule("default", 1, true, Json::array(), "2026-12-14 01:00:00.000000", 80);
  rule("default", 2, true, Json::array(), "2026-12-13 01:00:00.000000", 90);
  EXPECT_EQ(repo::get_invite_score_threshold(2), 80);
  EXPECT_EQ(repo::get_invite_score_threshold(std::nullopt), 80);
  EXPECT_EQ(repo::get_invite_score_threshold(1), 85);
  auto map = repo::get_invite_score_threshold_map();
  EXPECT_EQ(map.default_threshold, 80);
  // Job 2 has no score of its own and is left out; the default stands for it.
  EXPECT_EQ(map.by_job, (std::map<int64_t, double>{{1, 85}}));
}

}  // namespace
}  // namespace korvana::domains::hr
