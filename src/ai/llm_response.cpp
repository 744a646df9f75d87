/*
 * Turns the message of a chat-completions reply into an LLMResponse and writes that form back as
 * JSON. from_openai_message drives the reading: it reduces the usage, then passes each tool call
 * entry through tool_call_from_json, whose arguments go through decode_tool_arguments. A part that
 * is missing or of the wrong type becomes null or a default, so one malformed tool call leaves the
 * others readable.
 */
#include "src/ai/llm_response.hpp"

namespace korvana::ai {

Json LLMToolCall::to_dict() const {
  return Json{{"id", id}, {"name", name}, {"arguments", arguments}};
}

Json LLMResponse::to_dict() const {
  Json calls = Json::array();
  for (const auto& call : tool_calls) calls.push_back(call.to_dict());
  Json out;
  // An explicit null keeps the key present and keeps a reply without text distinct from one whose
  // text is empty.
  out["content"] = content ? Json(*content) : Json(nullptr);
  out["tool_calls"] = std::move(calls);
  out["finish_reason"] = finish_reason ? Json(*finish_reason) : Json(nullptr);
  out["model"] = model;
  out["usage"] = usage;
  return out;
}

Json decode_tool_arguments(const Json& raw) {
  if (raw.is_null()) return Json::object();
  Json value = raw;
  if (raw.is_string()) {
    const std::string& text = raw.get_ref<const std::string&>();
    if (text.empty()) return Json::object();
    // The discarded value marks a failed parse, because null is itself valid JSON: the text "null"
    // ends as {"_value": null} and "[1]" as {"_value": [1]}.
    static const Json kUnparsed = Json::value_t::discarded;
    value = parse_json_or(text, kUnparsed);
    if (value.is_discarded()) return Json{{"_raw", text}};
  }
  if (value.is_object()) return value;
  return Json{{"_value", value}};
}

LLMToolCall tool_call_from_json(const Json& entry) {
  LLMToolCall call;
  // An entry that is not an object still yields a call, with the default id and an empty name.
  if (!entry.is_object()) return call;
  std::string id = json_str(entry, "id");
  if (!id.empty()) call.id = id;
  const Json* holder = &entry;
  auto fn = entry.find("function");
  if (fn != entry.end() && fn->is_object()) holder = &*fn;
  call.name = json_str(*holder, "name");
  auto args = holder->find("arguments");
  call.arguments = args == holder->end() ? Json::object() : decode_tool_arguments(*args);
  return call;
}

Json normalize_usage(const Json& usage) {
  if (!usage.is_object()) return nullptr;
  Json out;
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
    auto it = usage.find(key);
    // A count written as 12.0 is a float and becomes null.
    out[key] = (it != usage.end() && it->is_number_integer()) ? *it : Json(nullptr);
  }
  return out;
}

LLMResponse LLMResponse::from_openai_message(const Json& message,
                                             const std::optional<std::string>& finish_reason,
                                             const std::string& model, const Json& usage) {
  LLMResponse r;
  r.finish_reason = finish_reason;
  r.model = model;
  r.usage = normalize_usage(usage);
  if (!message.is_object()) {
    r.content = std::nullopt;
    return r;
  }
  auto content = message.find("content");
  if (content != message.end() && content->is_string())
    r.content = content->get<std::string>();
  else
    r.content = std::nullopt;
  auto calls = message.find("tool_calls");
  if (calls != message.end() && calls->is_array()) {
    for (const auto& entry : *calls) r.tool_calls.push_back(tool_call_from_json(entry));
  }
  return r;
}

}  // namespace korvana::ai
