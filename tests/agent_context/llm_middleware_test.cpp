/*
 * Drives the wrapper around an LLM call through filtering, the compaction decision, the compaction
 * callback and the forwarded call. FakeInner takes the place of the model, so the tests can
 * compare what the caller passed with what was actually sent. The wrapper keeps its last decision
 * and a count of consecutive failures between calls, which is why several tests call one wrapper
 * repeatedly. Later tests plug in the default callback with a store, a failing summarizer or a
 * working one, and the last runs the agent loop through the wrapper.
 */
#include "src/agent_context/llm_middleware.hpp"
#include "src/agent_runtime/runner.hpp"

#include <gtest/gtest.h>

#include "src/context/tenant.hpp"
#include "src/memory/store.hpp"
#include "tests/agent_context/chat_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::agent_context {
namespace {

constexpr const char* kModel = "claude-haiku-4.5";  // compacts at 178808 tokens

using fixtures::msg;
using fixtures::result;
Json calling_one(const std::string& id) { return fixtures::calling({id}); }

// 540000 characters count as 180000 tokens, three to a token, which is just above the 178808
// limit. The string is built once and shared by reference.
const std::string& huge() {  // 180000 tokens
  static const std::string text(540000, 'h');
  return text;
}

// An inner call that records what it was given and answers or throws as told.
struct FakeInner {
  // Both lists grow by one entry per call, including calls that then throw, so their size is the
  // number of attempts.
  std::vector<Json> messages, kwargs;
  std::vector<std::string> errors;  // one per call; empty: answer
  // The returned function captures this, so the FakeInner must outlive every wrapper or summarizer
  // built from it.
  agent_runtime::LLMCall fn() {
    return [this](const Json& m, const Json&, const Json& kw) {
      messages.push_back(m);
      kwargs.push_back(kw);
      // The message was already recorded, so size() - 1 is the index of the current call. With
      // errors = {"", "upstream 502"} the first call answers and the second throws; calls past the
      // end of the list answer.
      const std::string error = errors.size() >= messages.size() ? errors[messages.size() - 1] : "";
      if (!error.empty()) throw std::runtime_error(error);
      ai::LLMResponse r;
      r.content = "摘要S";
      return r;
    };
  }
};

class Middleware : public ::testing::Test {
 protected:
  // Clears both switches so that the expected decisions do not depend on the environment the tests
  // are started from.
  void SetUp() override {
    env_.unset("DISABLE_COMPACT");
    env_.unset("DISABLE_AUTO_COMPACT");
  }
  testing::EnvGuard env_;
};

TEST_F(Middleware, BelowThresholdSendsTheFilteredListAndOptionsUnchanged) {
  FakeInner inner;
  int callback_calls = 0;
  auto wrapped = wrap_llm_call(inner.fn(), kModel, [&](const MessageList&, const CompactDecision&) {
    ++callback_calls;
    return std::optional<MessageList>();
  });
  // Call a has no result, so the filter drops that message and only the user message is sent.
  const Json messages = Json::array({msg("user", "q"), calling_one("a")});
  const Json kwargs = {{"tool_choice", {{"type", "any"}}}, {"model", "x"}};
  testing::LogCapture logs;
  (*wrapped)(messages, Json::array(), kwargs);
  EXPECT_EQ(inner.messages[0], Json::array({msg("user", "q")}));
  // The options pass through untouched, even a "model" that differs from the one given to the
  // wrapper.
  EXPECT_EQ(inner.kwargs[0], kwargs);
  EXPECT_EQ(callback_calls, 0);
  EXPECT_EQ(wrapped->last_decision()->reason, "below_threshold");
  EXPECT_TRUE(logs.has("[llm-middleware] filter_incomplete 剔除 1 条孤儿 message"));

  (*wrapped)(Json::array(), Json::array(), Json::object());
  EXPECT_EQ(inner.messages[1], Json::array());
  EXPECT_EQ(wrapped->last_decision()->token_usage, 0);

  // The last argument turns filtering off, so the unanswered call is forwarded. This wrapper
  // shares the same FakeInner, which makes its call the third one recorded.
  auto unfiltered = wrap_llm_call(inner.fn(), kModel, {}, false);
  (*unfiltered)(messages, Json::array(), Json::object());
  EXPECT_EQ(inner.messages[2], messages);
}

TEST_F(Middleware, CallbackThatReturnsNothingLeavesTheFilteredList) {
  FakeInner inner;
  // Copies the decision out of the callback, so the test can tell a callback that ran and declined
  // from one that was never invoked.
  std::optional<CompactDecision> seen;
  auto wrapped =
      wrap_llm_call(inner.fn(), kModel, [&](const MessageList&, const CompactDecision& d) {
        seen = d;
        return std::optional<MessageList>();
      });
  const Json messages = Json::array({msg("user", huge()), calling_one("a")});
  (*wrapped)(messages, Json::array(), Json::object());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->reason, "threshold_exceeded");
  EXPECT_EQ(seen->token_usage, 180004);
  EXPECT_EQ(inner.messages[0], Json::array({msg("user", huge())}));
}

