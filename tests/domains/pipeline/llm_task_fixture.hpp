// The pipeline's LLM tasks against the fake provider: a fresh HR database,
// direct transport to the fake, no waits between retries, and a prompt
// folder the test may fill with its own templates before the first call.
#pragma once
#include <string>
#include <vector>

#include "src/ai/llm_client.hpp"
#include "src/ai/prompts.hpp"
#include "src/config/config.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::testing {

class LlmTaskTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DEPLOY_MODE", "remote");
    env().set("DEEPSEEK_API_KEY", "sk-test");
    env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    env().unset("OPENROUTER_API_KEY");
    env().unset("DEEPSEEK_MODEL");
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
    ai::set_retry_sleep_for_tests([](std::chrono::milliseconds, const core::CancelToken&) {});
    ai::prompts::reset_library_for_tests();
  }
  void TearDown() override {
    ai::prompts::reset_library_for_tests();
    ai::set_retry_sleep_for_tests(nullptr);
    ai::reset_llm_state_for_tests();
    RepoTest::TearDown();
  }

  // The user copy of a prompt file; written before the library's first use
  // it replaces the shipped text.
  void write_prompt(const std::string& file, const std::string& text) {
    write_file(iso_->data_root() / "config" / "prompts" / file, text);
  }

  // The messages of the n-th request to the provider.
  Json messages(size_t n) const { return llm_.bodies().at(n)["messages"]; }

  // The tenant's ai_decision_made events, oldest first.
  std::vector<Json> ai_events() const {
    auto newest_first = domains::hr::repo::list_events({.event_type = "ai_decision_made"});
    return {newest_first.rbegin(), newest_first.rend()};
  }

  FakeLlmProvider llm_;
  // Each test starts with an empty call record on this thread.
  domains::hr::pipeline::LlmMetaScope meta_scope_;
};

}  // namespace korvana::testing
