#include "src/migrate/migrate.hpp"

#include <functional>

#include "src/core/clock.hpp"
#include "src/core/cancel.hpp"
#include "src/core/name_fold.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/domains/statement_probe.hpp"
#include "tests/migrate/migrate_fixture.hpp"

namespace korvana::migrate {
namespace {

using testing::LogLines;
using testing::MigrateTest;
using testing::write_file;

const std::string kKey = std::string(43, 'A') + "=";  // Base64 of 32 zero bytes

TEST_F(MigrateTest, FreshDatabaseGetsEverythingAndASecondRunChangesNothing) {
  std::string first_log;
  {
    LogLines logs;
    run();
    first_log = logs.text();
  }
  EXPECT_EQ(first_log.find("失败"), std::string::npos) << first_log;
  EXPECT_NE(first_log.find("APP_MASTER_KEY 未配置，跳过 secret 迁移"), std::string::npos);

  for (const auto& name : domains::hr::hr_table_names()) {
    EXPECT_TRUE(table_exists(name)) << name;
  }
  for (const char* name : {"users", "companies", "agent_tokens", "devices", "tenant_configs",
                           "tenant_secrets", "audit_logs", "migration_markers"}) {
    EXPECT_TRUE(table_exists(name)) << name;
  }
  for (const char* index :
       {"idx_candidates_company_data", "idx_candidates_owner", "idx_candidates_team",
        "uniq_agent_company_boss", "ix_interactions_boss_title", "uq_job_supplement_tenant_job",
        "uq_company_recruiting_tenant_default", "ux_devices_uuid",
        "ux_boss_accounts_tenant_owner_active", "ux_pool_tenant_data", "ix_pending_action_priority",
        "ix_interview_record_exam_attempt_id", "ix_interview_record_exam_session_id",
        "ux_interview_record_tenant_data_round", "ux_interview_record_tenant_match_code"}) {
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?",
                    {std::string(index)}),
              1)
        << index;
  }
  auto slots = query(
      "SELECT tenant_id, weekday, start_time, end_time, "
      "enabled, note FROM available_time_slots "
      "ORDER BY id");
  ASSERT_EQ(slots.size(), 10u);
  EXPECT_EQ(slots[0], (Json{{"tenant_id", "default"},
                            {"weekday", 0},
                            {"start_time", "09:00"},
                            {"end_time", "11:30"},
                            {"enabled", 1},
                            {"note", "上午"}}));
  EXPECT_EQ(slots[9], (Json{{"tenant_id", "default"},
                            {"weekday", 4},
                            {"start_time", "14:00"},
                            {"end_time", "17:30"},
                            {"enabled", 1},
                            {"note", "下午"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM crt_question"), 72);
  EXPECT_GT(value("SELECT COUNT(*) FROM mbti_question").get<int>(), 0);
  EXPECT_GT(value("SELECT COUNT(*) FROM holland_question").get<int>(), 0);
  EXPECT_TRUE(has_marker(kSaturdayOffMarker));

  const Json before = snapshot();
  const Json state = file_state();
  LogLines logs;
  run();
  EXPECT_EQ(snapshot(), before);
  // Nothing to migrate: nothing written, no index rebuilt.
  EXPECT_EQ(file_state(), state);
  const std::string second = logs.text();
  EXPECT_EQ(second.find(" + "), std::string::npos) << second;  // no column added
  EXPECT_EQ(second.find("载入"), std::string::npos) << second;
  EXPECT_EQ(second.find("失败"), std::string::npos) << second;
}

// A file of an early version: a few tables without the later columns.
const char* kOldSchema = R"sql(
CREATE TABLE companies (id VARCHAR(32) PRIMARY KEY, name VARCHAR(128) NOT NULL, created_at DATETIME);
CREATE TABLE users (id INTEGER PRIMARY KEY, company_id VARCHAR(32) NOT NULL, phone VARCHAR(20),
  password_hash VARCHAR(128) NOT NULL, role VARCHAR(16), created_at DATETIME);
CREATE TABLE candidates (tenant_id VARCHAR(32) NOT NULL DEFAULT 'default',
  data_id VARCHAR PRIMARY KEY, name VARCHAR, job VARCHAR, created_at DATETIME, updated_at DATETIME);
CREATE TABLE interactions (tenant_id VARCHAR(32) NOT NULL DEFAULT 'default',
  data_id VARCHAR PRIMARY KEY, status VARCHAR, ai_score FLOAT, created_at DATETIME,
  updated_at DATETIME);
CREATE TABLE available_time_slots (id INTEGER PRIMARY KEY, tenant_id VARCHAR(32) NOT NULL,
  weekday INTEGER, start_time VARCHAR(8) NOT NULL, end_time VARCHAR(8) NOT NULL,
  enabled BOOLEAN, note VARCHAR(64), created_by INTEGER, created_at DATETIME, updated_at DATETIME);
CREATE TABLE auto_invite_rules (id INTEGER PRIMARY KEY, tenant_id VARCHAR(32) NOT NULL,
  owner_user_id INTEGER NOT NULL, name VARCHAR(64), enabled BOOLEAN, work_on_saturday BOOLEAN,
  created_at DATETIME, updated_at DATETIME);
CREATE TABLE candidate_work_pool (id INTEGER PRIMARY KEY, tenant_id VARCHAR(32) NOT NULL,
  data_id VARCHAR NOT NULL, current_stage VARCHAR(32) NOT NULL, next_action_at DATETIME,
  created_at DATETIME, updated_at DATETIME);
INSERT INTO companies VALUES ('c1', 'One', '2024-01-01 00:00:00.000000'),
  ('c2', 'Two', '2024-01-01 00:00:00.000000');
INSERT INTO users VALUES (1, 'c1', '1', 'x', 'hr', '2024-01-01 00:00:00.000000'),
  (2, 'c1', '2', 'x', 'admin', '2024-02-01 00:00:00.000000'),
  (3, 'c1', '3', 'x', 'company_admin', '2024-03-01 00:00:00.000000'),
  (4, 'c2', '4', 'x', 'hr', '2024-01-01 00:00:00.000000');
INSERT INTO candidates (tenant_id, data_id, name, job) VALUES ('c1', 'g1', '甲', '运营'),
  ('c2', 'g2', '乙', NULL), ('c1', 'g3', '丙', '销售');
INSERT INTO interactions (tenant_id, data_id, status, ai_score) VALUES ('c1', 'g1', 'new', NULL),
  ('c2', 'g2', 'new', NULL), ('c1', 'g3', 'evaluated', 80.5);
INSERT INTO available_time_slots (tenant_id, weekday, start_time, end_time, enabled, note) VALUES
  ('default', 5, '09:00', '11:30', 1, '上午'), ('default', 5, '14:00', '17:30', 1, NULL),
  ('default', 5, '19:00', '20:00', 1, '加班'), ('default', 0, '09:00', '11:30', 1, '上午');
INSERT INTO auto_invite_rules (tenant_id, owner_user_id, enabled, work_on_saturday) VALUES
  ('default', 2, 1, 1);
INSERT INTO candidate_work_pool (tenant_id, data_id, current_stage, next_action_at) VALUES
  ('c1', 'g1', 'invite_sent', '2024-05-01 00:00:00.000000'),
  ('c1', 'g3', 'evaluated', '2024-05-01 00:00:00.000000');
)sql";

TEST_F(MigrateTest, OlderFileIsUpgradedAndBackfilled) {
  script(kOldSchema);
  LogLines logs;
  run();

  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"candidates", "owner_user_id"},
           {"candidates", "phone"},
           {"candidates", "via_active_sourcing"},
           {"interactions", "boss_job_title"},
           {"interactions", "ai_score_raw"},
           {"users", "voiceprint_id"},
           {"companies", "default_city"},
           {"auto_invite_rules", "quick_tier"},
           {"candidate_work_pool", "skill_context_assembly"}}) {
    EXPECT_TRUE(column_exists(table, column)) << table << "." << column;
  }
  EXPECT_TRUE(logs.has("[migrate] candidates + owner_user_id INTEGER"));
  // An added column with a default fills the old rows.
  EXPECT_EQ(value("SELECT quick_morning_time FROM auto_invite_rules"), "10:00");

