/*
 * Drives the sync of finished exam attempts to Feishu against a fake open platform and a test
 * database. The fixture points the environment at the fake, gives it a user token and keeps config
 * saves in a temporary directory. Each sync test stores a session and an attempt, syncs the
 * attempt under the exam tenant, then reads back the fake's tables, the saved config and the
 * attempt row. Results are carried between syncs by the summary table id in the config and by the
 * record id and error on the attempt. The last test goes the other way and lists resumes from a
 * job table.
 */
#include "src/domains/hr/feishu/exam_feishu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "src/config/config_io.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/feishu/feishu_crt_sync.hpp"
#include "src/feishu/bitable_admin.hpp"
#include "src/feishu/oauth.hpp"
#include "src/feishu/open_api.hpp"
#include "src/storage/secrets.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/fake_feishu.hpp"

namespace korvana::domains::hr::feishu {
namespace {

namespace hr = domains::hr;
using testing::kExamTenant;

// The exam tables with the fake open platform bound: app "app1" and a
// user token good for two hours.
class ExamFeishuTest : public testing::ExamDbTest {
 protected:
  // The base set-up runs first because iso_ and the database used below come from it. The
  // environment must be complete before the resets and before save_tokens, so that nothing works
  // from settings left by an earlier test.
  void SetUp() override {
    ExamDbTest::SetUp();
    auto& env = iso_->env();
    env.set("AI_KORVANA_PROJECT_ROOT", project_.path().string());  // config saves stay here
    env.set("FEISHU_OPEN_BASE_URL", feishu_.base_url());
    env.set("FEISHU_APP_ID", feishu_.app_id());
    env.set("FEISHU_APP_SECRET", feishu_.app_secret());
    env.set("FEISHU_BITABLE_APP_TOKEN", "app1");
    env.unset("FEISHU_WIKI_NODE_TOKEN");
    // Without a stored table id the first sync has to create the summary table, which several
    // tests count on.
    env.unset(feishu::CRT_TABLE_ID_KEY);
    env.unset("APP_MASTER_KEY_FILE");
    env.set("APP_MASTER_KEY", std::string(43, 'A') + "=");
    storage::reset_master_key_for_tests();
    // Called for its effect alone, ahead of create_all, so that the secrets table exists before
    // save_tokens runs at the end of the set-up.
    storage::tenant_secrets_table();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    korvana::feishu::reset_caches_for_tests();
    // The fake knows this wiki node, but no setting names it: app1 is reached through
    // FEISHU_BITABLE_APP_TOKEN.
    feishu_.add_wiki_node("wik_unused", "app1");
    feishu_.accept_user_token("u-1");
    // The token is stored with the same app id and value that the fake accepts. The expiry is 7200
    // seconds ahead, far longer than a test runs, so no test meets an expired token by accident.
    korvana::feishu::save_tokens({{"app_id", feishu_.app_id()},
                                  {"access_token", "u-1"},
                                  {"expires_at", core::epoch_seconds() + 7200}});
  }
  // Undoes the set-up in reverse: the Feishu caches and the master key are dropped while the base
  // fixture still stands, so the next test starts without them.
  void TearDown() override {
    korvana::feishu::reset_caches_for_tests();
    storage::reset_master_key_for_tests();
    ExamDbTest::TearDown();
  }

  // Passing nullopt leaves linked_job_id out of the row, which gives a session without a job; then
  // the summary table is the one table a sync is checked against. The counter gives each session
  // of a test its own token: tok1, tok2 and so on.
  int64_t add_session(std::optional<int64_t> job) {
    Json row = {{"tenant_id", kExamTenant},
                {"token", "tok" + std::to_string(++sessions_)},
                {"question_ids_json", Json::array()}};
    if (job) row["linked_job_id"] = *job;
    return storage::insert(hr::exam_session_table(), row);
  }
  // The tenant and session given here override any in fields, while finished_at is filled in only
  // when the caller left it out. Fields is a copy, so the caller's object stays as it was. The
  // default time is what the expected 1797213600000 in the tests stands for.
  int64_t add_attempt(int64_t session, Json fields) {
    fields["tenant_id"] = kExamTenant;
    fields["session_id"] = session;
    if (!fields.contains("finished_at")) fields["finished_at"] = "2026-12-14 02:00:00.000000";
    return storage::insert(hr::exam_attempt_table(), fields);
  }
  // Reads the id from the saved config, not from a variable held by the test, so it shows what a
  // later sync would find. It is empty until a sync has created the table.
  std::string summary_table() {
    return json_str(config::config_io::load(), feishu::CRT_TABLE_ID_KEY);
  }
  // The tenant scope is opened inside the call, so each thread of the concurrent test gets its own
  // and it ends with the sync.
  void sync(int64_t aid) {
    context::TenantScope scope(kExamTenant);
    feishu::sync_attempt(aid);
  }
  // Reads the row afresh, so it shows what the last sync wrote. The id must exist: the result is
  // dereferenced without a check.
  Json attempt(int64_t id) {
    return *storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", id));
  }

