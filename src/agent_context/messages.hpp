// Chat messages as the context operations hold them.
//
// A message is a map in the OpenAI chat-completions form ("role",
// "content" as text or content blocks or null, "tool_calls" on assistant
// messages, "tool_call_id" on tool messages). The context operations never
// change a list or a message they were given: a ChatMessage is immutable
// once made and lists share it by pointer, so a layer that changes one
// message makes a new one and every other message passes through uncopied.
// Its token estimate is taken once, when it is made.
//
//   MessageList list = to_message_list(json_messages);   // the one copy
//   CompactionResult r = compact_context(list, {...});
//   Json out = to_json(r.messages);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::agent_context {

class ChatMessage {
 public:
  explicit ChatMessage(Json value);
  // For callers that already estimated `value` (estimate_message_tokens).
  ChatMessage(Json value, int64_t tokens);

  const Json& json() const { return value_; }
  const std::string& role() const { return role_; }
  // The estimate of estimate_message_tokens (4 included).
  int64_t tokens() const { return tokens_; }
  // "content" when it is text, else nullptr.
  const std::string* text_content() const;
  // "tool_call_id", empty when absent or not text.
  std::string tool_call_id() const;
  // An assistant message whose "tool_calls" list is not empty.
  bool calls_tools() const;

 private:
  Json value_;
  std::string role_;
  int64_t tokens_ = 0;
};

using MessagePtr = std::shared_ptr<const ChatMessage>;
using MessageList = std::vector<MessagePtr>;

MessagePtr make_message(Json value);
MessagePtr make_message(Json value, int64_t tokens);
// Copies each message of a JSON array once; anything else gives an empty list.
MessageList to_message_list(const Json& messages);
Json to_json(const MessageList& messages);

}  // namespace korvana::agent_context
