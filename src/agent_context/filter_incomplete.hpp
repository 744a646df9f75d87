// The incomplete-call filter: providers refuse an assistant message whose
// tool calls have no result, and a tool result whose call is not in the
// list. The filter drops both kinds, so a call and its results always stay
// or go together:
// - an assistant message is dropped when one of its tool uses ("tool_calls",
//   or "tool_use" content blocks) has a non-empty id that no tool message
//   ("tool_call_id") or user "tool_result" block ("tool_use_id") answers;
//   tool uses without an id never drop a message;
// - a tool message is dropped when its non-empty "tool_call_id" was not
//   issued by a kept assistant message before it.
// Everything else stays, in order, as the same maps. Applying the filter to
// its own output changes nothing.
#pragma once
#include <vector>

#include "src/agent_context/messages.hpp"

namespace korvana::agent_context {

Json filter_incomplete_tool_calls(const Json& messages);
MessageList filter_incomplete_tool_calls(const MessageList& messages);

// Which messages of a JSON array the filter keeps (1) or drops (0).
std::vector<char> incomplete_call_keep_flags(const Json& messages);

}  // namespace korvana::agent_context
