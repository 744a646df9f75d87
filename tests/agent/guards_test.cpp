/*
 * Tests the chain of guards that decides whether a tool call may run: tenant, pause, working hours
 * and quota, in that order. A table drives run_all_guards with replaceable probes and registries,
 * and compares the trace of decisions plus one decision in detail. A second test covers how the
 * registries fill from their loaders and how a single guard is run by name. The probes and
 * registries are process-wide, so each case starts and ends with a reset.
 */
#include "src/agent/guards.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "src/context/tenant.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::agent {
namespace {

// Leaves the process-wide guard state as a test found it: no collaborators,
// empty registries, no loaders.
struct CleanGuards {
  // Resetting on both ends shields a test from what ran before it and also cleans up when an
  // ASSERT leaves the test early.
  CleanGuards() { reset(); }
  ~CleanGuards() { reset(); }
  static void reset() {
    set_rpa_pause_probe(nullptr);
    set_active_hours_probe(nullptr);
    set_quota_probe(nullptr);
    clear_read_only_prefixes();
    clear_quota_policies();
  }
};

// An omitted field stays nullopt, which differs from an empty string: without a tenant here, the
// guard takes the one of the thread.
GuardContext guard_ctx(std::optional<std::string> tenant, std::optional<std::string> tool,
                       std::optional<std::string> action = std::nullopt) {
  GuardContext c;
  c.tenant_id = std::move(tenant);
  c.tool_name = std::move(tool);
  c.action = std::move(action);
  return c;
}

// Flattens decisions to "guard:behavior" strings such as "quota:deny". Comparing the whole list
// checks the order and also where the run stopped, as guards after a denial leave no entry.
std::vector<std::string> guard_trace(const std::vector<GuardDecision>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds)
    out.push_back(std::string(guard_name_value(d.guard)) + ":" + behavior_value(d.behavior));
  return out;
}

