/*
 * Checks how tool arguments and chat messages in OpenAI's shape turn into an LLMResponse, and how
 * that response is written back out. The first test drives decode_tool_arguments alone; the second
 * meets the same decoding again inside from_openai_message. Several checks compare dumped text, so
 * key order and explicit nulls are part of what is held fixed.
 */
#include "src/ai/llm_response.hpp"

#include <gtest/gtest.h>

namespace korvana::ai {
namespace {

struct ArgCase {
  const char* name;
  // A C string here becomes a JSON string, the form in which arguments arrive as text to be
  // parsed; the structured cases hold an object or list already.
  Json raw;
  Json expected;
};

TEST(ToolArguments, DecodesEveryShapeIntoAnObject) {
  const std::vector<ArgCase> cases = {
      {"object text", "{\"q\":\"x\"}", Json{{"q", "x"}}},
      {"not json", "not json", Json{{"_raw", "not json"}}},
      {"list text", "[1,2]", Json{{"_value", Json::array({1, 2})}}},
      {"number text", "7", Json{{"_value", 7}}},
      {"structured object", Json{{"a", 1}}, Json{{"a", 1}}},
      {"structured list", Json::array({"a"}), Json{{"_value", Json::array({"a"})}}},
      {"null", nullptr, Json::object()},
      {"empty text", "", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tool_arguments(c.raw), c.expected) << c.name;
}

TEST(LLMResponse, FromOpenAIMessageNormalisesCallsAndUsage) {
  Json message = Json::parse(R"({
    "role": "assistant", "content": null,
    "tool_calls": [
      {"id": "call_1", "type": "function",
       "function": {"name": "jobs__list", "arguments": "{\"limit\": 3}"}},
      {"type": "function", "function": {"name": "memory__get"}},
      {"id": "", "function": {"name": "x", "arguments": "oops"}}
    ]})");
  auto r = LLMResponse::from_openai_message(message, "tool_calls", "m1",
                                            Json{{"prompt_tokens", 5}, {"completion_tokens", 2}});
  EXPECT_FALSE(r.content.has_value());
  ASSERT_EQ(r.tool_calls.size(), 3u);
  EXPECT_EQ(r.tool_calls[0].id, "call_1");
  EXPECT_EQ(r.tool_calls[0].name, "jobs__list");
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"limit", 3}}));
  // A call with no id and one with an empty id both get this placeholder, and absent arguments
  // become an empty object.
  EXPECT_EQ(r.tool_calls[1].id, "tc_unknown");
  EXPECT_EQ(r.tool_calls[1].arguments, Json::object());
  EXPECT_EQ(r.tool_calls[2].id, "tc_unknown");
  EXPECT_EQ(r.tool_calls[2].arguments, (Json{{"_raw", "oops"}}));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(dump_http(r.usage), R"({"prompt_tokens":5,"completion_tokens":2,"total_tokens":null})");
}

TEST(LLMResponse, ToDictKeepsKeyOrderAndNulls) {
  LLMResponse r;
  r.content = "hi";
  r.tool_calls.push_back({"c1", "t__x", Json{{"a", 1}}});
  EXPECT_EQ(dump_http(r.to_dict()),
            R"({"content":"hi","tool_calls":[{"id":"c1","name":"t__x","arguments":{"a":1}}],)"
            R"("finish_reason":"stop","model":"","usage":null})");
  // A null finish reason stays null here, while a default-constructed response says "stop".
  auto plain = LLMResponse::from_openai_message(Json{{"content", "ok"}}, std::nullopt, "", nullptr);
  EXPECT_TRUE(plain.tool_calls.empty());
  EXPECT_EQ(plain.to_dict()["finish_reason"], nullptr);
}

}  // namespace
}  // namespace korvana::ai
