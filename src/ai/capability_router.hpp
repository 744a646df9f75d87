// Model choice by capability. A registry of models with their capabilities
// and prices; `select` picks one model for a request, `build_fallback_chain`
// orders every model that fits, and `call_with_fallback` runs an operation
// on each model of the chain in turn, retrying retryable failures with
// exponential back-off, jitter and the server's Retry-After, until one
// succeeds. `RouterAwareLLMCall` makes this the agent loop's LLM call.
#pragma once
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/ai/llm_client.hpp"
#include "src/ai/llm_response.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::ai {

enum class ModelCapability {
  kReasoning,
  kToolUse,
  kLongContext,
  kThinking,
  kCheap,
  kFast,
  kJsonMode
};
using Capabilities = std::vector<ModelCapability>;

// "reasoning", "tool_use", "long_context", "thinking", "cheap", "fast",
// "json_mode".
std::string capability_name(ModelCapability c);
// "['tool_use', 'cheap']" ("[]" for none).
std::string capability_list_text(const Capabilities& caps);

struct ModelSpec {
  std::string id;  // provider "/" model
  std::set<ModelCapability> capabilities;
  long long context_window = 0;
  double cost_per_1m_input = 0.0;
  double cost_per_1m_output = 0.0;
  std::string architecture = "transformer";
  std::vector<std::string> aliases;

  // True when the model has every capability of `caps` (true for none).
  bool has(const Capabilities& caps) const;
  // True when `name` is the id or one of the aliases.
  bool answers_to(const std::string& name) const;
};

// deepseek/deepseek-v4, anthropic/claude-opus-4-7, anthropic/claude-haiku-4-5
// (the order is the fallback chain's tie-break).
std::vector<ModelSpec> default_model_registry();
inline constexpr const char* kDefaultFallbackModel = "deepseek/deepseek-v4";

struct RouteDecision {
  ModelSpec spec;
  Capabilities matched_capabilities;
  std::string reason;
  const std::string& model_id() const { return spec.id; }
};

struct FallbackChain {
  Capabilities required_capabilities;
  ModelSpec primary;
  std::vector<ModelSpec> fallbacks;
  bool prefer_cheap = false;
  bool prefer_fast = false;

  // The primary, then the fallbacks in order.
  std::vector<ModelSpec> models() const;
  size_t size() const { return 1 + fallbacks.size(); }
  std::vector<std::string> model_ids() const;
};

struct RetryContext {
  std::string model;
  int attempts = 0;
  int consecutive_429 = 0;
  int consecutive_529 = 0;
  std::exception_ptr last_error;
  std::optional<long> last_status_code;
  std::vector<long long> delays_ms;
};

inline constexpr long long BASE_DELAY_MS = 500;
inline constexpr long long MAX_DELAY_MS = 32000;
inline constexpr double JITTER_RATIO = 0.25;
inline constexpr int DEFAULT_MAX_RETRIES = 3;

// The retry loop gave up on one model.
class CannotRetryError : public std::runtime_error {
 public:
  CannotRetryError(std::exception_ptr original, int attempts, std::optional<long> status);
  const std::exception_ptr& original_error() const { return original_; }
  int attempts() const { return attempts_; }
  std::optional<long> last_status_code() const { return status_; }

 private:
  std::exception_ptr original_;
  int attempts_;
  std::optional<long> status_;
};

// Every model of a chain gave up; `attempts` lists (model id, failure) in
// the order tried.
class FallbackChainExhausted : public std::runtime_error {
 public:
  using Attempts = std::vector<std::pair<std::string, std::exception_ptr>>;
  explicit FallbackChainExhausted(Attempts attempts);
  const Attempts& attempts() const { return attempts_; }

 private:
  Attempts attempts_;
};

