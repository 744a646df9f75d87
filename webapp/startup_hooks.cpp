/*
 * Runs the work around the server's life: named start-up hooks, a step after listening begins, and
 * shutdown. The hooks reach other modules through callables in HookServices and test for an empty
 * one before calling it, so a service can be left out. startup_hooks binds them to one shared copy
 * of the services, and run_startup_hooks runs them in list order, filtered by local or remote
 * mode. Failures are caught so that the next step still runs. The caffeinate process id is kept in
 * an atomic from start-up until shutdown takes it.
 */
#include "webapp/startup_hooks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "src/auth/product_host.hpp"
#include "src/browser/trace/trace_runner.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/device.hpp"
#include "src/scheduler/runner.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "webapp/process.hpp"

namespace korvana::webapp {
namespace {

using core::print_line;

// Zero means there is no child to stop.
std::atomic<int> g_caffeinate_pid{0};

// Rethrowing is how the type behind an exception_ptr is recovered. The pointer must not be null;
// the callers pass current_exception() from inside a handler.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `fn`; a failure is printed as `prefix` + its text.
void guarded(const std::string& prefix, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    print_line(prefix + failure_text(std::current_exception()));
  }
}

// A string is returned bare, without the quotes a JSON dump would put around it.
std::string json_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : dump_python(v);
}

void register_product_agent_tools(const HookServices& s) {
  if (!s.register_product_tools) return;
  guarded("[agent-tools] product tool 注册失败（不致命）: ", [&] {
    for (const auto& [product, count] : s.register_product_tools()) {
      // A negative count marks one product's failure, and the loop goes on with the others. An
      // exception, in contrast, ends the whole loop in guarded.
      if (count < 0) {
        print_line("[agent-tools] ✗ " + product + ".* 注册失败（不致命）");
      } else {
        size_t total = s.tool_count ? s.tool_count() : static_cast<size_t>(count);
        print_line("[agent-tools] ✓ " + product + ".* 工具已注册（registry 共 " +
                   std::to_string(total) + " 个）");
      }
    }
  });
}

void register_local_device(const HookServices& s) {
  // A token made only of blanks counts as unset, and the hook then ends without printing anything.
  if (core::trim(env::get_or("AGENT_TOKEN")).empty() || !s.register_device) return;
  guarded("[device-register] 启动注册失败（不致命）: ", [&] {
    Json answer = s.register_device();
    // A refused registration need not throw: an answer with no device_id, or a null one, is
    // printed whole so its reason can be seen.
    if (answer.is_object() && answer.contains("device_id") && !answer["device_id"].is_null()) {
      print_line("[device-register] ✓ device_id=" + json_text(answer["device_id"]));
    } else {
      print_line("[device-register] 跳过/失败：" + json_text(answer));
    }
  });
}

void preheat_automation_driver(const HookServices& s) {
  if (env::flag("DISABLE_DRIVER_PREHEAT", false)) {
    print_line("[driver-preheat] DISABLE_DRIVER_PREHEAT=on → 跳过驱动预热");
    return;
  }
  if (!s.preheat_driver) {
    print_line("[driver-preheat] 无需预热：DevTools 客户端没有驱动进程");
    return;
  }
  guarded("[driver-preheat] 驱动预热失败（不致命）: ", [&] {
    s.preheat_driver();
    print_line("[driver-preheat] 驱动预热已在后台开始（macOS 首次运行可能需要 60~200 秒）");
  });
}

// Dead entries are cleared before CHROME_PREHEAT is looked at, so this happens in the lazy mode as
// well. The clean-up has its own try block, so its failure does not prevent the preheating.
void preheat_chrome_pool(const HookServices& s) {
  if (s.cleanup_dead_chrome) {
    try {
      int removed = s.cleanup_dead_chrome();
      if (removed > 0) {
        print_line("[chrome-preheat] startup cleanup_dead 清掉 " + std::to_string(removed) +
                   " 个 stale state 条目");
      }
    } catch (...) {
      print_line("[chrome-preheat] startup cleanup_dead 异常（不致命）: " +
                 failure_text(std::current_exception()));
    }
  }
  if (!env::flag("CHROME_PREHEAT", false)) {
    print_line("[chrome-preheat] 懒加载模式（默认）：首次 RPA 用到某 BOSS 账号时才开对应 Chrome");
    return;
  }
  if (!s.preheat_chrome) return;
  guarded("[chrome-preheat] 预热流程异常（不致命）：", [&] { s.preheat_chrome(); });
}

