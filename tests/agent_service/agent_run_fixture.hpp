// AgentServiceTest for whole agent runs: a fake LLM provider configured as
// the server's model, a tool registry the runs use, and the guard probes
// and registries reset around every test.
#pragma once
#include <optional>

#include "src/agent/guards.hpp"
#include "src/agent/registry.hpp"
#include "src/agent_service/agent_runner.hpp"
#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "tests/agent_service/agent_service_fixture.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::testing {

class AgentRunTest : public AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    reset_guards();
    env().set("DEPLOY_MODE", "remote");
    env().set("DEEPSEEK_API_KEY", "sk-test");
    env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  void TearDown() override {
    collab_.reset();
    ai::reset_llm_state_for_tests();
    reset_guards();
    AgentServiceTest::TearDown();
  }
  static void reset_guards() {
    agent::set_rpa_pause_probe(nullptr);
    agent::set_active_hours_probe(nullptr);
    agent::set_quota_probe(nullptr);
    agent::clear_read_only_prefixes();
    agent::clear_quota_policies();
  }
  // Runs from here on use `tools_` and the test's skills.
  void use_tools() {
    collab_.emplace(agent_service::AgentRunCollaborators{.tools = &tools_, .skills = skills_.get()});
  }

  FakeLlmProvider llm_;
  agent::Registry tools_;
  std::optional<agent_service::ScopedAgentRunCollaborators> collab_;
};

}  // namespace korvana::testing