// Offered to callers that switch models on their own; the router never
// raises it.
class FallbackTriggeredError : public std::runtime_error {
 public:
  FallbackTriggeredError(std::string original_model, std::string fallback_model,
                         std::string reason = "");
  const std::string& original_model() const { return original_; }
  const std::string& fallback_model() const { return fallback_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string original_, fallback_, reason_;
};

// A random number in [0, 1).
using RandomFn = std::function<double()>;

// The failure's HTTP status (HttpStatusError), or nothing.
std::optional<long> get_status_code(const std::exception_ptr& error);
// The failure's non-empty "retry-after" header, or nothing.
std::optional<std::string> get_retry_after(const std::exception_ptr& error);
// Transport failures (network, timeout), status 5xx and 429, and texts with
// "connection reset", "broken pipe" or "temporarily unavailable" (any case).
// Empty replies are not retryable here.
bool is_retryable_error(const std::exception_ptr& error);
// The wait before retry `attempt` (from 1): a Retry-After of whole seconds
// > 0 exactly; else 500 × 2^(attempt-1) ms capped at 32000, plus a jitter
// of [0, 0.25 × base). `random` defaults to a process-wide generator.
long long get_retry_delay_ms(int attempt, const std::optional<std::string>& retry_after,
                             const RandomFn& random = {});

struct RetryOptions {
  int max_retries = DEFAULT_MAX_RETRIES;
  std::string model;
  int initial_consecutive_429 = 0;
  // Called before each attempt; its failures are ignored.
  std::function<void(int, const RetryContext&)> on_attempt;
  core::SleepFn sleep;  // default: the real sleep
  RandomFn random;      // default: a process-wide generator
  core::CancelToken cancel = core::CancelToken::none();
};

// Runs `op(attempt, context)` up to max_retries + 1 times (at least once).
// A failure that is not retryable propagates as it is; the last retryable
// one becomes CannotRetryError.
void with_retry_impl(const std::function<void(int, RetryContext&)>& op,
                     const RetryOptions& options);

template <class F>
auto with_retry(F&& op, const RetryOptions& options = {}) {
  using R = std::invoke_result_t<F&, int, RetryContext&>;
  if constexpr (std::is_void_v<R>) {
    with_retry_impl([&](int a, RetryContext& c) { op(a, c); }, options);
  } else {
    std::optional<R> result;
    with_retry_impl([&](int a, RetryContext& c) { result.emplace(op(a, c)); }, options);
    return std::move(*result);
  }
}

// Orders the models with every required capability by (output cost when
// prefer_cheap, -1 for fast models when prefer_fast, position). With none,
// a chain of the fallback model alone when it names a model, else nothing.
// The fallback model is appended last when not already in the chain.
std::optional<FallbackChain> build_fallback_chain(
    const std::vector<ModelSpec>& models, const Capabilities& required, bool prefer_cheap = false,
    bool prefer_fast = false, const std::optional<std::string>& fallback_id = std::nullopt);

std::vector<RouteDecision> chain_to_route_decisions(const FallbackChain& chain);

struct FallbackOptions {
  Capabilities required;
  bool prefer_cheap = false;
  bool prefer_fast = false;
  int max_retries_per_model = DEFAULT_MAX_RETRIES;
  core::SleepFn sleep;
  RandomFn random;
  core::CancelToken cancel = core::CancelToken::none();
};

class AICallRouter {
 public:
  // Nothing: a copy of the default registry.
  explicit AICallRouter(std::optional<std::vector<ModelSpec>> models = std::nullopt,
                        std::string fallback_model_id = kDefaultFallbackModel);

  // Throws std::runtime_error when nothing fits and the fallback is unknown.
  RouteDecision select(const Capabilities& required = {}, bool prefer_cheap = false,
                       bool prefer_fast = false) const;
  std::vector<ModelSpec> list_models() const;
  std::optional<FallbackChain> build_fallback_chain(const Capabilities& required,
                                                    bool prefer_cheap = false,
                                                    bool prefer_fast = false) const;
  const std::string& fallback_model_id() const { return fallback_id_; }

  // Runs `op(model)` on each model of the chain through with_retry. Throws
  // std::runtime_error without a chain, FallbackChainExhausted when every
  // model gave up, or the first failure that is not retryable.
  void call_with_fallback_impl(const std::function<void(const ModelSpec&)>& op,
                               const FallbackOptions& options) const;

  template <class F>
  auto call_with_fallback(F&& op, const FallbackOptions& options) const {
    using R = std::invoke_result_t<F&, const ModelSpec&>;
    std::optional<R> result;
    call_with_fallback_impl([&](const ModelSpec& m) { result.emplace(op(m)); }, options);
    return std::move(*result);
  }

 private:
  std::optional<ModelSpec> find(const std::string& name) const;  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  std::vector<ModelSpec> models_;
  std::string fallback_id_;
};

// The process-wide router over the default registry.
AICallRouter& get_default_router();

// The agent loop's LLM call over a fallback chain: one chat_with_tools call
// per model, moving on after a retryable failure.
class RouterAwareLLMCall {
 public:
  using ChatFn =
      std::function<LLMResponse(const Json& messages, const Json& tools, const ToolChatOptions&)>;

  AICallRouter* router = nullptr;  // nullptr: get_default_router()
  Capabilities required = {ModelCapability::kToolUse};
  bool prefer_cheap = false;
  bool prefer_fast = false;
  int max_retries_per_model = 0;
  Json default_kwargs = Json::object();  // options of chat_with_tools
  core::SleepFn sleep;                   // between retries of one model
  RandomFn random;
  ChatFn chat_fn;  // default: chat_with_tools

  // `options` (names of ToolChatOptions) override `default_kwargs`. The
  // chain sets the model of each attempt; a "model" option is ignored.
  LLMResponse operator()(const Json& messages, const Json& tools,
                         const Json& options = Json::object());

  std::optional<std::string> last_selected_model() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> last_selected_;
};

}  // namespace korvana::ai
