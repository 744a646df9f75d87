/*
 * Wraps each JSON message once, keeping its role and token estimate beside it, and turns whole
 * conversations into lists of shared messages and back. Malformed input is taken as it is: a value
 * that is not an object gets an empty role, and the accessors answer null, empty or false instead
 * of throwing.
 */
#include "src/agent_context/messages.hpp"

#include "src/agent_context/budget.hpp"

namespace korvana::agent_context {

ChatMessage::ChatMessage(Json value) : ChatMessage(std::move(value), -1) {}

ChatMessage::ChatMessage(Json value, int64_t tokens) : value_(std::move(value)), tokens_(tokens) {
  if (value_.is_object())
    if (auto it = value_.find("role"); it != value_.end() && it->is_string())
      role_ = it->get<std::string>();
  // A negative count means "not estimated yet". The estimate reads value_, because the parameter
  // has been moved from by now.
  if (tokens_ < 0) tokens_ = estimate_message_tokens(value_);
}

const std::string* ChatMessage::text_content() const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find("content");
  if (it == value_.end() || !it->is_string()) return nullptr;
  // Points into value_, so it holds only as long as this message lives.
  return it->get_ptr<const std::string*>();
}

std::string ChatMessage::tool_call_id() const {
  if (!value_.is_object()) return {};
  auto it = value_.find("tool_call_id");
  return it != value_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The role is "assistant" only if value_ is an object, so the lookup needs no type check.
bool ChatMessage::calls_tools() const {
  if (role_ != "assistant") return false;
  auto it = value_.find("tool_calls");
  return it != value_.end() && it->is_array() && !it->empty();
}

MessagePtr make_message(Json value) {
  return std::make_shared<const ChatMessage>(std::move(value));
}

MessagePtr make_message(Json value, int64_t tokens) {
  return std::make_shared<const ChatMessage>(std::move(value), tokens);
}

MessageList to_message_list(const Json& messages) {
  MessageList out;
  if (!messages.is_array()) return out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(make_message(m));
  return out;
}

Json to_json(const MessageList& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(m->json());
  return out;
}

}  // namespace korvana::agent_context