  // The earliest administrator of a company owns its unowned candidates.
  EXPECT_EQ(value("SELECT owner_user_id FROM candidates WHERE data_id = 'g1'"), 2);
  EXPECT_EQ(value("SELECT owner_user_id FROM candidates WHERE data_id = 'g3'"), 2);
  EXPECT_TRUE(value("SELECT owner_user_id FROM candidates WHERE data_id = 'g2'").is_null());
  EXPECT_TRUE(logs.has("[migrate v3 S3] backfill candidates owner: company=c1 user=2 rows=2"));
  EXPECT_EQ(value("SELECT role FROM users WHERE id = 2"), "company_admin");
  EXPECT_TRUE(logs.has("[migrate D40] users.role admin→company_admin: 1 行"));

  EXPECT_EQ(value("SELECT boss_job_title FROM interactions WHERE data_id = 'g1'"), "运营");
  EXPECT_TRUE(value("SELECT boss_job_title FROM interactions WHERE data_id = 'g2'").is_null());
  EXPECT_TRUE(logs.has("[migrate v3.x B] interactions.boss_job_title backfill: 2 rows"));
  EXPECT_EQ(value("SELECT ai_score_raw FROM interactions WHERE data_id = 'g3'"), 80.5);

  // Slots already present: nothing seeded; default Saturday slots switched off.
  EXPECT_EQ(value("SELECT COUNT(*) FROM available_time_slots"), 4);
  auto saturday = query("SELECT note, enabled FROM available_time_slots ORDER BY id");
  EXPECT_EQ(saturday[0]["enabled"], 0);
  EXPECT_EQ(saturday[1]["enabled"], 0);
  EXPECT_EQ(saturday[2]["enabled"], 1);  // another note stays as set
  EXPECT_EQ(saturday[3]["enabled"], 1);
  EXPECT_EQ(value("SELECT work_on_saturday FROM auto_invite_rules"), 0);

  // Stale next-action times cleared from invited stages only.
  EXPECT_TRUE(
      value("SELECT next_action_at FROM candidate_work_pool WHERE data_id = 'g1'").is_null());
  EXPECT_FALSE(
      value("SELECT next_action_at FROM candidate_work_pool WHERE data_id = 'g3'").is_null());

  for (const auto& name : domains::hr::hr_table_names()) EXPECT_TRUE(table_exists(name)) << name;
  EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                  "'idx_candidates_owner'"),
            1);

  // HR turns Saturday on again: a later start leaves it on and changes nothing.
  exec("UPDATE available_time_slots SET enabled = 1");
  exec("UPDATE auto_invite_rules SET work_on_saturday = 1");
  const Json before = snapshot();
  const Json state = file_state();
  run();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(file_state(), state);
  EXPECT_EQ(value("SELECT COUNT(*) FROM available_time_slots WHERE enabled = 0"), 0);
  EXPECT_EQ(value("SELECT work_on_saturday FROM auto_invite_rules"), 1);
}

// The desktop's job-title back-fill runs at every start and writes only
// rows it can title: untitled rows of candidates without a job are never
// written, an empty job gives a null title an empty one once (and never
// again), and an interaction written untitled since the last start is
// titled by the next one.
TEST_F(MigrateTest, TheJobTitleBackfillTitlesWhatItCanAtEveryStart) {
  script(kOldSchema);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO candidates (tenant_id, data_id, name, job) SELECT 'c1', 'n' || i, '某', NULL "
       "FROM n");
  exec("INSERT INTO candidates (tenant_id, data_id, name, job) VALUES ('c1', 'e1', '戊', '')");
  exec("INSERT INTO interactions (tenant_id, data_id, status) SELECT tenant_id, data_id, 'new' "
       "FROM candidates WHERE data_id LIKE 'n%' OR data_id = 'e1'");
  {
    LogLines logs;
    run();
    EXPECT_TRUE(logs.has("[migrate v3.x B] interactions.boss_job_title backfill: 3 rows"));
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM interactions WHERE boss_job_title IS NOT NULL"), 3);
  EXPECT_EQ(value("SELECT boss_job_title FROM interactions WHERE data_id = 'e1'"), "");
  exec("INSERT INTO candidates (tenant_id, data_id, name, job) VALUES ('c1', 'late', '己', '运营')");
  exec("INSERT INTO interactions (tenant_id, data_id, status) VALUES ('c1', 'late', 'new')");
  exec("UPDATE interactions SET boss_job_title = '' WHERE data_id = 'g1'");
  const std::string titles = "SELECT data_id, boss_job_title FROM interactions ORDER BY data_id";
  std::vector<Json> want = query(titles);
  for (Json& row : want)
    if (row["data_id"] == "late" || row["data_id"] == "g1") row["boss_job_title"] = "运营";
  {
    LogLines logs;
    run();
    EXPECT_TRUE(logs.has("[migrate v3.x B] interactions.boss_job_title backfill: 2 rows"));
  }
  EXPECT_EQ(query(titles), want);
}

