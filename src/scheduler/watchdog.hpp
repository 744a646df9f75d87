// The watchdog: a plain thread, independent of the job engine, that
// rebuilds the scheduler when the client's action poll has stopped ticking
// (the loop can stall after a computer slept).
//
// The action poll calls mark_tick("action_poll") first thing in every run.
// The thread ("scheduler-watchdog") checks once a minute; within a grace of
// 930 s from its start or from the last successful rebuild it does nothing;
// after it, a watched job whose last tick is more than 900 s old triggers
// the rebuild callback. A job that never ticked is never stale, so a
// process without an action poll never rebuilds. Ages and the grace run on
// the boot clock (scheduler::boot_time): the hours a computer slept count
// towards a tick's age, a step of the wall clock does not.
//
//   scheduler::mark_tick("action_poll");
//   scheduler::watchdog_start([] { rebuild(); });
//   scheduler::watchdog_stop();
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvana::scheduler {

inline constexpr int kWatchdogCheckIntervalSec = 60;
inline constexpr int kWatchdogStaleThresholdSec = 900;
inline constexpr int kWatchdogGraceSec = kWatchdogStaleThresholdSec + 30;
const std::vector<std::string>& watched_jobs();  // {"action_poll"}

// The tick table (process-wide, lives across rebuilds and restarts).
// get_last_tick: seconds since the epoch from the installed UTC clock (for
// display); staleness is measured on the boot clock.
void mark_tick(const std::string& job_id);
std::optional<double> get_last_tick(const std::string& job_id);
// True when a tick is recorded and more than `threshold` seconds passed.
bool is_stale(const std::string& job_id, double threshold = kWatchdogStaleThresholdSec);
void clear_ticks_for_tests();

// One watch: the grace and the check of the watch loop, without the
// thread, so that tests drive it with a manual clock.
class WatchCheck {
 public:
  // `rebuild` throws on failure. The clock is the boot clock.
  explicit WatchCheck(std::function<void()> rebuild);
  // Starts the grace (the thread's start).
  void begin();
  // One check (step 3 of the watch loop). Returns whether a rebuild ran and
  // succeeded. Never throws.
  bool check();
  double grace_end() const { return grace_end_; }  // boot-clock seconds

 private:
  std::function<void()> rebuild_;
  double grace_end_ = 0;
};

// Starts the thread with `rebuild` as the rebuild callback; when the
// registered thread is alive logs "[watchdog] 已在运行，跳过启动" and does
// nothing.
void watchdog_start(std::function<void()> rebuild);
// Sets the registered thread's stop event (it ends at once: its waits end
// on the event) and forgets it.
void watchdog_stop();
// Whether a registered thread is alive.
bool watchdog_running();

}  // namespace korvana::scheduler
