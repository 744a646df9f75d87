/*
 * Runs the maintenance jobs against a test database and checks both the Json they return and what
 * they leave behind: backup files, changed rows and the records in status(). The time comes from a
 * clock that a test moves by hand, so backup names are predictable. Settings go in through
 * environment variables, and the Feishu calls are replaced through set_maintenance_hooks. Hooks
 * and run state outlive a test, so the fixture puts both back afterwards. The quoting of the
 * backup command is checked first as plain text and then through a real shell.
 */
#include "src/scheduler/maintenance_jobs.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/scheduler/db_backup.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/job_table.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::scheduler {
namespace {

namespace fs = std::filesystem;
namespace hr = domains::hr;
using namespace std::chrono_literals;
using korvana::testing::read_file;
using korvana::testing::write_file;

class MaintenanceJobsTest : public korvana::testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // Values inherited from the developer's shell could change how many backups are kept or run a
    // command after each one.
    env().unset("DB_BACKUP_KEEP");
    env().unset("DB_BACKUP_OFFSITE_CMD");
    reset_run_state_for_tests();
  }
  void TearDown() override {
    // Some tests install hooks that capture their local variables by reference, so the defaults
    // must be back before another test runs a job.
    set_maintenance_hooks(default_maintenance_hooks());
    reset_run_state_for_tests();
    HrDbTest::TearDown();
  }
  korvana::testing::EnvGuard& env() { return iso_->env(); }
  fs::path db_file() { return config::config().db_path; }
  fs::path backups() { return db_file().parent_path() / "backups"; }
  // Builds the time part of a backup name in the machine's local zone, so the expected name holds
  // wherever the test runs. A time that is 20:17:05 on 14 December 2026 locally gives
  // "20261214-201705".
  static std::string stamp(core::Timestamp t) {
    std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
  }
  // Counts the entries whose name starts with "app-": rfind from position 0 can only match at the
  // start, and the comparison adds 1 or 0. The directory must exist, or the iterator throws.
  size_t backup_count() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(backups()))
      n += e.path().filename().string().rfind("app-", 0) == 0;
    return n;
  }
  // Declared before clock_, which reads it through `this`: members are destroyed in reverse order,
  // so the override is gone before the value it reads. Changing now_ moves the time for the next
  // reader.
  core::Timestamp now_ = core::make_timestamp(2026, 12, 14, 20, 17, 5);
  core::ClockOverride clock_{[this] { return now_; }};
};

TEST_F(MaintenanceJobsTest, BackupIsAConsistentCopyNamedByLocalTimeAndTheNewestAreKept) {
  storage::insert(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}});
  // The padding keeps the day two digits wide, so day 1 becomes app-20261201-040000.db and the
  // names sort by date. These 14 files and the new backup make 15, one more than the 14 kept by
  // default.
  for (int day = 1; day <= 14; ++day)
    write_file(backups() / ("app-202612" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                            "-040000.db"),
               "old");
  // A file without the backup name pattern must be neither counted in "kept" nor pruned.
  write_file(backups() / "notes.txt", "operator notes");

  Json r = run_db_backup();
  const fs::path made = backups() / ("app-" + stamp(now_) + ".db");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["path"], made.string());
  EXPECT_EQ(r["kept"], 14);
  EXPECT_EQ(r["pruned"], 1);
  EXPECT_EQ(r["size_bytes"], fs::file_size(made));
  EXPECT_FALSE(r.contains("offsite"));
  EXPECT_FALSE(fs::exists(backups() / "app-20261201-040000.db"));  // the oldest went
  EXPECT_TRUE(fs::exists(backups() / "app-20261202-040000.db"));
  EXPECT_TRUE(fs::exists(backups() / "notes.txt"));
  // Opening the copy and reading the row back shows that it is a working database, which the size
  // check alone would not.
  storage::Connection copy(made);
  EXPECT_EQ(copy.query_value("SELECT name FROM candidates WHERE data_id = 'c1'"), Json("张三"));
}

