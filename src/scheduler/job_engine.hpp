// The job engine: runs named jobs on interval and calendar triggers.
//
// One dispatch thread decides what is due; job bodies run through an
// executor (a worker pool in production), never on the dispatch thread, so
// a slow job holds up nothing else. Per job: a misfire grace (a run that
// could not be handed over within it of its due time is dropped), coalescing
// (runs missed while the process slept fold into one), at most
// `max_instances` runs at a time (a due run beyond that is skipped), and an
// interval trigger may carry a random jitter. A trigger can be replaced in
// place, the next run coming one interval after the change.
//
// Interval jobs are timed on the boot clock (monotonic, suspend included),
// so a computer that slept finds its jobs due at wake while a step of the
// wall clock (time sync, a hardware clock in local time put right) moves
// none of them; calendar jobs keep wall times and are placed anew when the
// wall clock steps (logged once per step). The dispatch thread re-reads the
// clocks at least once a second. Both clocks are injectable; a test that
// gives only the wall clock drives both with it. Tests drive run_due() by
// hand with manual clocks and an inline executor.
//
//   JobEngine engine({.executor = pool_executor});
//   engine.add_job({.id = "sync_push", .trigger = Interval{300s},
//                   .fn = run_sync_push, .first_run = now + 30s});
//   engine.start();
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/core/clock.hpp"

namespace korvana::scheduler {

using core::Timestamp;

// Time since the computer booted, the hours it slept included
// (CLOCK_BOOTTIME): what the scheduler's timers are measured on. Setting the
// wall clock never moves it.
std::chrono::microseconds boot_time();

// Test seam: replaces the boot clock until the guard is destroyed.
class BootClockOverride {
 public:
  explicit BootClockOverride(std::function<std::chrono::microseconds()> clock);
  ~BootClockOverride();
  BootClockOverride(const BootClockOverride&) = delete;
  BootClockOverride& operator=(const BootClockOverride&) = delete;
};

// Every `every`, plus a random delay in [0, jitter] per run. Runs fall on
// the grid first + k * every (first: the job's first run).
struct Interval {
  std::chrono::seconds every{60};
  std::chrono::seconds jitter{0};
};

// Calendar trigger in local time. Fields left empty match anything when a
// less significant field is set, else their minimum (so {hour 4} means
// 04:00 daily, {minute 5} every hour at :05). `day_of_week`: "mon".."sun",
// 0..6 (Monday 0), lists "mon,wed" and ranges "mon-fri", or "*".
struct Cron {
  std::optional<int> hour, minute, day;
  std::optional<std::string> day_of_week;
};

using Trigger = std::variant<Interval, Cron>;

struct JobOptions {
  std::chrono::seconds misfire_grace{60};
  bool coalesce = true;
  int max_instances = 1;
};

struct JobSpec {
  std::string id;
  Trigger trigger;
  std::function<void()> fn;
  // The first run; empty: the trigger's first time after the job is added.
  std::optional<Timestamp> first_run;
  JobOptions options;
};

// What run_due() did with one due job.
struct DueOutcome {
  enum Kind { kSubmitted, kMissed, kBusy };
  std::string job_id;
  Kind kind;
  Timestamp run_time;  // the due time acted on
};

struct JobInfo {
  std::string id;
  Trigger trigger;
  std::optional<Timestamp> next_run;
  int running = 0;
};

class JobEngine {
 public:
  using Clock = std::function<Timestamp()>;
  // Runs a job body somewhere; false when it cannot take work any more.
  using Executor = std::function<bool(std::function<void()>)>;
  // Seconds to add to UTC for local time at a given UTC instant.
  using UtcOffset = std::function<std::chrono::seconds(Timestamp)>;
  // A random number in [0, 1).
  using Random = std::function<double()>;

  struct Options {
    Clock clock;           // core::now_utc when empty
    Executor executor;     // required
    UtcOffset utc_offset;  // the system's local zone when empty
    Random random;         // a seeded generator when empty
    std::string thread_name = "job-engine";
    // Runs on the job's thread after each run, however the run ended (the
    // scheduler closes the run's database connections there).
    std::function<void()> after_run = {};
    // Time since boot; empty: `clock` when given, else boot_time().
    std::function<std::chrono::microseconds()> boot_clock = {};
  };

  explicit JobEngine(Options options);
  // Stops the dispatch thread (see shutdown).
  ~JobEngine();
  JobEngine(const JobEngine&) = delete;
  JobEngine& operator=(const JobEngine&) = delete;

  // Adds a job (before or after start). Throws std::invalid_argument for an
  // empty or duplicate id, a missing body, or an interval below 1 s.
  void add_job(JobSpec spec);
  // Replaces the job's trigger, keeping its other settings; the next run is
  // computed from now (one interval for an interval trigger). False for an
  // unknown id.
  bool reschedule(const std::string& id, Trigger trigger);
  bool remove_job(const std::string& id);
  std::vector<JobInfo> jobs() const;
  std::optional<JobInfo> job(const std::string& id) const;

  // Starts the dispatch thread; a second call does nothing.
  void start();
  // Stops the dispatch thread without waiting for running job bodies (they
  // finish on their executor). No run is handed over afterwards.
  void shutdown();
  bool running() const;

  // Hands over every job whose next run is due at the clock's now and moves
  // its next run on. Called by the dispatch thread; tests call it directly.
  std::vector<DueOutcome> run_due();
  // The earliest next run over all jobs.
  std::optional<Timestamp> next_wake() const;

  // The next time after `after` (exclusive) at which `cron` fires, in UTC,
  // with `offset` giving local time; nothing within 5 years.
  static std::optional<Timestamp> next_cron_time(const Cron& cron, Timestamp after,
                                                 const UtcOffset& offset);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvana::scheduler
