/*
 * Runs chat_for_task against a local HTTP server that stands in for the chat proxy, checking which
 * route is reported, where requests go and how failures are retried. Retry waits are recorded
 * instead of slept, so the schedule can be compared exactly and the tests stay quick.
 */
#include "src/ai/task_router.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::ai {
namespace {

using std::chrono::milliseconds;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::IsolatedConfig;

const Json kRouterMessages = Json::array({{{"role", "user"}, {"content", "修复筛选器"}}});

class TaskRouter : public ::testing::Test {
 protected:
  TaskRouter() {
    reset_llm_state_for_tests();
    set_retry_sleep_for_tests(
        [this](milliseconds d, const core::CancelToken&) { waits_.push_back(d.count()); });
  }
  // The sleep hook captures this fixture and writes to waits_, so it must be removed before the
  // fixture is gone.
  ~TaskRouter() override {
    set_retry_sleep_for_tests(nullptr);
    reset_llm_state_for_tests();
  }
  std::vector<long long> waits_;
};

// The routing table changes what route_for_task and list_routes report, but the server answers
// just the chat path, so an "ok" for an openrouter route shows the call still went there. A table
// that is not a JSON object counts as empty.
TEST_F(TaskRouter, RoutesAreReadButEveryTaskGoesThroughChat) {
  struct Case {
    const char* table;
    const char* task;
    std::string route;
    Json overrides;
  };
  const std::vector<Case> cases = {
      {"", "selector_repair", "deepseek", Json::object()},
      {R"({"selector_repair":"openrouter:google/gemini-2.5-flash"})", "selector_repair",
       "openrouter:google/gemini-2.5-flash",
       Json{{"selector_repair", "openrouter:google/gemini-2.5-flash"}}},
      {R"({"selector_repair":"siliconflow:qwen"})", "other_task", "deepseek",
       Json{{"selector_repair", "siliconflow:qwen"}}},
      {"not json", "selector_repair", "deepseek", Json::object()},
      {"[1,2]", "selector_repair", "deepseek", Json::object()},
  };
  FakeHttpServer server;
  server.on("POST", "/api/ai/llm/chat", FakeAnswer::json({{"text", "ok"}}));
  for (const auto& c : cases) {
    IsolatedConfig iso({{"LLM_TASK_ROUTING", c.table},
                        {"SYNC_SERVER_URL", server.base_url()},
                        {"AGENT_TOKEN", "agt"},
                        {"LLM_CONCURRENCY", "7"}});
    EXPECT_EQ(route_for_task(c.task), c.route) << c.table;
    EXPECT_EQ(chat_for_task(c.task, kRouterMessages), "ok") << c.table;
    Json routes = list_routes();
    EXPECT_EQ(routes["default"], "deepseek");
    EXPECT_EQ(routes["task_overrides"], c.overrides) << c.table;
    EXPECT_EQ(routes["concurrency"], 7);
    EXPECT_EQ(routes["model_fast"], "deepseek-v4-flash");
    EXPECT_EQ(routes["model_reasoner"], "deepseek-v4-pro");
  }
}

TEST_F(TaskRouter, RetriesEveryFailureThreeTimes) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    bool configured;
    size_t requests;
    std::vector<long long> waits;
    bool exhausted;
  };
  // Two retry layers add up. For a lasting 503, each of three task attempts makes three requests,
  // waiting 1000 and 2000 ms between them, and the task layer waits 1000 and then 2000 ms between
  // attempts: nine requests, eight waits. A 400 or missing configuration is not retried by the
  // inner layer, so only the task layer's waits appear.
  const std::vector<Case> cases = {
      {"missing proxy configuration", {}, false, 0, {1000, 2000}, true},
      {"permanent failure then success",
       {FakeAnswer::status_only(400), FakeAnswer::json({{"text", "ok"}})},
       true,
       2,
       {1000},
       false},
      {"lasting 5xx costs nine calls",
       {FakeAnswer::status_only(503)},
       true,
       9,
       {1000, 2000, 1000, 1000, 2000, 2000, 1000, 2000},
       true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    // A single scripted answer is repeated for later requests, which is how one 503 lasts for
    // nine.
    if (!c.answers.empty()) server.on("POST", "/api/ai/llm/chat", c.answers);
    std::map<std::string, std::string> env;
    if (c.configured) env = {{"SYNC_SERVER_URL", server.base_url()}, {"AGENT_TOKEN", "agt"}};
    IsolatedConfig iso(env);
    // The cases share one fixture, so waits left from the previous case would spoil the
    // comparison.
    waits_.clear();
    bool exhausted = false;
    try {
      chat_for_task("selector_repair", kRouterMessages);
    } catch (const TaskRetriesExhausted& e) {
      exhausted = true;
      EXPECT_TRUE(e.last_error()) << c.name;
    }
    EXPECT_EQ(exhausted, c.exhausted) << c.name;
    EXPECT_EQ(server.count("POST", "/api/ai/llm/chat"), c.requests) << c.name;
    EXPECT_EQ(waits_, c.waits) << c.name;
  }
}

}  // namespace
}  // namespace korvana::ai