TEST_F(MaintenanceJobsTest, RetentionSettingsAndAMissingDatabase) {
  // Three old files and the new one make four; a keep value of 0 turns pruning off, so all four
  // stay.
  for (int i = 0; i < 3; ++i)
    write_file(backups() / ("app-2026110" + std::to_string(i) + "-000000.db"), "x");
  env().set("DB_BACKUP_KEEP", "0");
  Json keep_all = run_db_backup();
  EXPECT_EQ(keep_all["pruned"], 0);
  EXPECT_EQ(keep_all["kept"], 4);

  // Names are exact to the second, so the clock has to move or the next backup would get the same
  // name and the count would not grow.
  now_ += 1s;
  // Not a number: the warning has to name the variable so that the operator can find the setting.
  env().set("DB_BACKUP_KEEP", "two weeks");
  Json bad = run_db_backup();
  EXPECT_EQ(bad["ok"], true);  // the backup was written; only retention was skipped
  EXPECT_EQ(bad["status"], "complete");
  EXPECT_TRUE(fs::exists(bad["path"].get<std::string>()));
  EXPECT_EQ(bad["pruned"], 0);
  EXPECT_NE(bad["retention_warning"].get<std::string>().find("DB_BACKUP_KEEP"), std::string::npos);
  EXPECT_EQ(backup_count(), 5u);

  now_ += 1s;
  env().set("DB_BACKUP_KEEP", "");
  EXPECT_EQ(run_db_backup()["kept"], 6);  // empty: 14

  // Neither the file nor its directory exists. The job answers "degraded" with the path in the
  // reason and must not create a backups directory there.
  fs::path missing = iso_->data_root() / "nowhere" / "app.db";
  Json degraded = backup_database(missing);
  EXPECT_EQ(degraded, (Json{{"ok", false},
                            {"status", "degraded"},
                            {"degrade_reason", "db not found: " + missing.string()}}));
  EXPECT_FALSE(fs::exists(missing.parent_path() / "backups"));
}

