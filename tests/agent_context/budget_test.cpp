/*
 * Pins the numbers that decide when a conversation must be shortened. Token estimates come first,
 * since the rest is measured in them; then the limits derived for a model, the decision to
 * compact, and the warning levels shown on the way there. Many inputs sit exactly on a limit or
 * one token beside it, so changing a margin or a comparison breaks a row. The last two groups read
 * environment switches, so they set or unset them before calling.
 */
#include "src/agent_context/budget.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::agent_context {
namespace {

// n counts characters, not bytes: chars(3) is nine bytes long with the default unit.
std::string chars(size_t n, const char* unit = "字") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The estimate is the number of code points divided by 3 and rounded down, but at least 1 for text
// that is not empty: 5 gives 1, 6 gives 2, 6003 gives 2001. Blank characters count like others.
TEST(TokenEstimate, TextsCountCodePoints) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},
      {chars(1), 1},
      {chars(3), 1},
      {chars(5, "a"), 1},
      {chars(6), 2},
      {chars(6003, "a"), 2001},
      {"\u3000\u3000\u3000", 1},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text;
}

// A message costs 4 plus its text. In the third case the name "abcdef" gives 2 and the arguments
// "{}" give 1, estimated separately, so 7 in all. In the last one only the text part counts; the
// image, the bare string and the number add nothing.
TEST(TokenEstimate, MessagesAddContentToolCallsAndFour) {
  const std::pair<const char*, int64_t> cases[] = {
      {R"([])", 0},
      {R"([{"role": "user", "content": ""}])", 4},
      {R"([{"role": "assistant", "content": null,
            "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "abcdef", "arguments": "{}"}}]}])",
       7},
      {R"([{"role": "user", "content": [{"type": "text", "text": "abcdef"}, {"type": "image_url"}, "raw"]},
           {"role": "tool", "tool_call_id": "c1", "content": 12}])",
       2 + 4 + 4},
  };
  for (const auto& [json, tokens] : cases) {
    const Json messages = Json::parse(json);
    EXPECT_EQ(estimate_messages_tokens(messages), tokens) << json;
    // The raw JSON and the message list must agree, since callers may hold either.
    EXPECT_EQ(estimate_messages_tokens(to_message_list(messages)), tokens) << json;
  }
  const std::vector<MemoryItem> items = {
      {.role = "assistant", .content = "abcdef", .token_estimate = 0},
      {.role = "assistant", .content = "x", .token_estimate = 10}};
  // An estimate of 0 means not yet known and is worked out from the text, 2 for "abcdef"; the
  // other item's 10 is taken as given. No 4 per item is added.
  EXPECT_EQ(estimate_memory_items_tokens(items), 12);
}