  testing::TempDir project_;
  testing::FakeFeishu feishu_;
  int sessions_ = 0;
};

// With no table id in the config, one sync must create the table with its columns, save its id and
// add the row; the second must find both again.
TEST_F(ExamFeishuTest, TheFirstSyncCreatesTheSummaryTableAndLaterOnesReuseIt) {
  int64_t s = add_session(std::nullopt);
  int64_t a = add_attempt(s, {{"candidate_name", "张三"},
                              {"phone", "13800000000"},
                              {"raw_score", 21},
                              {"iq_band", "B"},
                              {"iq_label", "良好"},
                              {"duration_sec", 1234},
                              {"mbti_result_json", R"({"type": "INTJ"})"},
                              {"holland_result_json", R"({"code": "RIA"})"},
                              {"data_id", "c1"}});
  // The attempt's result columns hold JSON text, from which the sync takes the type and the code.
  sync(a);
  const std::string table = summary_table();
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(feishu_.tables("app1").size(), 1u);
  EXPECT_EQ(json_str(feishu_.tables("app1")[0], "name"), "CRT 测评记录");
  // The column count is compared with crt_fields(), so adding a column there needs no change here.
  EXPECT_EQ(feishu_.fields("app1", table).size(), feishu::crt_fields().size());
  auto rows = feishu_.records("app1", table);
  ASSERT_EQ(rows.size(), 1u);
  // The whole field object is compared, so a surplus column fails as well as a missing one. The
  // duration is in minutes with one decimal: 1234 / 60 = 20.566..., written as 20.6. The finish
  // time 02:00:00 is read as UTC and written as milliseconds since 1970. The last column carries
  // the attempt's own id as text.
  EXPECT_EQ(rows[0]["fields"], (Json{{"姓名", "张三"},
                                     {"手机号", "13800000000"},
                                     {"CRT原始分", 21},
                                     {"IQ档位", "B"},
                                     {"智力描述", "良好"},
                                     {"MBTI类型", "INTJ"},
                                     {"霍兰德代码", "RIA"},
                                     {"用时（分钟）", 20.6},
                                     {"测评时间", 1797213600000LL},
                                     {"候选人源ID", "c1"},
                                     {"测评编号", std::to_string(a)}}));
  // The platform's record id is written back to the attempt, so the next sync can go straight to
  // the row.
  EXPECT_EQ(json_str(attempt(a), "feishu_record_id"), json_str(rows[0], "record_id"));

  // The same attempt again, its phone changed: the same row, no new table.
  storage::update(hr::exam_attempt_table(), {{"phone", "13900000000"}},
                  storage::Where().eq("id", a));
  sync(a);
  EXPECT_EQ(feishu_.tables("app1").size(), 1u);
  rows = feishu_.records("app1", table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["fields"]["手机号"], "13900000000");
}

TEST_F(ExamFeishuTest, ConcurrentFirstHandInsMakeOneSummaryTable) {
  int64_t s = add_session(std::nullopt);
  std::vector<int64_t> attempts;
  for (int i = 0; i < 4; ++i)
    attempts.push_back(add_attempt(s, {{"candidate_name", "考生" + std::to_string(i)},
                                       {"phone", "1380000000" + std::to_string(i)}}));
  // All four hand-ins reach the sync together, none with a stored table.
  std::latch start(4);
  // The threads share the latch by reference, so it is declared before them and they are joined
  // before it goes out of scope.
  std::vector<std::thread> takers;
  for (int64_t a : attempts)
    takers.emplace_back([&, a] {
      // Each thread blocks here until the fourth arrives. The number of attempts must match the
      // latch's count: with fewer, the threads would wait forever.
      start.arrive_and_wait();
      sync(a);
    });
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  for (auto& t : takers) t.join();
  ASSERT_EQ(feishu_.tables("app1").size(), 1u);
  const std::string table = summary_table();
  // One table is not enough: its id must also be the one in the config, or later syncs would write
  // elsewhere.
  EXPECT_EQ(json_str(feishu_.tables("app1")[0], "table_id"), table);
  EXPECT_EQ(feishu_.records("app1", table).size(), 4u) << "every row sits in the table that is read";
}

// Two people with one phone number must stay two rows, so the phone cannot serve as a key.
TEST_F(ExamFeishuTest, RowsAreMatchedByAttemptNeverByPhone) {
  int64_t s = add_session(std::nullopt);
  int64_t first = add_attempt(s, {{"candidate_name", "甲"}, {"phone", "13800000000"}});
  int64_t second = add_attempt(s, {{"candidate_name", "乙"}, {"phone", "13800000000"}});
  sync(first);
  sync(second);
  auto rows = feishu_.records("app1", summary_table());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["fields"]["姓名"], "甲");
  EXPECT_EQ(rows[1]["fields"]["姓名"], "乙");
  // Without a reasoning score: 0, and no band or label.
  EXPECT_EQ(rows[0]["fields"]["CRT原始分"], 0);
  // The absent band leaves its column out entirely, unlike the score, which is written as 0.
  EXPECT_FALSE(rows[0]["fields"].contains("IQ档位"));

