/*
 * Runs a table of conversations through the filter that removes tool calls without results and
 * results without calls. Each row goes through the JSON overload and then, via to_message_list,
 * through the MessageList overload, and both must keep the messages at the same positions. The
 * filter is also applied to its own output, because dropping one message must not leave a new
 * orphan behind.
 */
#include "src/agent_context/filter_incomplete.hpp"

#include <gtest/gtest.h>

#include "tests/agent_context/chat_fixtures.hpp"

namespace korvana::agent_context {
namespace {

using fixtures::msg;

Json assistant_calling(std::vector<std::string> ids) { return fixtures::calling(ids); }
Json answer(const char* id) { return fixtures::result(id, "ok"); }
Json user(const char* text) { return msg("user", text); }

TEST(IncompleteCallFilter, CallsAndResultsStayOrGoTogether) {
  struct Case {
    std::string label;
    Json messages;
    // Positions in messages that survive, in their original order; {} means nothing is left.
    std::vector<size_t> kept;
  };
  // A call message is kept or dropped whole. With calls a and b but a result only for a, the
  // message goes, and a's result then has no call, so it goes too: {0, 3}. Order counts as well,
  // since a result placed ahead of its call does not answer it.
  const std::vector<Case> cases = {
      {"complete exchange",
       Json::array({user("q"), assistant_calling({"a"}), answer("a"), user("next")}),
       {0, 1, 2, 3}},
      {"one of two answered: the call and its answered result go",
       Json::array({user("q"), assistant_calling({"a", "b"}), answer("a"), user("next")}),
       {0, 3}},
      {"unanswered trailing call", Json::array({user("q"), assistant_calling({"a"})}), {0}},
      {"call without id never drops", Json::array({user("q"), assistant_calling({""})}), {0, 1}},
      {"result whose call is gone", Json::array({user("q"), answer("zz"), user("next")}), {0, 2}},
      {"result before its call",
       Json::array({answer("a"), assistant_calling({"a"}), user("n")}),
       {2}},
      {"result without id stays",
       Json::array({user("q"), Json{{"role", "tool"}, {"content", "x"}}}),
       {0, 1}},
      {"content-block form",
       Json::parse(
           R"([{"role": "assistant", "content": [{"type": "tool_use", "id": "u1", "name": "t", "input": {}}]},
                       {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "u1", "content": "ok"}]}])"),
       {0, 1}},
      {"content-block call unanswered",
       Json::parse(
           R"([{"role": "assistant", "content": [{"type": "tool_use", "id": "u1"}]}, {"role": "user", "content": "x"}])"),
       {1}},
      {"empty", Json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts as an array because a default Json is null, which would not equal the [] expected for
    // the empty row.
    Json expected = Json::array();
    for (size_t i : c.kept) expected.push_back(c.messages[i]);
    const Json filtered = filter_incomplete_tool_calls(c.messages);
    EXPECT_EQ(filtered, expected);
    EXPECT_EQ(filter_incomplete_tool_calls(filtered), filtered);  // a fixed point

    const MessageList list = to_message_list(c.messages);
    const MessageList kept = filter_incomplete_tool_calls(list);
    // Stops here on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(kept.size(), c.kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(kept[i], list[c.kept[i]]);  // the same messages
  }
}

}  // namespace
}  // namespace korvana::agent_context
