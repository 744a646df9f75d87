/*
 * Exercises the pulls that copy jobs, auto-process switches and speed-profile names from the
 * server into the client's database. The server side holds rows of tenant "coA", and the local
 * copies land under tenant "default". Tests steer a pull by changing server rows, by changing the
 * address or token in the environment, or by pointing the address at a fake server that returns
 * errors. A failed pull answers with an "error" entry instead of throwing, and the last test runs
 * the pulls together through the scheduler.
 */
#include "src/client_sync/pulls.hpp"

#include <gtest/gtest.h>

#include "src/core/env.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/scheduler/runner.hpp"
#include "src/speed_profile/speed_profile.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/client_sync/client_sync_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::client_sync {
namespace {

namespace hr = domains::hr;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using korvana::testing::SyncDataTest;

class PullsTest : public SyncDataTest {
 protected:
  // The base SetUp has to come first: it creates the local tables, the server and the token of
  // coA's user 1. Job 9 belongs to coB and serves as the row that must not cross over.
  void SetUp() override {
    SyncDataTest::SetUp();
    server_->insert(hr::jobs_table(), {{"id", 1}, {"tenant_id", "coA"}, {"title", "Java 工程师"},
                                       {"updated_at", "2026-12-01 08:00:00.000000"}});
    server_->insert(hr::jobs_table(), {{"id", 2}, {"tenant_id", "coA"}, {"title", "Go 工程师"}});
    server_->insert(hr::jobs_table(), {{"id", 9}, {"tenant_id", "coB"}, {"title", "别家"}});
    // Owner 1's list names job 1 alone, which is why job 1 arrives with scan_enabled true and job
    // 2 with false.
    server_->insert(hr::auto_process_settings_table(),
                    {{"tenant_id", "coA"}, {"owner_user_id", 1}, {"name", "__auto_mode__"},
                     {"enabled", true}, {"job_ids", Json::array({1})}});
    // A second owner with a disabled switch shows that the pull is not limited to the token's own
    // user or to enabled rows.
    server_->insert(hr::auto_process_settings_table(),
                    {{"tenant_id", "coA"}, {"owner_user_id", 2}, {"name", "__active_greeting__"},
                     {"enabled", false}});
  }
  // Writes on the server side under coA; setting_row reads the client's copy under "default", so a
  // value seen there has come through a pull or a local set_config.
  void server_setting(const std::string& key, const std::string& value) {
    server_->insert(storage::tenant_configs_table(),
                    {{"tenant_id", "coA"}, {"key", key}, {"value", value}});
  }
  // A missing row becomes JSON null, so tests check absence with is_null().
  Json local_job(int64_t id) {
    return storage::select_one(hr::jobs_table(), storage::Where().eq("id", id)).value_or(Json());
  }
  Json setting_row(const std::string& key) {
    return storage::select_one(storage::tenant_configs_table(),
                               storage::Where().eq("tenant_id", "default").eq("key", key))
        .value_or(Json());
  }
};

TEST_F(PullsTest, JobsArriveWholeAndJobsTheServerDroppedAreDeactivated) {
  // Job 1 exists on both sides and is overwritten, job 2 is new, and job 3 is local only. That
  // gives fetched 2, written 2 and soft_deleted 1; job 3 stays in the table with is_active false.
  seed(hr::jobs_table(), {{"id", 1}, {"title", "旧标题"}});
  seed(hr::jobs_table(), {{"id", 3}, {"title", "已删岗位"}});
  Json r = pull_jobs(std::string("2027-01-01T00:00:00"));  // ignored: always complete
  EXPECT_EQ(r, (Json{{"fetched", 2}, {"written", 2}, {"errors", 0}, {"soft_deleted", 1},
                     {"tenant_id", "coA"}}));
  EXPECT_EQ(local_job(1)["title"], "Java 工程师");
  EXPECT_EQ(local_job(1)["updated_at"], "2026-12-01 08:00:00.000000");  // the server's stamp
  EXPECT_EQ(local_job(1)["scan_enabled"], true);  // in owner 1's full-auto whitelist
  EXPECT_EQ(local_job(1)["tenant_id"], "default");
  EXPECT_EQ(local_job(2)["scan_enabled"], false);
  EXPECT_EQ(local_job(3)["is_active"], false);
  EXPECT_TRUE(local_job(9).is_null());

  // An empty reply deactivates nothing.
  server_->exec("DELETE FROM jobs WHERE tenant_id = 'coA'");
  // The first pull switched job 3 off, so it is switched on again; otherwise the check below could
  // not show that the empty reply left it alone.
  storage::update(hr::jobs_table(), {{"is_active", true}}, storage::Where().eq("id", 3));
  EXPECT_EQ(pull_jobs()["soft_deleted"], 0);
  EXPECT_EQ(local_job(3)["is_active"], true);
}

TEST_F(PullsTest, JobTimesAreTakenAsNaiveUtcOrLeftOut) {
  FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  fake.on("GET", "/api/sync/jobs",
          FakeAnswer::json({{"tenant_id", "coA"},
                            {"count", 2},
                            {"jobs", Json::array({{{"id", 5},
                                                   {"title", "A"},
                                                   {"updated_at", "2026-12-01T08:00:00.5Z"}},
                                                  {{"id", 6},
                                                   {"title", "B"},
                                                   {"updated_at", "last tuesday"},
                                                   {"created_at", "2026-11-30T23:00:00"}}})}}));
  // An unreadable time does not cost the job: "last tuesday" is left out, yet job 6 is still
  // written and keeps its valid created_at.
  EXPECT_EQ(pull_jobs(std::string("2026-01-01"))["written"], 2);
  // The Z is dropped and the fraction padded to six digits, so 08:00:00.5Z is stored as
  // 08:00:00.500000.
  EXPECT_EQ(local_job(5)["updated_at"], "2026-12-01 08:00:00.500000");
  EXPECT_EQ(local_job(6)["created_at"], "2026-11-30 23:00:00.000000");
  auto req = fake.requests("GET", "/api/sync/jobs").at(0);
  // The date passed to pull_jobs never reaches the request, in line with a pull that is always
  // complete.
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + token_);