  // A lost record id: found again by the attempt number.
  storage::update(hr::exam_attempt_table(), {{"feishu_record_id", nullptr}},
                  storage::Where().eq("id", first));
  // With the stored record id gone, the sync has to look the row up by its attempt number column.
  // A plain create would make a third row.
  sync(first);
  EXPECT_EQ(feishu_.records("app1", summary_table()).size(), 2u);
}

// Checks which row of the job's table may take a score. The rows are numbered 0 to 4 in the order
// added: ids c1, c2, c5, c6, and one without an id. A wrong match would put one person's score on
// another, so most cases expect no write.
TEST_F(ExamFeishuTest, TheJobsCandidateRowGetsTheScoresByIdThenByName) {
  const std::string job_table = feishu_.add_table(
      "app1", "Java",
      {"姓名", "BOSS_DATA_ID", "CRT分数", "CRT档位", "CRT测评时间", "MBTI类型", "霍兰德代码"});
  int64_t job = add_job("Java");
  storage::update(hr::jobs_table(), {{"feishu_table_id", job_table}},
                  storage::Where().eq("id", job));
  feishu_.add_record("app1", job_table, {{"姓名", "张三"}, {"BOSS_DATA_ID", "c1"}});
  feishu_.add_record("app1", job_table, {{"姓名", "李四"}, {"BOSS_DATA_ID", "c2"}});
  feishu_.add_record("app1", job_table, {{"姓名", "王五"}, {"BOSS_DATA_ID", "c5"}});
  feishu_.add_record("app1", job_table, {{"姓名", "王五"}, {"BOSS_DATA_ID", "c6"}});
  // The one row without an id, and so the one that a match by name may reach.
  feishu_.add_record("app1", job_table, {{"姓名", "赵六"}});
  // Shares a name with row 1 but is marked as a walk-in in its source, though its id has no
  // "exam:" prefix. The walk-in case by record depends on that difference.
  add_candidate("walk", {{"name", "李四"}, {"source", "exam_walk_in"}});
  add_candidate("c3", {{"name", "李四"}});
  add_candidate("c8", {{"name", "赵六"}});
  add_candidate("c9", {{"name", "孙八"}});
  add_candidate("c10", {{"name", "赵先生"}});
  add_candidate("c11", {{"name", "赵女士"}, {"real_name", "赵六"}});
  add_candidate("c7", {{"name", "王五"}});
  int64_t s = add_session(job);
  // One attempt and the row numbers it should reach; an empty list means that the table must stay
  // unchanged. matched_by is null unless a case sets it.
  struct Case {
    const char* what;
    std::string name, data_id;
    int score;
    std::vector<int> written;  // rows that carry the score afterwards
    Json matched_by = nullptr;
  };
  // The cases run in order on one table, so rows keep earlier scores. Each case has its own score
  // to tell writes apart: row 0 gets 30, must not take 31, then gets 32 once matched_by is "hr";
  // row 4 goes from 21 to 24. Two cases show whose name counts: c8 typed 赵六六 but its record says
  // 赵六, so row 4 matches, while c9 typed 赵六 but its record says 孙八, so nothing does.
  for (const Case& c : {
           Case{"by id, whatever the typed name", "张三丰", "c1", 30, {0}},
           Case{"another candidate's row of the same name", "李四", "c3", 20, {}},
           Case{"by the record's own name on the one row without an id", "赵六六", "c8", 21, {4}},
           Case{"a typed name is nobody's", "赵六", "c9", 22, {}},
           Case{"a masked record knows no name", "赵六", "c10", 23, {}},
           Case{"a masked record's real name", "赵", "c11", 24, {4}},
           Case{"no candidate bound", "赵六", "", 25, {}},
           Case{"a walk-in typing another's name", "李四", "exam:ab12", 12, {}},
           Case{"a walk-in by its record, not its id form", "李四", "walk", 11, {}},
           Case{"a name two rows carry", "王五", "c7", 9, {}},
           Case{"bound by the typed name alone", "张三", "c1", 31, {}, "name"},
           Case{"the same once HR confirmed it", "张三", "c1", 32, {0}, "hr"},
       }) {
    SCOPED_TRACE(c.what);
    // Taken before the sync, because an unmatched row may already hold a score from an earlier
    // case and must be compared with that.
    const auto before = feishu_.records("app1", job_table);
    // A new attempt for each case, so no record id stored by an earlier sync can steer this one.
    sync(add_attempt(s, {{"candidate_name", c.name},
                         {"data_id", c.data_id},
                         {"raw_score", c.score},
                         {"iq_band", "A"},
                         {"iq_label", "优秀"},
                         {"matched_by", c.matched_by}}));
    const auto rows = feishu_.records("app1", job_table);
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool written = std::find(c.written.begin(), c.written.end(), static_cast<int>(i)) !=
                           c.written.end();
      if (written) {
        EXPECT_EQ(rows[i]["fields"]["CRT分数"], c.score) << i;
        // Band and label share one column, joined by a space: "A" and "优秀" give "A 优秀".
        EXPECT_EQ(rows[i]["fields"]["CRT档位"], "A 优秀") << i;
      } else {
        EXPECT_EQ(rows[i]["fields"], before[i]["fields"]) << i;
      }
    }
  }
}

