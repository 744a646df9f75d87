/*
 * Checks how a job's saved state is mirrored into Feishu: one candidate table for the job, and one
 * row for it in a configuration table common to the jobs. sync_feishu_job_table takes the job
 * before and after a save, reaches settings and token through FeishuJobTableDeps, and returns a
 * note on what it did. The new table's id is stored on the job and the configuration table's id in
 * the settings, so later syncs find them again. The concurrent tests start several saves together
 * and check that nothing is created twice.
 */
#include "src/domains/hr/feishu/feishu_job_tables.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "src/domains/hr/repository/jobs.hpp"
#include "src/feishu/open_api.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_feishu.hpp"

namespace korvana::domains::hr::feishu {
namespace {

namespace repo = domains::hr::repo;

class FeishuJobTablesTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("FEISHU_OPEN_BASE_URL", feishu_.base_url());
    env().set("FEISHU_WEB_BASE_URL", "https://example.feishu.cn");
    // Runs once the base URLs point at the fake server, so that nothing cached by an earlier test
    // is used here.
    korvana::feishu::reset_caches_for_tests();
    feishu_.accept_user_token("u-1");
    feishu_.add_table("app1", "候选人", {"姓名"});
    settings_ = {{"FEISHU_APP_ID", "cli_test"},
                 {"FEISHU_APP_SECRET", "secret"},
                 {"FEISHU_BITABLE_APP_TOKEN", "app1"}};
    // These hooks read settings_ and token_ when called, so a test can change either member
    // between two syncs.
    deps_.load_settings = [this] { return settings_; };
    deps_.save_setting = [this](const std::string& k, const std::string& v) { settings_[k] = v; };
    deps_.user_token = [this](const std::string&, const std::string&) { return token_; };
  }
  Json job(int64_t id) { return *repo::get_job(id, "coA"); }
  // The table id comes from settings_, where save_setting puts it on the first sync. Call this
  // only after that sync, and after any syncing threads have been joined, as it takes no lock.
  std::vector<Json> config_rows() {
    return feishu_.records("app1", json_str(settings_, "FEISHU_JOB_CONFIG_TABLE_ID"));
  }

  testing::FakeFeishu feishu_;
  Json settings_;
  std::string token_ = "u-1";
  FeishuJobTableDeps deps_;
};

TEST(FeishuJobRow, LeavesOutEmptyValues) {
  Json job = {{"title", "Java"},         {"job_type", ""},          {"city", "上海"},
              {"salary_min", 15},        {"salary_max", 20},        {"keywords", {"a", "b"}},
              {"description", nullptr},  {"boss_job_url", "https://s/j"}};
  // An empty job_type falls back to 社招全职, while the null description is left out. The salaries 15
  // and 20 give 15-20K.
  Json row = job_config_row(job, "https://t");
  EXPECT_EQ(row["招聘类型"], "社招全职");
  EXPECT_EQ(row["薪资范围"], "15-20K");
  EXPECT_EQ(row["关键词"], "a, b");
  EXPECT_FALSE(row.contains("岗位描述"));
  EXPECT_EQ(row["BOSS链接"], Json({{"text", "https://s/j"}, {"link", "https://s/j"}}));
  EXPECT_EQ(row["候选人表链接"]["text"], "查看");
  EXPECT_EQ(row["状态"], "招聘中");
  // A zero minimum drops the whole range, though the maximum is still 20.
  job["salary_min"] = 0;
  job.erase("boss_job_url");
  Json bare = job_config_row(job, "");
  EXPECT_FALSE(bare.contains("薪资范围"));
  EXPECT_FALSE(bare.contains("BOSS链接"));
  EXPECT_FALSE(bare.contains("候选人表链接"));
}

TEST_F(FeishuJobTablesTest, MissingBindingOrToken) {
  const int64_t id = repo::upsert_job({{"title", "Java"}}, "coA");
  settings_.erase("FEISHU_BITABLE_APP_TOKEN");
  EXPECT_EQ(sync_feishu_job_table(nullptr, job(id), deps_), "（飞书未授权，跳过建表）");
  settings_["FEISHU_BITABLE_APP_TOKEN"] = "app1";
  token_ = "";
  EXPECT_EQ(sync_feishu_job_table(nullptr, job(id), deps_), "（飞书 token 无效，跳过建表）");
  // Both early returns leave the job without a table id.
  EXPECT_TRUE(json_str(job(id), "feishu_table_id").empty());
}