TEST_F(MigrateTest, CredentialsMoveIntoSecretsOnlyWithAMasterKey) {
  run();
  storage::set_config("DEEPSEEK_API_KEY", "sk-plain-1", "", "t1");
  storage::set_config("EMAIL_PASSWORD", "", "", "t1");
  storage::set_config("JOB_CITY", "上海", "", "t1");
  {
    LogLines logs;
    run();
    EXPECT_TRUE(
        logs.has("WARNING src.migrate.migrate - [migrate v3 S6] "
                 "APP_MASTER_KEY 未配置，跳过 secret 迁移；"
                 "下次启动配好后会自动跑"));
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM tenant_configs WHERE tenant_id = 't1'"), 3);

  env().set("APP_MASTER_KEY", kKey);
  storage::reset_master_key_for_tests();
  LogLines logs;
  run();
  EXPECT_EQ(storage::read_secret("DEEPSEEK_API_KEY", "t1"), "sk-plain-1");
  EXPECT_TRUE(value("SELECT value FROM tenant_configs WHERE key = 'DEEPSEEK_API_KEY'").is_null());
  EXPECT_EQ(value("SELECT COUNT(*) FROM tenant_configs WHERE tenant_id = 't1'"), 2);
  EXPECT_FALSE(storage::read_secret("EMAIL_PASSWORD", "t1"));
  EXPECT_TRUE(
      logs.has("[migrate v3 S6] 迁移 secret t1/DEEPSEEK_API_KEY → "
               "tenant_secrets（加密）"));
  EXPECT_TRUE(logs.has("[migrate v3 S6] 共迁移 1 个 secret 到 tenant_secrets"));
  EXPECT_FALSE(logs.has("sk-plain-1"));
}

TEST_F(MigrateTest, LegacyCookieFileImport) {
  const auto file = root() / "cookie.md";
  struct Case {
    const char* what;
    std::string text;
    bool imported;
    const char* log;
  };
  const std::string login =
      R"([{"name": "wt2", "value": "very-secret", "domain": ".zhipin.com"}, {"name": "x"}])";
  std::vector<Case> cases = {
      {"no login cookie", R"([{"name": "other", "value": "v"}])", false,
       "[migrate v3.x boss_accounts] cookie.md 不含登录态 token，跳过迁移"},
      {"not a list", R"({"name": "wt2"})", false, ""},
      {"an empty list", "[]", false, ""},
      {"not JSON", "wt2=abc", false, ""},
      {"blank", "  \n", false, ""},
      {"a login", "\n" + login + "\n", true,
       "[migrate v3.x boss_accounts] 已从 cookie.md 导入默认账号 (id="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    write_file(file, tc.text);
    LogLines logs;
    run();
    EXPECT_EQ(value("SELECT COUNT(*) FROM boss_accounts"), tc.imported ? 1 : 0);
    if (*tc.log) {
      EXPECT_TRUE(logs.has(tc.log)) << logs.text();
    }
    EXPECT_FALSE(logs.has("very-secret"));
  }
  auto row = query("SELECT * FROM boss_accounts")[0];
  EXPECT_EQ(row["tenant_id"], "default");
  EXPECT_EQ(row["owner_user_id"], 1);
  EXPECT_EQ(row["phone"], "");
  EXPECT_EQ(row["label"], "迁移自 cookie.md");
  EXPECT_EQ(row["cookie_json"], login);
  EXPECT_EQ(row["is_active"], 1);
  EXPECT_EQ(row["status"], "ok");
  EXPECT_EQ(row["lock_ttl_seconds"], 60);
  EXPECT_FALSE(row["last_login_at"].is_null());
  EXPECT_FALSE(row["last_used_at"].is_null());
  EXPECT_TRUE(std::filesystem::exists(file));

  // With an account present the file is ignored.
  write_file(file, R"([{"name": "zp_at", "value": "v"}])");
  run();
  EXPECT_EQ(value("SELECT COUNT(*) FROM boss_accounts"), 1);
}

TEST_F(MigrateTest, FullAutoBackfillOnTheServerOnly) {
  run();
  const auto& jobs = domains::hr::jobs_table();
  storage::insert(jobs, {{"tenant_id", "t1"}, {"title", "a"}, {"owner_user_id", 8}});
  exec(
      "INSERT INTO auto_process_settings (tenant_id, owner_user_id, name, "
      "enabled) VALUES "
      "('t1', 8, '__auto_mode__', 0)");
  run();  // local mode: nothing
  EXPECT_EQ(value("SELECT COUNT(*) FROM auto_process_settings"), 1);

  env().set("DEPLOY_MODE", " Remote ");
  {
    LogLines logs;
    run();
    EXPECT_EQ(value("SELECT COUNT(*) FROM auto_process_settings"), 1);
    EXPECT_TRUE(
        logs.has("ERROR src.migrate.migrate - [migrate scan_enabled] "
                 "backfill 覆盖率自检失败：1 个"));
  }
  for (const Json& job :
       {Json{{"tenant_id", "t1"}, {"title", "b"}, {"owner_user_id", 7}},
        Json{{"tenant_id", "t1"}, {"title", "c"}, {"owner_user_id", 7}},
        Json{{"tenant_id", "t1"}, {"title", "d"}, {"owner_user_id", 9}, {"is_active", false}},
        Json{{"tenant_id", "t1"}, {"title", "e"}}}) {
    storage::insert(jobs, job);
  }
  LogLines logs;
  run();
  auto rows = query(
      "SELECT tenant_id, owner_user_id, name, enabled, interval_min, "
      "job_ids, work_hour_start, "
      "work_hour_end FROM auto_process_settings WHERE owner_user_id = 7");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"tenant_id", "t1"},
                           {"owner_user_id", 7},
                           {"name", "__auto_mode__"},
                           {"enabled", 1},
                           {"interval_min", 15},
                           {"job_ids", "[2, 3]"},
                           {"work_hour_start", 8},
                           {"work_hour_end", 22}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM auto_process_settings"), 2);
  EXPECT_TRUE(
      logs.has("[migrate scan_enabled] backfill "
               "__auto_mode__(AutoProcessSetting) 1 条"));
  EXPECT_FALSE(logs.has("覆盖率自检失败"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM auto_invite_rules"), 0);
}

// An account whose lock a client holds across the upgrade keeps that
// client's sight of it: the holder columns, added by the start-up, name the
// lock's user, or the holding device's primary user; a released or lapsed
// lock leaves them empty for the next claim.
TEST_F(MigrateTest, AHeldLockKeepsItsHoldersSightAcrossTheUpgrade) {
  run();
  exec("ALTER TABLE boss_accounts DROP COLUMN last_holder_user_id");
  exec("ALTER TABLE boss_accounts DROP COLUMN last_holder_device_id");
  exec("INSERT INTO devices (id, uuid, tenant_id, primary_user_id) VALUES (7, 'u7', 'c1', 5)");
  const std::string now = core::to_stored_text(core::now_utc());
  const std::string lapsed = core::to_stored_text(core::now_utc() - std::chrono::hours(1));
  struct Row {
    const char* label;
    int64_t id;
    Json device, user, locked_at;
    Json holder_user, holder_device;  // after the upgrade
  };
  const std::vector<Row> rows = {
      {"held in its user's name", 1, 7, 4, now, 4, 7},
      {"held with no user: the device's primary user", 2, 7, nullptr, now, 5, 7},
      {"lapsed", 3, 7, 4, lapsed, nullptr, nullptr},
      {"released", 4, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row& r : rows)
    exec("INSERT INTO boss_accounts (id, tenant_id, owner_user_id, phone, locked_by_device_id, "
         "locked_by_user_id, locked_at, lock_ttl_seconds) VALUES (?, 'c1', ?, ?, ?, ?, ?, 60)",
         {r.id, r.id + 10, "1380000000" + std::to_string(r.id), r.device, r.user, r.locked_at});
  run();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(value("SELECT last_holder_user_id FROM boss_accounts WHERE id = ?", {r.id}),
              r.holder_user);
    EXPECT_EQ(value("SELECT last_holder_device_id FROM boss_accounts WHERE id = ?", {r.id}),
              r.holder_device);
  }
  // Filled once, when the columns came: a later start changes nothing.
  exec("UPDATE boss_accounts SET last_holder_user_id = NULL WHERE id = 1");
  run();
  EXPECT_TRUE(value("SELECT last_holder_user_id FROM boss_accounts WHERE id = 1").is_null());
}

TEST_F(MigrateTest, AddColumn) {
  script("CREATE TABLE scratch (id INTEGER PRIMARY KEY)");
  LogLines logs;
  add_column("missing_table", "x", "TEXT");
  EXPECT_FALSE(table_exists("missing_table"));
  add_column("scratch", "quick_time", "VARCHAR(5) DEFAULT '10:00'");
  add_column("scratch", "quick_time", "VARCHAR(5) DEFAULT '10:00'");
  EXPECT_TRUE(column_exists("scratch", "quick_time"));
  EXPECT_EQ(logs.text().find("[migrate] scratch + quick_time VARCHAR(5) DEFAULT '10:00'"),
            logs.text().rfind("[migrate] scratch + quick_time"));
  for (const auto& [table, column, def] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"scratch; DROP TABLE x", "c", "TEXT"},
           {"scratch", "c c", "TEXT"},
           {"scratch", "c", "TEXT; DROP TABLE scratch"},
           {"scratch", "c", "TEXT DEFAULT 'x"},
           {"scratch", "c", ""}}) {
    EXPECT_THROW(add_column(table, column, def), std::invalid_argument) << table << column << def;
  }
  EXPECT_TRUE(table_exists("scratch"));
}

TEST_F(MigrateTest, AFailureThatEndsTheRunIsReportedNotThrown) {
  write_file(config::config().db_path, std::string(4096, 'z'));  // not a database
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(run());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[migrate] 启动迁移失败（不致命）: "), std::string::npos) << out;
}

TEST_F(MigrateTest, CrtReferenceRowsAreFilledOnceFromEarlierHandIns) {
  run();  // a fresh file: nothing to fill, the step is marked done
  EXPECT_EQ(value("SELECT COUNT(*) FROM migration_markers WHERE name = 'crt_reference_rows'"), 1);
  // Attempts handed in before the rows existed (the marker of an older file
  // is absent).
  exec("DELETE FROM migration_markers WHERE name = 'crt_reference_rows'");
  domains::exam::CreateSessionArgs a;
  a.tenant_id = "coA";
  a.test_type = "crt";
  a.question_count = 72;
  const int64_t sid = domains::exam::create_session_internal(a)["id"].get<int64_t>();
  std::map<int64_t, int64_t> keys;
  for (const Json& q : query("SELECT id, correct_answer FROM crt_question"))
    keys[q["id"].get<int64_t>()] = q["correct_answer"].get<int64_t>();
  auto attempt = [&](const std::string& data_id, int right, const std::string& finished) {
    Json answers = Json::object();
    int n = 0, seq = 0;
    for (const auto& [qid, key] : keys) {
      ++seq;
      if (qid < domains::exam::kCrtAdultMinQid) continue;
      answers[std::to_string(seq)] = {
          {"bank", "crt"}, {"qid", qid}, {"answer", n++ < right ? key : key % 6 + 1}};
    }
    exec(
        "INSERT INTO exam_attempt (tenant_id, session_id, data_id, candidate_name, answers_json, "
        "started_at, finished_at, duration_sec) VALUES ('coA', ?, ?, '考生', ?, "
        "'2026-06-01 01:00:00.000000', ?, 1800)",
        {sid, data_id, dump_stored(answers), finished});
  };
  attempt("d1", 20, "2026-06-01 01:30:00.000000");
  attempt("d1", 35, "2026-06-02 01:30:00.000000");  // a retake: not the first hand-in
  attempt("d2", 25, "2026-06-01 02:30:00.000000");
  LogLines logs;
  run();
  EXPECT_EQ(query("SELECT data_id, score, valid FROM exam_crt_reference ORDER BY data_id, score"),
            (std::vector<Json>{{{"data_id", "d1"}, {"score", 20}, {"valid", 1}},
                               {{"data_id", "d2"}, {"score", 25}, {"valid", 1}}}));
  EXPECT_TRUE(logs.has("[migrate] CRT 参照分回填: 2 行"));
  const std::string counts = "SELECT tenant_id, score, n FROM exam_crt_score_count WHERE n > 0 ORDER BY score";
  const std::vector<Json> filled{{{"tenant_id", "coA"}, {"score", 20}, {"n", 1}},
                                 {{"tenant_id", "coA"}, {"score", 25}, {"n", 1}}};
  EXPECT_EQ(query(counts), filled);
  // A start counts the rows again: counts an older program left wrong (or
  // none) are set right, once its triggers are gone too.
  exec("DROP TRIGGER trg_exam_crt_pool_insert");
  exec("DELETE FROM exam_crt_score_count");
  run();
  EXPECT_EQ(query(counts), filled);
  EXPECT_TRUE(logs.has("[migrate] CRT 参照分计数: 2 条"));
  // Once: a later start fills nothing again.
  exec("DELETE FROM exam_crt_reference");
  run();
  EXPECT_EQ(value("SELECT COUNT(*) FROM exam_crt_reference"), 0);
  EXPECT_EQ(query(counts), std::vector<Json>{});
}

}  // namespace
}  // namespace korvana::migrate