void start_task_queue(const HookServices& s) {
  if (!s.start_task_queue) return;
  guarded("[startup] task queue 启动失败（不致命）: ", [&] {
    s.start_task_queue();
    print_line("[startup] ✓ task queue worker pool");
  });
}

void run_product_startup_hooks(const HookServices& s) {
  if (!s.run_product_startup_hooks) return;
  guarded("[startup] product startup hooks 失败（不致命）: ", [&] {
    print_line("[startup] ✓ product startup hooks: " + json_text(s.run_product_startup_hooks()));
  });
}

void auto_start_scheduler(const HookServices& s) {
  if (!env::flag("AUTO_START_SCHEDULER", true)) {
    print_line("[startup] AUTO_START_SCHEDULER=false → 跳过 scheduler 自启（debug 模式）");
    return;
  }
  if (!s.start_scheduler) return;
  guarded("[startup] scheduler auto-start 失败（不致命）: ", [&] {
    s.start_scheduler();
    print_line("[startup] ✓ scheduler auto-started");
  });
}

// Sleep prevention is opt-in and limited to macOS; in other cases nothing is printed.
void maybe_prevent_sleep(const HookServices& s) {
  if (!s.is_macos || !env::flag("PREVENT_SYSTEM_SLEEP", false)) return;
  guarded("[startup] 防休眠启动失败（不致命）：", [&] {
    pid_t pid = 0;
    SpawnOptions quiet_on_path;
    quiet_on_path.search_path = true;
    quiet_on_path.quiet = true;
    int rc = spawn_process({"caffeinate", "-di"}, quiet_on_path, pid);
    // A missing program is an expected case with its own message. Other error codes are thrown so
    // that guarded prints them.
    if (rc == ENOENT) {
      print_line("[startup] caffeinate 未找到（非 macOS 或环境异常），跳过防休眠");
      return;
    }
    if (rc != 0) throw std::runtime_error(std::strerror(rc));
    // Stored only after a successful spawn, so shutdown has an id to signal only when a child was
    // really started.
    set_caffeinate_pid(pid);
    print_line("[startup] 防休眠已启用（caffeinate pid=" + std::to_string(pid) + "）");
  });
}

void maybe_start_trace_proxy(const HookServices& s) {
  if (!env::flag("ENABLE_TRACE_PROXY", false) || !s.start_trace_recorder) return;
  // The recorder start sleeps for seconds, so it runs on a detached thread and does not hold up
  // the hooks that follow. `s` is captured by value because the thread can outlive the caller's
  // reference.
  context::spawn([s] { start_trace_recorder_with_retry(s); }).detach();
}

}  // namespace

// Waits 3 s, tries, and after a failure waits another 3 s for a second and last try, so the
// waiting alone comes to 6 s at most. It blocks its caller, and neither wait can be cancelled. A
// `sleep` supplied in the services replaces the real one.
void start_trace_recorder_with_retry(const HookServices& s) {
  auto sleep = s.sleep ? s.sleep : core::real_sleep();
  const auto wait = std::chrono::milliseconds(3000);
  // Used here only in the success message; the recorder's start call is not given this value.
  const std::string backend = core::lower(core::trim(env::get_or("TRACE_BACKEND", "cdp")));
  sleep(wait, core::CancelToken::none());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      std::string sid = s.start_trace_recorder();
      print_line("[startup] ✓ 抓包已启动 backend=" + backend + " sid=" + sid);
      return;
    } catch (...) {
      std::string why = failure_text(std::current_exception());
      if (attempt == 1) {
        print_line("[startup] 抓包 attach 失败（第 1 次），3s 后重试: " + why);
        sleep(wait, core::CancelToken::none());
      } else {
        print_line("[startup] ✗ 抓包启动失败（不致命，可在控制台手动启动）: " + why);
      }
    }
  }
}

