// The executor hands each call its own call id, in the tool's checks and in
// the call, and leaves the turn's context as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/agent/guards.hpp"
#include "src/agent/orchestrator.hpp"

namespace korvana::agent {
namespace {

// Records the call id seen by each check and returns the one seen by the call. A missing id is
// recorded as an empty string, so it fails the comparison instead of throwing inside the tool.
class CallIdTool : public Tool {
 public:
  CallIdTool()
      : Tool(ToolDef::from_json(
            {{"name", "t.ids"}, {"description", "ids"}, {"input_schema", {{"type", "object"}}}})) {}
  // A default Check passes, which the run needs in order to reach the permission check and the
  // call.
  Check validate_input(const Json&, const ToolContext& ctx) override {
    seen_validate.push_back(ctx.tool_use_id.value_or(""));
    return {};
  }
  Check check_permissions(const Json&, const ToolContext& ctx) override {
    seen_permit.push_back(ctx.tool_use_id.value_or(""));
    return {};
  }
  Json call(const Json&, const ToolContext& ctx, const ProgressFn&) override {
    return Json{{"id", ctx.tool_use_id.value_or("")}};
  }
  std::vector<std::string> seen_validate, seen_permit;
};

TEST(ToolCallId, EveryCallCarriesItsOwnCallId) {
  // The probes are process-wide; clearing them keeps one set elsewhere from denying these calls.
  set_rpa_pause_probe(nullptr);
  set_active_hours_probe(nullptr);
  set_quota_probe(nullptr);
  Registry reg;
  // The test keeps its own shared pointer so that the recorded ids can be read after the run.
  auto tool = std::make_shared<CallIdTool>();
  reg.register_tool(tool);
  ToolContext ctx;
  RunToolsOptions o;
  o.registry = &reg;
  // Two calls to the same tool object, so an id kept from the first would show up in the second.
  auto results = run_tools(
      {ToolUse{"a1", "t.ids", Json::object()}, ToolUse{"b2", "t.ids", Json::object()}}, ctx, o);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output["id"], "a1");
  EXPECT_EQ(results[1].output["id"], "b2");
  EXPECT_EQ(tool->seen_validate, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(tool->seen_permit, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_FALSE(ctx.tool_use_id.has_value());
}

}  // namespace
}  // namespace korvana::agent
