/*
 * Chooses models by capability and runs calls over them with two nested loops. The outer loop
 * walks a chain of models ordered by price, speed and registry position; the inner one retries a
 * single model, waiting longer after each failure. A retryable failure that outlasts its retries
 * becomes CannotRetryError, the signal to move to the next model, while any other failure leaves
 * both loops unchanged. The router's mutex covers only reads of the model list, never a model
 * call. RouterAwareLLMCall sits on top, merging options and remembering which model answered last.
 */
#include "src/ai/capability_router.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::ai {
namespace {

auto router_log() { return core::logger("src.core.ai_router"); }

using enum ModelCapability;

// Items are put between single quotes as they are, with no escaping, so the result is meant for
// messages and logs rather than for parsing.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

std::string flag_text(bool b) { return b ? "True" : "False"; }

double default_random() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is shared by all threads and changes state on each draw, so draws are
  // serialized.
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The kind and text of a failure, for messages.
std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  // An exception_ptr can only be inspected by throwing it again and catching by type. `error` must
  // not be null here, since rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const HttpStatusError& e) {
    return {"HTTPStatusError", e.what()};
  } catch (const EmptyLLMResponseError& e) {
    return {"EmptyLLMResponseError", e.what()};
  } catch (const core::HttpError& e) {
    return {e.kind() == core::HttpError::kTimeout ? "TimeoutException" : "NetworkError", e.what()};
  } catch (const core::Cancelled& e) {
    return {"RuntimeError", e.what()};
  } catch (const std::exception& e) {
    return {"RuntimeError", e.what()};
  } catch (...) {
    return {"Exception", "unknown failure"};
  }
}

using SortKey = std::tuple<double, int, size_t>;

SortKey rank(const ModelSpec& m, bool cheap, bool fast, size_t tie) {
  // Tuples compare from left to right, so price outranks speed and position settles the rest.
  // Without `cheap` every price counts as 0.0; with both flags, being fast only decides between
  // models of equal output cost.
  return {cheap ? m.cost_per_1m_output : 0.0, (fast && m.capabilities.count(kFast)) ? -1 : 0, tie};
}

// The result points into `models`, so it is valid only while that vector lives and is not changed.
// The first match wins when two models share a name.
const ModelSpec* find_in(const std::vector<ModelSpec>& models, const std::string& name) {
  for (const auto& m : models)
    if (m.answers_to(name)) return &m;
  return nullptr;
}

}  // namespace

// ---- names and records --------------------------------------------------------

std::string capability_name(ModelCapability c) {
  switch (c) {
    case kReasoning:
      return "reasoning";
    case kToolUse:
      return "tool_use";
    case kLongContext:
      return "long_context";
    case kThinking:
      return "thinking";
    case kCheap:
      return "cheap";
    case kFast:
      return "fast";
    case kJsonMode:
      return "json_mode";
  }
  // Reached only by a value outside the enumerators; leaving `default` out of the switch lets the
  // compiler warn when a new capability has no name.
  return "";
}

std::string capability_list_text(const Capabilities& caps) {
  std::vector<std::string> names;
  for (auto c : caps) names.push_back(capability_name(c));
  return quoted_list(names);
}

bool ModelSpec::has(const Capabilities& caps) const {
  return std::all_of(caps.begin(), caps.end(), [&](auto c) { return capabilities.count(c) > 0; });
}

