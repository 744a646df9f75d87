/*
 * Tests the tool registry and the tool model around it. Tools built from Json definitions are
 * registered, looked up by canonical name, exported name or alias, and exported as function
 * descriptions for a language model. Further tests cover the rewriting of names, the check of
 * argument text against a tool's schema, the derivation of child contexts, and the text a result
 * is turned into for the model.
 */
#include "src/agent/registry.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"

namespace korvana::agent {
namespace {

// The smallest concrete tool: it returns its arguments unchanged, since these tests look at
// definitions and lookups and not at what a call does.
class EchoTool : public Tool {
 public:
  explicit EchoTool(Json def) : Tool(ToolDef::from_json(def)) {}
  Json call(const Json& args, const ToolContext&, const ProgressFn&) override { return args; }
};

// Builds a tool whose schema demands one integer `n` and refuses other fields. Entries of `extra`
// are laid over the definition key by key, so {"description", "second"} replaces the default "d:"
// text and a new key such as "aliases" is added.
std::shared_ptr<Tool> tool(const std::string& name, Json extra = Json::object()) {
  Json def = {{"name", name},
              {"description", "d:" + name},
              {"input_schema",
               {{"type", "object"},
                {"properties", {{"n", {{"type", "integer"}}}}},
                {"required", {"n"}},
                {"additionalProperties", false}}}};
  for (const auto& [k, v] : extra.items()) def[k] = v;
  return std::make_shared<EchoTool>(def);
}

TEST(ToolRegistry, ExportedNamesAliasesAndReplacement) {
  korvana::testing::EnvGuard env;
  // Sanitising is on when the variable is absent; unsetting it keeps the caller's environment from
  // changing the expected names.
  env.unset("TOOLBUS_LLM_NAME_SANITIZE");
  Registry r;
  r.register_tool(tool("interview.propose_dimension_update", {{"is_read_only", true}}));
  r.register_tool(tool("job.list", {{"aliases", {"jobs"}}}));
  r.register_tool(tool("candidate.close"));
  auto names_of = [](const Json& exported) {
    std::vector<std::string> out;
    for (const auto& e : exported) out.push_back(e["function"]["name"]);
    return out;
  };
  // The export keeps the order of registration, which is not alphabetical here.
  EXPECT_EQ(names_of(r.export_for_llm()),
            (std::vector<std::string>{"interview__propose_dimension_update", "job__list",
                                      "candidate__close"}));
  // A model answers with the exported name, so lookup must lead from it back to the same tool.
  EXPECT_EQ(r.get("interview__propose_dimension_update"),
            r.get("interview.propose_dimension_update"));
  EXPECT_EQ(r.get("jobs")->name(), "job.list");
  EXPECT_EQ(r.get("nothing"), nullptr);

  auto replacement = tool("job.list", {{"description", "second"}});
  r.register_tool(replacement);  // replaced, keeps its place
  EXPECT_EQ(r.names(), (std::vector<std::string>{"interview.propose_dimension_update", "job.list",
                                                 "candidate.close"}));
  // Compares pointers, so the exported name must reach the new object and not the one it replaced.
  EXPECT_EQ(r.get("job__list"), replacement);

  // The filter fields are, in order, an allow list, a read-only switch and a name prefix.
  // "job__list" in the allow list matches nothing because the tool is called "job.list", and an
  // empty prefix excludes no tool.
  struct Case {
    ExportFilter filter;
    std::vector<std::string> names;
  } cases[] = {
      {{std::vector<std::string>{"job__list", "candidate.close"}, false, std::nullopt},
       {"candidate__close"}},  // filters compare canonical names
      {{std::nullopt, true, std::nullopt}, {"interview__propose_dimension_update"}},
      {{std::nullopt, false, std::string("")},
       {"interview__propose_dimension_update", "job__list", "candidate__close"}},
      {{std::nullopt, false, std::string("job.")}, {"job__list"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(r.export_for_llm(c.filter)), c.names);

  // Case and surrounding blanks do not matter in the value. The same registry now exports the
  // dotted name, so the setting is read at export and not at registration.
  env.set("TOOLBUS_LLM_NAME_SANITIZE", " OFF ");
  EXPECT_EQ(r.export_for_llm()[0]["function"]["name"], "interview.propose_dimension_update");
  EXPECT_EQ(r.export_for_llm()[0]["function"]["parameters"]["required"], Json::array({"n"}));
}

// A dot becomes two underscores, other replaced characters one each, counted per character and not
// per byte. "候选人.列表" gives 3 + 2 + 2 = 7.
TEST(ToolNames, SanitisingReplacesEachCharacterOutsideTheSetByOneUnderscore) {
  struct Case {
    const char* name;
    const char* exported;
  } cases[] = {
      {"interview.propose_dimension_update", "interview__propose_dimension_update"},
      {"a.b c/é", "a__b_c__"},     // "é" is two bytes, one character
      {"候选人.列表", "_______"},  // three-byte characters
      {"x😀-y", "x_-y"},            // a four-byte character
      {"A-z_09", "A-z_09"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_llm_name(c.name), c.exported) << c.name;
}

TEST(ToolModel, ArgumentsAreCheckedAgainstTheSchema) {
  auto t = tool("x.y");
  EXPECT_EQ(t->parse_arguments(R"({"n": 3})"), Json({{"n", 3}}));
  // In turn: no text, a missing `n`, a string for an integer, an undeclared field, an array at the
  // top, and text that is not Json. All must surface as the one exception type.
  for (const char* bad : {"", "{}", R"({"n": "3"})", R"({"n": 1, "m": 2})", "[1]", "{oops"})
    EXPECT_THROW(t->parse_arguments(bad), ToolArgumentsError) << bad;
  auto open = std::make_shared<EchoTool>(
      Json{{"name", "o"}, {"description", ""}, {"input_schema", {{"type", "object"}}}});
  // Blank text counts as an empty object, which a schema without required fields accepts.
  EXPECT_EQ(open->parse_arguments("  "), Json::object());
  // A schema that is itself invalid passes construction and fails at the first parse, with the
  // same exception as bad arguments.
  auto broken = std::make_shared<EchoTool>(
      Json{{"name", "b"}, {"description", ""}, {"input_schema", {{"type", 12}}}});
  EXPECT_THROW(broken->parse_arguments("{}"), ToolArgumentsError);
  // An unknown key in a definition is refused, so a misspelt option cannot be silently ignored.
  EXPECT_THROW(ToolDef::from_json({{"name", "a"},
                                   {"description", ""},
                                   {"input_schema", Json::object()},
                                   {"colour", "red"}}),
               std::invalid_argument);
}

TEST(ToolModel, ContextResultsAndPermissions) {
  ToolContext parent;
  parent.tenant_id = "t1";
  parent.turn_index = 2;
  parent.extras = {{"data_id", "d1"}};
  // Without a turn index the child inherits the parent's 2. Its extras are merged over a copy:
  // data_id becomes "d2" in the child and stays "d1" in the parent.
  ToolContext c = parent.child(std::nullopt, {{"data_id", "d2"}, {"job_id", 7}});
  EXPECT_EQ(c.correlation_id, parent.correlation_id);
  EXPECT_EQ(c.correlation_id.size(), 16u);
  EXPECT_EQ(c.turn_index, 2);
  EXPECT_EQ(c.get_extra("data_id"), "d2");
  EXPECT_EQ(parent.get_extra("data_id"), "d1");
  EXPECT_EQ(parent.get_extra("job_id", 0), 0);
  EXPECT_EQ(parent.child(5).turn_index, 5);

  // A null output is sent as the text "{}", so the content remains a Json string.
  EXPECT_EQ(ToolResult::ok("c1", "x", nullptr).to_llm_message().dump(),
            R"({"role":"tool","tool_call_id":"c1","content":"{}"})");
  // The content has a blank after the colon and keeps non-ASCII text unescaped, unlike the compact
  // form dump() gives the outer message.
  EXPECT_EQ(ToolResult::ok("c1", "x", {{"名", "值"}}).to_llm_message()["content"],
            "{\"名\": \"值\"}");
  EXPECT_EQ(ToolResult::fail("c2", "x", {ToolErrorKind::TIMEOUT, "slow", nullptr})
                .to_llm_message()["content"],
            R"({"error": {"kind": "timeout", "message": "slow", "detail": {}}})");
  // A result with neither success nor an error set must still tell the model something, hence the
  // internal "unknown" error.
  ToolResult bare;
  bare.tool_use_id = "c3";
  EXPECT_EQ(bare.to_llm_message()["content"],
            R"({"error": {"kind": "internal", "message": "unknown"}})");

  auto gated = tool("a.b", {{"requires_human_approval", true}});
  Check check = gated->check_permissions({}, parent);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.message, "tool requires human approval");
  EXPECT_TRUE(tool("a.c")->check_permissions({}, parent).ok);
}

}  // namespace
}  // namespace korvana::agent