TEST_F(Middleware, ConsecutiveFailuresFeedTheCircuitBreaker) {
  struct Step {
    std::string inner_error;  // empty: the call succeeds
    std::string decision;
    int failures_after;
  };
  // The count rises by one when the callback throws and by one when the call fails as too long,
  // and a successful call resets it to 0. Step two therefore adds two. Step three enters with 2,
  // so the callback is still tried, and ends at 3 because an ordinary HTTP 400 adds nothing. From
  // 3 on the callback is skipped, yet step four still reaches 4 through its own too-long error.
  const std::vector<Step> steps = {
      {"", "threshold_exceeded", 0},  // callback fails, call succeeds
      {"Error: Maximum Context Length is 200000", "threshold_exceeded",
       2},                                                 // callback fails, too long
      {"HTTP 400: bad request", "threshold_exceeded", 3},  // only the callback counts
      {"prompt is too long", "circuit_broken", 4},         // callback no longer tried
      {"", "circuit_broken", 0},
  };
  FakeInner inner;
  // One entry per step, empty ones included, keeps the fake's call index in line with the step
  // index.
  for (const auto& s : steps) inner.errors.push_back(s.inner_error);
  int callback_calls = 0;
  auto wrapped =
      wrap_llm_call(inner.fn(), kModel,
                    [&](const MessageList&, const CompactDecision&) -> std::optional<MessageList> {
                      ++callback_calls;
                      throw std::runtime_error("boom");
                    });
  const Json messages = Json::array({msg("user", huge())});
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].inner_error.empty()) {
      EXPECT_NO_THROW((*wrapped)(messages, Json::array(), Json::object()));
    } else {
      EXPECT_THROW((*wrapped)(messages, Json::array(), Json::object()), std::runtime_error);
    }
    EXPECT_EQ(wrapped->last_decision()->reason, steps[i].decision);
    EXPECT_EQ(wrapped->consecutive_failures(), steps[i].failures_after);
  }
  // Steps one to three only; the last two ran with the circuit broken.
  EXPECT_EQ(callback_calls, 3);
  EXPECT_EQ(inner.messages.size(), steps.size());  // every call went ahead
}

// Recognition rests on the wording of the exception, ignoring case. A bare HTTP 400 or an empty
// text does not match, which matters because only a match adds to the wrapper's failure count.
TEST(PromptTooLong, PhrasesInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"prompt is too long: 300000 tokens", true},
      {"CONTEXT LENGTH exceeded", true},
      {"context_length_exceeded", true},
      {"This model's MAXIMUM CONTEXT LENGTH is 8192", true},
      {"string too long", true},
      {"Too many tokens in request", true},
      {"HTTP 400: invalid request", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_prompt_too_long_error(std::runtime_error(text)), expected) << text;
}