TEST_F(ExamFeishuTest, AJobTableTheProgramMadeTakesTheScores) {
  // One made as a job save makes it, one made before the exam columns
  // existed (they are added at the first write).
  const Json made = korvana::feishu::create_table_for_job("u-1", "app1", "运营");
  // An ASSERT, since without a table the id read from the result below would be worthless.
  ASSERT_TRUE(json_bool(made, "ok")) << made;
  // Has none of the columns the scores go to, so the values checked below can be there only if the
  // sync added the columns first.
  const std::string older = feishu_.add_table("app1", "客服", {"姓名", "BOSS_DATA_ID", "手机号"});
  struct Case {
    const char* what;
    std::string table;
  };
  int n = 0;
  for (const Case& c : {Case{"program-made", json_str(made, "table_id")}, Case{"older", older}}) {
    SCOPED_TRACE(c.what);
    const int64_t job = add_job(std::string("岗位") + std::to_string(++n));
    storage::update(hr::jobs_table(), {{"feishu_table_id", c.table}},
                    storage::Where().eq("id", job));
    // The row and the attempt carry the same id, cand1 and then cand2, so the match is made by id.
    const std::string data_id = "cand" + std::to_string(n);
    feishu_.add_record("app1", c.table, {{"姓名", "张三"}, {"BOSS_DATA_ID", data_id}});
    sync(add_attempt(add_session(job), {{"candidate_name", "张三"},
                                        {"data_id", data_id},
                                        {"raw_score", 27},
                                        {"iq_band", "前20%"},
                                        {"iq_label", "推理优秀"},
                                        {"mbti_result_json", R"({"type": "ENTP"})"},
                                        {"holland_result_json", R"({"code": "SEC"})"}}));
    const auto rows = feishu_.records("app1", c.table);
    ASSERT_EQ(rows.size(), 1u);
    const Json& f = rows[0]["fields"];
    EXPECT_EQ(f["CRT分数"], 27) << f;
    EXPECT_EQ(f["CRT档位"], "前20% 推理优秀");
    EXPECT_EQ(f["CRT测评时间"], 1797213600000LL);
    EXPECT_EQ(f["MBTI类型"], "ENTP");
    EXPECT_EQ(f["霍兰德代码"], "SEC");
  }
}

