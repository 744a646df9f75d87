#include <gtest/gtest.h>

#include "src/agent_context/filter_incomplete.hpp"

namespace korvana::agent_context {
namespace {

Json call(const char* id) {
  return Json{{"id", id}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}};
}
Json assistant_calling(std::vector<const char*> ids) {
  Json calls = Json::array();
  for (const char* id : ids) calls.push_back(call(id));
  return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
}
Json result(const char* id) { return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }
Json user(const char* text) { return Json{{"role", "user"}, {"content", text}}; }

TEST(IncompleteCallFilter, CallsAndResultsStayOrGoTogether) {
  struct Case {
    std::string label;
    Json messages;
    std::vector<size_t> kept;
  };
  const std::vector<Case> cases = {
      {"complete exchange", Json::array({user("q"), assistant_calling({"a"}), result("a"), user("next")}),
       {0, 1, 2, 3}},
      {"one of two answered: the call and its answered result go",
       Json::array({user("q"), assistant_calling({"a", "b"}), result("a"), user("next")}), {0, 3}},
      {"unanswered trailing call", Json::array({user("q"), assistant_calling({"a"})}), {0}},
      {"call without id never drops", Json::array({user("q"), assistant_calling({""})}), {0, 1}},
      {"result whose call is gone", Json::array({user("q"), result("zz"), user("next")}), {0, 2}},
      {"result before its call", Json::array({result("a"), assistant_calling({"a"}), user("n")}), {2}},
      {"result without id stays", Json::array({user("q"), Json{{"role", "tool"}, {"content", "x"}}}), {0, 1}},
      {"content-block form",
       Json::parse(R"([{"role": "assistant", "content": [{"type": "tool_use", "id": "u1", "name": "t", "input": {}}]},
                       {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "u1", "content": "ok"}]}])"),
       {0, 1}},
      {"content-block call unanswered",
       Json::parse(R"([{"role": "assistant", "content": [{"type": "tool_use", "id": "u1"}]}, {"role": "user", "content": "x"}])"),
       {1}},
      {"empty", Json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json expected = Json::array();
    for (size_t i : c.kept) expected.push_back(c.messages[i]);
    const Json filtered = filter_incomplete_tool_calls(c.messages);
    EXPECT_EQ(filtered, expected);
    EXPECT_EQ(filter_incomplete_tool_calls(filtered), filtered);  // a fixed point

    const MessageList list = to_message_list(c.messages);
    const MessageList kept = filter_incomplete_tool_calls(list);
    ASSERT_EQ(kept.size(), c.kept.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], list[c.kept[i]]);  // the same messages
  }
}

}  // namespace
}  // namespace korvana::agent_context
