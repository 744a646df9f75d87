// The permission gate of the tool bus: a small policy chosen per run that
// allows, refuses, or asks for approval of a tool call. Nobody is asked
// during a run: the executor refuses an "ask" at once.
//
//   PermissionPolicy policy;
//   policy.always_allow_destructive = true;
//   if (evaluate(tool->def(), ctx, policy).decision == PermissionDecision::kAllow) ...
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/agent/tool.hpp"

namespace korvana::agent {

enum class PermissionDecision { kAllow, kDeny, kAsk };
// "allow", "deny", "ask".
const char* decision_value(PermissionDecision decision);

struct PermissionResult {
  PermissionDecision decision = PermissionDecision::kAllow;
  std::optional<std::string> reason;
  Json detail;  // object or null
};

// Names are canonical tool names, never the exported spellings.
struct PermissionPolicy {
  std::vector<std::string> always_allow;
  std::vector<std::string> always_deny;
  bool always_allow_destructive = false;
  // When set, every tool not named here is refused.
  std::optional<std::vector<std::string>> only_allow;
};

// The first matching rule decides: always_deny ("policy_deny"), only_allow
// ("not_in_only_allow"), always_allow ("policy_allow"), approval required
// ("ask", "requires_human_approval"), destructive without the policy's
// consent ("ask", "destructive_requires_approval"), else allow with no
// reason. A null policy is the default one. `ctx` is not read.
PermissionResult evaluate(const ToolDef& def, const ToolContext& ctx,
                          const std::optional<PermissionPolicy>& policy = std::nullopt);

}  // namespace korvana::agent