bool ModelSpec::answers_to(const std::string& name) const {
  return id == name || std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

std::vector<ModelSpec> default_model_registry() {
  // The entries are positional: id, capabilities, context window, input cost, output cost,
  // architecture, aliases. Reordering the fields of ModelSpec could swap the two costs without an
  // error.
  return {
      {"deepseek/deepseek-v4",
       {kReasoning, kToolUse, kLongContext, kThinking, kJsonMode},
       1048576,
       0.27,
       1.1,
       "transformer",
       {"deepseek-v4", "deepseek-v4-flash"}},
      {"anthropic/claude-opus-4-7",
       {kReasoning, kToolUse, kLongContext, kThinking, kJsonMode},
       1048576,
       15.0,
       75.0,
       "transformer",
       {"claude-opus-4.7"}},
      {"anthropic/claude-haiku-4-5",
       {kToolUse, kJsonMode, kCheap, kFast},
       200000,
       1.0,
       5.0,
       "transformer",
       {"claude-haiku-4.5"}},
  };
}

std::vector<ModelSpec> FallbackChain::models() const {
  std::vector<ModelSpec> out{primary};
  out.insert(out.end(), fallbacks.begin(), fallbacks.end());
  return out;
}

std::vector<std::string> FallbackChain::model_ids() const {
  std::vector<std::string> ids;
  for (const auto& m : models()) ids.push_back(m.id);
  return ids;
}

CannotRetryError::CannotRetryError(std::exception_ptr original, int attempts,
                                   std::optional<long> status)
    : std::runtime_error([&] {
        // Runs while the base class is built, before `original` is moved into its member, so the
        // pointer is still set. The count includes the first try: with 3 retries the text starts
        // "all 4 retries exhausted".
        auto [kind, text] = describe(original);
        return "all " + std::to_string(attempts) + " retries exhausted: " + kind + ": " + text;
      }()),
      original_(std::move(original)),
      attempts_(attempts),
      status_(status) {}

FallbackChainExhausted::FallbackChainExhausted(Attempts attempts)
    : std::runtime_error([&] {
        // Reads `attempts` before the member initializer moves it away, since the base class is
        // initialized first.
        std::vector<std::string> ids;
        for (const auto& a : attempts) ids.push_back(a.first);
        return "fallback chain exhausted (" + std::to_string(attempts.size()) +
               " models tried): " + quoted_list(ids);
      }()),
      attempts_(std::move(attempts)) {}

FallbackTriggeredError::FallbackTriggeredError(std::string original_model,
                                               std::string fallback_model, std::string reason)
    : std::runtime_error("Model fallback triggered: " + original_model + " → " + fallback_model +
                         ": " + reason),
      original_(std::move(original_model)),
      fallback_(std::move(fallback_model)),
      reason_(std::move(reason)) {}

// ---- reading failures -----------------------------------------------------------

std::optional<long> get_status_code(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const HttpStatusError& e) {
    return e.status();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> get_retry_after(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const HttpStatusError& e) {
    std::string v = e.header("retry-after");
    if (!v.empty()) return v;
  } catch (...) {
    // Any other failure carries no Retry-After.
  }
  return std::nullopt;
}

bool is_retryable_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const core::HttpError& e) {
    // An HttpError of another kind is not settled here; it falls through to the checks below.
    if (e.kind() == core::HttpError::kNetwork || e.kind() == core::HttpError::kTimeout) return true;
  } catch (...) {
    // Not a transport failure; the status code decides below.
  }
  // Once there is a status, it alone decides: a 404 is not retried even if its text says
  // "connection reset". The text markers count only for failures without a status.
  if (auto status = get_status_code(error)) return *status >= 500 || *status == 429;
  std::string text = core::lower(describe(error).second);
  for (const char* marker : {"connection reset", "broken pipe", "temporarily unavailable"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

long long get_retry_delay_ms(int attempt, const std::optional<std::string>& retry_after,
                             const RandomFn& random) {
  if (retry_after) {
    // The server's wait is used without jitter and without the MAX_DELAY_MS cap. A value that
    // parse_int rejects, or one of zero or less, falls through to the computed back-off.
    if (auto seconds = core::parse_int(core::trim(*retry_after)); seconds && *seconds > 0)
      return *seconds * 1000;
  }
  int exponent = std::clamp(attempt - 1, 0, 30);
  // The shift is held to 16 so it cannot overflow, which loses nothing: 500 << 6 is already 32000,
  // so the cap is met from attempt 7 on.
  long long base = std::min(MAX_DELAY_MS, BASE_DELAY_MS << std::min(exponent, 16));
  double r = random ? random() : default_random();
  // Keeping the random part below 1 holds the jitter under a quarter of the base even if a
  // supplied generator returns more. For attempt 3 the base is 2000, and a draw of 0.5 adds 250,
  // giving 2250 ms.
  double jitter = std::clamp(r, 0.0, 0.999999) * JITTER_RATIO * static_cast<double>(base);
  return static_cast<long long>(static_cast<double>(base) + jitter);
}

// ---- retry loop ---------------------------------------------------------------

void with_retry_impl(const std::function<void(int, RetryContext&)>& op,
                     const RetryOptions& options) {
  // max_retries counts the tries after the first, so 3 means four attempts; zero or a negative
  // number still gives one.
  const int total = std::max(1, options.max_retries + 1);
  RetryContext ctx;
  ctx.model = options.model;
  ctx.consecutive_429 = options.initial_consecutive_429;
  auto sleep = options.sleep ? options.sleep : core::real_sleep();
  for (int attempt = 1;; ++attempt) {
    ctx.attempts = attempt;
    if (options.on_attempt) {
      try {
        options.on_attempt(attempt, ctx);
      } catch (...) {
        // The observer is advisory; its failures never stop the call.
      }
    }
    std::exception_ptr error;
    try {
      op(attempt, ctx);
      ctx.consecutive_429 = 0;
      return;
    } catch (...) {
      // Holding the exception by pointer keeps it alive after the handler ends, so the
      // classifying, logging and sleeping below happen outside the catch block.
      error = std::current_exception();
    }
    ctx.last_error = error;
    ctx.last_status_code = get_status_code(error);
    std::string sc = ctx.last_status_code ? std::to_string(*ctx.last_status_code) : "None";
    if (!is_retryable_error(error)) {
      router_log()->debug("[retry] attempt {} non-retryable {} sc={}: {}", attempt,
                          describe(error).first, sc, describe(error).second);
      // Rethrown with its own type, so call_with_fallback_impl does not take it for an exhausted
      // model and the remaining models are not tried.
      std::rethrow_exception(error);
    }
    if (ctx.last_status_code == 429) ++ctx.consecutive_429;
    if (ctx.last_status_code == 529) ++ctx.consecutive_529;
    // Checked before the delay is computed, so the last failure is reported at once instead of
    // after a useless sleep.
    if (attempt >= total) {
      router_log()->warn("[retry] model={} exhausted after {} attempts: {}", ctx.model, attempt,
                         describe(error).second);
      throw CannotRetryError(error, attempt, ctx.last_status_code);
    }
    long long delay = get_retry_delay_ms(attempt, get_retry_after(error), options.random);
    ctx.delays_ms.push_back(delay);
    router_log()->info("[retry] model={} attempt {}/{} failed sc={}, sleep {}ms then retry: {}",
                       ctx.model, attempt, total, sc, delay,
                       core::utf8_prefix(describe(error).second, 200));
    // The loop does not look at the cancel token itself; it hands it to the sleep function, so a
    // replacement for `sleep` decides how a cancel during the wait is treated.
    sleep(std::chrono::milliseconds(delay), options.cancel);
  }
}

// ---- chains -------------------------------------------------------------------

std::optional<FallbackChain> build_fallback_chain(const std::vector<ModelSpec>& models,
                                                  const Capabilities& required, bool prefer_cheap,
                                                  bool prefer_fast,
                                                  const std::optional<std::string>& fallback_id) {
  // Holds pointers into `models` so that sorting moves small pairs instead of whole specs; the
  // specs are copied when the chain is filled.
  std::vector<std::pair<SortKey, const ModelSpec*>> fitting;
  for (size_t i = 0; i < models.size(); ++i)
    if (models[i].has(required))
      fitting.emplace_back(rank(models[i], prefer_cheap, prefer_fast, i), &models[i]);
  std::stable_sort(fitting.begin(), fitting.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The fallback is looked up by id or alias and is not checked against `required`, so it may lack
  // a capability that the caller asked for.
  const ModelSpec* fallback = fallback_id ? find_in(models, *fallback_id) : nullptr;
  FallbackChain chain;
  chain.required_capabilities = required;
  chain.prefer_cheap = prefer_cheap;
  chain.prefer_fast = prefer_fast;
  if (fitting.empty()) {
    if (!fallback) return std::nullopt;
    router_log()->warn("[fallback] required={} 无匹配，用 fallback model {} 兜底",
                       capability_list_text(required), fallback->id);
    chain.primary = *fallback;
    return chain;
  }
  chain.primary = *fitting.front().second;
  for (size_t i = 1; i < fitting.size(); ++i) chain.fallbacks.push_back(*fitting[i].second);
  // Compared by the resolved id, so a fallback given by alias is not added twice. With the default
  // registry and kFast required, only the haiku model fits, and deepseek/deepseek-v4 is appended
  // behind it although it is not fast.
  if (fallback) {
    auto ids = chain.model_ids();
    if (std::find(ids.begin(), ids.end(), fallback->id) == ids.end())
      chain.fallbacks.push_back(*fallback);
  }
  return chain;
}

std::vector<RouteDecision> chain_to_route_decisions(const FallbackChain& chain) {
  std::vector<RouteDecision> out;
  std::string caps = capability_list_text(chain.required_capabilities);
  out.push_back({chain.primary, chain.required_capabilities, "primary required=" + caps});
  // Numbered from 1, as the primary is not counted: the first entry here reads "fallback #1
  // required=...".
  for (size_t i = 0; i < chain.fallbacks.size(); ++i)
    out.push_back({chain.fallbacks[i], chain.required_capabilities,
                   "fallback #" + std::to_string(i + 1) + " required=" + caps});
  return out;
}

// ---- router -------------------------------------------------------------------

AICallRouter::AICallRouter(std::optional<std::vector<ModelSpec>> models,
                           std::string fallback_model_id)
    : models_(models ? std::move(*models) : default_model_registry()),
      fallback_id_(std::move(fallback_model_id)) {}

std::optional<ModelSpec> AICallRouter::find(const std::string& name) const {
  if (const ModelSpec* m = find_in(models_, name)) return *m;
  return std::nullopt;
}

RouteDecision AICallRouter::select(const Capabilities& required, bool prefer_cheap,
                                   bool prefer_fast) const {
  std::vector<ModelSpec> candidates;
  std::optional<ModelSpec> fallback;
  {
    // Fitting models are copied under the lock so that logging and choosing can run without it.
    // `find` takes no lock itself; doing so would lock this non-recursive mutex twice.
    std::lock_guard lock(mu_);
    for (const auto& m : models_)
      if (m.has(required)) candidates.push_back(m);
    if (candidates.empty()) fallback = find(fallback_id_);
  }
  std::string caps = capability_list_text(required);
  if (candidates.empty()) {
    if (!fallback)
      throw std::runtime_error("无 model 满足 required=" + caps + " 且 fallback " + fallback_id_ +
                               " 不存在");
    router_log()->warn("[ai_router] required={} 无匹配，fallback 到 {}", caps, fallback_id_);
    return {*fallback, required, "no_match_fallback:" + fallback_id_};
  }
  // Ties are settled by id here, not by registry position as in the chain, so the two can
  // disagree. With the default registry, kToolUse and no preference, this picks
  // anthropic/claude-haiku-4-5, while the chain starts with deepseek/deepseek-v4. With
  // prefer_cheap both choose the latter, at 1.1 against 5.0 and 75.0.
  auto key = [&](const ModelSpec& m) {
    return std::make_tuple(prefer_cheap ? m.cost_per_1m_output : 0.0,
                           (prefer_fast && m.capabilities.count(kFast)) ? -1 : 0, m.id);
  };
  auto best = std::min_element(candidates.begin(), candidates.end(),
                               [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return {*best, required,
          "selected by required=" + caps + ", cheap=" + flag_text(prefer_cheap) +
              ", fast=" + flag_text(prefer_fast)};
}

std::vector<ModelSpec> AICallRouter::list_models() const {
  std::lock_guard lock(mu_);
  return models_;
}

std::optional<FallbackChain> AICallRouter::build_fallback_chain(const Capabilities& required,
                                                                bool prefer_cheap,
                                                                bool prefer_fast) const {
  // The `ai::` prefix is needed, since the plain name would find this member function. list_models
  // hands over a copy and releases the lock before the chain is built.
  return ai::build_fallback_chain(list_models(), required, prefer_cheap, prefer_fast, fallback_id_);
}

void AICallRouter::call_with_fallback_impl(const std::function<void(const ModelSpec&)>& op,
                                           const FallbackOptions& options) const {
  auto chain = build_fallback_chain(options.required, options.prefer_cheap, options.prefer_fast);
  if (!chain)
    throw std::runtime_error("无 model 满足 required=" + capability_list_text(options.required) +
                             " 且 fallback '" + fallback_id_ + "' 不存在");
  // The chain holds its own copies of the models, so the calls below run without the router's lock
  // and other threads can use the router meanwhile.
  auto models = chain->models();
  FallbackChainExhausted::Attempts attempts;
  for (size_t i = 0; i < models.size(); ++i) {
    const ModelSpec& model = models[i];
    router_log()->info("[ai_router.call_with_fallback] 尝试 #{}/{} model={}", i + 1, models.size(),
                       model.id);
    // Fresh options for each model, so attempts and back-off start over after a switch. Three
    // models with 3 retries each make at most 12 calls.
    RetryOptions retry;
    retry.max_retries = options.max_retries_per_model;
    retry.model = model.id;
    retry.sleep = options.sleep;
    retry.random = options.random;
    retry.cancel = options.cancel;
    try {
      with_retry_impl([&](int, RetryContext&) { op(model); }, retry);
      return;
    } catch (const CannotRetryError& e) {
      // Keeps the underlying failure instead of the CannotRetryError around it, so a caller can
      // pass it to get_status_code.
      attempts.emplace_back(model.id, e.original_error());
      router_log()->warn(
          "[ai_router.call_with_fallback] model {} 全 {} 次 retry 用完 → 切到下个 fallback (剩 {} "
          "个)",
          model.id, e.attempts(), models.size() - i - 1);
    }
  }
  // Reached only when each model in the chain ended in CannotRetryError, so `attempts` has one
  // entry per model.
  throw FallbackChainExhausted(std::move(attempts));
}

AICallRouter& get_default_router() {
  static AICallRouter router;  // built once, thread-safe
  return router;
}

// ---- router-aware call --------------------------------------------------------

LLMResponse RouterAwareLLMCall::operator()(const Json& messages, const Json& tools,
                                           const Json& options) {
  // Options are merged key by key at the top level: a nested object in `options` replaces the
  // default one whole. Defaults that are not an object count as empty.
  Json merged = default_kwargs.is_object() ? default_kwargs : Json::object();
  if (options.is_object())
    for (const auto& [k, v] : options.items()) merged[k] = v;
  ToolChatOptions base = tool_options_from_json(merged);
  AICallRouter& r = router ? *router : get_default_router();
  FallbackOptions fo;
  fo.required = required;
  fo.prefer_cheap = prefer_cheap;
  fo.prefer_fast = prefer_fast;
  fo.max_retries_per_model = max_retries_per_model;
  fo.sleep = sleep;
  fo.random = random;
  // The token from the parsed options also goes to the retry loop, so the waits between attempts
  // get the same token as the chat call.
  fo.cancel = base.cancel;
  return r.call_with_fallback(
      [&](const ModelSpec& model) {
        core::logger("src.core.ai_router")
            ->debug("[router-aware-llm] calling chat_with_tools model={} required={}", model.id,
                    capability_list_text(required));
        // Each attempt works on its own copy of the options, because the chain's model id
        // overwrites whatever model they named.
        ToolChatOptions o = base;
        o.model = model.id;
        LLMResponse resp =
            chat_fn ? chat_fn(messages, tools, o) : chat_with_tools(messages, tools, o);
        // Locked only after the reply has arrived, so concurrent calls do not wait for each other.
        // The last one to finish sets the value, and a failed attempt leaves it unchanged.
        std::lock_guard lock(mu_);
        last_selected_ = model.id;
        return resp;
      },
      fo);
}

std::optional<std::string> RouterAwareLLMCall::last_selected_model() const {
  // Empty until a first call has succeeded. The lock is needed because another thread may be
  // writing the string while it is copied out.
  std::lock_guard lock(mu_);
  return last_selected_;
}

}  // namespace korvana::ai
