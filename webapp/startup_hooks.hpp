// The start-up hooks that bring the process's background machinery up in a
// fixed order before the first request, and the shutdown hooks. Each hook
// prints its outcome in the bracket-tag style and catches its own failure
// ("（不致命）"), so a failing hook never stops the next.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::webapp {

// What the hooks call. An empty member is a subsystem this program does not
// hold (yet): its hook is present and does nothing.
struct HookServices {
  // Registers every product's agent tools; {product: tools registered},
  // negative for a product that failed.
  std::function<std::vector<std::pair<std::string, int>>()> register_product_tools;
  // Tools in the shared registry.
  std::function<size_t()> tool_count;
  // Registers this installation with the server; the server's answer.
  std::function<Json()> register_device;
  // Warms the browser-automation driver once on a thread of its own.
  std::function<void()> preheat_driver;
  // Removes stale Chrome-pool entries; how many went.
  std::function<int()> cleanup_dead_chrome;
  // Starts the Chrome warm-up thread.
  std::function<void()> preheat_chrome;
  std::function<void()> start_task_queue;
  // Runs the products' start-up hooks for "remote"; {product: hooks run}.
  std::function<Json()> run_product_startup_hooks;
  // Runs the products' hooks that wait for the listen ("remote"); {product:
  // hooks run}.
  std::function<Json()> run_product_after_listen_hooks;
  // Stops and joins what the products' hooks started.
  std::function<void()> stop_product_hooks;
  std::function<void()> start_scheduler;
  // Starts the traffic trace recorder (note "auto-start") and registers its
  // exit clean-up; the recording session id.
  std::function<std::string()> start_trace_recorder;
  std::function<bool()> trace_recorder_running;
  std::function<void(std::chrono::milliseconds)> stop_trace_recorder;
  // Waits between the trace recorder's attempts; the real sleep when empty.
  core::SleepFn sleep;
  // Whether the system is macOS (the sleep-prevention hook's platform).
  bool is_macos =
#ifdef __APPLE__
      true;
#else
      false;
#endif
};

// The services this program holds.
HookServices default_hook_services();

enum class HookMode { kBoth, kLocal, kRemote };

struct StartupHook {
  std::string name;
  HookMode mode;
  std::function<void()> run;
};

// The hooks in their order: product agent tools, device registration,
// driver warm-up, Chrome pool, task queue, product start-up hooks,
// scheduler, sleep prevention, trace recorder.
std::vector<StartupHook> startup_hooks(HookServices services);

// Runs the hooks of the mode in order on this thread; a hook that still
// throws is printed as "[startup] <name> 失败（不致命）: <failure>".
void run_startup_hooks(const std::vector<StartupHook>& hooks, bool remote);

// Once the server listens (remote mode): the products' hooks that waited
// for it, such as passes over stored rows.
void run_after_listen_hooks(const HookServices& services, bool remote);

// The trace recorder's start (run on a thread of its own by the hook): waits
// 3 s, then tries at most twice, 3 s apart, printing the outcome.
void start_trace_recorder_with_retry(const HookServices& services);

// Stops what the products' hooks started (joining their threads), ends
// sleep prevention and stops the trace recorder (at most 2 s); failures
// are ignored.
void run_shutdown_hooks(const HookServices& services);

// The running sleep-prevention process id, or 0 (shared with the HR API's
// prevent-sleep routes).
int caffeinate_pid();
void set_caffeinate_pid(int pid);

}  // namespace korvana::webapp
