// The one way to an LLM. Four operations carry every LLM call of the
// system; callers never choose a transport:
//
//  - proxy mode: the call is posted to the cloud server's LLM proxy
//    (`/api/ai/llm/...` on SYNC_SERVER_URL) with the agent token;
//  - direct mode: the call goes to an OpenAI-compatible chat-completions
//    provider, OpenRouter when OPENROUTER_API_KEY is set, else DeepSeek.
//
// Direct mode is used when DEPLOY_MODE is "remote", or when LOCAL_AI_ENABLED
// is on and a provider key is configured. Every call takes one slot of the
// process-wide cap (LLM_CONCURRENCY, default 5) per attempt; calls made
// outside requests (agent runs, scheduled work) hold at most
// LLM_CONCURRENCY - 1 of them when it is 2 or more, so that requests (the
// clients' LLM proxy calls) always keep one. A call made
// while serving a request (core::ServingRequest) waits for its slot at
// most LLM_SLOT_WAIT seconds (default 10; the single-attempt reasoner and
// stream LLM_SLOT_WAIT_LONG, default 60), then throws core::Overloaded;
// other work waits until cancelled. `chat` and
// `chat_with_tools` retry transient failures (3 attempts, waits of 1 s and
// 2 s); the stream and the proxy-mode reasoner make one attempt. Neither
// transport uses the machine's proxy settings unless LLM_TRUST_ENV is "1".
#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/ai/llm_response.hpp"
#include "src/core/cancel.hpp"
#include "src/core/concurrency.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"

namespace korvana::ai {

// A tool-calling reply with no text, no tool calls and a finish reason that
// is null or "length". Counted as transient by the chat client's retries.
class EmptyLLMResponseError : public std::runtime_error {
 public:
  explicit EmptyLLMResponseError(const std::string& what, LLMResponse response = {})
      : std::runtime_error(what), response_(std::move(response)) {}
  // The rejected reply.
  const LLMResponse& response() const { return response_; }

 private:
  LLMResponse response_;
};

// A provider or proxy answer with a status outside 2xx. 5xx and 429 are
// transient; every other status is permanent.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(long status, core::Headers headers, const std::string& what)
      : std::runtime_error(what), status_(status), headers_(std::move(headers)) {}
  long status() const { return status_; }
  const core::Headers& headers() const { return headers_; }
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;

 private:
  long status_;
  core::Headers headers_;
};

enum class LlmTransport { kProxy, kDirect };

struct ChatOptions {
  std::optional<std::string> model;  // nothing: DEEPSEEK_MODEL_FAST
  double temperature = 0.7;
  int max_tokens = 800;
  std::optional<double> timeout;  // seconds; nothing or 0: the default
  bool enable_thinking = false;
  bool json_mode = false;
  core::CancelToken cancel = core::CancelToken::none();
  // Nothing: chosen from the environment. Only the server's LLM proxy
  // routes set it (they always serve through the direct transport).
  std::optional<LlmTransport> transport;
};

struct ToolChatOptions {
  Json tool_choice = "auto";  // a word or a protocol object
  std::optional<std::string> model;
  double temperature = 0.3;
  int max_tokens = 1500;
  std::optional<double> timeout;
  bool enable_thinking = false;
  core::CancelToken cancel = core::CancelToken::none();
  std::optional<LlmTransport> transport;  // as in ChatOptions
};

// Options from a JSON map of the same names ("tool_choice", "model",
// "temperature", "max_tokens", "timeout", "enable_thinking"); missing or
// null keys keep their defaults.
ToolChatOptions tool_options_from_json(const Json& options);

// One event of a tool-calling stream: any number of {"delta", content},
// then exactly one {"final", response}.
struct StreamEvent {
  std::string type;
  std::string content;
  std::optional<LLMResponse> response;
};
using StreamHandler = std::function<void(const StreamEvent&)>;

// One completion; returns the reply text (direct mode: the message text,
// else its reasoning text, else ""). Retries transient failures.
// Throws: std::runtime_error when no transport is configured,
// HttpStatusError, core::HttpError, core::Cancelled.
std::string chat(const Json& messages, const ChatOptions& options = {});

// One tool-calling completion. Retries transient failures; an empty reply
// is retried and finally raised as EmptyLLMResponseError.
LLMResponse chat_with_tools(const Json& messages, const Json& tools,
                            const ToolChatOptions& options = {});

// The tool-calling call as a stream: `on_event` runs on the calling thread
// for every event, while the call's slot is held. No retry; a failure
// (including one thrown by `on_event`) propagates after the deltas already
// delivered, and no "final" event follows.
void chat_with_tools_stream(const Json& messages, const Json& tools, const ToolChatOptions& options,
                            const StreamHandler& on_event);

// A completion on the reasoning model with thinking on.
// `transport` as in ChatOptions.
std::string chat_reasoner(const Json& messages, int max_tokens = 2000,
                          const core::CancelToken& cancel = core::CancelToken::none(),
                          std::optional<LlmTransport> transport = std::nullopt);

// The transport the next call will use (reads the environment; logs the
// warning for LOCAL_AI_ENABLED without keys).
LlmTransport resolve_transport();

// Whether a call has a model to reach: the direct transport with a provider
// key, or the proxy with the server's address and agent token. The same for
// every company of the process; reads only what is already loaded and the
// environment.
bool model_configured();

// The model id sent on a proxy tool-calling call.
std::string proxy_model_alias(const std::optional<std::string>& model);

// The chat client's transient-failure test (empty replies, network
// failures and timeouts, status 5xx and 429).
bool is_transient_error(const std::exception_ptr& error);

// The process-wide cap on LLM calls in flight, created on first use with
// LLM_CONCURRENCY (scope "llm").
core::LoopAgnosticSemaphore& llm_semaphore();

// On the cloud server: how many companies it serves (the shell sets it;
// asked at each call, so the answer should be cached). With more than one,
// no company holds more than LLM_SLOTS_PER_COMPANY of the slots (default
// half of LLM_CONCURRENCY, rounded down, at least 1), requests and agent
// runs together; with one (or unset) a company may take every slot.
void set_companies_served(std::function<size_t()> count);
// The count set above; 1 when unset.
size_t companies_served();

// Test seams. The sleep between retries of `chat`, `chat_with_tools` and
// the task router (nullptr restores the real sleep).
void set_retry_sleep_for_tests(core::SleepFn sleep);
core::SleepFn retry_sleep();
// Forgets the provider client and the cap, so the next call builds them
// again from the environment as it is then.
void reset_llm_state_for_tests();

}  // namespace korvana::ai
