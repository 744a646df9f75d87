/*
 * Loads the HR product through ProductHost and checks what the host collects from it: models,
 * agent tools, quota policies and read-only prefixes, along with its manifest. Each test calls
 * install_hr_product before building the host, since the host is given the installed factories at
 * construction. The second test also hands the collected prefixes to the agent guards and asks
 * them about single tools.
 */
#include <set>

#include "src/auth/product_host.hpp"
#include "src/agent/guards.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr {
namespace {

TEST(HrProduct, LoadsThroughTheHostWhileTheSiblingProductStaysDegraded) {
  product::install_hr_product();
  auth::ProductHost host(auth::PRODUCT_ENTRYPOINTS, auth::installed_product_factories());
  EXPECT_EQ(host.names(), std::vector<std::string>{"hr"});
  auto hr = host.get("hr");
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->manifest().display_name, "AI Korvana");
  EXPECT_EQ(hr->manifest().roles, (std::vector<std::string>{"hr_leader", "hr", "viewer"}));
  EXPECT_TRUE(host.collect_routers().empty());
  ASSERT_EQ(host.collect_models().size(), 1u);
  EXPECT_EQ(host.collect_models()[0].module_paths, std::vector<std::string>{"hr"});
  // The test installs no factory for this entry point, and the host lists it as degraded while
  // still serving hr.
  ASSERT_EQ(host.degraded().size(), 1u);
  EXPECT_EQ(host.degraded()[0].first, "src.domains.qln.product:QlnProduct");
}

// The agent tools under the names the prompts and permission policies use,
// each declaring the quota action the guards count it under; the quota
// policies and read-only prefixes as the guards load them.
TEST(HrProduct, DeclaresItsAgentToolsQuotasAndReadOnlyPrefixes) {
  product::install_hr_product();
  auth::ProductHost host(auth::PRODUCT_ENTRYPOINTS, auth::installed_product_factories());
  std::set<std::string> names;
  for (const auto& tools : host.collect_tools())
    for (const auto& make : tools.tool_classes) {
      auto tool = make();
      names.insert(tool->name());
      // The declared action has to agree with quota_action_for, or a tool's calls would be counted
      // under a different action.
      EXPECT_EQ(tool->def().quota_action, agent_tools::quota_action_for(tool->name()))
          << tool->name();
      EXPECT_FALSE(tool->def().description.empty());
      // value() gives an empty string when type is absent, so such a schema fails the check
      // instead of throwing.
      EXPECT_EQ(tool->def().input_schema.value("type", ""), "object") << tool->name();
    }
  // Only presence is checked here, so further tools do not fail the test.
  for (const char* name : {"db.get_candidate", "db.get_interaction", "db.get_pool_row",
                           "db.get_job_detail", "schedule.followup_in", "schedule.escalate_to_hr",
                           "interview.propose_dimension_update"})
    EXPECT_TRUE(names.count(name)) << name;
  // Messages and invites map to one action and so draw on the same quota.
  EXPECT_EQ(agent_tools::quota_action_for("boss.send_message"), "send_message");
  EXPECT_EQ(agent_tools::quota_action_for("boss.send_invite"), "send_message");

  std::vector<std::pair<std::string, std::string>> policies;
  for (const auto& p : host.collect_quota_policies())
    policies.emplace_back(p.action, p.daily_cap_config_key);
  // Vectors compare element by element, so the order of the policies counts too.
  EXPECT_EQ(policies, (std::vector<std::pair<std::string, std::string>>{
                          {"send_message", "daily_send_message_limit"},
                          {"request_resume", "daily_request_resume_limit"},
                          {"active_greeting", "daily_active_greeting_limit"}}));

  // Registered prefixes outlive the test body, so they are cleared before use and again at the
  // end.
  agent::clear_read_only_prefixes();
  agent::register_read_only_prefixes(host.collect_read_only_prefixes());
  struct Case {
    const char* key;
    const char* tool;
    bool read_only;
  };
  // The answer depends on the key as well as the tool: boss.scan_state_bundle is read-only under
  // active_hours but not under rpa_pause.
  for (const Case& c : {Case{"active_hours", "db.get_candidate", true},
                        Case{"rpa_pause", "db.get_pool_row", true},
                        Case{"active_hours", "boss.scan_state_bundle", true},
                        Case{"rpa_pause", "boss.scan_state_bundle", false},
                        Case{"active_hours", "boss.send_message", false},
                        Case{"active_hours", "schedule.followup_in", false}})
    EXPECT_EQ(agent::is_read_only_tool(c.key, c.tool), c.read_only) << c.key << " " << c.tool;
  agent::clear_read_only_prefixes();
}

}  // namespace
}  // namespace korvana::domains::hr