  fake.on("GET", "/api/sync/jobs", FakeAnswer::text("down", 502));
  EXPECT_EQ(pull_jobs(), (Json{{"error", "http 502"}, {"fetched", 0}, {"written", 0}}));
  fake.on("GET", "/api/sync/jobs", FakeAnswer::dropped());
  Json dropped = pull_jobs();
  // A dropped connection has no HTTP status to name, so the test asks only for some error text.
  EXPECT_FALSE(dropped["error"].get<std::string>().empty());
  EXPECT_EQ(dropped["written"], 0);
}

TEST_F(PullsTest, SwitchesArriveForEveryOwner) {
  Json r = pull_auto_process_settings();
  EXPECT_EQ(r, (Json{{"fetched", 2}, {"written", 2}, {"errors", 0}, {"tenant_id", "coA"}}));
  // Ordering by owner makes rows[0] owner 1 and rows[1] owner 2.
  auto rows = storage::select(hr::auto_process_settings_table(), {},
                              storage::SelectOptions{{}, "owner_user_id"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "__auto_mode__");
  EXPECT_EQ(rows[0]["enabled"], true);
  EXPECT_EQ(rows[0]["job_ids"], Json::array({1}));
  EXPECT_EQ(rows[1]["enabled"], false);
  EXPECT_EQ(rows[1]["tenant_id"], "default");
  EXPECT_EQ(pull_auto_process_settings()["written"], 2);  // upserts, no doubles
  EXPECT_EQ(storage::count(hr::auto_process_settings_table()), 2);
}

TEST_F(PullsTest, CredentialsAndAddressDecideWhatRuns) {
  // SetUp left AGENT_TOKEN set and SYNC_TOKEN unset; swapping them shows that the first two pulls
  // refuse the older token even though the server knows it.
  env().unset("AGENT_TOKEN");
  env().set("SYNC_TOKEN", "legacy-secret");
  Json no_token = {{"error", "AGENT_TOKEN 未配置"}, {"fetched", 0}, {"written", 0}};
  EXPECT_EQ(pull_jobs(), no_token);
  EXPECT_EQ(pull_auto_process_settings(), no_token);
  // The speed profile uses the older token too: the server's "default" tenant has none.
  EXPECT_EQ(pull_speed_profile(),
            (Json{{"profile", "standard"}, {"owners", Json::object()}, {"fetched", 0}}));

  // No built-in address receives the agent token.
  env().set("AGENT_TOKEN", token_);
  // The agent token is back in place, so the address is the one thing missing and the errors below
  // can be put down to it.
  env().unset("SYNC_SERVER_URL");
  Json no_url = {{"error", "SYNC_SERVER_URL 未配置"}, {"fetched", 0}, {"written", 0}};
  EXPECT_EQ(pull_jobs(), no_url);
  EXPECT_EQ(pull_auto_process_settings(), no_url);
  EXPECT_EQ(pull_speed_profile(),
            (Json{{"error", "SYNC_SERVER_URL / AGENT_TOKEN 未配置"}, {"fetched", 0}}));
}

TEST_F(PullsTest, SpeedProfileNamesAreStoredAndStaleOwnerKeysRemoved) {
  server_setting("SPEED_PROFILE", "aggressive");
  server_setting("SPEED_PROFILE:12", "standard");
  // Two kinds of stale key: "abc" is no number, and 77 is a number the server has no row for. Both
  // must go.
  storage::set_config("SPEED_PROFILE:abc", "aggressive", "", "default");
  storage::set_config("SPEED_PROFILE:77", "aggressive", "", "default");
  Json r = pull_speed_profile();
  // Fetched counts the tenant-wide name as well as the owners: one plus owner 12 makes 2.
  EXPECT_EQ(r, (Json{{"profile", "aggressive"}, {"owners", {{"12", "standard"}}}, {"fetched", 2}}));
  EXPECT_EQ(setting_row("SPEED_PROFILE")["value"], "aggressive");
  EXPECT_EQ(setting_row("SPEED_PROFILE")["updated_by"], "cloud-pull");
  EXPECT_EQ(setting_row("SPEED_PROFILE:12")["value"], "standard");
  EXPECT_TRUE(setting_row("SPEED_PROFILE:abc").is_null());
  EXPECT_TRUE(setting_row("SPEED_PROFILE:77").is_null());

  // A failed pull keeps the last names.
  FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  fake.on("GET", "/api/sync/speed-profile", FakeAnswer::status_only(503));
  EXPECT_EQ(pull_speed_profile(), (Json{{"error", "http 503"}, {"fetched", 0}}));
  EXPECT_EQ(setting_row("SPEED_PROFILE:12")["value"], "standard");

  // A later reply without the owner, and without any row at all.
  env().set("SYNC_SERVER_URL", server_->base_url());
  server_->exec("DELETE FROM tenant_configs WHERE key = 'SPEED_PROFILE:12'");
  EXPECT_EQ(pull_speed_profile()["owners"], Json::object());
  EXPECT_TRUE(setting_row("SPEED_PROFILE:12").is_null());
  server_->exec("DELETE FROM tenant_configs");
  // With no row left the answer falls back to "standard", and that fallback is stored too,
  // replacing the earlier "aggressive".
  EXPECT_EQ(pull_speed_profile()["profile"], "standard");
  EXPECT_EQ(setting_row("SPEED_PROFILE")["value"], "standard");
}

// The job body: the three pulls in order, then the profile applied.
TEST_F(PullsTest, TheJobPullsEverythingAndAppliesTheProfile) {
  // Values already in the process environment could hide what the profile sets, so they are
  // cleared before the limit of 80 is checked.
  for (auto key : speed_profile::PROFILE_KEYS) env().unset(std::string(key));
  env().unset("SPEED_PROFILE_LOCAL_OVERRIDE");
  speed_profile::reset_for_tests();
  // The second hook runs its function at once on the calling thread, so no background work is left
  // when the checks start.
  speed_profile::set_report_hooks(
      {[] { return Json{{"skipped", true}}; }, [](std::function<void()> fn) { fn(); }});
  scheduler::reset_run_state_for_tests();
  server_setting("SPEED_PROFILE", "aggressive");

  Json r = scheduler::run_jobs_pull();
  // The job pull's counts sit at the top level of the result, with the other two pulls nested
  // under their own names.
  EXPECT_EQ(r["written"], 2);
  EXPECT_EQ(r["auto_process_settings"]["written"], 2);
  EXPECT_EQ(r["speed_profile"]["profile"], "aggressive");
  EXPECT_EQ(env::get("DAILY_SEND_MESSAGE_LIMIT"), "80");
  Json applied = speed_profile::runtime_state();
  EXPECT_EQ(applied["profile"], "aggressive");
  EXPECT_EQ(applied["state"], "applied_no_sourcing");  // no scheduler runs here
  EXPECT_EQ(scheduler::status()["last_result"]["jobs_pull"]["fetched"], 2);

  // A failed speed-profile pull leaves the applied profile alone.
  FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  // Only this route is scripted, so the jobs request gets the 404 seen below. The 503 beside it
  // shows that a failed jobs pull does not stop the later ones.
  fake.on("GET", "/api/sync/speed-profile", FakeAnswer::status_only(503));
  // The stored name now differs from the applied "aggressive". If the job applied the stored name
  // after a failed pull, the limit and the runtime state would change.
  storage::set_config("SPEED_PROFILE", "standard", "", "default");
  Json failed = scheduler::run_jobs_pull();
  EXPECT_EQ(failed["error"], "http 404");
  EXPECT_EQ(failed["speed_profile"]["error"], "http 503");
  EXPECT_EQ(env::get("DAILY_SEND_MESSAGE_LIMIT"), "80");
  EXPECT_EQ(speed_profile::runtime_state(), applied);
  // Profile and run state outlive the fixture, so they are reset here for the tests that follow in
  // the same process.
  speed_profile::reset_for_tests();
  scheduler::reset_run_state_for_tests();
}

}  // namespace
}  // namespace korvana::client_sync
