// Pre-tool guards: fixed, global checks that stand between an agent and a
// tool call that acts on the outside world. Each guard is plain code over
// a GuardContext and answers allow, deny or passthrough (does not apply);
// nothing a prompt, skill or tool says can switch one off.
//
// run_all_guards runs tenant, rpa_pause, active_hours, quota in that order
// and stops at the first denial; a guard that throws is a denial. The
// executor (run_tools) runs them before every tool call.
//
// The guards know no business words. Which tool names are read-only for a
// guard and which actions are under a daily quota come from two registries
// that the product host fills through loaders. What the guards ask of other
// subsystems (the automation pause, the HR repository's working-hours and
// quota tests) arrives through GuardCollaborators hooks; a hook that was
// never set means the collaborator is not in this process, and its guard
// passes through.
//
//   set_quota_probe([](const std::string& action, const std::string& tenant) {...});
//   auto decisions = run_all_guards({.tenant_id = "t1", .tool_name = "hr.send"});
//   if (auto denied = first_denial(decisions)) show(denied->message);
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::agent {

enum class GuardName { kActiveHours, kRpaPause, kQuota, kTenant };
// "active_hours", "rpa_pause", "quota", "tenant".
const char* guard_name_value(GuardName name);

struct GuardContext {
  std::optional<std::string> tenant_id;
  std::optional<int64_t> user_id;  // carried for callers; no guard reads it
  std::optional<std::string> tool_name;
  std::optional<std::string> action;  // the quota-managed action of the call
  Json extras = Json::object();       // business fields for product checks
};

enum class GuardBehavior { kAllow, kDeny, kPassthrough };
// "allow", "deny", "passthrough".
const char* behavior_value(GuardBehavior behavior);

struct GuardDecision {
  GuardBehavior behavior = GuardBehavior::kPassthrough;
  GuardName guard = GuardName::kTenant;
  std::string message;                    // set on every denial
  Json decision_reason = Json::object();  // machine-readable details

  bool is_denied() const { return behavior == GuardBehavior::kDeny; }
  static GuardDecision deny(GuardName guard, std::string message, Json detail = Json::object());
  static GuardDecision allow(GuardName guard, Json detail = Json::object());
  static GuardDecision passthrough(GuardName guard, Json detail = Json::object());
  // {"behavior", "guard", "message", "decision_reason"}
  Json to_dict() const;
};

// The guards in run order, ending at the first denial.
std::vector<GuardDecision> run_all_guards(const GuardContext& ctx);
std::optional<GuardDecision> first_denial(const std::vector<GuardDecision>& decisions);
// One guard by its name; std::invalid_argument "未注册的 guard: <name>" for
// a name that is not a guard. Throws what the guard throws.
GuardDecision run_single_guard(std::string_view name, const GuardContext& ctx);
// "tenant", "rpa_pause", "active_hours", "quota".
std::vector<std::string> list_guards();

GuardDecision tenant_guard(const GuardContext& ctx);
GuardDecision rpa_pause_guard(const GuardContext& ctx);
GuardDecision active_hours_guard(const GuardContext& ctx);
GuardDecision quota_guard(const GuardContext& ctx);

// ---- Read-only prefixes: guard key ("active_hours", "rpa_pause") -> tool
// name prefixes exempt from that guard.
using PrefixMap = std::map<std::string, std::vector<std::string>>;
using ReadOnlyPrefixLoader = std::function<PrefixMap()>;
// Asked while the registry is empty; a failing loader is logged and asked
// again on a later test.
void set_read_only_prefix_loader(ReadOnlyPrefixLoader loader);
// Adds prefixes (union per key).
void register_read_only_prefixes(const PrefixMap& prefixes);
// True when `tool_name` is non-empty and starts with a prefix of `key`.
bool is_read_only_tool(std::string_view key, std::string_view tool_name);
// Empties the registry and drops its loader.
void clear_read_only_prefixes();

// ---- Quota-managed actions.
// Returns the actions of the products' quota policies.
using QuotaPolicyLoader = std::function<std::vector<std::string>()>;
void set_quota_policy_loader(QuotaPolicyLoader loader);
// Adds the non-empty action names.
void register_quota_policies(const std::vector<std::string>& actions);
bool is_quota_enforced(std::string_view action);
// Empties the registry and drops its loader.
void clear_quota_policies();

// ---- GuardCollaborators: the hooks through which other subsystems answer
// the guards. An empty hook means the collaborator is not in this process.

// The HR repository's quota test: (within quota, used today, daily cap).
struct QuotaState {
  bool ok = true;
  int64_t used = 0;
  int64_t cap = 0;
};
// True while browser automation is paused after a risk prompt.
using PauseProbe = std::function<bool()>;
// The HR repository's working-hours test.
using ActiveHoursProbe = std::function<bool()>;
// The HR repository's `quota_ok(action, tenant_id)`.
using QuotaProbe =
    std::function<QuotaState(const std::string& action, const std::string& tenant_id)>;

void set_rpa_pause_probe(PauseProbe probe);
void set_active_hours_probe(ActiveHoursProbe probe);
void set_quota_probe(QuotaProbe probe);

}  // namespace korvana::agent
