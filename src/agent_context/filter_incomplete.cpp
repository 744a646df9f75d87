/*
 * Decides which messages of a conversation are kept by matching the ids of tool calls with the ids
 * of their results. Both public filters end in filter_keep_flags, which holds one flag per message
 * and repeats filter_walk until a walk clears none. A walk first gathers the answered ids of the
 * whole list, then goes front to back and clears flags. Those flags and a log count are all that
 * passes from one walk to the next; the output lists are built from the flags afterwards.
 */
#include "src/agent_context/filter_incomplete.hpp"

#include <unordered_set>

#include "src/core/log.hpp"

namespace korvana::agent_context {
namespace {

auto filter_log() { return core::logger("src.agent_context.filter_incomplete"); }

const std::string& fi_role_of(const Json& m) {
  // Static so that the fallback can be returned by reference; a plain local would dangle after the
  // return.
  static const std::string none;
  if (!m.is_object()) return none;
  auto it = m.find("role");
  return it != m.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

std::string fi_string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The ids of an assistant message's tool uses (empty ids included, as "").
std::vector<std::string> fi_tool_use_ids(const Json& m) {
  std::vector<std::string> ids;
  if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array() && !calls->empty()) {
    for (const auto& c : *calls) ids.push_back(fi_string_at(c, "id"));
    return ids;
  }
  // Reached only when "tool_calls" is missing, empty or not an array, so a message with both forms
  // is judged by "tool_calls" alone.
  if (auto content = m.find("content"); content != m.end() && content->is_array())
    for (const auto& block : *content)
      if (fi_string_at(block, "type") == "tool_use") ids.push_back(fi_string_at(block, "id"));
  return ids;
}

// One walk; returns how many it dropped.
template <class At>
int filter_walk(size_t n, const At& at, std::vector<char>& keep, int& dropped_assistants) {
  // Position plays no part here: a result anywhere in the list counts as an answer, and the second
  // loop checks the order. Messages dropped by an earlier walk are skipped, so their results stop
  // counting.
  std::unordered_set<std::string> answered;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const Json& m = at(i);
    const std::string& role = fi_role_of(m);
    if (role == "tool") {
      if (auto id = fi_string_at(m, "tool_call_id"); !id.empty()) answered.insert(std::move(id));
    } else if (role == "user") {
      if (auto content = m.find("content"); content != m.end() && content->is_array())
        for (const auto& block : *content)
          if (fi_string_at(block, "type") == "tool_result")
            if (auto id = fi_string_at(block, "tool_use_id"); !id.empty())
              answered.insert(std::move(id));
    }
  }
  int dropped = 0;
  std::unordered_set<std::string> issued;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const Json& m = at(i);
    const std::string& role = fi_role_of(m);
    if (role == "assistant") {
      const auto ids = fi_tool_use_ids(m);
      bool complete = true;
      // One unanswered id condemns the whole message. With calls a and b and a tool message for a
      // only, the assistant message goes, a is never added to issued, and the tool message for a
      // falls later in this same walk.
      for (const auto& id : ids)
        if (!id.empty() && !answered.count(id)) complete = false;
      if (!complete) {
        filter_log()->debug("[filter_incomplete] 移除孤儿 assistant message (tool_calls={})",
                            ids.size());
        keep[i] = 0;
        ++dropped;
        ++dropped_assistants;
        continue;
      }
      for (const auto& id : ids)
        if (!id.empty()) issued.insert(id);
    } else if (role == "tool") {
      const std::string id = fi_string_at(m, "tool_call_id");
      if (!id.empty() && !issued.count(id)) {
        filter_log()->debug("[filter_incomplete] 移除孤儿 tool message (tool_call_id={})", id);
        keep[i] = 0;
        ++dropped;
      }
    }
  }
  return dropped;
}

template <class At>
std::vector<char> filter_keep_flags(size_t n, const At& at) {
  // For [tool result a, assistant calling a], walk one drops the result, walk two finds a
  // unanswered and drops the assistant message, and walk three drops nothing and ends the loop. A
  // walk repeats only after clearing a flag, so n messages need at most n + 1 walks.
  std::vector<char> keep(n, 1);
  int dropped_assistants = 0;
  // A result dropped for coming before its call can leave that call
  // unanswered, so walk until nothing more drops (normally once).
  while (filter_walk(n, at, keep, dropped_assistants) > 0) {
  }
  if (dropped_assistants > 0)
    filter_log()->info(
        "[filter_incomplete] {} 条 incomplete assistant message 已剔除（防 API 400）",
        dropped_assistants);
  return keep;
}

}  // namespace

// A non-array gives an empty vector, so check the type before indexing the flags. The lambda's
// explicit reference return type avoids a deep copy of a message at each access.
std::vector<char> incomplete_call_keep_flags(const Json& messages) {
  if (!messages.is_array()) return {};
  return filter_keep_flags(messages.size(), [&](size_t i) -> const Json& { return messages[i]; });
}

Json filter_incomplete_tool_calls(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  const auto keep = incomplete_call_keep_flags(messages);
  for (size_t i = 0; i < messages.size(); ++i)
    if (keep[i]) out.push_back(messages[i]);
  return out;
}

// Kept entries are the same message objects as in the input; only the list is new.
MessageList filter_incomplete_tool_calls(const MessageList& messages) {
  const auto keep = filter_keep_flags(messages.size(),
                                      [&](size_t i) -> const Json& { return messages[i]->json(); });
  MessageList out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i)
    if (keep[i]) out.push_back(messages[i]);
  return out;
}

}  // namespace korvana::agent_context