namespace korvana::migrate {
namespace {

using testing::LogLines;
using testing::MigrateTest;

TEST_F(MigrateTest, DefaultProfileIndexIsRebuiltAtomically) {
  run();
  const std::string old_form =
      "CREATE INDEX uq_company_recruiting_tenant_default ON company_recruiting_profiles "
      "(tenant_id)";
  exec("DROP INDEX uq_company_recruiting_tenant_default");
  exec(old_form);
  exec("INSERT INTO company_recruiting_profiles (tenant_id, is_default) VALUES ('t', 1), ('t', 1)");
  const std::string lookup =
      "SELECT sql FROM sqlite_master WHERE name = 'uq_company_recruiting_tenant_default'";
  {
    LogLines logs;
    run();
    EXPECT_TRUE(logs.has("[migrate domain_extension] unique index repair failed (non-fatal): "));
    // The drop was rolled back with the failed creation: the old index stays.
    EXPECT_EQ(value(lookup), old_form);
  }
  exec(
      "DELETE FROM company_recruiting_profiles WHERE id = (SELECT MAX(id) FROM "
      "company_recruiting_profiles)");
  run();
  const std::string rebuilt = value(lookup).get<std::string>();
  EXPECT_NE(rebuilt.find("UNIQUE"), std::string::npos) << rebuilt;
  EXPECT_NE(rebuilt.find("is_default = 1"), std::string::npos) << rebuilt;
  // In its form, the index is left alone at later starts.
  const Json state = file_state();
  run();
  EXPECT_EQ(file_state(), state);
}

TEST_F(MigrateTest, IndexesOfTheRightNameButAnotherFormAreRebuiltOnce) {
  run();
  struct Case {
    const char* index;
    const char* old_form;
    std::vector<std::string> columns;
    const char* where;  // expected partial condition, "" for none
  };
  const std::vector<Case> cases = {
      // Files whose column flag took the name of the two-column index.
      {"ix_pending_action_priority",
       "CREATE INDEX ix_pending_action_priority ON pending_action (priority)",
       {"priority", "requested_at"},
       ""},
      // The same columns in another order.
      {"ix_pending_action_priority",
       "CREATE INDEX ix_pending_action_priority ON pending_action (requested_at, priority)",
       {"priority", "requested_at"},
       ""},
      // Unique over the right column, but not partial.
      {"uq_company_recruiting_tenant_default",
       "CREATE UNIQUE INDEX uq_company_recruiting_tenant_default ON "
       "company_recruiting_profiles (tenant_id)",
       {"tenant_id"},
       "is_default = 1"},
      // Missing altogether.
      {"ix_pending_action_priority", "", {"priority", "requested_at"}, ""},
      // The work queue's indexes, missing from a file made before them.
      {"idx_candidates_company_sight", "", {"tenant_id", "data_id", "owner_user_id", "team_id"}, ""},
      {"ix_interactions_queue",
       "",
       {"tenant_id", "data_id", "status", "hr_final_decision", "job_id", "updated_at", "ai_score"},
       ""},
      {"ix_interactions_stage3", "", {"tenant_id", "data_id"}, "stage3_analysis_json"},
      {"ix_profile_v2_signals", "", {"tenant_id", "data_id"}, "signals_json"},
      {"ix_profile_v2_day_keys", "", {"tenant_id", "extracted_at", "data_id"}, ""},
      {"ix_interview_record_latest", "", {"tenant_id", "data_id", "round", "id", "status"}, ""},
      {"ix_interview_record_schedule", "", {"tenant_id", "scheduled_at"}, ""},
      {"ix_interview_record_transcript", "", {"tenant_id"}, "transcript_text"},
      // The start's raw-score look, missing from a file made before it.
      {"ix_interactions_raw_score_missing", "", {"data_id"}, "ai_score_raw IS NULL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.old_form);
    exec("DROP INDEX " + std::string(tc.index));
    if (*tc.old_form) exec(tc.old_form);
    run();
    EXPECT_EQ(index_columns(tc.index), tc.columns);
    const std::string sql =
        value("SELECT sql FROM sqlite_master WHERE name = ?", {std::string(tc.index)})
            .get<std::string>();
    EXPECT_EQ(sql.find(" WHERE ") != std::string::npos, *tc.where != 0) << sql;
    if (*tc.where) {
      EXPECT_NE(sql.find(tc.where), std::string::npos) << sql;
    }
    const Json state = file_state();
    run();
    EXPECT_EQ(file_state(), state);
  }
}

TEST_F(MigrateTest, ProfileSortKeysOfAnEarlierFormAreUpgradedAndFilled) {
  run();
  // Profiles of two tenants; "p1" has an interaction score, "p2" none.
  script(R"sql(
INSERT INTO interactions (tenant_id, data_id, ai_score) VALUES ('c1', 'p1', 81.7);
INSERT INTO candidate_profile_v2 (tenant_id, data_id, job_id, signals_json) VALUES
  ('c1', 'p1', 1, '{"radar_data": {"labels": ["经验", "岗位匹配"], "scores": [70, 90]}}'),
  ('c2', 'p2', 1, '{"radar_data": {"labels": ["经验", "岗位匹配"], "scores": [61, 0]}}');
)sql");
  // The file as it was before the job-fit key was stored: no column, no list
  // indexes, the index of profiles without keys over two keys, one trigger,
  // and stale keys.
  script(R"sql(
DROP INDEX ix_profile_v2_list_fit;
DROP INDEX ix_profile_v2_list_avg;
DROP INDEX ix_profile_v2_list_recent;
DROP INDEX ix_profile_v2_job_list_fit;
DROP INDEX ix_profile_v2_job_list_avg;
DROP INDEX ix_profile_v2_job_list_recent;
DROP INDEX ix_profile_v2_sort_keys_missing;
DROP TRIGGER trg_profile_v2_sort_keys;
DROP TRIGGER trg_profile_v2_sort_keys_insert;
DROP TRIGGER trg_interactions_fit_insert;
DROP TRIGGER trg_interactions_fit_update;
DROP TRIGGER trg_interactions_fit_delete;
ALTER TABLE candidate_profile_v2 DROP COLUMN job_fit_score;
CREATE TRIGGER trg_profile_v2_sort_keys AFTER UPDATE OF signals_json ON candidate_profile_v2
  BEGIN UPDATE candidate_profile_v2 SET avg_score = NULL, radar_fit_score = NULL
  WHERE tenant_id IS NEW.tenant_id AND data_id = NEW.data_id; END;
CREATE INDEX ix_profile_v2_sort_keys_missing ON candidate_profile_v2 (tenant_id)
  WHERE avg_score IS NULL OR radar_fit_score IS NULL;
UPDATE candidate_profile_v2 SET avg_score = 1, radar_fit_score = 1;
)sql");
  run();
  EXPECT_TRUE(column_exists("candidate_profile_v2", "job_fit_score"));
  EXPECT_EQ(index_columns("ix_profile_v2_list_fit"),
            (std::vector<std::string>{"tenant_id", "job_fit_score", "avg_score", "extracted_at"}));
  EXPECT_EQ(index_columns("ix_profile_v2_list_avg"),
            (std::vector<std::string>{"tenant_id", "avg_score", "job_fit_score", "extracted_at"}));
  EXPECT_EQ(index_columns("ix_profile_v2_list_recent"),
            (std::vector<std::string>{"tenant_id", "extracted_at"}));
  EXPECT_EQ(index_columns("ix_profile_v2_job_list_fit"),
            (std::vector<std::string>{"tenant_id", "job_id", "job_fit_score", "avg_score",
                                      "extracted_at"}));
  EXPECT_EQ(index_columns("ix_profile_v2_job_list_avg"),
            (std::vector<std::string>{"tenant_id", "job_id", "avg_score", "job_fit_score",
                                      "extracted_at"}));
  EXPECT_EQ(index_columns("ix_profile_v2_job_list_recent"),
            (std::vector<std::string>{"tenant_id", "job_id", "extracted_at"}));
  EXPECT_NE(value("SELECT sql FROM sqlite_master WHERE name = 'ix_profile_v2_sort_keys_missing'")
                .get<std::string>()
                .find("job_fit_score IS NULL"),
            std::string::npos);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND (name LIKE "
                  "'trg_interactions_fit_%' OR name LIKE 'trg_profile_v2_sort_keys%')"),
            5);
  // Keys stored before the triggers existed are computed again.
  EXPECT_EQ(query("SELECT data_id, avg_score, radar_fit_score, job_fit_score FROM "
                  "candidate_profile_v2 ORDER BY data_id"),
            (std::vector<Json>{
                {{"data_id", "p1"},
                 {"avg_score", 80},
                 {"radar_fit_score", 90.0},
                 {"job_fit_score", 81.0}},
                {{"data_id", "p2"},
                 {"avg_score", 30},
                 {"radar_fit_score", 30.0},
                 {"job_fit_score", 30.0}},
            }));
  const Json state = file_state();
  run();
  EXPECT_EQ(file_state(), state);
  // The triggers are live: a new score moves the job-fit key.
  exec("UPDATE interactions SET ai_score = 12.9 WHERE data_id = 'p1'");
  EXPECT_EQ(value("SELECT job_fit_score FROM candidate_profile_v2 WHERE data_id = 'p1'"), 12.0);
}

// A file whose name search keys were written under another fold has them
// cleared at start, once, and written again under the current fold by the
// fill that runs after the listen; a file of the current fold is left as it
// is.
TEST_F(MigrateTest, NameSearchKeysOfAnotherFoldAreWrittenAgainOnce) {
  run();
  EXPECT_TRUE(has_marker(core::kNameSearchKeyFold));
  script(R"sql(
INSERT INTO candidates (tenant_id, data_id, name, real_name, name_key, real_name_key) VALUES
  ('c1', 'k1', 'Töm LEE', '𝐓𝐨𝐦', 'tÖm lee', 'old'),
  ('c1', 'k2', 'ALİ', NULL, NULL, NULL);
DELETE FROM migration_markers;
)sql");
  run();
  EXPECT_EQ(value("SELECT COUNT(*) FROM candidates WHERE (name_key IS NOT NULL OR real_name_key IS NOT NULL) "
                  "AND data_id IN ('k1', 'k2')"),
            0);
  domains::hr::repo::fill_candidate_name_keys(500, core::CancelToken());
  const std::vector<Json> keyed = {
      {{"data_id", "k1"}, {"name_key", "tom lee"}, {"real_name_key", "tom"}},
      {{"data_id", "k2"}, {"name_key", "ali"}, {"real_name_key", ""}}};
  EXPECT_EQ(query("SELECT data_id, name_key, real_name_key FROM candidates WHERE data_id "
                  "IN ('k1', 'k2') ORDER BY data_id"),
            keyed);
  EXPECT_TRUE(has_marker(core::kNameSearchKeyFold));
  // Recorded: keys are not touched again.
  exec("UPDATE candidates SET name_key = 'kept' WHERE data_id = 'k1'");
  run();
  EXPECT_EQ(value("SELECT name_key FROM candidates WHERE data_id = 'k1'"), "kept");
  // A name stored as JSON text under the key of no name, as an earlier
  // build wrote a pushed list: its key is written again, once per file.
  exec("INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key) VALUES "
       "('c1', 'k3', '[\"Tom Lee\"]', '', '')");
  exec("DELETE FROM migration_markers WHERE name = 'name_search_key_non_text_names'");
  run();
  domains::hr::repo::fill_candidate_name_keys(500, core::CancelToken());
  EXPECT_EQ(query("SELECT data_id, name_key, real_name_key FROM candidates WHERE data_id "
                  "IN ('k1', 'k3') ORDER BY data_id"),
            (std::vector<Json>{{{"data_id", "k1"}, {"name_key", "kept"}, {"real_name_key", "tom"}},
                               {{"data_id", "k3"}, {"name_key", "[\"tom lee\"]"}, {"real_name_key", ""}}}));
}

// The server's start gives no candidate an owner: whatever the number of
// ownerless rows, the work before the listen is the same (SQLite's own
// count of rows and index entries visited). The pass after the listen
// gives each company's rows its first administrator (earliest created,
// ties by id) a batch per write; a stop between writes leaves the rest to
// the next pass, and a pass with nothing left writes nothing. Until then
// self-only sight misses an ownerless row (it fails closed on the missing
// owner), team sight goes by the row's team and sees the same rows as it
// will after the fill, and company-wide sight sees them all.
TEST_F(MigrateTest, TheServerListensBeforeTheOwnerBackfill) {
  env().set("DEPLOY_MODE", "remote");
  run();
  script(R"sql(
INSERT INTO companies (id, name, created_at) VALUES ('c1', 'One', '2024-01-01 00:00:00.000000'),
  ('c2', 'Two', '2024-01-01 00:00:00.000000');
INSERT INTO users (id, company_id, phone, password_hash, role, created_at) VALUES
  (1, 'c1', '1', 'x', 'hr', '2024-01-01 00:00:00.000000'),
  (7, 'c1', '7', 'x', 'company_admin', '2024-02-01 00:00:00.000000'),
  (2, 'c1', '2', 'x', 'admin', '2024-02-01 00:00:00.000000'),
  (3, 'c1', '3', 'x', 'company_admin', '2024-03-01 00:00:00.000000'),
  (5, 'c1', '5', 'x', 'hr_leader', '2024-01-01 00:00:00.000000'),
  (4, 'c2', '4', 'x', 'hr', '2024-01-01 00:00:00.000000');
INSERT INTO teams (id, tenant_id, name) VALUES (10, 'c1', 'T');
INSERT INTO team_memberships (tenant_id, team_id, user_id) VALUES ('c1', 10, 5), ('c1', 10, 1);
)sql");
  run();  // one name for the administrators ("admin" becomes "company_admin")
  const Json company_wide = {{"user_id", 3}, {"company_id", "c1"}, {"role", "company_admin"}};
  const Json self_only = {{"user_id", 1}, {"company_id", "c1"}, {"role", "hr"}};
  const Json team = {{"user_id", 5}, {"company_id", "c1"}, {"role", "hr_leader"}};
  // The company's ownerless rows a viewer's list holds.
  auto listed_ownerless = [&](const Json& viewer) {
    const auth::SqlCondition vis = domains::hr::access::candidate_visibility_filter(
        viewer, "owner_user_id", "team_id");
    storage::Params params{"c1"};
    params.insert(params.end(), vis.params.begin(), vis.params.end());
    return value("SELECT COUNT(*) FROM candidates WHERE tenant_id = ? AND owner_user_id IS NULL "
                 "AND " + vis.sql, params).get<int64_t>();
  };
  // The company's rows a viewer's list holds, by data_id.
  auto listed = [&](const Json& viewer) {
    const auth::SqlCondition vis = domains::hr::access::candidate_visibility_filter(
        viewer, "owner_user_id", "team_id");
    storage::Params params{"c1"};
    params.insert(params.end(), vis.params.begin(), vis.params.end());
    return query("SELECT data_id FROM candidates WHERE tenant_id = ? AND " + vis.sql +
                 " ORDER BY data_id", params);
  };
  struct Row {
    int64_t ownerless;  // per company; c2 has no administrator
    int64_t steps_before_listen = 0;
  } rows[] = {{0}, {1500}, {15000}};
  constexpr int64_t kBatch = 300;
  for (Row& r : rows) {
    SCOPED_TRACE(r.ownerless);
    exec("DELETE FROM candidates");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
         "INSERT INTO candidates (tenant_id, data_id, name) "
         "SELECT t.id, t.id || '-' || i, '某' FROM n, (SELECT 'c1' AS id UNION ALL SELECT 'c2') t "
         "WHERE i <= ?1",
         {r.ownerless});
    exec("INSERT INTO candidates (tenant_id, data_id, name, owner_user_id, team_id) VALUES "
         "('c1', 'mine', '甲', 1, 10), ('c2', 'theirs', '乙', 4, NULL)");
    // A third of c1's ownerless rows belong to the team.
    exec("UPDATE candidates SET team_id = 10 WHERE tenant_id = 'c1' AND owner_user_id IS NULL "
         "AND rowid % 3 = 0");
    const int64_t team_ownerless =
        value("SELECT COUNT(*) FROM candidates WHERE tenant_id = 'c1' AND team_id = 10 AND "
              "owner_user_id IS NULL").get<int64_t>();
    {
      testing::StatementProbe probe;
      run();
      r.steps_before_listen = probe.steps();
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM candidates WHERE owner_user_id IS NULL"),
              2 * r.ownerless);

    // The pass after the listen, stopped after its first write.
    core::CancelToken stop;
    int writes = 0;
    struct ObserverOff {
      ~ObserverOff() { storage::observe_writer_holds(nullptr); }
    } observer_off;
    storage::observe_writer_holds([&](const storage::WriterHold&) {
      ++writes;
      stop.cancel();
    });
    LogLines logs;
    testing::StatementProbe probe;
    if (r.ownerless > 0) {
      EXPECT_THROW(domains::hr::repo::fill_candidate_owners(kBatch, stop), core::Cancelled);
      EXPECT_EQ(writes, 1);
      EXPECT_EQ(value("SELECT COUNT(*) FROM candidates WHERE owner_user_id = 2"), kBatch);
      EXPECT_TRUE(logs.has("[migrate v3 S3] backfill candidates owner: company=c1 user=2 rows=" +
                           std::to_string(kBatch)));
    } else {
      EXPECT_EQ(domains::hr::repo::fill_candidate_owners(kBatch, stop), 0);
      EXPECT_EQ(writes, 0);
    }
    // Meanwhile: self-only sight misses the rows left ownerless, team sight
    // sees those of its team, company-wide sight sees them all.
    const int64_t left = r.ownerless > 0 ? r.ownerless - kBatch : 0;
    EXPECT_EQ(listed_ownerless(company_wide), left);
    EXPECT_EQ(listed_ownerless(self_only), 0);
    EXPECT_EQ(listed_ownerless(team),
              value("SELECT COUNT(*) FROM candidates WHERE tenant_id = 'c1' AND team_id = 10 AND "
                    "owner_user_id IS NULL"));
    EXPECT_LE(listed_ownerless(team), team_ownerless);
    const std::vector<Json> team_sees = listed(team);
    const std::vector<Json> self_sees = listed(self_only);
    EXPECT_EQ(static_cast<int64_t>(team_sees.size()), team_ownerless + 1);
    EXPECT_EQ(self_sees, (std::vector<Json>{{{"data_id", "mine"}}}));
    EXPECT_FALSE(domains::hr::access::can_view_candidate(self_only, std::nullopt, 10));
    EXPECT_TRUE(domains::hr::access::can_view_candidate(team, std::nullopt, 10));
    EXPECT_FALSE(domains::hr::access::can_view_candidate(team, std::nullopt, std::nullopt));
    EXPECT_TRUE(domains::hr::access::can_view_candidate(company_wide, std::nullopt, std::nullopt));

    // The next start fills the rest; a start after it writes nothing.
    writes = 0;
    storage::observe_writer_holds([&](const storage::WriterHold&) { ++writes; });
    EXPECT_EQ(domains::hr::repo::fill_candidate_owners(kBatch, core::CancelToken()), left);
    EXPECT_EQ(writes, (left + kBatch - 1) / kBatch);
    if (left > 0) {
      EXPECT_TRUE(logs.has("[migrate v3 S3] backfill candidates owner: company=c1 user=2 rows=" +
                           std::to_string(left)));
    }
    EXPECT_EQ(logs.count("backfill candidates owner"), r.ownerless > 0 ? 2 : 0);
    writes = 0;
    EXPECT_EQ(domains::hr::repo::fill_candidate_owners(kBatch, core::CancelToken()), 0);
    EXPECT_EQ(writes, 0);
    // Filled, the team leader's list is the one it had before; the self-only
    // viewer still sees only its own row (the rows went to the administrator).
    EXPECT_EQ(listed(team), team_sees);
    EXPECT_EQ(listed(self_only), self_sees);
    EXPECT_EQ(static_cast<int64_t>(listed(company_wide).size()), r.ownerless + 1);

    // c1's rows went to its earliest administrator (2 before 7: same time,
    // lower id); c2 has none and keeps them unowned; owned rows kept theirs.
    std::vector<Json> want = {{{"tenant_id", "c1"}, {"owner_user_id", 1}, {"n", 1}}};
    if (r.ownerless > 0) {
      want.push_back({{"tenant_id", "c1"}, {"owner_user_id", 2}, {"n", r.ownerless}});
      want.push_back({{"tenant_id", "c2"}, {"owner_user_id", nullptr}, {"n", r.ownerless}});
    }
    want.push_back({{"tenant_id", "c2"}, {"owner_user_id", 4}, {"n", 1}});
    EXPECT_EQ(query("SELECT tenant_id, owner_user_id, COUNT(*) AS n FROM candidates "
                    "GROUP BY tenant_id, owner_user_id ORDER BY tenant_id, owner_user_id"),
              want);
    // Each batch is found by the owner index, not by a pass over the rows.
    ASSERT_FALSE(probe.statements("owner_user_id IS NULL LIMIT").empty());
    for (const std::string& sql : probe.statements("owner_user_id IS NULL LIMIT"))
      for (const std::string& step : probe.plan(sql)) {
        SCOPED_TRACE(step);
        EXPECT_EQ(step.find("SCAN"), std::string::npos);
      }
  }
  EXPECT_EQ(rows[1].steps_before_listen, rows[0].steps_before_listen);
  EXPECT_EQ(rows[2].steps_before_listen, rows[0].steps_before_listen);
}

// Every pass over stored rows waits for the server's listen: whatever the
// number of rows it has to fill (0, N or 10N), the start before the listen
// does the same work (SQLite's own count of rows and index entries
// visited). After the listen the pass leaves the rows as the pass that ran
// inside the start gave them; a stop after its first write leaves the rest
// to the next start's pass, which finishes; a pass after that writes
// nothing, and the job titles are filled again at every start.
TEST_F(MigrateTest, TheServerListensBeforeEveryBackfill) {
  env().set("DEPLOY_MODE", "remote");
  run();
  script(R"sql(
INSERT INTO companies (id, name, created_at) VALUES ('c1', 'One', '2024-01-01 00:00:00.000000'),
  ('c2', 'Two', '2024-01-01 00:00:00.000000');
INSERT INTO users (id, company_id, phone, password_hash, role, created_at) VALUES
  (1, 'c1', '1', 'x', 'hr', '2024-01-01 00:00:00.000000'),
  (2, 'c1', '2', 'x', 'company_admin', '2024-02-01 00:00:00.000000'),
  (4, 'c2', '4', 'x', 'hr', '2024-01-01 00:00:00.000000');
)sql");
  run();  // what a start does once for the rows above
  using Fill = int64_t (*)(int64_t, const core::CancelToken&);
  const std::string series =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ";
  struct Pass {
    const char* name;
    // Stores `n` rows the pass fills, beside rows it cannot fill.
    std::function<void(int64_t n)> seed;
    // What the pass that ran inside the start did (a file of the earlier build).
    std::function<void()> inline_pass;
    Fill fill;
    const char* left;    // rows still to fill
    const char* result;  // the rows as the pass leaves them
  } passes[] = {
      {"owners",
       [&](int64_t n) {
         exec(series + "INSERT INTO candidates (tenant_id, data_id, name) SELECT t.id, t.id || "
                       "'-' || i, '某' FROM n, (SELECT 'c1' AS id UNION ALL SELECT 'c2') t",
              {n});
         exec("INSERT INTO candidates (tenant_id, data_id, name, owner_user_id) VALUES "
              "('c1', 'mine', '甲', 1)");
       },
       [&] {
         for (const Json& company : query("SELECT id FROM companies ORDER BY id")) {
           const Json admin = value(
               "SELECT id FROM users WHERE company_id = ? AND role IN ('admin', "
               "'company_admin') ORDER BY created_at ASC, id ASC LIMIT 1",
               {company["id"]});
           if (!admin.is_null())
             exec("UPDATE candidates SET owner_user_id = ? WHERE tenant_id = ? AND "
                  "owner_user_id IS NULL",
                  {admin, company["id"]});
         }
       },
       &domains::hr::repo::fill_candidate_owners,
       "SELECT COUNT(*) FROM candidates WHERE tenant_id = 'c1' AND owner_user_id IS NULL",
       "SELECT data_id, owner_user_id FROM candidates ORDER BY data_id"},
      {"job titles",
       [&](int64_t n) {
         // Fillable: half untitled by null, half by "". Not: no job, an
         // empty job, no candidate at all, a title already there.
         exec(series + "INSERT INTO candidates (tenant_id, data_id, name, job) SELECT 'c1', "
                       "'t' || i, '某', '岗位' || (i % 7) FROM n",
              {n});
         exec(series + "INSERT INTO candidates (tenant_id, data_id, name, job) SELECT 'c1', "
                       "'u' || i, '某', CASE WHEN i % 2 = 0 THEN NULL ELSE '' END FROM n",
              {n});
         exec("INSERT INTO candidates (tenant_id, data_id, name, job) VALUES "
              "('c1', 'kept', '甲', '运营')");
         exec("INSERT INTO interactions (tenant_id, data_id, status, boss_job_title) SELECT "
              "tenant_id, data_id, 'new', CASE WHEN data_id = 'kept' THEN '销售' WHEN rowid % 2 "
              "= 0 THEN NULL ELSE '' END FROM candidates ORDER BY data_id");
         exec("INSERT INTO interactions (tenant_id, data_id, status) VALUES ('c1', 'alone', "
              "'new')");
       },
       [&] {
         // A candidate's job that is not null fills a title null or empty
         // (an empty job gives an empty title).
         exec("UPDATE interactions SET boss_job_title = (SELECT candidates.job FROM candidates "
              "WHERE candidates.data_id = interactions.data_id) WHERE (boss_job_title IS NULL "
              "OR boss_job_title = '') AND EXISTS (SELECT 1 FROM candidates WHERE "
              "candidates.data_id = interactions.data_id AND candidates.job IS NOT NULL)");
       },
       &domains::hr::repo::fill_interaction_job_titles,
       "SELECT COUNT(*) FROM interactions WHERE data_id LIKE 't%' AND (boss_job_title IS NULL "
       "OR boss_job_title = '')",
       "SELECT data_id, boss_job_title FROM interactions ORDER BY data_id"},
      {"name keys",
       [&](int64_t n) {
         exec(series + "INSERT INTO candidates (tenant_id, data_id, name, real_name) SELECT "
                       "'c1', 'k' || i, 'Töm LEE ' || i, CASE WHEN i % 2 = 0 THEN 'ＡＬİ' END "
                       "FROM n",
              {n});
         exec("UPDATE candidates SET name_key = NULL, real_name_key = NULL");
       },
       [&] { domains::hr::repo::fill_candidate_name_keys(500, core::CancelToken()); },
       &domains::hr::repo::fill_candidate_name_keys,
       "SELECT COUNT(*) FROM candidates WHERE name_key IS NULL OR real_name_key IS NULL",
       "SELECT data_id, name_key, real_name_key FROM candidates ORDER BY data_id"},
      {"name keys of another fold",
       [&](int64_t n) {
         exec(series + "INSERT INTO candidates (tenant_id, data_id, name, real_name) SELECT "
                       "'c1', 'f' || i, 'Töm LEE ' || i, CASE WHEN i % 2 = 0 THEN 'ＡＬİ' END "
                       "FROM n",
              {n});
         // Keys another fold gave: none of them is this fold's.
         exec("UPDATE candidates SET name_key = 'old:' || data_id, real_name_key = 'old'");
         exec("DELETE FROM migration_markers WHERE name = ?",
              {std::string(core::kNameSearchKeyFold)});
       },
       [&] {
         // Cleared at start, keyed by the name-key fill after the listen.
         exec("UPDATE candidates SET name_key = NULL, real_name_key = NULL");
         exec("INSERT INTO migration_markers (name, applied_at) VALUES (?, '2024-01-01')",
              {std::string(core::kNameSearchKeyFold)});
         domains::hr::repo::fill_candidate_name_keys(500, core::CancelToken());
       },
       &domains::hr::repo::fill_candidate_name_keys,
       "SELECT COUNT(*) FROM candidates WHERE name_key LIKE 'old%' OR real_name_key = 'old'",
       "SELECT data_id, name_key, real_name_key FROM candidates ORDER BY data_id"},
      {"name keys of JSON text",
       [&](int64_t n) {
         exec(series + "INSERT INTO candidates (tenant_id, data_id, name, real_name, name_key, "
                       "real_name_key) SELECT 'c1', 'j' || i, '[\"Tom Lee ' || i || '\"]', "
                       "CASE WHEN i % 2 = 0 THEN '{\"n\": \"ＡＬİ\"}' END, '', '' FROM n",
              {n});
         exec("INSERT INTO candidates (tenant_id, data_id, name, real_name, name_key, "
              "real_name_key) VALUES ('c1', 'blank', ' ', NULL, '', ''), ('c1', 'plain', "
              "'Ann', NULL, 'ann', '')");
         exec("DELETE FROM migration_markers WHERE name = ?",
              {std::string(core::kNameSearchKeyNonTextNames)});
       },
       [&] {
         // Cleared at start, keyed by the name-key fill after the listen.
         exec("UPDATE candidates SET name_key = NULL WHERE name_key = '' AND "
              "trim(coalesce(name, '')) <> ''");
         exec("UPDATE candidates SET real_name_key = NULL WHERE real_name_key = '' AND "
              "trim(coalesce(real_name, '')) <> ''");
         exec("INSERT INTO migration_markers (name, applied_at) VALUES (?, '2024-01-01')",
              {std::string(core::kNameSearchKeyNonTextNames)});
         domains::hr::repo::fill_candidate_name_keys(500, core::CancelToken());
       },
       &domains::hr::repo::fill_candidate_name_keys,
       "SELECT COUNT(*) FROM candidates WHERE (name_key = '' AND trim(name) <> '') OR "
       "(real_name_key = '' AND trim(coalesce(real_name, '')) <> '')",
       "SELECT data_id, name_key, real_name_key FROM candidates ORDER BY data_id"},
  };
  constexpr int64_t kBatch = 300;
  constexpr int64_t kN = 700;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    int64_t steps_at_zero = -1;
    for (const int64_t n : {int64_t{0}, kN, 10 * kN}) {
      SCOPED_TRACE(n);
      auto fresh = [&] {
        exec("DELETE FROM candidates");
        exec("DELETE FROM interactions");
        pass.seed(n);
      };
      fresh();
      pass.inline_pass();
      const std::vector<Json> want = query(pass.result);
      fresh();
      const std::vector<Json> stored = query(pass.result);
      const int64_t to_fill = value(pass.left).get<int64_t>();
      EXPECT_GE(to_fill, n);
      {
        testing::StatementProbe probe;
        run();
        if (steps_at_zero < 0) steps_at_zero = probe.steps();
        EXPECT_EQ(probe.steps(), steps_at_zero);
      }
      EXPECT_EQ(query(pass.result), stored);  // the start filled nothing

      // The pass after the listen, stopped after its first write.
      core::CancelToken stop;
      int writes = 0;
      struct ObserverOff {
        ~ObserverOff() { storage::observe_writer_holds(nullptr); }
      } observer_off;
      storage::observe_writer_holds([&](const storage::WriterHold&) {
        ++writes;
        stop.cancel();
      });
      testing::StatementProbe probe;
      std::vector<testing::StatementProbe::Run> pass_runs;  // the passes' own statements
      auto keep_runs = [&] {
        pass_runs.insert(pass_runs.end(), probe.runs().begin(), probe.runs().end());
      };
      if (n > 0) {
        probe.clear();
        EXPECT_THROW(pass.fill(kBatch, stop), core::Cancelled);
        keep_runs();
        EXPECT_EQ(writes, 1);
        const int64_t left = value(pass.left).get<int64_t>();
        EXPECT_GT(left, 0);
        EXPECT_LT(left, to_fill);
      }
      // The next start's pass finishes; the one after writes nothing.
      storage::observe_writer_holds([&](const storage::WriterHold&) { ++writes; });
      probe.clear();
      pass.fill(kBatch, core::CancelToken());
      keep_runs();
      EXPECT_EQ(value(pass.left), 0);
      EXPECT_EQ(query(pass.result), want);
      writes = 0;
      probe.clear();
      EXPECT_EQ(pass.fill(kBatch, core::CancelToken()), 0);
      keep_runs();
      EXPECT_EQ(writes, 0);
      // No read of the passes walks a whole table.
      for (const char* table : {"candidates", "interactions"})
        for (const auto& r : pass_runs)
          for (const std::string& step : probe.plan(r.sql)) {
            SCOPED_TRACE(r.sql + " | " + step);
            EXPECT_NE(step.find(std::string("SCAN ") + table), 0u);
          }
    }
  }
  // An interaction stored untitled after the last pass is titled by the next.
  exec("INSERT INTO candidates (tenant_id, data_id, name, job) VALUES ('c1', 'later', '乙', '运营'), "
       "('c1', 'kept', '丙', '运营')");
  exec("INSERT INTO interactions (tenant_id, data_id, status, boss_job_title) VALUES "
       "('c1', 'later', 'new', NULL), ('c1', 'kept', 'new', '运营')");
  EXPECT_EQ(domains::hr::repo::fill_interaction_job_titles(kBatch, core::CancelToken()), 1);
  exec("UPDATE interactions SET boss_job_title = NULL WHERE data_id IN ('kept', 'later')");
  LogLines logs;
  EXPECT_EQ(domains::hr::repo::fill_interaction_job_titles(kBatch, core::CancelToken()), 2);
  EXPECT_TRUE(logs.has("[migrate v3.x B] interactions.boss_job_title backfill: 2 rows"));
  EXPECT_EQ(query("SELECT data_id, boss_job_title FROM interactions WHERE data_id IN ('kept', "
                  "'later') ORDER BY data_id"),
            (std::vector<Json>{{{"data_id", "kept"}, {"boss_job_title", "运营"}},
                               {{"data_id", "later"}, {"boss_job_title", "运营"}}}));
  // Keys of another fold are trusted by no search from the start that
  // finds them until the pass has written them again.
  exec("DELETE FROM candidates");
  exec("INSERT INTO candidates (tenant_id, data_id, name, name_key, real_name_key) VALUES "
       "('c1', 'x1', 'Töm Lee', 'old', 'old'), ('c1', 'x2', 'Ann', 'tom lee', '')");
  exec("DELETE FROM migration_markers WHERE name = ?", {std::string(core::kNameSearchKeyFold)});
  run();
  auto holding = [] {
    return domains::hr::repo::candidate_names_holding("TOM LEE", "", 10, "c1").names;
  };
  EXPECT_EQ(holding(), std::vector<std::string>{"Töm Lee"});
  domains::hr::repo::fill_candidate_name_keys(kBatch, core::CancelToken());
  EXPECT_EQ(holding(), std::vector<std::string>{"Töm Lee"});
  EXPECT_EQ(value("SELECT name_key FROM candidates WHERE data_id = 'x2'"), "ann");
}

