// Start-up hooks: order, lines, mode filtering and failure isolation.
#include "webapp/startup_hooks.hpp"

#include <sstream>

#include "tests/support/env_guard.hpp"

namespace korvana::webapp {
namespace {

using testing::EnvGuard;

// Stdout is captured because the hooks report only by printing. The hook list is built inside the
// capture, so a line printed while building it is caught as well. Should run_startup_hooks let an
// exception out, the capture would stay open and the next CaptureStdout would abort.
std::string run_captured(const HookServices& services, bool remote) {
  ::testing::internal::CaptureStdout();
  run_startup_hooks(startup_hooks(services), remote);
  return ::testing::internal::GetCapturedStdout();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    // Output that does not begin with a bracket is dropped before the lines are compared.
    if (line.rfind("[", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(StartupHooksTest, OrderAndNames) {
  std::vector<std::string> names;
  // Empty services are enough here, since the hooks are listed by name and not run.
  for (const auto& h : startup_hooks({})) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"_register_product_agent_tools",
                                             "_register_local_device", "_preheat_automation_driver",
                                             "_preheat_chrome_pool", "_start_task_queue",
                                             "_run_product_startup_hooks", "_auto_start_scheduler",
                                             "_maybe_prevent_sleep", "_maybe_start_trace_proxy"}));
}

TEST(StartupHooksTest, LocalLinesInOrder) {
  EnvGuard env;
  env.set("AGENT_TOKEN", "kva_abc");
  env.unset("CHROME_PREHEAT");
  env.unset("AUTO_START_SCHEDULER");
  env.unset("DISABLE_DRIVER_PREHEAT");
  env.set("PREVENT_SYSTEM_SLEEP", "true");
  HookServices s;
  // The count decides which line is printed: 12 gives the success line, which shows the registry
  // total of 40 from tool_count and not the 12, while -1 gives the failure line.
  s.register_product_tools = [] {
    return std::vector<std::pair<std::string, int>>{{"hr", 12}, {"qln", -1}};
  };
  s.tool_count = [] { return size_t{40}; };
  s.register_device = [] { return Json{{"device_id", 17}}; };
  s.cleanup_dead_chrome = [] { return 2; };
  s.start_task_queue = [] {};
  s.run_product_startup_hooks = [] { return Json{{"hr", 2}}; };  // remote only
  s.start_scheduler = [] {};
  s.is_macos = false;  // sleep prevention has no effect elsewhere

  // The product startup hooks, the sleep prevention and the trace proxy leave no line in this run,
  // so a new line from one of them fails the comparison.
  EXPECT_EQ(lines_of(run_captured(s, false)),
            (std::vector<std::string>{
                "[agent-tools] ✓ hr.* 工具已注册（registry 共 40 个）",
                "[agent-tools] ✗ qln.* 注册失败（不致命）",
                "[device-register] ✓ device_id=17",
                "[driver-preheat] 无需预热：DevTools 客户端没有驱动进程",
                "[chrome-preheat] startup cleanup_dead 清掉 2 个 stale state 条目",
                "[chrome-preheat] 懒加载模式（默认）：首次 RPA 用到某 BOSS 账号时才开对应 Chrome",
                "[startup] ✓ task queue worker pool",
                "[startup] ✓ scheduler auto-started",
            }));
}

TEST(StartupHooksTest, RemoteFailuresDoNotStopLaterHooks) {
  EnvGuard env;
  env.set("AGENT_TOKEN", "kva_abc");  // no device registration on the server
  // Blanks around the value and its case are ignored: " OFF " switches the scheduler off just as
  // "false" would, and the printed line says false whatever spelling was used.
  env.set("AUTO_START_SCHEDULER", " OFF ");
  HookServices s;
  // The return type is written out because the body only throws; without it the lambda would
  // return void and not fit the service's signature.
  s.register_product_tools = []() -> std::vector<std::pair<std::string, int>> {
    throw std::runtime_error("registry broken");
  };
  bool device_called = false;
  s.register_device = [&] {
    device_called = true;
    return Json::object();
  };
  s.start_task_queue = [] { throw std::invalid_argument("Q_AI_WORKERS=abc"); };
  s.run_product_startup_hooks = []() -> Json { throw std::runtime_error("hr hook"); };
  bool scheduler_called = false;
  s.start_scheduler = [&] { scheduler_called = true; };

  // Three of the four lines carry the text of an exception, and each is followed by the line of a
  // later hook. The driver and Chrome preheat lines are absent because this run is in remote mode.
  EXPECT_EQ(lines_of(run_captured(s, true)),
            (std::vector<std::string>{
                "[agent-tools] product tool 注册失败（不致命）: registry broken",
                "[startup] task queue 启动失败（不致命）: Q_AI_WORKERS=abc",
                "[startup] product startup hooks 失败（不致命）: hr hook",
                "[startup] AUTO_START_SCHEDULER=false → 跳过 scheduler 自启（debug 模式）",
            }));
  EXPECT_FALSE(device_called);
  EXPECT_FALSE(scheduler_called);
}

TEST(StartupHooksTest, DeviceRegistrationOutcomes) {
  EnvGuard env;
  env.unset("CHROME_PREHEAT");
  struct Case {
    std::optional<std::string> token;
    std::function<Json()> answer;
    std::string line;  // "" for no device line
  };
  // A token that is unset or blank gives no device line even though the answer would succeed. An
  // answer with ok false is printed in Python's notation, with single quotes and False, not as
  // JSON.
  const std::vector<Case> cases = {
      {std::nullopt,
       [] {
         return Json{{"device_id", 1}};
       },
       ""},
      {"   ",
       [] {
         return Json{{"device_id", 1}};
       },
       ""},
      {"kva_x",
       [] {
         return Json{{"ok", false}, {"reason", "offline"}};
       },
       "[device-register] 跳过/失败：{'ok': False, 'reason': 'offline'}"},
      {"kva_x", []() -> Json { throw std::runtime_error("timeout"); },
       "[device-register] 启动注册失败（不致命）: timeout"},
  };
  for (const Case& c : cases) {
    c.token ? env.set("AGENT_TOKEN", *c.token) : env.unset("AGENT_TOKEN");
    HookServices s;
    s.register_device = c.answer;
    // Starts empty for each case, so a run without a device line compares equal to the "" of the
    // table.
    std::string device_line;
    for (const auto& l : lines_of(run_captured(s, false))) {
      if (l.rfind("[device-register]", 0) == 0) device_line = l;
    }
    EXPECT_EQ(device_line, c.line);
  }
}

TEST(StartupHooksTest, HookThatThrowsPastItsOwnGuardIsIsolated) {
  bool second_ran = false;
  // The hooks are made by hand so that the exception reaches the runner itself. The run is remote,
  // which selects kBoth and kRemote, and the kLocal hook fails the test if it is called.
  std::vector<StartupHook> hooks = {
      {"_first", HookMode::kBoth, [] { throw std::runtime_error("x"); }},
      {"_local_only", HookMode::kLocal, [] { ADD_FAILURE() << "local hook ran on the server"; }},
      {"_second", HookMode::kRemote, [&] { second_ran = true; }},
  };
  ::testing::internal::CaptureStdout();
  run_startup_hooks(hooks, true);
  // The whole output is compared here, unfiltered, so the skipped local hook must not print
  // anything either.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[startup] _first 失败（不致命）: x\n");
  EXPECT_TRUE(second_ran);
}

TEST(TraceRecorderStartTest, TriesTwiceThreeSecondsApart) {
  EnvGuard env;
  env.set("TRACE_BACKEND", " MITM ");
  struct Case {
    int failures;
    std::vector<std::string> lines;
    size_t waits;
  };
  // A wait comes before the first attempt too, so immediate success still records one wait. One
  // failure adds a second wait; after two failures the recorder gives up without waiting a third
  // time.
  const std::vector<Case> cases = {
      {0, {"[startup] ✓ 抓包已启动 backend=mitm sid=s-1"}, 1},
      {1,
       {"[startup] 抓包 attach 失败（第 1 次），3s 后重试: busy",
        "[startup] ✓ 抓包已启动 backend=mitm sid=s-2"},
       2},
      {2,
       {"[startup] 抓包 attach 失败（第 1 次），3s 后重试: busy",
        "[startup] ✗ 抓包启动失败（不致命，可在控制台手动启动）: busy"},
       2},
  };
  for (const Case& c : cases) {
    HookServices s;
    std::vector<std::chrono::milliseconds> waits;
    // Records the requested time and returns at once, so the test checks the three seconds without
    // spending them.
    s.sleep = [&](std::chrono::milliseconds d, const core::CancelToken&) { waits.push_back(d); };
    int calls = 0;
    s.start_trace_recorder = [&]() -> std::string {
      // The call is counted before it is compared. With one failure, call 1 throws because 1 <= 1,
      // and call 2 passes and returns "s-2", the sid in the expected line.
      if (++calls <= c.failures) throw std::runtime_error("busy");
      return "s-" + std::to_string(calls);
    };
    ::testing::internal::CaptureStdout();
    start_trace_recorder_with_retry(s);
    EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()), c.lines);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.waits, std::chrono::seconds(3)));
  }
}

TEST(ShutdownHooksTest, StopsRunningTraceRecorder) {
  HookServices s;
  std::chrono::milliseconds limit{0};
  s.trace_recorder_running = [] { return true; };
  // Keeps the time limit handed to the recorder, which is checked against two seconds below.
  s.stop_trace_recorder = [&](std::chrono::milliseconds d) { limit = d; };
  ::testing::internal::CaptureStdout();
  run_shutdown_hooks(s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[shutdown] 抓包代理已停\n");
  EXPECT_EQ(limit, std::chrono::seconds(2));

  s.stop_trace_recorder = [](std::chrono::milliseconds) { throw std::runtime_error("gone"); };
  // A recorder that fails to stop must not keep the process from shutting down.
  EXPECT_NO_THROW(run_shutdown_hooks(s));
}

}  // namespace
}  // namespace korvana::webapp
