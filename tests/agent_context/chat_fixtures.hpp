// Small chat messages for the context tests.
#pragma once
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::agent_context::fixtures {

inline Json msg(const char* role, const std::string& content) {
  return Json{{"role", role}, {"content", content}};
}

// An assistant message that only calls tools, one call per id.
inline Json calling(const std::vector<std::string>& ids) {
  Json calls = Json::array();
  for (const auto& id : ids)
    calls.push_back(
        Json{{"id", id}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}});
  return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
}

inline Json result(const std::string& id, const std::string& content) {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

}  // namespace korvana::agent_context::fixtures
