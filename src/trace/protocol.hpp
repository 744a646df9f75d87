// Protocol extraction and analysis over the recorded traffic: the actions
// seen in a trace (grouped by action tag, "__manual__" for untagged calls),
// the call chain of one action with static files, telemetry and pre-flight
// requests left out, and an LLM description of that chain's protocol,
// cached per action and chain under `protocol/` in the user data root.
//
// Nothing sent to the LLM carries a cookie or token value: the store has
// redacted them already, and the cookie and token entries of the selected
// headers are dropped from the analysis message as well.
//
//   Json calls = extract_action_calls(store, {.action_tag = "send_message"});
//   Json result = analyze(store, "send_message", calls);
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::trace {

class TraceStore;

inline constexpr const char* kManualTag = "__manual__";

// Whether a call (method, URL) is noise: OPTIONS/HEAD, static files,
// telemetry hosts (TRACE_NOISE_HOSTS, comma list), tracking paths.
bool is_noise_call(const std::string& method, const std::string& url);
// Empty for an empty body; trimmed; over 600 characters cut with
// "... (<length>B total)".
std::string shorten_body(const std::string& body);

struct ActionFilter {
  std::string session_id{};
  std::optional<std::string> action_tag{};  // nothing: every call
  std::optional<int64_t> since_ms{};
  std::optional<int64_t> until_ms{};
  bool include_noise = false;
  int64_t limit_events = 5000;
};

// {action_tag (null for untagged), total_calls, error_calls, first_ts_ms,
// last_ts_ms}, most recently active first.
Json list_actions(TraceStore& store, const std::string& session_id = "",
                  std::optional<int64_t> since_ms = std::nullopt,
                  std::optional<int64_t> until_ms = std::nullopt);
// The call records in time order.
Json extract_action_calls(TraceStore& store, const ActionFilter& filter);

// The cache file of a chain: protocol/<tag folder>/<key>.json.
std::filesystem::path analysis_cache_path(const std::string& action_tag, const Json& calls);
std::optional<Json> get_cached(const std::string& action_tag, const Json& calls);

// The chat call (messages, temperature, max tokens, timeout seconds); the
// LLM client by default.
using ProtocolChat = std::function<std::string(const Json& messages, double temperature,
                                               int max_tokens, double timeout_s)>;
// {analysis, cached, calls_count, cache_path} or {analysis: null, cached:
// false, calls_count, error[, raw_text]}. Throws std::runtime_error when
// the reply is JSON but not an object.
Json analyze(const std::string& action_tag, const Json& calls, bool use_cache = true,
             const ProtocolChat& chat = {});

}  // namespace korvana::trace