TEST(TokenBudget, ModelRowsAndUnknownModels) {
  struct Case {
    std::string model;
    int64_t window, reserved, effective, threshold, warning, blocking;
    bool warns;
  };
  // The columns hang together: effective is window minus reserved, threshold is 13000 below
  // effective, warning 20000 below threshold, blocking 3000 below effective. For the 200000 window
  // that is 191808, 178808, 158808 and 188808. An unknown model gets the deepseek-v4 numbers and a
  // log line.
  const Case cases[] = {
      {"deepseek-v4", 1048576, 16384, 1032192, 1019192, 999192, 1029192, false},
      {"DEEPSEEK-V4", 1048576, 16384, 1032192, 1019192, 999192, 1029192, false},
      {"claude-haiku-4.5", 200000, 8192, 191808, 178808, 158808, 188808, false},
      {"gpt-unknown", 1048576, 16384, 1032192, 1019192, 999192, 1029192, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    testing::LogCapture logs;
    const TokenBudget b = build_token_budget(c.model);
    // The budget keeps the name as asked for, even in another case or when the numbers are a
    // fallback.
    EXPECT_EQ(b.model_id, c.model);
    EXPECT_EQ(
        std::tie(b.context_window, b.reserved_for_output, b.effective_window,
                 b.autocompact_threshold, b.warning_threshold, b.error_threshold, b.blocking_limit),
        std::tie(c.window, c.reserved, c.effective, c.threshold, c.warning, c.warning, c.blocking));
    EXPECT_EQ(logs.has("[autocompact] 未知 model " + c.model +
                       "，fallback 到 deepseek/deepseek-v4 元数据"),
              c.warns);
  }
  TokenBudget zero;
  // A window of 0 must give 0 and not divide by it.
  EXPECT_EQ(zero.percent_left(0), 0.0);
  const TokenBudget b = build_token_budget("deepseek-v4");
  EXPECT_EQ(b.percent_left(b.effective_window * 2), 0.0);
  EXPECT_DOUBLE_EQ(b.percent_left(b.effective_window / 4), 75.0);
}

TEST(CompactDecisionTest, ReasonsInOrder) {
  struct Case {
    int64_t usage;
    int failures;
    std::optional<std::string> source;
    std::optional<std::string> disable_auto;
    std::string reason;
  };
  // The rows fix which reason wins when more than one applies. The recursion guard comes before
  // the disable switch, and the switch before the circuit breaker, which opens at 3 failures. The
  // threshold is inclusive: 1019191 is below it and 1019192 is not. The switch ignores case but
  // not spaces, and "on" does not count.
  const Case cases[] = {
      {1019191, 0, {}, {}, "below_threshold"},
      {1019192, 0, {}, {}, "threshold_exceeded"},
      {1019192, 3, {}, {}, "circuit_broken"},
      {1019192, 2, {}, {}, "threshold_exceeded"},
      {1019192, 0, "compact", "1", "recursion_guard"},
      {1019192, 0, "session_memory", {}, "recursion_guard"},
      {1019192, 0, "agent", {}, "threshold_exceeded"},
      {1019192, 5, {}, "Yes", "disabled"},
      {1019192, 0, {}, " yes", "threshold_exceeded"},
      {1019192, 0, {}, "on", "threshold_exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + " " + c.disable_auto.value_or("-"));
    testing::EnvGuard env;
    // Unset so that a value from the shell running the tests cannot switch compaction off.
    env.unset("DISABLE_COMPACT");
    if (c.disable_auto)
      env.set("DISABLE_AUTO_COMPACT", *c.disable_auto);
    else
      env.unset("DISABLE_AUTO_COMPACT");
    // The view points into the table's string, which outlives the call.
    const auto source = c.source ? std::optional<std::string_view>(*c.source) : std::nullopt;
    const CompactDecision d = should_auto_compact(c.usage, "deepseek-v4", c.failures, source);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.should_compact, c.reason == "threshold_exceeded");
    EXPECT_EQ(d.threshold, 1019192);
    EXPECT_EQ(d.token_usage, c.usage);
    EXPECT_EQ(d.consecutive_failures, c.failures);
  }
}

TEST(TokenWarning, LevelsAndTheDisabledWindow) {
  testing::EnvGuard env;
  env.unset("DISABLE_AUTO_COMPACT");
  env.unset("DISABLE_COMPACT");
  auto s = calculate_token_warning_state(178808, "claude-haiku-4.5");
  // With automatic compaction on, percent_left is measured against the compaction threshold,
  // 178808, so using exactly that leaves 0 although the window has room.
  EXPECT_EQ(s.to_dict(),
            Json::parse(R"({"percent_left": 0.0, "is_above_warning": true, "is_above_error": true,
                                         "is_above_autocompact_threshold": true, "is_at_blocking_limit": false})"));
  env.set("DISABLE_COMPACT", "TRUE");
  s = calculate_token_warning_state(95904, "claude-haiku-4.5");
  EXPECT_DOUBLE_EQ(s.percent_left, 50.0);  // of the effective window 191808
  // Far above the threshold, yet the flag stays false because compaction is off.
  EXPECT_FALSE(
      calculate_token_warning_state(10000000, "claude-haiku-4.5").is_above_autocompact_threshold);
  // The blocking limit does not depend on the switch.
  EXPECT_TRUE(calculate_token_warning_state(188808, "claude-haiku-4.5").is_at_blocking_limit);
}

}  // namespace
}  // namespace korvana::agent_context
