// The HR repository with the fake Feishu open platform bound as the
// candidate bitable ("app1", default table "候选人").
#pragma once
#include "src/feishu/open_api.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_feishu.hpp"

namespace korvana::testing {

class FeishuDomainTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("FEISHU_OPEN_BASE_URL", feishu_.base_url());
    env().set("FEISHU_APP_ID", feishu_.app_id());
    env().set("FEISHU_APP_SECRET", feishu_.app_secret());
    env().unset("FEISHU_WIKI_NODE_TOKEN");
    feishu_.add_wiki_node("wik_unused", "app1");
    table_ = feishu_.add_table("app1", "候选人",
                               {"姓名", "BOSS_DATA_ID", "简历附件", "邮件UID", "状态", "匹配度"});
    env().set("FEISHU_BITABLE_APP_TOKEN", "app1");
    env().set("FEISHU_CANDIDATE_TABLE_ID", table_);
    korvana::feishu::reset_caches_for_tests();
  }
  void TearDown() override {
    korvana::feishu::reset_caches_for_tests();
    RepoTest::TearDown();
  }

  FakeFeishu feishu_;
  std::string table_;
};

}  // namespace korvana::testing