TEST_F(MigrateTest, DuplicatesBlockOnlyTheirOwnUniqueIndex) {
  script(
      "CREATE TABLE candidate_work_pool (id INTEGER PRIMARY KEY, tenant_id VARCHAR(32) NOT NULL, "
      "data_id VARCHAR NOT NULL, current_stage VARCHAR(32) NOT NULL, created_at DATETIME, "
      "updated_at DATETIME);"
      "INSERT INTO candidate_work_pool (tenant_id, data_id, current_stage) VALUES "
      "('t', 'g1', 'discovered'), ('t', 'g1', 'greeted');");
  for (int start = 0; start < 2; ++start) {
    LogLines logs;
    run();
    EXPECT_TRUE(
        logs.has("WARNING src.migrate.migrate - [migrate v7+] pool UNIQUE 索引失败（不致命）: "));
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ux_pool_tenant_data'"), 0);
    // The steps after it still ran.
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_pending_action_priority'"),
              1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM available_time_slots"), 10);
  }
  exec("DELETE FROM candidate_work_pool WHERE current_stage = 'greeted'");
  run();
  EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ux_pool_tenant_data'"), 1);
}

// Every start looks for scores without their raw value: the look walks the
// partial index of such rows, not the stored interactions.
TEST_F(MigrateTest, TheStartsRawScoreLookVisitsOnlyTheRowsToFill) {
  run();
  for (const Json& row : query(std::string("EXPLAIN QUERY PLAN SELECT 1 FROM interactions WHERE ") +
                               domains::hr::kRawScoreMissingSql + " LIMIT 1")) {
    SCOPED_TRACE(json_str(row, "detail"));
    EXPECT_NE(json_str(row, "detail").find("ix_interactions_raw_score_missing"), std::string::npos);
  }
  exec("INSERT INTO interactions (data_id, tenant_id, ai_score) VALUES ('raw1', 'default', 71.5)");
  run();
  EXPECT_EQ(value("SELECT ai_score_raw FROM interactions WHERE data_id = 'raw1'"), Json(71.5));
}

}  // namespace
}  // namespace korvana::migrate
