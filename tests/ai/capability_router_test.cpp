/*
 * Checks how the router picks models and how failures are retried. Table-driven tests feed
 * required capabilities and preferences to the chain builder and to the router's selection, then
 * compare model ids and reason texts. Further tests run scripted failures through the delay
 * formula, the error classification and the retry loop, and then through the fallback chain that
 * moves from one model to the next. Sleep and random hooks are replaced where a retry loop runs,
 * so no test really waits.
 */
#include "src/ai/capability_router.hpp"

#include <gtest/gtest.h>

namespace korvana::ai {
namespace {

using enum ModelCapability;
using std::chrono::milliseconds;

// The failure is wrapped in an exception_ptr so that tables and scripts can store it by value and
// rethrow it as often as needed with its HttpStatusError type intact.
std::exception_ptr status_error(long status, core::Headers headers = {}) {
  return std::make_exception_ptr(
      HttpStatusError(status, std::move(headers), "HTTP " + std::to_string(status)));
}

struct ChainCase {
  const char* name;
  Capabilities required;
  bool cheap, fast;
  // nullopt means the caller gives no fallback at all, which differs from naming an id the
  // registry does not know.
  std::optional<std::string> fallback;
  std::vector<std::string> expected;  // empty: no chain
};

// Matching models come first and the fallback joins the same chain without being repeated. In the
// "fast" row claude-haiku-4-5 moves to the front and the fallback deepseek-v4 stays second, so
// naming a fallback does not pin it to a place. An alias such as "deepseek-v4-flash" ends up as
// the full registry id. With no match and an unknown fallback there is no chain.
TEST(FallbackChain, OrdersByPreferencesThenRegistryOrder) {
  const std::vector<ChainCase> cases = {
      {"tool_use",
       {kToolUse},
       false,
       false,
       "deepseek/deepseek-v4",
       {"deepseek/deepseek-v4", "anthropic/claude-opus-4-7", "anthropic/claude-haiku-4-5"}},
      {"cheap",
       {kToolUse},
       true,
       false,
       "deepseek/deepseek-v4",
       {"deepseek/deepseek-v4", "anthropic/claude-haiku-4-5", "anthropic/claude-opus-4-7"}},
      {"fast",
       {kToolUse},
       false,
       true,
       "deepseek/deepseek-v4",
       {"anthropic/claude-haiku-4-5", "deepseek/deepseek-v4", "anthropic/claude-opus-4-7"}},
      {"no match uses fallback",
       {kCheap, kReasoning},
       false,
       false,
       "deepseek/deepseek-v4",
       {"deepseek/deepseek-v4"}},
      {"fallback by alias",
       {kCheap, kReasoning},
       false,
       false,
       "deepseek-v4-flash",
       {"deepseek/deepseek-v4"}},
      {"no match, unknown fallback", {kCheap, kReasoning}, false, false, "nope/x", {}},
      {"fallback appended though lacking caps",
       {kFast},
       false,
       false,
       "deepseek/deepseek-v4",
       {"anthropic/claude-haiku-4-5", "deepseek/deepseek-v4"}},
      {"no fallback given", {kFast}, false, false, std::nullopt, {"anthropic/claude-haiku-4-5"}},
  };
  auto registry = default_model_registry();
  for (const auto& c : cases) {
    auto chain = build_fallback_chain(registry, c.required, c.cheap, c.fast, c.fallback);
    // A row without a chain has to stop here, because the checks below dereference the optional.
    if (c.expected.empty()) {
      EXPECT_FALSE(chain.has_value()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT: a missing chain must end the test before chain-> is evaluated, at
    // the cost of skipping the later rows.
    ASSERT_TRUE(chain.has_value()) << c.name;
    EXPECT_EQ(chain->model_ids(), c.expected) << c.name;
    EXPECT_EQ(chain->size(), c.expected.size()) << c.name;
  }
}

TEST(FallbackChain, RouteDecisionsNamePrimaryAndFallbacks) {
  auto chain = AICallRouter().build_fallback_chain({kToolUse});
  ASSERT_TRUE(chain);
  auto decisions = chain_to_route_decisions(*chain);
  ASSERT_EQ(decisions.size(), 3u);
  // The reason is numbered by position: index 0 is the primary and index n is "fallback #n", so
  // the third entry reads "fallback #2".
  EXPECT_EQ(decisions[0].reason, "primary required=['tool_use']");
  EXPECT_EQ(decisions[2].reason, "fallback #2 required=['tool_use']");
  EXPECT_EQ(decisions[2].model_id(), "anthropic/claude-haiku-4-5");
}

struct SelectCase {
  const char* name;
  Capabilities required;
  bool cheap, fast;
  std::string model;
  std::string reason;
};

// select() breaks ties differently from the chain. For kToolUse without preferences it returns
// claude-haiku-4-5, the lowest id in alphabetical order, while the chain for the same input starts
// with deepseek-v4. The reason texts print booleans as True and False and lists with quoted names,
// and are compared as exact strings.
TEST(AICallRouter, SelectTable) {
  const std::vector<SelectCase> cases = {
      {"ties fall to the first id",
       {kToolUse},
       false,
       false,
       "anthropic/claude-haiku-4-5",
       "selected by required=['tool_use'], cheap=False, fast=False"},
      {"cheapest output",
       {kReasoning},
       true,
       false,
       "deepseek/deepseek-v4",
       "selected by required=['reasoning'], cheap=True, fast=False"},
      {"nothing required",
       {},
       false,
       true,
       "anthropic/claude-haiku-4-5",
       "selected by required=[], cheap=False, fast=True"},
      {"no match",
       {kCheap, kReasoning},
       false,
       false,
       "deepseek/deepseek-v4",
       "no_match_fallback:deepseek/deepseek-v4"},
  };
  AICallRouter router;
  for (const auto& c : cases) {
    auto d = router.select(c.required, c.cheap, c.fast);
    EXPECT_EQ(d.model_id(), c.model) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
  // With an unknown fallback and no matching model there is nothing left to select, so select()
  // has to throw. The text is compared in full, which is why this uses try and catch instead of
  // EXPECT_THROW.
  AICallRouter lost(std::nullopt, "nope/x");
  try {
    lost.select({kCheap, kReasoning});
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "无 model 满足 required=['cheap', 'reasoning'] 且 fallback nope/x 不存在");
  }
}

// The delay is 500 ms doubled per attempt, capped at 32000, plus up to a quarter of that as
// jitter. Attempt 2 with random 0.5 gives 1000 + 125 = 1125. Attempt 9 would be 128000, is capped
// to 32000, and then gains 4000, so jitter can exceed the cap. A positive number of seconds in
// Retry-After replaces all this without jitter; "0", a date or a word falls back to the formula.
TEST(RetryDelay, BackoffJitterAndRetryAfter) {
  struct Case {
    int attempt;
    std::optional<std::string> retry_after;
    double random;
    long long expected;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt, 0.0, 500},
      {1, std::nullopt, 0.999999, 624},
      {2, std::nullopt, 0.5, 1125},
      {3, std::nullopt, 0.0, 2000},
      {7, std::nullopt, 0.0, 32000},
      {9, std::nullopt, 0.5, 36000},
      {1, " 7 ", 0.9, 7000},
      {1, "0", 0.0, 500},
      {2, "Wed, 21 Oct 2015 07:28:00 GMT", 0.0, 1000},
      {1, "soon", 0.0, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_retry_delay_ms(c.attempt, c.retry_after, [&] { return c.random; }), c.expected)
        << "attempt " << c.attempt << " retry-after " << c.retry_after.value_or("-");
  }
}

// Status errors are judged by their code, transport errors by their type, and plain runtime errors
// by a case-insensitive look at their text. An empty reply counts as not retryable here, although
// the LLM client's own tests expect such replies to be tried again under some finish reasons.
TEST(RetryClassification, RetryableTable) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"503", status_error(503), true},
      {"429", status_error(429), true},
      {"400", status_error(400), false},
      {"404", status_error(404), false},
      {"network", std::make_exception_ptr(core::HttpError(core::HttpError::kNetwork, "refused")),
       true},
      {"timeout", std::make_exception_ptr(core::HttpError(core::HttpError::kTimeout, "slow")),
       true},
      {"broken pipe text", std::make_exception_ptr(std::runtime_error("write: BROKEN Pipe")), true},
      {"reset text", std::make_exception_ptr(std::runtime_error("Connection reset by peer")), true},
      {"empty reply", std::make_exception_ptr(EmptyLLMResponseError("empty LLM response")), false},
      {"plain", std::make_exception_ptr(std::runtime_error("bad")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.error), c.retryable) << c.name;
  EXPECT_EQ(get_status_code(status_error(502)), 502);
  EXPECT_EQ(get_retry_after(status_error(429, {{"Retry-After", "3"}})), "3");
  // A missing header gives nullopt, not an empty string, so a caller can tell "not sent" from a
  // value.
  EXPECT_FALSE(get_retry_after(status_error(429)).has_value());
}

// Fails with the scripted failures in order, then succeeds.
struct Script {
  std::vector<std::exception_ptr> failures;
  // Serves both as the index of the next failure and as the count of all calls, the successful one
  // included.
  int calls = 0;
  int operator()(int, RetryContext&) {
    // The increment takes effect before the exception leaves, so a failed call is counted too and
    // the next call moves on to the next failure.
    if (calls < static_cast<int>(failures.size())) std::rethrow_exception(failures[calls++]);
    ++calls;
    return 42;
  }
};

// max_retries counts the extra attempts: 2 allows three calls with two waits between them, and
// there is no wait after the last failure. Negative values act like 0, which still makes one call.
// Running out of retries wraps the error in CannotRetryError, while a non-retryable error leaves
// with its own type.
TEST(WithRetry, AttemptsWaitsAndOutcomes) {
  struct Case {
    const char* name;
    int max_retries;
    std::vector<std::exception_ptr> failures;
    int expected_calls;
    size_t expected_sleeps;
    const char* outcome;  // "ok", "cannot_retry", "raw"
  };
  const std::vector<Case> cases = {
      {"success first", 3, {}, 1, 0, "ok"},
      {"two 503 then ok", 3, {status_error(503), status_error(503)}, 3, 2, "ok"},
      {"zero retries gives one attempt", 0, {status_error(503)}, 1, 0, "cannot_retry"},
      {"exhausted",
       2,
       {status_error(503), status_error(503), status_error(503)},
       3,
       2,
       "cannot_retry"},
      {"non-retryable raised as is", 3, {status_error(400)}, 1, 0, "raw"},
      {"negative counts as zero", -5, {status_error(500)}, 1, 0, "cannot_retry"},
  };
  for (const auto& c : cases) {
    Script script{c.failures};
    std::vector<long long> slept;
    RetryOptions o;
    o.max_retries = c.max_retries;
    o.model = "m";
    o.sleep = [&](milliseconds d, const core::CancelToken&) { slept.push_back(d.count()); };
    // Zero jitter makes the waits exact, so they can be compared below with 500 << i: 500, 1000
    // and so on.
    o.random = [] { return 0.0; };
    std::string outcome;
    try {
      // std::ref keeps the count on this script, which is read after the call; a copy would leave
      // script.calls at 0.
      EXPECT_EQ(with_retry(std::ref(script), o), 42) << c.name;
      outcome = "ok";
    } catch (const CannotRetryError& e) {
      outcome = "cannot_retry";
      EXPECT_EQ(e.attempts(), c.expected_calls) << c.name;
      // rfind with position 0 is a "starts with" test, so the text of the last error after the
      // prefix stays open.
      EXPECT_EQ(
          std::string(e.what()).rfind(
              "all " + std::to_string(e.attempts()) + " retries exhausted: HTTPStatusError: ", 0),
          0u)
          << e.what();
    } catch (const HttpStatusError&) {
      outcome = "raw";
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(script.calls, c.expected_calls) << c.name;
    EXPECT_EQ(slept.size(), c.expected_sleeps) << c.name;
    for (size_t i = 0; i < slept.size(); ++i)
      EXPECT_EQ(slept[i], 500LL << i) << c.name << " wait " << i;
  }
}

// The two counters do not reset each other: after 429, 529, 429 the 429 counter has gone from its
// initial 1 to 3 although a 529 came between. The observer runs once per attempt, the successful
// fourth included, and its exception must not change the result.
TEST(WithRetry, ContextCountsStatusesAndObserverFailuresAreIgnored) {
  Script script{{status_error(429), status_error(529), status_error(429)}};
  std::vector<int> observed;
  RetryOptions o;
  o.max_retries = 3;
  o.initial_consecutive_429 = 1;
  o.sleep = [](milliseconds, const core::CancelToken&) {};
  o.random = [] { return 0.0; };
  RetryContext seen;
  o.on_attempt = [&](int attempt, const RetryContext& ctx) {
    observed.push_back(attempt);
    // Copied before the throw, so after the call it holds the context given to the last attempt.
    seen = ctx;
    throw std::runtime_error("observer failure");
  };
  EXPECT_EQ(with_retry(std::ref(script), o), 42);
  EXPECT_EQ(observed, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(seen.consecutive_429, 3);  // 1 initial + two 429s before the last attempt
  EXPECT_EQ(seen.consecutive_529, 1);
  EXPECT_EQ(seen.delays_ms, (std::vector<long long>{500, 1000, 2000}));
  EXPECT_EQ(seen.last_status_code, 429);
}

TEST(CallWithFallback, MovesOnAfterRetryableFailuresOnly) {
  AICallRouter router;
  FallbackOptions o;
  o.required = {kToolUse};
  // One attempt per model, so that each entry in tried stands for a move along the chain and not
  // for a repeat.
  o.max_retries_per_model = 0;
  o.sleep = [](milliseconds, const core::CancelToken&) {};

  std::vector<std::string> tried;
  auto answer = router.call_with_fallback(
      [&](const ModelSpec& m) -> std::string {
        tried.push_back(m.id);
        // The first two models fail and the third answers, so the result must be the last id of
        // the chain.
        if (tried.size() < 3) std::rethrow_exception(status_error(503));
        return m.id;
      },
      o);
  EXPECT_EQ(answer, "anthropic/claude-haiku-4-5");

  tried.clear();
  try {
    router.call_with_fallback(
        [&](const ModelSpec& m) -> int {
          tried.push_back(m.id);
          std::rethrow_exception(status_error(503));
        },
        o);
    // FAIL() returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const FallbackChainExhausted& e) {
    ASSERT_EQ(e.attempts().size(), 3u);
    // Attempts are kept in chain order as pairs of model id and error, so the status of each
    // failure can still be read afterwards.
    EXPECT_EQ(e.attempts()[1].first, "anthropic/claude-opus-4-7");
    EXPECT_EQ(get_status_code(e.attempts()[0].second), 503);
    EXPECT_STREQ(e.what(),
                 "fallback chain exhausted (3 models tried): ['deepseek/deepseek-v4', "
                 "'anthropic/claude-opus-4-7', 'anthropic/claude-haiku-4-5']");
  }

  tried.clear();
  // A 400 would fail the same way on any model, so the chain stops after one try and the original
  // HttpStatusError comes out, not FallbackChainExhausted.
  EXPECT_THROW(router.call_with_fallback(
                   [&](const ModelSpec& m) -> int {
                     tried.push_back(m.id);
                     std::rethrow_exception(status_error(400));
                   },
                   o),
               HttpStatusError);
  EXPECT_EQ(tried.size(), 1u);

  AICallRouter lost(std::nullopt, "nope/x");
  o.required = {kCheap, kReasoning};
  EXPECT_THROW(lost.call_with_fallback([](const ModelSpec&) { return 1; }, o), std::runtime_error);
}

// Options given with the call win over default_kwargs: temperature 0.5 replaces 0.1, while
// max_tokens 99 survives from the defaults. A "model" option is ignored because the router chooses
// the model.
TEST(RouterAwareLLMCall, MergesOptionsAndRecordsTheAnsweringModel) {
  RouterAwareLLMCall call;
  call.default_kwargs = {{"temperature", 0.1}, {"max_tokens", 99}};
  call.sleep = [](milliseconds, const core::CancelToken&) {};
  std::vector<std::pair<std::string, double>> seen;
  call.chat_fn = [&](const Json&, const Json&, const ToolChatOptions& o) {
    seen.emplace_back(*o.model, o.temperature);
    EXPECT_EQ(o.max_tokens, 99);
    // The first model fails once and the second entry in seen is already another model, so a 502
    // leads on without a repeat on the same one.
    if (seen.size() == 1) throw HttpStatusError(502, {}, "HTTP 502");
    LLMResponse r;
    r.content = "done";
    return r;
  };
  // Empty until a call has been answered; afterwards it names the model that answered, not the
  // first one tried.
  EXPECT_FALSE(call.last_selected_model());
  auto r = call(Json::array({{{"role", "user"}, {"content", "hi"}}}), Json::array(),
                Json{{"temperature", 0.5}, {"model", "ignored/model"}});
  EXPECT_EQ(r.content, "done");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, double>{"deepseek/deepseek-v4", 0.5}));
  EXPECT_EQ(seen[1].first, "anthropic/claude-opus-4-7");
  EXPECT_EQ(call.last_selected_model(), "anthropic/claude-opus-4-7");
}

}  // namespace
}  // namespace korvana::ai