TEST(Guards, RunInOrderAndStopAtTheFirstDenial) {
  testing::IsolatedConfig config({{"ACTIVE_HOUR_START", "8"}, {"ACTIVE_HOUR_END", "20"}});
  struct Case {
    const char* label;
    GuardContext ctx;
    std::function<void()> setup;
    std::string scope;  // tenant set on the thread ("" : none)
    std::vector<std::string> trace;
    size_t focus;  // the decision whose message and details are checked
    std::string message;
    Json reason;
  };
  // Written by the quota probe and read after the run, to show which tenant the quota was asked
  // for.
  std::string quota_tenant;
  // Builds a quota probe with a fixed answer and a cap of 50. `ok` and `used` are captured by
  // value because the returned lambda outlives this call, while quota_tenant is captured by
  // reference so that the test sees the write.
  auto quota_at = [&](bool ok, int64_t used) {
    return [&quota_tenant, ok, used](const std::string& action, const std::string& tenant) {
      quota_tenant = tenant;
      // A throw inside the probe becomes a passthrough with reason quota_check_error, so an
      // unexpected action shows up as a mismatch in the case's trace or reason.
      if (action != "send_message") throw std::logic_error("unexpected action " + action);
      return QuotaState{ok, used, 50};
    };
  };
  // With no probe set, a guard has nothing to ask and passes through; "allow" means that it asked
  // and was content.
  const std::vector<std::string> all_pass = {"tenant:passthrough", "rpa_pause:passthrough",
                                             "active_hours:passthrough", "quota:passthrough"};
  const std::vector<Case> cases = {
      {"system tool without tenant, no collaborators",
       guard_ctx(std::nullopt, "system.ping"),
       [] {},
       "",
       all_pass,
       0,
       "",
       {{"reason", "system_tool_no_tenant_required"}, {"tool", "system.ping"}}},
      {"no tenant outside any scope passes as default",
       guard_ctx(std::nullopt, "hr.send"),
       [] {},
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:passthrough"},
       0,
       "",
       {{"tenant_id", "default"}, {"source", "contextvar"}}},
      {"tenant of the thread",
       guard_ctx(std::nullopt, "hr.send"),
       [] {},
       "acme",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:passthrough"},
       0,
       "",
       {{"tenant_id", "acme"}, {"source", "contextvar"}}},
      {"paused: a business tool is denied and nothing after runs",
       guard_ctx("t1", "hr.send_message", "send_message"),
       [] {
         set_rpa_pause_probe([] { return true; });
         // If this probe ran, its exception would add an active_hours entry to the trace, which is
         // expected to end at rpa_pause:deny.
         set_active_hours_probe([]() -> bool { throw std::logic_error("must not run"); });
       },
       "",
       {"tenant:allow", "rpa_pause:deny"},
       1,
       "RPA 当前处于风控暂停状态。请在 SPA 处理风控提示后恢复。",
       Json::object()},
      {"paused: a read-only tool passes through",
       guard_ctx("t1", "hr.list_candidates"),
       [] {
         set_rpa_pause_probe([] { return true; });
         // The exemption is a name prefix: "hr.list_candidates" starts with "hr.list_", so the
         // pause does not hold it back although the probe answers true.
         register_read_only_prefixes({{"rpa_pause", {"hr.list_"}}});
       },
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:passthrough"},
       1,
       "",
       {{"reason", "read_only_tool_skip"}, {"tool", "hr.list_candidates"}}},
      {"outside working hours, window from the configuration",
       guard_ctx("t1", "hr.send_message"),
       [] {
         // A probe answering false gives rpa_pause:allow instead of a passthrough, and the run
         // goes on to the working-hours guard. The 8 and 20 in the expected message come from the
         // configuration set at the top of the test.
         set_rpa_pause_probe([] { return false; });
         set_active_hours_probe([] { return false; });
       },
       "",
       {"tenant:allow", "rpa_pause:allow", "active_hours:deny"},
       2,
       "当前不在工作时段（允许 8:00-20:00），destructive 动作已跳过。",
       {{"window", "8-20"}}},
      {"read-only for working hours only",
       guard_ctx("t1", "hr.get_job"),
       [] {
         set_rpa_pause_probe([] { return false; });
         set_active_hours_probe([] { return false; });
         // Registered under active_hours alone, so the pause guard still asks its probe and
         // answers allow, while the working-hours guard skips the tool.
         register_read_only_prefixes({{"active_hours", {"hr.get_"}}});
       },
       "",
       {"tenant:allow", "rpa_pause:allow", "active_hours:passthrough", "quota:passthrough"},
       2,
       "",
       {{"reason", "read_only_tool_skip"}, {"tool", "hr.get_job"}}},
      {"a failing working-hours test denies",
       guard_ctx("t1", "hr.send_message"),
       [] { set_active_hours_probe([]() -> bool { throw std::runtime_error("db gone"); }); },
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:deny"},
       2,
       "guard 内部异常: db gone",
       {{"exception", "db gone"}}},
      {"quota reached",
       guard_ctx("t1", "hr.send_message", "send_message"),
       [&] {
         register_quota_policies({"send_message", ""});
         // The denial follows from the false `ok`; the figures 50 and 50 are carried into the
         // message and the details.
         set_quota_probe(quota_at(false, 50));
       },
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:deny"},
       3,
       "日配额已满（action=send_message 已用 50/50）。明天 0 点重置。",
       {{"action", "send_message"}, {"used", 50}, {"cap", 50}}},
      {"within quota, asked for the thread's tenant",
       guard_ctx(std::nullopt, "hr.send_message", "send_message"),
       [&] {
         register_quota_policies({"send_message"});
         // The context names no tenant here, so the probe must be given "acme" from the thread's
         // scope; the loop below compares the two.
         set_quota_probe(quota_at(true, 49));
       },
       "acme",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:allow"},
       3,
       "",
       {{"action", "send_message"}, {"used", 49}, {"cap", 50}}},
      {"an undeclared action is not counted",
       guard_ctx("t1", "hr.greet", "greet"),
       [&] {
         register_quota_policies({"send_message"});
         // This answer would deny if it were used. "greet" is not among the declared actions, so
         // the guard must finish before it reaches the probe.
         set_quota_probe(quota_at(false, 999));
       },
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:passthrough"},
       3,
       "",
       {{"reason", "action_not_quota_enforced"}, {"action", "greet"}}},
      {"a failing quota test passes through",
       guard_ctx("t1", "hr.send_message", "send_message"),
       [] {
         // The quota guard lets the call through when its probe throws, whereas the working-hours
         // guard denies in the same situation. A change to shared error handling must keep the two
         // apart.
         register_quota_policies({"send_message"});
         set_quota_probe([](const std::string&, const std::string&) -> QuotaState {
           throw std::runtime_error("database is locked");
         });
       },
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:passthrough"},
       3,
       "",
       {{"reason", "quota_check_error"}, {"error", "database is locked"}}},
      {"no HR repository in the process",
       guard_ctx("t1", "hr.send_message", "send_message"),
       [] { register_quota_policies({"send_message"}); },
       "",
       {"tenant:allow", "rpa_pause:passthrough", "active_hours:passthrough", "quota:passthrough"},
       3,
       "",
       {{"reason", "repo_not_available"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CleanGuards clean;
    // The variable outlives a case, so a tenant left by an earlier one could otherwise satisfy the
    // check at the end.
    quota_tenant.clear();
    c.setup();
    // Held in an optional so that the scope is entered just for cases that name a tenant, yet
    // stays open during the run. It is left before `clean` resets the guards.
    std::optional<context::TenantScope> scope;
    if (!c.scope.empty()) scope.emplace(c.scope);
    auto decisions = run_all_guards(c.ctx);
    // ASSERT, not EXPECT: equal traces guarantee that the index `focus` used below lies inside
    // `decisions`.
    ASSERT_EQ(guard_trace(decisions), c.trace);
    EXPECT_EQ(decisions[c.focus].message, c.message);
    EXPECT_EQ(decisions[c.focus].decision_reason, c.reason);
    auto denied = first_denial(decisions);
    // A run ends at its first denial, so a denial can only be the last entry of the trace.
    EXPECT_EQ(denied.has_value(), c.trace.back().ends_with(":deny"));
    if (!c.scope.empty() && c.trace.back() == "quota:allow") {
      EXPECT_EQ(quota_tenant, c.scope);
    }
  }
}

TEST(Guards, RegistriesLoadLazilyAndRetryAfterAFailure) {
  CleanGuards clean;
  testing::LogCapture logs;
  int prefix_calls = 0;
  set_read_only_prefix_loader([&]() -> PrefixMap {
    // Fails on the first call and succeeds on the second, which lets the test tell a retried load
    // from a remembered failure.
    if (++prefix_calls == 1) throw std::runtime_error("host not ready");
    return {{"rpa_pause", {"hr.list_"}}};
  });
  EXPECT_FALSE(is_read_only_tool("rpa_pause", "hr.list_jobs"));  // failed load: nothing exempt
  EXPECT_TRUE(logs.has("[read_only] 加载 product 只读前缀失败: host not ready"));
  // The same question as before now answers true: the failed load left the registry unfilled, so
  // this query calls the loader again.
  EXPECT_TRUE(is_read_only_tool("rpa_pause", "hr.list_jobs"));
  register_read_only_prefixes({{"rpa_pause", {"ops.read_"}}});  // a second product
  EXPECT_TRUE(is_read_only_tool("rpa_pause", "ops.read_log"));
  // Registering adds to the loaded prefixes under the same guard key and does not replace them.
  EXPECT_TRUE(is_read_only_tool("rpa_pause", "hr.list_jobs"));
  EXPECT_FALSE(is_read_only_tool("active_hours", "hr.list_jobs"));  // lists are per guard key
  EXPECT_FALSE(is_read_only_tool("rpa_pause", ""));
  EXPECT_EQ(prefix_calls, 2);  // a filled registry is never reloaded

  int quota_calls = 0;
  set_quota_policy_loader([&] {
    ++quota_calls;
    return std::vector<std::string>{"send_message", ""};
  });
  EXPECT_TRUE(is_quota_enforced("send_message"));
  // The loader did return an empty action, yet it is not enforced; a call without an action must
  // not be counted.
  EXPECT_FALSE(is_quota_enforced(""));
  EXPECT_FALSE(is_quota_enforced("greet"));
  // Three queries cost one load, made by the first of them.
  EXPECT_EQ(quota_calls, 1);
  clear_quota_policies();  // drops the loader too
  EXPECT_FALSE(is_quota_enforced("send_message"));

  // The listed order is also the order in which run_all_guards asks them.
  EXPECT_EQ(list_guards(),
            (std::vector<std::string>{"tenant", "rpa_pause", "active_hours", "quota"}));
  EXPECT_EQ(run_single_guard("tenant", guard_ctx("t1", std::nullopt)).behavior,
            GuardBehavior::kAllow);
  // Written as try and catch because EXPECT_THROW alone would not check the message, which has to
  // name the unknown guard.
  try {
    run_single_guard("nap_time", {});
    FAIL() << "unknown guard accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未注册的 guard: nap_time");
  }
}

}  // namespace
}  // namespace korvana::agent
