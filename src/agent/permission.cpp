/*
 * Decides from a tool's definition and the run's policy whether a call may go ahead. evaluate is a
 * chain of early returns with no state, so the order of its tests is the precedence of the rules.
 */
#include "src/agent/permission.hpp"

#include <algorithm>

namespace korvana::agent {
namespace {

bool permission_names_hold(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const char* decision_value(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::kAllow:
      return "allow";
    case PermissionDecision::kDeny:
      return "deny";
    case PermissionDecision::kAsk:
      return "ask";
  }
  // Reached only by a value outside the enum; it reads as a refusal.
  return "deny";
}

PermissionResult evaluate(const ToolDef& def, const ToolContext&,
                          const std::optional<PermissionPolicy>& policy) {
  const PermissionPolicy p = policy.value_or(PermissionPolicy{});
  const std::string& name = def.name;
  if (permission_names_hold(p.always_deny, name))
    return {PermissionDecision::kDeny, "policy_deny", nullptr};
  // An only_allow list that is set but empty refuses all tools, unlike one that is not set.
  if (p.only_allow && !permission_names_hold(*p.only_allow, name))
    return {PermissionDecision::kDeny, "not_in_only_allow",
            Json{{"tool", name}, {"allowed", *p.only_allow}}};
  // Skips the approval and destructive tests below, but cannot override the two refusals above.
  if (permission_names_hold(p.always_allow, name))
    return {PermissionDecision::kAllow, "policy_allow", nullptr};
  if (def.requires_human_approval)
    return {PermissionDecision::kAsk, "requires_human_approval", Json{{"tool", name}}};
  // always_allow_destructive lifts this test alone; a destructive tool that also requires human
  // approval has already returned an ask.
  if (def.is_destructive && !p.always_allow_destructive)
    return {PermissionDecision::kAsk, "destructive_requires_approval", Json{{"tool", name}}};
  return {PermissionDecision::kAllow, std::nullopt, nullptr};
}

}  // namespace korvana::agent