// Takes one attempt through four states in turn: no app id, no user token, a platform that drops
// requests, and a working one. Each step builds on the one before, so their order matters.
TEST_F(ExamFeishuTest, WithoutBindingOrUserTokenNothingIsSentAndNothingRaises) {
  int64_t a = add_attempt(add_session(std::nullopt), {{"candidate_name", "张三"}});
  iso_->env().unset("FEISHU_APP_ID");
  EXPECT_NO_THROW(sync(a));
  // The fake has recorded nothing so far, which also shows that the set-up itself sends no
  // request.
  EXPECT_TRUE(feishu_.http().requests().empty());
  EXPECT_TRUE(attempt(a)["feishu_sync_error"].is_null());  // not bound: nothing failed

  iso_->env().set("FEISHU_APP_ID", feishu_.app_id());
  korvana::feishu::clear_tokens();
  EXPECT_NO_THROW(sync(a));
  EXPECT_TRUE(feishu_.http().requests().empty());
  // Unlike a missing binding, a missing token is a failure that HR can act on, so it is stored on
  // the attempt.
  EXPECT_EQ(attempt(a)["feishu_sync_error"], "飞书授权无效（user_access_token）");

  // A platform that refuses everything: logged, never raised.
  korvana::feishu::save_tokens({{"app_id", feishu_.app_id()},
                                {"access_token", "u-1"},
                                {"expires_at", core::epoch_seconds() + 7200}});
  // Answers each request with a dropped connection, so the sync fails at its first call.
  feishu_.set_intercept([](const testing::RecordedRequest&) {
    return std::optional<testing::FakeAnswer>(testing::FakeAnswer::dropped());
  });
  EXPECT_NO_THROW(sync(a));
  // A failed creation must leave no table id behind, or the later sync would write to a table that
  // does not exist.
  EXPECT_TRUE(summary_table().empty());
  // Every failure is kept on the attempt; a later success clears it.
  EXPECT_EQ(json_str(attempt(a), "feishu_sync_error").rfind("飞书同步失败: ", 0), 0u)
      << attempt(a)["feishu_sync_error"];
  // An empty function takes the intercept away, and the fake answers normally again.
  feishu_.set_intercept({});
  EXPECT_NO_THROW(sync(a));
  EXPECT_FALSE(summary_table().empty());
  EXPECT_TRUE(attempt(a)["feishu_sync_error"].is_null());
}

// Four rows try the two signs of ownership, the candidate behind the id and the tenant column. The
// first row passes by its id and the third by its column; the second has another company's
// candidate, and the fourth names another company although its id is known here.
TEST_F(ExamFeishuTest, TheBoardSeesOnlyResumesOfItsOwnCompany) {
  const std::string table =
      feishu_.add_table("app1", "Java", {"姓名", "BOSS_DATA_ID", "简历附件", "租户"});
  add_candidate("c1");
  add_candidate("c9", Json::object(), "other");
  auto att = [](const char* token) { return Json::array({{{"file_token", token}}}); };
  feishu_.add_record("app1", table,
                     {{"姓名", "张三"}, {"BOSS_DATA_ID", "c1"}, {"简历附件", att("b1")}});
  feishu_.add_record("app1", table,
                     {{"姓名", "王五"}, {"BOSS_DATA_ID", "c9"}, {"简历附件", att("b9")}});
  feishu_.add_record("app1", table,
                     {{"姓名", "赵六"}, {"租户", kExamTenant}, {"简历附件", att("b6")}});
  feishu_.add_record(
      "app1", table,
      {{"姓名", "孙七"}, {"BOSS_DATA_ID", "c1"}, {"租户", "other"}, {"简历附件", att("b7")}});
  feishu_.add_media("b1", "%PDF one", "application/pdf", "one.pdf");
  // The callbacks are made before the tenant scope opens but called inside it, so the tenant has
  // to be taken at the time of the call.
  domains::exam::FeishuResumes f = exam_feishu_resumes();
  context::TenantScope scope(kExamTenant);
  const domains::exam::FeishuRows read = f.rows(table);
  EXPECT_TRUE(read.complete);
  std::vector<std::string> seen;
  for (const auto& r : read.rows) seen.push_back(r.name + "/" + r.data_id + "/" + r.file_token);
  // The two slashes in a row come from an empty id: the row is listed by its tenant column alone.
  EXPECT_EQ(seen, (std::vector<std::string>{"张三/c1/b1", "赵六//b6"}));
  EXPECT_EQ(f.download("b1").bytes, "%PDF one");
  // A file that cannot be fetched raises; it does not come back as empty bytes.
  EXPECT_THROW(f.download("b_missing"), std::exception);
}

}  // namespace
}  // namespace korvana::domains::hr::feishu