TEST(LlmSummarizer, PromptNamesEachMessageAndTheLayersModel) {
  FakeInner inner;
  const Summarizer summarize = make_llm_summarizer(inner.fn());
  // Covers the awkward inputs in one list: content over the 500-character cut, a call without
  // text, and a message without a role, which is shown as [?].
  const MessageList middle =
      to_message_list(Json::array({msg("user", std::string(600, 'q')), calling_one("a"),
                                   result("a", "结果"), Json{{"content", "no role"}}}));
  EXPECT_EQ(summarize(middle, "cheap-model"), "摘要S");
  // The first index is the recorded call, the second the message within it.
  const std::string prompt = inner.messages[0][0]["content"];
  EXPECT_TRUE(prompt.starts_with(
      "请把下面的对话历史压成 5-section summary (markdown):\n- goal: 整体目标\n"));
  EXPECT_TRUE(prompt.ends_with("对话历史:\n[user] " + std::string(500, 'q') +
                               "\n[assistant] \n[tool] 结果\n[?] no role"));
  EXPECT_EQ(inner.messages[0][0]["role"], "user");
  EXPECT_EQ(inner.kwargs[0], Json({{"model", "cheap-model"}}));

  // The first entry belongs to the call already made above, so the error hits the next one.
  inner.errors = {"", "upstream 502"};
  testing::LogCapture logs;
  // The failure is logged and then rethrown, leaving it to the caller to decide how to go on
  // without a summary.
  EXPECT_THROW(summarize(middle, "m"), std::runtime_error);
  EXPECT_TRUE(logs.has("[llm-middleware] _llm_summarizer 调用 LLM 失败: upstream 502"));
}

// A conversation above the compaction threshold with two long tool results
// and enough messages for both summaries.
Json long_conversation() {
  // Gives 16 messages in total. The results for c1 (7000 characters) and c2 (400) both have their
  // calls, so filtering removes nothing and changes in length come from compaction alone.
  Json m = Json::array({msg("system", "sys"), msg("user", "go"), calling_one("c1"),
                        result("c1", std::string(7000, 'a'))});
  for (int i = 0; i < 8; ++i)
    m.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  m.push_back(msg("user", huge()));
  m.push_back(calling_one("c2"));
  m.push_back(result("c2", std::string(400, 'c')));
  m.push_back(msg("assistant", "end"));
  return m;
}

// The const operator[] needs the key to exist, so each message passed in must have "content". The
// is_string check skips content of other kinds, on which get<std::string>() would throw.
bool any_content_starts_with(const Json& messages, const std::string& prefix) {
  for (const auto& m : messages)
    if (m["content"].is_string() && m["content"].get<std::string>().starts_with(prefix))
      return true;
  return false;
}

// Without an llm_call no summary can be made, so neither the L3 nor the L5 marker may appear. L4
// rewrites a result in place, which leaves the number of messages unchanged.
TEST_F(Middleware, DefaultCallbackWithoutSummariesActsWithL1L2AndL4Only) {
  auto store = std::make_shared<memory::InMemoryStore>();
  FakeInner inner;
  auto wrapped = wrap_llm_call(
      inner.fn(), kModel,
      make_default_compact_callback({.model_id = kModel, .memory_store = store, .run_id = "r"}));
  // Must be in force during the call, because the stored results are filed under the current
  // tenant; the lookups below name the same one.
  context::TenantScope tenant("t3");
  (*wrapped)(long_conversation(), Json::array(), Json::object());
  const Json& sent = inner.messages.at(0);
  EXPECT_EQ(sent.size(), long_conversation().size());
  EXPECT_FALSE(any_content_starts_with(sent, "[L3"));
  EXPECT_FALSE(any_content_starts_with(sent, "[L5"));
  EXPECT_TRUE(any_content_starts_with(sent, "[L4 collapse: tool_call_id=c1"));
  EXPECT_EQ(store->count("t3"), 2);
  // Stored results are keyed by run id and tool call id, joined by a colon.
  EXPECT_TRUE(store->get("r:c2", "t3"));
}