TEST_F(FeishuJobTablesTest, CreateRenameResyncAndClose) {
  const int64_t id = repo::upsert_job({{"title", "Java"}, {"city", "上海"}}, "coA");
  EXPECT_EQ(sync_feishu_job_table(nullptr, job(id), deps_), "新建候选人表「Java」 · 已建岗位配置表");
  const std::string table = json_str(job(id), "feishu_table_id");
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(config_rows().size(), 1u);
  Json fields = config_rows()[0]["fields"];
  EXPECT_EQ(fields["岗位名称"], "Java");
  EXPECT_EQ(fields["状态"], "招聘中");
  EXPECT_FALSE(fields.contains("薪资范围"));
  EXPECT_NE(dump_http(fields["候选人表链接"]).find("/base/app1?table=" + table), std::string::npos);

  // A re-sync and a rename update the job's own row.
  Json before = job(id);
  // The copy in before has the same title and table id as the stored job, so there is nothing to
  // report.
  EXPECT_EQ(sync_feishu_job_table(before, job(id), deps_), "");
  repo::update_job(id, {{"title", "Go"}}, "coA");
  // The rename shows as a difference between the two arguments: Java in before, Go in the stored
  // job.
  EXPECT_EQ(sync_feishu_job_table(before, job(id), deps_), "已改候选人表名 → 「Go」");
  ASSERT_EQ(config_rows().size(), 1u);
  EXPECT_EQ(config_rows()[0]["fields"]["岗位名称"], "Go");

  // A closed job's row says so.
  repo::update_job(id, {{"is_active", false}}, "coA");
  // Both arguments are the same closed job, so the note stays empty, but the row's status still
  // follows is_active.
  EXPECT_EQ(sync_feishu_job_table(job(id), job(id), deps_), "");
  ASSERT_EQ(config_rows().size(), 1u);
  EXPECT_EQ(config_rows()[0]["fields"]["状态"], "已关闭");

  // Another job gets its own table and row.
  const int64_t other = repo::upsert_job({{"title", "Go"}}, "coA");
  sync_feishu_job_table(nullptr, job(other), deps_);
  EXPECT_NE(json_str(job(other), "feishu_table_id"), table);
  EXPECT_EQ(config_rows().size(), 2u);
}

TEST_F(FeishuJobTablesTest, ConcurrentFirstSavesMakeOneConfigurationTable) {
  // The settings as the configuration files keep them, shared by the saves.
  std::mutex mu;
  // The lock covers a single load or a single save, not the gap between them, so the guarantee of
  // one configuration table has to come from sync_feishu_job_table itself.
  deps_.load_settings = [&] {
    std::lock_guard g(mu);
    return settings_;
  };
  deps_.save_setting = [&](const std::string& k, const std::string& v) {
    std::lock_guard g(mu);
    settings_[k] = v;
  };
  std::vector<Json> jobs;
  for (const char* title : {"Java", "Go", "Rust", "C++"})
    jobs.push_back(job(repo::upsert_job({{"title", title}}, "coA")));
  std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
  std::vector<std::thread> saves;
  // Each thread owns a copy of its job, and the latch holds all four until the last has arrived,
  // so that the first syncs overlap.
  for (const Json& j : jobs)
    saves.emplace_back([&, j] {
      start.arrive_and_wait();
      sync_feishu_job_table(nullptr, j, deps_);
    });
  for (auto& t : saves) t.join();
  int config_tables = 0;
  for (const Json& t : feishu_.tables("app1"))
    if (json_str(t, "name") == "岗位配置") ++config_tables;
  EXPECT_EQ(config_tables, 1);
  EXPECT_EQ(config_rows().size(), jobs.size()) << "every job's row sits in the one table";
}

TEST_F(FeishuJobTablesTest, ConcurrentSavesOfOneJobMakeOneCandidateTable) {
  const int64_t id = repo::upsert_job({{"title", "Java"}}, "coA");
  // The first creation fails, so the job is saved without a table.
  std::atomic<bool> fail_once{true};
  feishu_.set_intercept(
      [&](const testing::RecordedRequest& req) -> std::optional<testing::FakeAnswer> {
        // fail_once is tested last, so only a creation request naming Java uses it up, and the
        // atomic exchange lets just one request be refused.
        if (req.method == "POST" && req.path.ends_with("/tables") &&
            req.body.find("\"Java\"") != std::string::npos && fail_once.exchange(false)) {
          testing::FakeAnswer refused;
          refused.body = R"({"code":1254000,"msg":"WrongRequestBody"})";
          return refused;
        }
        return std::nullopt;
      });
  EXPECT_NE(sync_feishu_job_table(nullptr, job(id), deps_).find("候选人表建失败"),
            std::string::npos);
  ASSERT_TRUE(json_str(job(id), "feishu_table_id").empty());
  // Three saves of it at once.
  const Json saved = job(id);
  std::latch start(3);
  std::vector<std::thread> saves;
  for (int i = 0; i < 3; ++i)
    saves.emplace_back([&] {
      start.arrive_and_wait();
      sync_feishu_job_table(saved, saved, deps_);
    });
  for (auto& t : saves) t.join();
  std::vector<std::string> made;
  for (const Json& t : feishu_.tables("app1"))
    if (json_str(t, "name") == "Java") made.push_back(json_str(t, "table_id"));
  ASSERT_EQ(made.size(), 1u);
  // The count alone would not catch a wrong id on the job, so the stored id is compared with the
  // table that was made.
  EXPECT_EQ(json_str(job(id), "feishu_table_id"), made[0]);
}

}  // namespace
}  // namespace korvana::domains::hr::feishu