// Connects the hooks to the real modules. Members not assigned here keep the value HookServices
// gives them.
HookServices default_hook_services() {
  HookServices s;
  // The count reported per product is already the registry's size.
  s.register_product_tools = [] {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [product, count] : auth::register_all_product_tools()) {
      out.emplace_back(product, count);
    }
    return out;
  };
  s.register_device = [] { return link::register_with_server(); };
  s.start_task_queue = [] { taskqueue::task_queue().start_workers(); };
  s.run_product_startup_hooks = [] {
    // The mode can be fixed because this hook is listed as kRemote, and run_after_listen_hooks
    // also returns early when not remote.
    return Json(auth::get_product_host().run_startup_hooks("remote"));
  };
  s.run_product_after_listen_hooks = [] {
    return Json(auth::get_product_host().run_after_listen_hooks("remote"));
  };
  s.stop_product_hooks = [] { auth::get_product_host().stop_startup_hooks(); };
  s.start_scheduler = [] { scheduler::start_scheduler(); };
  s.start_trace_recorder = [] {
    // The page backend ignores the port; the proxy backend listens on 8080.
    Json st = browser::trace_runner_start({.note = "auto-start"});
    browser::trace_runner_install_atexit_hook();
    // A session id that is missing or not a string becomes "", so the start still counts as
    // successful and the log line shows an empty sid.
    return st["session_id"].is_string() ? st["session_id"].get<std::string>() : std::string();
  };
  s.trace_recorder_running = [] { return browser::trace_runner_is_running(); };
  s.stop_trace_recorder = [](std::chrono::milliseconds limit) {
    // The cast comes before the division so that fractions survive: 2000 ms becomes 2.0 s and 1500
    // ms becomes 1.5 s.
    browser::trace_runner_stop(static_cast<double>(limit.count()) / 1000.0);
  };
  return s;
}

std::vector<StartupHook> startup_hooks(HookServices services) {
  // The bound hooks share one copy of the services through the shared_ptr, which keeps it alive
  // after this function returns.
  auto bind = [s = std::make_shared<HookServices>(std::move(services))](
                  void (*fn)(const HookServices&)) { return [s, fn] { fn(*s); }; };
  // List order is run order: product tools are registered before the task queue workers and the
  // scheduler start.
  return {
      {"_register_product_agent_tools", HookMode::kBoth, bind(register_product_agent_tools)},
      {"_register_local_device", HookMode::kLocal, bind(register_local_device)},
      {"_preheat_automation_driver", HookMode::kLocal, bind(preheat_automation_driver)},
      {"_preheat_chrome_pool", HookMode::kLocal, bind(preheat_chrome_pool)},
      {"_start_task_queue", HookMode::kBoth, bind(start_task_queue)},
      {"_run_product_startup_hooks", HookMode::kRemote, bind(run_product_startup_hooks)},
      {"_auto_start_scheduler", HookMode::kBoth, bind(auto_start_scheduler)},
      {"_maybe_prevent_sleep", HookMode::kBoth, bind(maybe_prevent_sleep)},
      {"_maybe_start_trace_proxy", HookMode::kBoth, bind(maybe_start_trace_proxy)},
  };
}

void run_startup_hooks(const std::vector<StartupHook>& hooks, bool remote) {
  for (const StartupHook& h : hooks) {
    // A kBoth hook passes both mode tests. One with no callable is skipped, as calling an empty
    // std::function would throw.
    if (h.mode == HookMode::kLocal && remote) continue;
    if (h.mode == HookMode::kRemote && !remote) continue;
    if (!h.run) continue;
    guarded("[startup] " + h.name + " 失败（不致命）: ", h.run);
  }
}

void run_after_listen_hooks(const HookServices& s, bool remote) {
  if (!remote || !s.run_product_after_listen_hooks) return;
  guarded("[startup] product after-listen hooks 失败（不致命）: ", [&] {
    print_line("[startup] ✓ product after-listen hooks: " +
               json_text(s.run_product_after_listen_hooks()));
  });
}

// Each part handles its own exceptions, so a failing product hook does not leave the caffeinate
// child or the recorder running.
void run_shutdown_hooks(const HookServices& s) {
  if (s.stop_product_hooks) {
    try {
      s.stop_product_hooks();
    } catch (...) {
      // Shutdown goes on whatever a hook's stop does.
    }
  }
  // The exchange hands the id to one caller only, so a repeated shutdown finds 0 and signals
  // nothing.
  if (int pid = g_caffeinate_pid.exchange(0); pid > 0) {
    // With WNOHANG, waitpid returns 0 only while the child is still running. If it has already
    // exited, this call reaps it and no signal is sent, since the system may give the id to
    // another process.
    if (::waitpid(pid, nullptr, WNOHANG) == 0) ::kill(pid, SIGTERM);
  }
  try {
    if (s.trace_recorder_running && s.trace_recorder_running() && s.stop_trace_recorder) {
      s.stop_trace_recorder(std::chrono::milliseconds(2000));
      print_line("[shutdown] 抓包代理已停");
    }
  } catch (...) {
    // Shutdown goes on whatever the recorder does.
  }
}

int caffeinate_pid() { return g_caffeinate_pid.load(); }
// The id must belong to a child of this process: for any other, waitpid fails at shutdown and no
// signal is sent.
void set_caffeinate_pid(int pid) { g_caffeinate_pid.store(pid); }

}  // namespace korvana::webapp