TEST_F(MaintenanceJobsTest, OperatorCommandGetsThePathAndNeverDegradesTheBackup) {
  const fs::path log = iso_->data_root() / "offsite.txt";
  // The command receives the path twice, once through the placeholder and once through the
  // environment, so the log must read path|path.
  env().set("DB_BACKUP_OFFSITE_CMD",
            "printf '%s|%s' {path} \"$BACKUP_PATH\" > '" + log.string() + "'");
  Json ok = run_db_backup();
  EXPECT_EQ(ok["offsite"], "ok");
  const std::string path = ok["path"];
  EXPECT_EQ(read_file(log), path + "|" + path);

  now_ += 1s;
  // The reported error is what the command wrote to stderr; "uploading" went to stdout and is left
  // out. Exit code 1 marks only the offsite step as failed.
  env().set("DB_BACKUP_OFFSITE_CMD", "echo uploading; echo 'bucket refused' >&2; exit 1");
  Json failed = run_db_backup();
  EXPECT_EQ(failed["status"], "complete");
  EXPECT_EQ(failed["offsite"], "failed");
  EXPECT_EQ(failed["offsite_error"], "bucket refused\n");

  now_ += 1s;
  // A command that would run for ten minutes: the backup comes back when
  // its limit fires, not when the command ends.
  env().set("DB_BACKUP_OFFSITE_CMD", "sleep 600");
  // Measured on the steady clock because the test clock stands still during the call.
  auto t0 = std::chrono::steady_clock::now();
  Json slow = backup_database(db_file(), DbBackupOptions{300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, korvana::testing::kHangGuard);
  EXPECT_EQ(slow["ok"], true);
  EXPECT_EQ(slow["offsite"], "failed");
  EXPECT_EQ(slow["offsite_error"].get<std::string>().rfind("TimeoutExpired: ", 0), 0u);
}

// Each case: the command as written and what the shell gets for a path
// with a blank, a quote and a dollar sign.
TEST(BackupCommand, ThePathIsQuotedWhereItStands) {
  const std::string path = "/data/my root/it's $HOME.db";
  struct Case {
    std::string written;
    std::string filled;
  };
  // A bare placeholder gets single quotes, with the apostrophe written as '\''. Inside double
  // quotes only the dollar sign needs a backslash here, and inside single quotes the apostrophe is
  // again the one to escape. A double quote that is itself within single quotes or after a
  // backslash opens nothing, so the placeholder behind it counts as bare. Without a placeholder
  // the command stays as written.
  const std::vector<Case> cases = {
      {"upload {path}", "upload '/data/my root/it'\\''s $HOME.db'"},
      {"upload \"{path}\"", "upload \"/data/my root/it's \\$HOME.db\""},
      {"upload '{path}'", "upload '/data/my root/it'\\''s $HOME.db'"},
      {"cp {path} \"/backup dir/\"", "cp '/data/my root/it'\\''s $HOME.db' \"/backup dir/\""},
      {"echo 'a \"b' {path}", "echo 'a \"b' '/data/my root/it'\\''s $HOME.db'"},
      {"echo \\\"{path}", "echo \\\"'/data/my root/it'\\''s $HOME.db'"},
      {"upload \"$BACKUP_PATH\"", "upload \"$BACKUP_PATH\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(fill_backup_command(c.written, path), c.filled);
  }
}

// A data root with a blank: every recommended form hands the shell the
// backup as one argument.
TEST_F(MaintenanceJobsTest, TheBackupCommandKeepsAPathWithABlankWhole) {
  const fs::path root = iso_->data_root() / "my data";
  fs::create_directories(root);
  const fs::path db = root / "app.db";
  {
    // The block closes this connection before the first backup is taken.
    storage::Connection c(db);
    c.exec("CREATE TABLE t (x INTEGER)");
  }
  // The shell's printf repeats its format for each argument, so a path split at the blank would
  // print two bracketed pieces, "[.../my][data/...]", instead of one.
  for (const std::string form : {"{path}", "\"{path}\"", "'{path}'", "\"$BACKUP_PATH\""}) {
    SCOPED_TRACE(form);
    const fs::path log = root / "args.txt";
    env().set("DB_BACKUP_OFFSITE_CMD", "printf '[%s]' " + form + " > \"" + log.string() + "\"");
    Json r = backup_database(db);
    ASSERT_EQ(r["offsite"], "ok") << r.dump();
    EXPECT_EQ(read_file(log), "[" + r["path"].get<std::string>() + "]");
    // The next form needs a backup name of its own.
    now_ += 1s;
  }
}

TEST_F(MaintenanceJobsTest, ScreeningBackfillPassesOnlyCandidatesWhoseJobLostItsQuestions) {
  // A question of blanks counts as no question, so job 1 has none. Job 2 has only its second
  // question filled, which is enough to count.
  storage::insert(hr::jobs_table(), {{"id", 1}, {"title", "无题"}, {"screening_q1", " "}});
  storage::insert(hr::jobs_table(),
                  {{"id", 2}, {"title", "有题"}, {"screening_q2", "会 C++ 吗？"}});
  storage::insert(hr::jobs_table(), {{"id", 3}, {"tenant_id", "coB"}, {"title", "别家"}});
  struct Case {
    std::string data_id;
    Json job_id;
    std::string status;
    std::string after;
    std::string tenant = "";  // the test's own when empty
  };
  // "judged" was judged before the run came: a pass ranks with a fail, so
  // only a row still "screening_sent" may take it.
  std::vector<Case> cases = {{"free", 1, "screening_sent", "screening_pass"},
                             {"asked", 2, "screening_sent", "screening_sent"},
                             {"nojob", nullptr, "screening_sent", "screening_sent"},
                             {"gone", 99, "screening_sent", "screening_sent"},
                             {"foreign", 3, "screening_sent", "screening_sent"},
                             {"coB_free", 3, "screening_sent", "screening_pass", "coB"},
                             {"judged", 1, "screening_fail", "screening_fail"},
                             {"other", 1, "greeted", "greeted"}};
  for (const auto& tc : cases) {
    Json row = {{"data_id", tc.data_id}, {"job_id", tc.job_id}, {"status", tc.status}};
    if (!tc.tenant.empty()) row["tenant_id"] = tc.tenant;
    storage::insert(hr::interactions_table(), row);
  }
  // The two are "free" and "coB_free". "foreign" names job 3 as well, but from another tenant than
  // the job's, so it is left alone just like "gone", whose job does not exist.
  EXPECT_EQ(run_screening_backfill(), (Json{{"ok", true}, {"upgraded", 2}}));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data_id);
    auto row =
        *storage::select_one(hr::interactions_table(), storage::Where().eq("data_id", tc.data_id));
    EXPECT_EQ(row["status"], tc.after);
    // Status and flag must change together. Comparing with true lets the untouched rows hold
    // either null or false.
    EXPECT_EQ(row["screening_passed"] == true, tc.after == "screening_pass");
  }
  EXPECT_TRUE(status()["last_run"].contains("screening_backfill"));
  // The rows passed by the first run are no longer "screening_sent", so a repeat finds nothing to
  // do.
  EXPECT_EQ(run_screening_backfill()["upgraded"], 0);
}

