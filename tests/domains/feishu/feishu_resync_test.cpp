/*
 * Runs the resync for two tenants with its push and decision-pull hooks replaced by lambdas, and
 * checks how failed pulls reach the final report. run_feishu_resync leaves its outcome under
 * kResyncTask in ops_progress, where run() reads it back once the call returns.
 */
#include "src/domains/hr/feishu/feishu_resync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr::feishu {
namespace {

class FeishuResyncTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    for (const char* tenant : {"coA", "coB"}) {
      // One candidate with a profile for each tenant gives the two pushes named in the expected
      // message.
      const std::string id = std::string("d-") + tenant;
      seed(candidates_table(), {{"data_id", id}, {"name", "张三"}, {"tenant_id", tenant}});
      seed(interactions_table(),
           {{"data_id", id}, {"tenant_id", tenant}, {"ai_profile_json", R"({"x": 1})"}});
    }
  }
  void TearDown() override {
    // Progress is kept under a fixed key, so clearing it keeps this result away from the next
    // test.
    ops_progress::clear(kResyncTask);
    RepoTest::TearDown();
  }
  // The result of a run whose pull gives `pulled` for coA and, for coB,
  // the same or a failure.
  static Json run(const Json& pulled, bool second_throws) {
    ResyncHooks hooks;
    hooks.push = [](const std::string& data_id) -> std::optional<Json> {
      return Json{{"action", "update"}, {"record_id", "rec-" + data_id}};
    };
    hooks.pull_decisions = [&](const std::string& tenant) -> Json {
      // A throw for one tenant must not end the run; it is counted as one failed table.
      if (tenant == "coB" && second_throws) throw std::runtime_error("HTTP 429");
      return pulled;
    };
    run_feishu_resync(hooks);
    return ops_progress::status(kResyncTask)["result"];
  }
};

TEST_F(FeishuResyncTest, AFailedDecisionPullIsReportedNotHidden) {
  struct Case {
    const char* what;
    Json pulled;
    bool second_throws;
    int64_t failed_tables;
    std::string msg;
  };
  const std::string done = "同步完成：清旧 0 · 推送 2 · 跳过 0 · 失败 0";
  // In the second case coA reports 2 unread tables and the throw for coB adds 1, hence 3. A
  // skipped pull has no tables_failed and adds nothing.
  for (const Case& c : {
           Case{"every table read", {{"tables_failed", 0}}, false, 0, done},
           Case{"tables unread and a company's pull thrown",
                {{"tables_failed", 2}},
                true,
                3,
                done + "；飞书读取失败 3 张表（HR 决定未拉全）"},
           Case{"a pull skipped (nothing bound)", {{"skipped", "no table"}}, false, 0, done},
       }) {
    SCOPED_TRACE(c.what);
    const Json result = run(c.pulled, c.second_throws);
    EXPECT_EQ(result["decision_tables_failed"], c.failed_tables) << result.dump();
    EXPECT_EQ(result["msg"], c.msg);
  }
}

}  // namespace
}  // namespace korvana::domains::hr::feishu
