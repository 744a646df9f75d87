#include "src/scheduler/watchdog.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "src/core/clock.hpp"
#include "src/scheduler/job_engine.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::scheduler {
namespace {

auto watchdog_log() { return core::logger("src.scheduler.watchdog"); }

std::mutex g_tick_mu;
// Each tick: its wall time (shown) and its boot time (aged: a wall-clock
// step neither ages nor freshens it, while hours asleep count).
struct Tick {
  double wall = 0;
  double boot = 0;
};
std::map<std::string, Tick> g_ticks;

double boot_seconds() { return static_cast<double>(boot_time().count()) / 1e6; }

// A stop event of one watchdog thread.
struct StopEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::atomic<bool> alive{false};

  // Waits `secs` or until set; true when set.
  bool wait(int secs) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(secs), [this] { return set; });
  }
  void fire() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }
};

std::mutex g_thread_mu;
std::shared_ptr<StopEvent> g_registered;
// The running watchdog thread; joined when stopped, so none outlives its stop
// (a thread still logging while the process exits would crash it).
std::thread g_watch_thread;

// Joins `t` unless it is the calling thread (a rebuild that stops the
// watchdog from inside it), which is left to finish on its own.
void watchdog_join(std::thread t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void watch_loop(const std::shared_ptr<StopEvent>& stop, std::function<void()> rebuild) {
  watchdog_log()->info("[watchdog] 启动（check={}s, stale={}s, watch={}）",
                       kWatchdogCheckIntervalSec, kWatchdogStaleThresholdSec,
                       "('" + core::join(watched_jobs(), "', '") + "',)");
  WatchCheck watch(std::move(rebuild));
  watch.begin();
  while (!stop->wait(0)) {
    watch.check();
    if (stop->wait(kWatchdogCheckIntervalSec)) break;
  }
  stop->alive = false;
}

}  // namespace

const std::vector<std::string>& watched_jobs() {
  static const std::vector<std::string> jobs{"action_poll"};
  return jobs;
}

void mark_tick(const std::string& job_id) {
  const Tick now{core::epoch_seconds(), boot_seconds()};
  std::lock_guard lock(g_tick_mu);
  g_ticks[job_id] = now;
}

std::optional<double> get_last_tick(const std::string& job_id) {
  std::lock_guard lock(g_tick_mu);
  auto it = g_ticks.find(job_id);
  if (it == g_ticks.end()) return std::nullopt;
  return it->second.wall;
}

namespace {

// Seconds on the boot clock since the job's last tick, or nothing.
std::optional<double> tick_age(const std::string& job_id) {
  const double now = boot_seconds();
  std::lock_guard lock(g_tick_mu);
  auto it = g_ticks.find(job_id);
  if (it == g_ticks.end()) return std::nullopt;
  return now - it->second.boot;
}

}  // namespace

bool is_stale(const std::string& job_id, double threshold) {
  auto age = tick_age(job_id);
  return age && *age > threshold;
}

void clear_ticks_for_tests() {
  std::lock_guard lock(g_tick_mu);
  g_ticks.clear();
}

WatchCheck::WatchCheck(std::function<void()> rebuild) : rebuild_(std::move(rebuild)) {}

void WatchCheck::begin() { grace_end_ = boot_seconds() + kWatchdogGraceSec; }

bool WatchCheck::check() {
  try {
    const double now = boot_seconds();
    if (now < grace_end_) return false;
    std::vector<std::string> stale;
    std::vector<std::string> parts;
    for (const std::string& job : watched_jobs()) {
      if (!is_stale(job)) continue;
      stale.push_back(job);
      const double age = tick_age(job).value_or(0);
      parts.push_back(job + "=" + std::to_string(static_cast<long long>(age)) + "s ago");
    }
    if (stale.empty()) return false;
    watchdog_log()->warn("[watchdog] 关键 job 停摆 ({}) — 重建 scheduler", core::join(parts, ", "));
    try {
      rebuild_();
    } catch (const std::exception& e) {
      watchdog_log()->error("[watchdog] 重建 scheduler 失败: {}", e.what());
      return false;
    }
    watchdog_log()->info("[watchdog] scheduler 已重建");
    {
      std::lock_guard lock(g_tick_mu);
      for (const auto& job : stale) g_ticks.erase(job);
    }
    grace_end_ = boot_seconds() + kWatchdogGraceSec;
    return true;
  } catch (const std::exception& e) {
    watchdog_log()->error("[watchdog] 循环异常（继续）: {}", e.what());
    return false;
  }
}

void watchdog_start(std::function<void()> rebuild) {
  std::thread finished;
  {
    std::lock_guard lock(g_thread_mu);
    if (g_registered && g_registered->alive) {
      watchdog_log()->info("[watchdog] 已在运行，跳过启动");
      return;
    }
    finished = std::move(g_watch_thread);
    auto stop = std::make_shared<StopEvent>();
    stop->alive = true;
    g_registered = stop;
    g_watch_thread = std::thread([stop, rebuild = std::move(rebuild)]() mutable {
      ::pthread_setname_np(::pthread_self(), "scheduler-watch");
      watch_loop(stop, std::move(rebuild));
    });
  }
  watchdog_join(std::move(finished));
}

void watchdog_stop() {
  std::shared_ptr<StopEvent> stop;
  std::thread thread;
  {
    std::lock_guard lock(g_thread_mu);
    stop = std::move(g_registered);
    thread = std::move(g_watch_thread);
  }
  if (stop) stop->fire();
  watchdog_join(std::move(thread));
}

bool watchdog_running() {
  std::lock_guard lock(g_thread_mu);
  return g_registered && g_registered->alive;
}

}  // namespace korvana::scheduler