TEST_F(MaintenanceJobsTest, FeishuSyncWalksEachTenantsRowsInThatTenant) {
  env().set("FEISHU_SYNC_ENABLED", "false");
  EXPECT_EQ(run_feishu_periodic_sync(), (Json{{"skipped", true}, {"reason", "sync disabled"}}));
  storage::insert(hr::interactions_table(), {{"data_id", "a1"}, {"tenant_id", "coA"}});
  storage::insert(hr::interactions_table(), {{"data_id", "a2"}, {"tenant_id", "coA"}});
  storage::insert(hr::interactions_table(), {{"data_id", "b1"}, {"tenant_id", "coB"}});
  std::vector<std::string> seen;
  // The hook is given only the row's id and must find the tenant in the context, which is why each
  // entry records both. The failure on a2 must not keep b1 from its turn: three rows are seen and
  // two count as synced.
  set_maintenance_hooks({nullptr, [&](const std::string& data_id) {
                           seen.push_back(context::current_tenant() + "/" + data_id);
                           if (data_id == "a2") throw std::runtime_error("bitable down");
                           return true;
                         }});
  // The switch is read without regard to case.
  env().set("FEISHU_SYNC_ENABLED", "On");
  EXPECT_EQ(run_feishu_periodic_sync(), (Json{{"synced", 2}}));
  // The order of the visits is not part of what is checked.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"coA/a1", "coA/a2", "coB/b1"}));
  // The job must leave the caller's tenant as it found it.
  EXPECT_EQ(context::current_tenant(), "default");
}

TEST_F(MaintenanceJobsTest, HrFeedbackPullRecordsItsSummary) {
  set_maintenance_hooks({[] { return Json{{"decisions", 3}}; }, nullptr});
  Json r = run_hr_feedback_sync();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["summary"], (Json{{"decisions", 3}}));
  EXPECT_EQ(status()["last_result"]["hr_feedback_sync"]["summary"]["decisions"], 3);
  // An exception does not leave the job; its text becomes the error, and there is no summary.
  set_maintenance_hooks({[]() -> Json { throw std::runtime_error("token expired"); }, nullptr});
  EXPECT_EQ(run_hr_feedback_sync(), (Json{{"ok", false}, {"error", "token expired"}}));
  // Feishu down for a table: the run is recorded as failed with the summary.
  set_maintenance_hooks({[] { return Json{{"records_seen", 0}, {"tables_failed", 1}}; }, nullptr});
  // Here the hook returns normally, so the failure comes from the summary itself: tables_failed of
  // 1 turns "ok" to false and puts the 1 into the message.
  Json down = run_hr_feedback_sync();
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down["error"], "飞书读取失败 1 张表");
  EXPECT_EQ(down["summary"]["tables_failed"], 1);
}

TEST_F(MaintenanceJobsTest, ProductJobsRecordTheirRunsAndFailures) {
  int calls = 0;
  auth::ScheduledJob fine{"product_fine", auth::IntervalTrigger{60}, [&] {
                            ++calls;
                            EXPECT_EQ(context::current_tenant(), "default");
                          }};
  auth::ScheduledJob broken{"product_broken", auth::IntervalTrigger{60},
                            [] { throw std::runtime_error("quota table missing"); }};
  // No scheduler is started: the planned functions are called directly. They carry the recording
  // around the product's own function, so the exception of "product_broken" ends up in last_result
  // and not in this test.
  JobPlan plan = plan_jobs({fine, broken}, [] {});
  // The prefix picks out the two jobs given above, so no other job in the plan is run.
  for (auto& job : plan.jobs)
    if (job.id.rfind("product_", 0) == 0) job.fn();
  EXPECT_EQ(calls, 1);
  Json results = status()["last_result"];
  EXPECT_EQ(results["product_fine"]["ok"], true);
  EXPECT_TRUE(results["product_fine"]["ts"].is_number());
  EXPECT_EQ(results["product_broken"]["ok"], false);
  EXPECT_EQ(results["product_broken"]["error"], "quota table missing");
}

}  // namespace
}  // namespace korvana::scheduler