// A summarizer error stays inside the default callback: it is logged, the layer leaves the
// messages as they were, and the model call still goes out without any failure placeholder in the
// conversation.
TEST_F(Middleware, DefaultCallbackWithAFailingSummarizerKeepsTheConversation) {
  FakeInner summaries;
  summaries.errors = {"down", "down"};
  FakeInner inner;
  auto wrapped = wrap_llm_call(
      inner.fn(), kModel,
      make_default_compact_callback({.model_id = kModel, .llm_call = summaries.fn()}));
  testing::LogCapture logs;
  (*wrapped)(long_conversation(), Json::array(), Json::object());
  EXPECT_EQ(summaries.messages.size(), 2u);  // L3 and L5 each tried once
  EXPECT_EQ(inner.messages.at(0).size(), long_conversation().size());
  EXPECT_FALSE(any_content_starts_with(inner.messages[0], "[summarize failed"));
  EXPECT_TRUE(logs.has("[l3_microcompact_async] summarizer 失败: down"));
  EXPECT_EQ(wrapped->consecutive_failures(), 0);
}

TEST_F(Middleware, DefaultCallbackWithSummariesShrinksEveryCallFromTheFullHistory) {
  FakeInner summaries;
  FakeInner inner;
  auto wrapped = wrap_llm_call(
      inner.fn(), kModel,
      make_default_compact_callback({.model_id = kModel, .llm_call = summaries.fn()}));
  const Json conversation = long_conversation();
  // The caller passes the full history both times, and the shortened list is not carried over. Two
  // summaries are therefore made on each call, four in all, and the same input yields the same
  // sent list.
  for (int call = 0; call < 2; ++call) (*wrapped)(conversation, Json::array(), Json::object());
  ASSERT_EQ(summaries.kwargs.size(), 4u);
  EXPECT_EQ(summaries.kwargs[0], Json({{"model", "deepseek/deepseek-v4"}}));
  EXPECT_EQ(summaries.kwargs[1], Json({{"model", "anthropic/claude-opus-4-7"}}));
  EXPECT_EQ(inner.messages[0], inner.messages[1]);
  const Json& sent = inner.messages[0];
  // Compaction must keep the system message first and the latest message last; only what lies
  // between may shrink.
  EXPECT_EQ(sent[0], msg("system", "sys"));
  EXPECT_TRUE(any_content_starts_with(sent, "[L5 auto-compact: 完整 session 历史"));
  EXPECT_LT(sent.size(), conversation.size());
  EXPECT_EQ(sent.back(), msg("assistant", "end"));
}

TEST_F(Middleware, TheAgentLoopRunsThroughTheWrapper) {
  FakeInner inner;
  auto wrapped = wrap_llm_call(inner.fn(), kModel);
  agent::Registry registry;
  agent_runtime::RunnerSettings settings;
  // The settings hold a plain pointer, so the registry is declared before the runner and outlives
  // it.
  settings.registry = &registry;
  settings.max_turns = 2;
  // The adapter runs calls through the same wrapper object, so its last decision can still be read
  // after the run.
  agent_runtime::AgentRunner runner(as_llm_call(wrapped), settings);
  agent_runtime::RunRequest request;
  request.trigger = "hr-ondemand";
  request.system_prompt = "sys";
  request.user_query = "q";
  const auto result = runner.run(request);
  EXPECT_EQ(result.status, agent_runtime::RunStatus::kDone);
  EXPECT_EQ(result.final_response, std::optional<std::string>("摘要S"));
  // A reply without tool calls ends the loop, so one call is made although two turns are allowed.
  ASSERT_EQ(inner.messages.size(), 1u);
  EXPECT_EQ(inner.messages[0], Json::array({msg("system", "sys"), msg("user", "q")}));
  EXPECT_EQ(wrapped->last_decision()->reason, "below_threshold");
}

}  // namespace
}  // namespace korvana::agent_context
