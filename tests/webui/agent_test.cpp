// The AI assistant page against a model on loopback: a question about a
// candidate followed until the run ends with the model's answer, the run
// list, a cancelled run, and a viewer who may only read.
#include <gtest/gtest.h>

#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

class AgentTest : public WebUiTest {
 protected:
  void SetUp() override {
    WebUiTest::SetUp();
    iso_->env().set("DEEPSEEK_API_KEY", "sk-test");
    iso_->env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  void TearDown() override {
    llm_.release();
    WebUiTest::TearDown();
    ai::reset_llm_state_for_tests();
  }
  void ask_about_zhang(const std::string& question) {
    wait_for("() => !!document.querySelector('[data-test=agent-candidate]')");
    choose("[data-test=agent-candidate]", "张三");
    fill("[data-test=agent-query]", question);
    click("[data-test=agent-submit]");
  }
  korvana::testing::FakeLlmProvider llm_;
};

TEST_F(AgentTest, AQuestionAboutACandidateEndsWithTheModelsAnswer) {
  llm_.script({korvana::testing::FakeLlmReply::text("张三的 Java 经验与岗位匹配，建议安排一面。")});
  open(Who::kHr, "/app/agent");
  wait_text("[data-test=agent-runs]", "暂无运行记录");
  ask_about_zhang("张三适合这个岗位吗？");
  wait_text("[data-test=agent-run-status]", "已完成");
  EXPECT_NE(text("[data-test=agent-answer]").find("建议安排一面"), std::string::npos);
  EXPECT_NE(text("[data-test=agent-turns]").find("第 1 轮"), std::string::npos);
  EXPECT_NE(text("[data-test=agent-run]").find("张三"), std::string::npos);
  // The model was told which candidate the question is about.
  ASSERT_FALSE(llm_.requests().empty());
  EXPECT_NE(llm_.requests().front().body.find("data_id=c-zhang"), std::string::npos);

  wait_text("[data-test=agent-runs]", "建议安排一面");
  // The run is in the URL: opened again, it shows the same answer.
  const std::string url = page().main_frame().url();
  ASSERT_NE(url.find("run="), std::string::npos);
  page().go_to(url, limit());
  wait_text("[data-test=agent-answer]", "建议安排一面");
}

TEST_F(AgentTest, ARunningQuestionIsCancelled) {
  llm_.script({korvana::testing::FakeLlmReply::stall()});
  open(Who::kHr, "/app/agent");
  ask_about_zhang("再看看张三");
  wait_text("[data-test=agent-run-status]", "进行中");
  click("[data-test=agent-cancel]");
  wait_text("[data-test=agent-run-status]", "已取消");
}

TEST_F(AgentTest, AViewerReadsRunsButAsksNothing) {
  open(Who::kViewer, "/app/agent");
  wait_text("[data-test=agent-runs]", "暂无运行记录");
  EXPECT_FALSE(exists("[data-test=agent-ask]"));
}

}  // namespace
}  // namespace korvana::webui
