// The normalised reply of a tool-calling LLM call, whatever transport or
// provider served it. Plain values; conversion is the only behaviour.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::ai {

struct LLMToolCall {
  std::string id = "tc_unknown";    // the model's call id
  std::string name;                 // the tool name as the model wrote it
  Json arguments = Json::object();  // always a JSON object

  // {"id", "name", "arguments"}
  Json to_dict() const;
};

struct LLMResponse {
  std::optional<std::string> content;  // null when the reply had no text
  std::vector<LLMToolCall> tool_calls;
  std::optional<std::string> finish_reason = "stop";
  std::string model;
  // {"prompt_tokens", "completion_tokens", "total_tokens"} (each an integer
  // or null) or null; in proxy mode whatever object the server sent.
  Json usage = nullptr;

  // {"content", "tool_calls", "finish_reason", "model", "usage"}
  Json to_dict() const;

  // Builds a reply from a chat-completions `message` object (its "content"
  // and "tool_calls"). `usage`, when an object, is copied into the
  // three-key form with missing counts null. Never throws on malformed
  // tool calls or arguments.
  static LLMResponse from_openai_message(const Json& message,
                                         const std::optional<std::string>& finish_reason,
                                         const std::string& model, const Json& usage);
};

// Tool-call arguments as an object: text is parsed as JSON (text that does
// not parse gives {"_raw": text}; empty text gives {}); null gives {}; a
// value that is not an object gives {"_value": value}.
Json decode_tool_arguments(const Json& raw);

// One tool call from a reply entry: {"id", "function": {"name",
// "arguments"}} or the flat {"id", "name", "arguments"} of the proxy form.
LLMToolCall tool_call_from_json(const Json& entry);

// The three-key usage form of a usage object; null when `usage` is not an
// object.
Json normalize_usage(const Json& usage);

}  // namespace korvana::ai
