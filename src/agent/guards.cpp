/*
 * Decides whether an agent's tool call may go ahead by asking four guards in turn: tenant, RPA
 * pause, working hours and quota. The runner stops at the first denial and treats an exception
 * from a guard as a denial. The guards learn about pauses, hours and usage through probes that
 * other code installs; without its probe a guard passes the call through. Read-only prefixes and
 * quota actions sit in tables that a loader fills when a question finds them empty. Each table and
 * the set of probes has its own mutex.
 */
#include "src/agent/guards.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"

namespace korvana::agent {
namespace {

auto& guards_log() {
  static auto l = core::logger("src.agent.guards");
  return l;
}

// Guard key -> prefixes, and the loader asked while the map is empty.
struct GuardPrefixRegistry {
  std::mutex mu;
  // Keyed by guard name, such as "rpa_pause". Being sets, they take the same prefix twice without
  // effect.
  std::map<std::string, std::set<std::string>> prefixes;
  ReadOnlyPrefixLoader loader;
};
// A local static is built on first use, so other code can register prefixes during start-up
// whatever the order of initialisation.
GuardPrefixRegistry& guard_prefix_registry() {
  static GuardPrefixRegistry r;
  return r;
}

// The actions that count against a quota, with the same lazy loading as the prefixes: the loader
// is asked while the set is empty.
struct GuardQuotaRegistry {
  std::mutex mu;
  std::set<std::string> actions;
  QuotaPolicyLoader loader;
};
GuardQuotaRegistry& guard_quota_registry() {
  static GuardQuotaRegistry r;
  return r;
}

// An empty probe means that this process has no source for that answer, which the guards treat as
// a case of its own and not as an error.
struct GuardHooks {
  std::mutex mu;
  PauseProbe is_paused;
  ActiveHoursProbe in_active_hours;
  QuotaProbe quota_ok;
};
GuardHooks& guard_hooks() {
  static GuardHooks h;
  return h;
}

// Copies the probe under the lock so the guard can call it after the lock is released. A slow
// probe then holds up no setter, and a probe replaced meanwhile finishes its call undisturbed.
template <class T>
T guard_hook_copy(T GuardHooks::*member) {
  GuardHooks& h = guard_hooks();
  std::lock_guard lock(h.mu);
  return h.*member;
}

Json guard_opt_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string guard_log_text(const std::optional<std::string>& value) {
  return value ? *value : "None";
}

// The name is kept beside the function because the runner needs it when the function throws and so
// returns no decision.
struct GuardEntry {
  GuardName name;
  GuardDecision (*fn)(const GuardContext&);
};
// The order settles which reason the caller sees when several guards would deny: a missing tenant
// is reported before a pause, and a pause before the hours or the quota.
const std::vector<GuardEntry>& guard_order() {
  static const std::vector<GuardEntry> order = {{GuardName::kTenant, &tenant_guard},
                                                {GuardName::kRpaPause, &rpa_pause_guard},
                                                {GuardName::kActiveHours, &active_hours_guard},
                                                {GuardName::kQuota, &quota_guard}};
  return order;
}

// The configured working window, 9-22 when the configuration cannot be read.
std::pair<int, int> guard_active_window() {
  // These hours serve the wording of a denial. Whether the present time lies inside the window is
  // decided by the probe.
  try {
    const auto& c = config::config();
    return {c.active_hour_start, c.active_hour_end};
  } catch (const std::exception&) {
    return {9, 22};
  }
}

}  // namespace

// The strings are also the names that run_single_guard() accepts and that to_dict() writes out, so
// changing one changes what callers have to send and read.
const char* guard_name_value(GuardName name) {
  switch (name) {
    case GuardName::kActiveHours:
      return "active_hours";
    case GuardName::kRpaPause:
      return "rpa_pause";
    case GuardName::kQuota:
      return "quota";
    case GuardName::kTenant:
      return "tenant";
  }
  return "tenant";
}

const char* behavior_value(GuardBehavior behavior) {
  switch (behavior) {
    case GuardBehavior::kAllow:
      return "allow";
    case GuardBehavior::kDeny:
      return "deny";
    case GuardBehavior::kPassthrough:
      return "passthrough";
  }
  // Reached only by a value outside the enum, which is then reported as the strictest behaviour.
  return "deny";
}

GuardDecision GuardDecision::deny(GuardName guard, std::string message, Json detail) {
  return {GuardBehavior::kDeny, guard, std::move(message), std::move(detail)};
}
GuardDecision GuardDecision::allow(GuardName guard, Json detail) {
  return {GuardBehavior::kAllow, guard, "", std::move(detail)};
}
// Says that the guard had no basis to judge the call, as opposed to allow(), where it looked and
// agreed. The runner goes on to the next guard in both cases.
GuardDecision GuardDecision::passthrough(GuardName guard, Json detail) {
  return {GuardBehavior::kPassthrough, guard, "", std::move(detail)};
}

Json GuardDecision::to_dict() const {
  return Json{{"behavior", behavior_value(behavior)},
              {"guard", guard_name_value(guard)},
              {"message", message},
              {"decision_reason", decision_reason}};
}

// Returns the decisions in the order the guards ran, with a denial, if there is one, as the last
// entry. For a call with a tenant during a pause the list is tenant allow, rpa_pause deny; hours
// and quota are not asked.
std::vector<GuardDecision> run_all_guards(const GuardContext& ctx) {
  std::vector<GuardDecision> out;
  for (const auto& entry : guard_order()) {
    GuardDecision d;
    try {
      d = entry.fn(ctx);
    } catch (const std::exception& e) {
      guards_log()->error("[guards] {} 抛异常: {}", guard_name_value(entry.name), e.what());
      // A guard that cannot answer blocks the call instead of letting it through unchecked. The
      // denial carries that guard's name and the exception text.
      d = GuardDecision::deny(entry.name, std::string("guard 内部异常: ") + e.what(),
                              Json{{"exception", e.what()}});
    }
    out.push_back(d);
    if (d.is_denied()) {
      guards_log()->warn("[guards] {} DENY: {} (ctx tool={} action={})",
                         guard_name_value(entry.name), d.message, guard_log_text(ctx.tool_name),
                         guard_log_text(ctx.action));
      break;
    }
  }
  return out;
}

// Returns a copy, so the result does not depend on the list. An empty list or one without a denial
// gives nullopt.
std::optional<GuardDecision> first_denial(const std::vector<GuardDecision>& decisions) {
  for (const auto& d : decisions)
    if (d.is_denied()) return d;
  return std::nullopt;
}

// Exceptions from the guard reach the caller here, unlike in run_all_guards(), which turns them
// into denials. An unknown name throws as well.
GuardDecision run_single_guard(std::string_view name, const GuardContext& ctx) {
  for (const auto& entry : guard_order())
    if (name == guard_name_value(entry.name)) return entry.fn(ctx);
  throw std::invalid_argument("未注册的 guard: " + std::string(name));
}

std::vector<std::string> list_guards() {
  std::vector<std::string> out;
  for (const auto& entry : guard_order()) out.emplace_back(guard_name_value(entry.name));
  return out;
}

// Looks for a tenant in three steps: tools named system. or health. need none, then the tenant in
// the context argument counts, then the one set for the current context. An empty tenant id is
// treated like a missing one.
GuardDecision tenant_guard(const GuardContext& ctx) {
  const std::string tool = ctx.tool_name.value_or("");
  if (tool.starts_with("system.") || tool.starts_with("health."))
    return GuardDecision::passthrough(
        GuardName::kTenant, Json{{"reason", "system_tool_no_tenant_required"}, {"tool", tool}});
  if (ctx.tenant_id && !ctx.tenant_id->empty())
    return GuardDecision::allow(GuardName::kTenant,
                                Json{{"tenant_id", *ctx.tenant_id}, {"source", "ctx"}});
  std::string current;
  try {
    current = context::current_tenant();
  } catch (const std::exception& e) {
    guards_log()->warn("[tenant_guard] current_tenant 调用失败: {}", e.what());
    // Denied here rather than thrown, so a direct call through run_single_guard() gets a decision
    // too.
    return GuardDecision::deny(GuardName::kTenant, std::string("tenant guard 异常: ") + e.what(),
                               Json{{"error", e.what()}});
  }
  if (current.empty())
    return GuardDecision::deny(GuardName::kTenant,
                               "未设置 tenant 上下文，业务 tool 已阻止（防跨租户污染）。");
  return GuardDecision::allow(GuardName::kTenant,
                              Json{{"tenant_id", current}, {"source", "contextvar"}});
}

GuardDecision rpa_pause_guard(const GuardContext& ctx) {
  const std::string tool = ctx.tool_name.value_or("");
  // Asked before the probe, so that read-only tools keep working during a pause. A call without a
  // tool name never counts as read-only and is judged.
  if (is_read_only_tool("rpa_pause", tool))
    return GuardDecision::passthrough(GuardName::kRpaPause,
                                      Json{{"reason", "read_only_tool_skip"}, {"tool", tool}});
  PauseProbe probe = guard_hook_copy(&GuardHooks::is_paused);
  if (!probe) {
    guards_log()->warn("[rpa_pause_guard] rpa_pause_state 不可用: {}",
                       "no pause state in this process");
    return GuardDecision::passthrough(GuardName::kRpaPause,
                                      Json{{"reason", "rpa_pause_module_not_available"}});
  }
  // An exception from the probe is not caught here; in run_all_guards() it ends as a denial.
  if (probe())
    return GuardDecision::deny(GuardName::kRpaPause,
                               "RPA 当前处于风控暂停状态。请在 SPA 处理风控提示后恢复。");
  return GuardDecision::allow(GuardName::kRpaPause);
}

// Built like rpa_pause_guard(), but with its own prefix key, so a tool can be exempt from the
// hours and still be stopped by a pause, or the reverse.
GuardDecision active_hours_guard(const GuardContext& ctx) {
  const std::string tool = ctx.tool_name.value_or("");
  if (is_read_only_tool("active_hours", tool))
    return GuardDecision::passthrough(GuardName::kActiveHours,
                                      Json{{"reason", "read_only_tool_skip"}, {"tool", tool}});
  ActiveHoursProbe probe = guard_hook_copy(&GuardHooks::in_active_hours);
  if (!probe) {
    guards_log()->warn("[active_hours_guard] repo.in_active_hours 不可用: {}",
                       "no HR repository in this process");
    return GuardDecision::passthrough(GuardName::kActiveHours,
                                      Json{{"reason", "repo_not_available"}});
  }
  if (!probe()) {  // a failure of the test reaches the runner, which denies
    auto [start, end] = guard_active_window();
    // With a window of 9 to 22 the message reads 9:00-22:00 and the detail holds "9-22".
    return GuardDecision::deny(GuardName::kActiveHours,
                               "当前不在工作时段（允许 " + std::to_string(start) + ":00-" +
                                   std::to_string(end) + ":00），destructive 动作已跳过。",
                               Json{{"window", std::to_string(start) + "-" + std::to_string(end)}});
  }
  return GuardDecision::allow(GuardName::kActiveHours);
}

// Looks at the action and not at the tool name. A call without an action, or with one that no
// policy lists, passes through before the probe is touched.
GuardDecision quota_guard(const GuardContext& ctx) {
  if (!ctx.action || !is_quota_enforced(*ctx.action))
    return GuardDecision::passthrough(
        GuardName::kQuota,
        Json{{"reason", "action_not_quota_enforced"}, {"action", guard_opt_text(ctx.action)}});
  QuotaProbe probe = guard_hook_copy(&GuardHooks::quota_ok);
  if (!probe) {
    guards_log()->warn("[quota_guard] repo.quota_ok 不可用: {}",
                       "no HR repository in this process");
    return GuardDecision::passthrough(GuardName::kQuota, Json{{"reason", "repo_not_available"}});
  }
  const std::string& action = *ctx.action;
  QuotaState state;
  // Finding the tenant is inside the try as well, so a failure there is handled like a failure of
  // the probe.
  try {
    std::string tenant =
        ctx.tenant_id && !ctx.tenant_id->empty() ? *ctx.tenant_id : context::current_tenant();
    state = probe(action, tenant);
  } catch (const std::exception& e) {
    // The quota guard never blocks on its own failure.
    guards_log()->warn("[quota_guard] quota_ok 调用失败: {}", e.what());
    return GuardDecision::passthrough(GuardName::kQuota,
                                      Json{{"reason", "quota_check_error"}, {"error", e.what()}});
  }
  // Built before the verdict so that an approval reports the usage too. The probe's ok flag
  // decides; used and cap are not compared here.
  Json detail = {{"action", action}, {"used", state.used}, {"cap", state.cap}};
  if (!state.ok)
    return GuardDecision::deny(GuardName::kQuota,
                               "日配额已满（action=" + action + " 已用 " +
                                   std::to_string(state.used) + "/" + std::to_string(state.cap) +
                                   "）。明天 0 点重置。",
                               detail);
  return GuardDecision::allow(GuardName::kQuota, detail);
}

// Prefixes already in the table stay, and the new loader is not asked while there are any. To
// replace them, clear first and then set the loader, because clearing drops the loader too.
void set_read_only_prefix_loader(ReadOnlyPrefixLoader loader) {
  GuardPrefixRegistry& r = guard_prefix_registry();
  std::lock_guard lock(r.mu);
  r.loader = std::move(loader);
}

void register_read_only_prefixes(const PrefixMap& prefixes) {
  GuardPrefixRegistry& r = guard_prefix_registry();
  std::lock_guard lock(r.mu);
  // Adds to what is there. Even a key with an empty list makes the map non-empty, after which the
  // loader is no longer asked.
  for (const auto& [key, list] : prefixes) r.prefixes[key].insert(list.begin(), list.end());
}

// Fills the table from the loader if it is empty, then looks for a prefix of the tool name under
// the guard's key. The lock is taken separately for each step, so other threads may change the
// table in between.
bool is_read_only_tool(std::string_view key, std::string_view tool_name) {
  GuardPrefixRegistry& r = guard_prefix_registry();
  ReadOnlyPrefixLoader loader;
  {
    std::lock_guard lock(r.mu);
    if (r.prefixes.empty()) loader = r.loader;
  }
  if (loader) {
    // Asked outside the lock: the loader reaches into the product host.
    try {
      PrefixMap loaded = loader();
      std::lock_guard lock(r.mu);
      // Checked again because another thread may have filled the table while the loader ran. What
      // is there already wins, and this result is dropped.
      if (r.prefixes.empty())
        for (const auto& [k, list] : loaded) r.prefixes[k].insert(list.begin(), list.end());
    } catch (const std::exception& e) {
      // The table stays empty, so the next question asks the loader again. For now the answer is
      // no, and the guard judges the tool as one that can change things.
      guards_log()->warn("[read_only] 加载 product 只读前缀失败: {}", e.what());
    }
  }
  // Stands after the loading step, so even a call without a name fills the table. It also keeps an
  // empty name from matching an empty prefix.
  if (tool_name.empty()) return false;
  std::lock_guard lock(r.mu);
  auto it = r.prefixes.find(std::string(key));
  if (it == r.prefixes.end()) return false;
  // Matches at the start of the name alone: the prefix "list_" covers "list_jobs" but not
  // "relist_jobs".
  for (const auto& prefix : it->second)
    if (tool_name.starts_with(prefix)) return true;
  return false;
}

void clear_read_only_prefixes() {
  GuardPrefixRegistry& r = guard_prefix_registry();
  std::lock_guard lock(r.mu);
  r.prefixes.clear();
  r.loader = nullptr;
}

// Takes effect at the next question that finds no actions registered; actions already in the set
// are kept.
void set_quota_policy_loader(QuotaPolicyLoader loader) {
  GuardQuotaRegistry& r = guard_quota_registry();
  std::lock_guard lock(r.mu);
  r.loader = std::move(loader);
}

void register_quota_policies(const std::vector<std::string>& actions) {
  GuardQuotaRegistry& r = guard_quota_registry();
  std::lock_guard lock(r.mu);
  // Empty names are skipped, so a list holding nothing else leaves the set empty and the loader
  // still in use.
  for (const auto& a : actions)
    if (!a.empty()) r.actions.insert(a);
}

// Works like is_read_only_tool(): the loader runs outside the lock, the set is checked again
// before storing, and a failed load is retried at the next question.
bool is_quota_enforced(std::string_view action) {
  GuardQuotaRegistry& r = guard_quota_registry();
  QuotaPolicyLoader loader;
  {
    std::lock_guard lock(r.mu);
    if (r.actions.empty()) loader = r.loader;
  }
  if (loader) {
    try {
      std::vector<std::string> loaded = loader();
      std::lock_guard lock(r.mu);
      if (r.actions.empty())
        for (const auto& a : loaded)
          if (!a.empty()) r.actions.insert(a);
    } catch (const std::exception& e) {
      guards_log()->warn("[quota_guard] 加载 product quota policies 失败: {}", e.what());
    }
  }
  if (action.empty()) return false;
  std::lock_guard lock(r.mu);
  // Needs the exact action name, where the read-only test is satisfied with a prefix.
  return r.actions.count(std::string(action)) > 0;
}

// Drops the loader together with the actions, so until one of them is set again no action is held
// to a quota.
void clear_quota_policies() {
  GuardQuotaRegistry& r = guard_quota_registry();
  std::lock_guard lock(r.mu);
  r.actions.clear();
  r.loader = nullptr;
}

// An empty probe takes the old one away, after which the guard passes calls through with a
// warning. A guard already running keeps the copy it took. The same holds for the two setters
// below.
void set_rpa_pause_probe(PauseProbe probe) {
  std::lock_guard lock(guard_hooks().mu);
  guard_hooks().is_paused = std::move(probe);
}

void set_active_hours_probe(ActiveHoursProbe probe) {
  std::lock_guard lock(guard_hooks().mu);
  guard_hooks().in_active_hours = std::move(probe);
}

void set_quota_probe(QuotaProbe probe) {
  std::lock_guard lock(guard_hooks().mu);
  guard_hooks().quota_ok = std::move(probe);
}

}  // namespace korvana::agent
