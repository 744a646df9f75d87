/*
 * Runs jobs at fixed intervals or calendar times by handing their bodies to an executor supplied
 * by the caller. A dispatcher thread, or a direct call to run_due, selects the due jobs under one
 * mutex, advances their next times and counts them as running, then hands them over with the mutex
 * released. Each task counts itself out when it ends. Interval jobs are timed on the boot clock
 * and calendar jobs on the wall clock, so the two are converted wherever they meet. The state is
 * shared with the thread and the tasks, which may outlive the engine object.
 */
#include "src/scheduler/job_engine.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "src/core/background_work.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::scheduler {
namespace {

using std::chrono::seconds;

// The job engine's own records stay at ERROR unless asked (as the web
// shell configures the job scheduler's logger).
auto engine_log() { return core::logger("apscheduler"); }

// Gives the seconds east of UTC in force at that instant, daylight saving included; a zone eight
// hours ahead gives 28800.
std::chrono::seconds system_utc_offset(Timestamp utc) {
  time_t t =
      static_cast<time_t>(std::chrono::duration_cast<seconds>(utc.time_since_epoch()).count());
  struct tm local {};
  localtime_r(&t, &local);
  return seconds(local.tm_gmtoff);
}

// Days of the week a day_of_week text allows (Monday 0); empty text or "*"
// gives all.
std::vector<bool> weekday_set(const std::string& text) {
  static const char* names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  auto day_of = [](std::string_view s) -> int {
    std::string l = core::lower(core::trim(s));
    for (int i = 0; i < 7; ++i) {
      if (l == names[i]) return i;
    }
    // Numbers 0 to 6 are accepted beside the names; anything else throws, so a typing error cannot
    // quietly leave a day out.
    auto n = core::parse_int(l);
    if (n && *n >= 0 && *n <= 6) return static_cast<int>(*n);
    throw std::invalid_argument("invalid day_of_week: " + std::string(s));
  };
  std::vector<bool> allowed(7, false);
  std::string t(core::trim(text));
  if (t.empty() || t == "*") return std::vector<bool>(7, true);
  for (const std::string& part : core::split(t, ",")) {
    auto dash = part.find('-');
    if (dash == std::string::npos) {
      allowed[day_of(part)] = true;
      continue;
    }
    int from = day_of(std::string_view(part).substr(0, dash));
    int to = day_of(std::string_view(part).substr(dash + 1));
    // Wraps past Sunday: "fri-mon" marks 4, 5, 6 and 0. The end is tested after marking, so
    // "mon-mon" allows one day. Both ends lie in 0 to 6, so the walk always reaches `to`.
    for (int d = from;; d = (d + 1) % 7) {
      allowed[d] = true;
      if (d == to) break;
    }
  }
  return allowed;
}

// Interval triggers keep `next` and `grid` on the boot clock (as a
// Timestamp counted from boot), calendar triggers on the wall clock.
struct EngineJob {
  JobSpec spec;
  std::optional<Timestamp> next;  // the run time due next (jitter included)
  Timestamp grid{};               // interval triggers: `next` without jitter
  // Instances handed over and not yet finished. It rises under the mutex before the handover and
  // falls in finish().
  int running = 0;
  bool on_boot_clock() const { return std::holds_alternative<Interval>(spec.trigger); }
};

// A wall-clock step larger than this between two dispatches is a step
// (time sync, a hardware clock in local time put right), not drift.
constexpr std::chrono::seconds kWallStep{2};

}  // namespace

// Declared ahead because State's loop calls it. It takes the shared pointer, not a reference,
// since each task keeps a copy.
std::vector<DueOutcome> dispatch_due_jobs(const std::shared_ptr<JobEngine::State>& sp);

struct JobEngine::State : std::enable_shared_from_this<JobEngine::State> {
  Options opt;
  // Guards the job list, the two flags, the thread handle, the random generator and
  // wall_minus_boot. `opt` is set once in the constructor and read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<EngineJob> jobs;
  bool started = false;
  bool stopping = false;
  std::thread thread;
  std::mt19937_64 rng{std::random_device{}()};

  // Wall minus boot at the last dispatch: a change is a wall-clock step.
  std::optional<std::chrono::microseconds> wall_minus_boot;

  Timestamp now() const { return opt.clock(); }
  Timestamp boot_now() const { return Timestamp{opt.boot_clock()}; }
  // Both clocks read together.
  struct Now {
    Timestamp wall, boot;
    Timestamp of(const EngineJob& j) const { return j.on_boot_clock() ? boot : wall; }
    // A job's time as a wall time (for display and outcomes).
    Timestamp wall_of(const EngineJob& j, Timestamp t) const {
      // With the wall clock at 12:00:00 and the boot clock at 500 s, an interval job due at 530 s
      // shows as 12:00:30.
      return j.on_boot_clock() ? wall + (t - boot) : t;
    }
  };
  Now both() const { return {now(), boot_now()}; }

  // REQUIRES: mu held.
  EngineJob* find(const std::string& id) {
    // The pointer is good only while the mutex is held: adding or removing a job can move the
    // elements.
    for (auto& j : jobs) {
      if (j.spec.id == id) return &j;
    }
    return nullptr;
  }

  // REQUIRES: mu held.
  std::chrono::microseconds jitter_of(const Interval& iv) {
    if (iv.jitter.count() <= 0) return {};
    double r = opt.random ? opt.random() : std::uniform_real_distribution<double>(0, 1)(rng);
    // Jitter only delays a run: a 10 s jitter with r = 0.25 adds 2.5 s.
    return std::chrono::microseconds(static_cast<long long>(r * iv.jitter.count() * 1e6));
  }

  // REQUIRES: mu held. Sets `next` (and `grid`) from a grid time.
  void place_interval(EngineJob& j, const Interval& iv, Timestamp grid_time, bool jitter) {
    // The grid keeps the undelayed time and later runs are computed from it, so random delays do
    // not add up.
    j.grid = grid_time;
    j.next = grid_time + (jitter ? jitter_of(iv) : std::chrono::microseconds{});
  }

  // REQUIRES: mu held. The first run of a freshly added or rescheduled job
  // (`first` is a wall time).
  void schedule_from(EngineJob& j, Now from, std::optional<Timestamp> first) {
    // A given first run is turned into a distance from now and laid on the boot clock: 12:05 seen
    // at 12:00 becomes boot time plus 300 s, without jitter. Otherwise the first run comes one
    // full interval from now, plus jitter.
    if (auto* iv = std::get_if<Interval>(&j.spec.trigger)) {
      if (first)
        place_interval(j, *iv, from.boot + (*first - from.wall), false);
      else
        place_interval(j, *iv, from.boot + iv->every, true);
    } else {
      const auto& cron = std::get<Cron>(j.spec.trigger);
      // When no calendar time matches, `next` stays empty: the job remains listed but does not
      // come due.
      j.next = first ? first : next_cron_time(cron, from.wall, opt.utc_offset);
    }
  }

  void dispatch_loop() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      // An exception leaving the thread function would end the process, so it is logged and the
      // loop goes on.
      try {
        dispatch_due_jobs(shared_from_this());
      } catch (const std::exception& e) {
        engine_log()->error("Error in the job dispatcher: {}", e.what());
      }
      std::unique_lock lock(mu);
      if (stopping) return;
      // The cap of one second bounds how long a clock step or a newly added job can go unnoticed,
      // however far off the next run is.
      auto wait = std::chrono::microseconds(std::chrono::seconds(1));
      const Now now = both();
      for (const auto& j : jobs) {
        if (j.next)
          wait = std::min(wait, std::max(std::chrono::microseconds(0), *j.next - now.of(j)));
      }
      // The predicate looks at `stopping` alone, so shutdown cuts the wait short, while other
      // notifications let it run to its end.
      cv.wait_for(lock, wait, [this] { return stopping; });
    }
  }

  // Looks the job up by id because it may have been removed while its body ran. The test for a
  // positive count covers a job removed and added again under the same id: the new entry starts at
  // 0 and must not go negative when the old body ends.
  static void finish(const std::shared_ptr<State>& st, const std::string& id) {
    std::lock_guard lock(st->mu);
    if (auto* j = st->find(id); j && j->running > 0) --j->running;
  }
};

namespace {

std::mutex g_boot_clock_mu;
std::function<std::chrono::microseconds()> g_boot_clock;  // empty: CLOCK_BOOTTIME

}  // namespace

std::chrono::microseconds boot_time() {
  std::function<std::chrono::microseconds()> clock;
  {
    // The function is copied out so that it runs without the lock.
    std::lock_guard lock(g_boot_clock_mu);
    clock = g_boot_clock;
  }
  if (clock) return clock();
  struct timespec ts {};
  // CLOCK_BOOTTIME also counts time spent suspended, so an interval that passes during sleep is
  // due on waking. The steady clock serves if it cannot be read.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  return std::chrono::seconds(ts.tv_sec) +
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

BootClockOverride::BootClockOverride(std::function<std::chrono::microseconds()> clock) {
  std::lock_guard lock(g_boot_clock_mu);
  g_boot_clock = std::move(clock);
}

// Returns to the system's boot clock, not to an override set earlier, so overrides do not nest.
BootClockOverride::~BootClockOverride() {
  std::lock_guard lock(g_boot_clock_mu);
  g_boot_clock = nullptr;
}

JobEngine::JobEngine(Options options) : state_(std::make_shared<State>()) {
  if (!options.executor) throw std::invalid_argument("JobEngine needs an executor");
  // Tests that drive one manual clock drive both with it.
  if (!options.boot_clock && options.clock) {
    options.boot_clock = [clock = options.clock] { return clock().time_since_epoch(); };
  }
  // Filled in only after the test above. Set earlier, the default would pass for a clock chosen by
  // the caller, and the boot clock would follow the wall clock's steps.
  if (!options.clock) options.clock = [] { return core::now_utc(); };
  if (!options.boot_clock) options.boot_clock = [] { return boot_time(); };
  if (!options.utc_offset) options.utc_offset = system_utc_offset;
  state_->opt = std::move(options);
}

// Waits for the dispatcher but not for bodies already handed over; they hold the state themselves.
JobEngine::~JobEngine() { shutdown(); }

void JobEngine::add_job(JobSpec spec) {
  if (spec.id.empty()) throw std::invalid_argument("job id is empty");
  if (!spec.fn) throw std::invalid_argument("job " + spec.id + " has no body");
  // The catch-up loop in dispatch_due_jobs advances by `every`, so an interval of zero would never
  // get past the current time.
  if (auto* iv = std::get_if<Interval>(&spec.trigger); iv && iv->every.count() < 1) {
    throw std::invalid_argument("job " + spec.id + ": interval below 1 s");
  }
  // With a first_run set, scheduling does not read this text, and a bad one would otherwise
  // surface only later in the dispatcher.
  if (auto* c = std::get_if<Cron>(&spec.trigger); c && c->day_of_week) {
    weekday_set(*c->day_of_week);  // throws on a bad text
  }
  const State::Now now = state_->both();
  {
    std::lock_guard lock(state_->mu);
    if (state_->find(spec.id)) throw std::invalid_argument("duplicate job id " + spec.id);
    EngineJob j;
    // Copied before the spec is moved into the job.
    auto first = spec.first_run;
    j.spec = std::move(spec);
    state_->schedule_from(j, now, first);
    state_->jobs.push_back(std::move(j));
  }
  state_->cv.notify_all();
}

// Keeps the body, the options and the running count, and times the next run from now; first_run is
// not applied again. An unknown id returns false.
bool JobEngine::reschedule(const std::string& id, Trigger trigger) {
  if (auto* iv = std::get_if<Interval>(&trigger); iv && iv->every.count() < 1) {
    throw std::invalid_argument("job " + id + ": interval below 1 s");
  }
  const State::Now now = state_->both();
  {
    std::lock_guard lock(state_->mu);
    EngineJob* j = state_->find(id);
    if (!j) return false;
    j->spec.trigger = std::move(trigger);
    state_->schedule_from(*j, now, std::nullopt);
  }
  state_->cv.notify_all();
  return true;
}

// Instances already handed over carry on with their own copy of the body; finish() then finds no
// job and does nothing.
bool JobEngine::remove_job(const std::string& id) {
  std::lock_guard lock(state_->mu);
  auto& jobs = state_->jobs;
  auto it =
      std::find_if(jobs.begin(), jobs.end(), [&](const EngineJob& j) { return j.spec.id == id; });
  if (it == jobs.end()) return false;
  jobs.erase(it);
  return true;
}

// Returns a snapshot with the due times converted to wall time, so interval and calendar jobs can
// be compared.
std::vector<JobInfo> JobEngine::jobs() const {
  const State::Now now = state_->both();
  std::lock_guard lock(state_->mu);
  std::vector<JobInfo> out;
  for (const auto& j : state_->jobs) {
    std::optional<Timestamp> next;
    if (j.next) next = now.wall_of(j, *j.next);
    out.push_back({j.spec.id, j.spec.trigger, next, j.running});
  }
  return out;
}

std::optional<JobInfo> JobEngine::job(const std::string& id) const {
  for (auto& info : jobs()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

void JobEngine::start() {
  std::lock_guard lock(state_->mu);
  // A second start does nothing, and neither does a start after shutdown: an engine cannot be
  // restarted.
  if (state_->started || state_->stopping) return;
  state_->started = true;
  auto st = state_;
  // The thread owns a share of the state, so it can finish even if the engine object is gone.
  // Linux limits thread names to 15 characters, and a longer one would be refused whole.
  state_->thread = std::thread([st] {
    ::pthread_setname_np(::pthread_self(), st->opt.thread_name.substr(0, 15).c_str());
    st->dispatch_loop();
  });
}

void JobEngine::shutdown() {
  std::thread t;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Moving the handle out lets the join happen without the mutex, which the loop needs in order
    // to see `stopping`. A second call finds nothing to join and returns.
    t = std::move(state_->thread);
  }
  state_->cv.notify_all();
  if (!t.joinable()) return;
  // A body run inline by the executor may call shutdown on the dispatcher thread itself. A thread
  // cannot join itself, so it is detached and leaves at its next look at `stopping`.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

std::optional<Timestamp> JobEngine::next_wake() const {
  const State::Now now = state_->both();
  std::lock_guard lock(state_->mu);
  std::optional<Timestamp> wake;
  for (const auto& j : state_->jobs) {
    if (!j.next) continue;
    // Converted before comparing, since jobs on different clocks have no common order.
    const Timestamp at = now.wall_of(j, *j.next);
    if (!wake || at < *wake) wake = at;
  }
  return wake;
}

bool JobEngine::running() const {
  std::lock_guard lock(state_->mu);
  return state_->started && !state_->stopping;
}

// Makes the same pass as the thread does, so the engine can also be driven by hand without
// start().
std::vector<DueOutcome> JobEngine::run_due() { return dispatch_due_jobs(state_); }

std::vector<DueOutcome> dispatch_due_jobs(const std::shared_ptr<JobEngine::State>& sp) {
  using State = JobEngine::State;
  State& st = *sp;
  std::vector<DueOutcome> outcomes;
  std::vector<std::pair<std::string, std::function<void()>>> handovers;
  // One reading serves the whole pass, so all jobs are judged against the same moment.
  const State::Now both = st.both();
  {
    std::lock_guard lock(st.mu);
    if (st.stopping) return outcomes;
    // A step of the wall clock: interval jobs keep their cadence on the boot
    // clock; calendar jobs are placed anew from the new wall time.
    const auto offset = both.wall - both.boot;
    // The first pass has nothing to compare with and only stores the difference. If it later goes
    // from 1000 s to 4600 s, the step is 3600 s and calendar jobs are placed anew. Calendar times
    // jumped over by a forward step are not run, as the search begins after the new wall time.
    if (st.wall_minus_boot) {
      const auto step = offset - *st.wall_minus_boot;
      if (step > kWallStep || step < -kWallStep) {
        core::logger("src.scheduler.job_engine")->warn("[scheduler] 系统时间跳变 {} s：间隔任务按开机时钟不受影响，定时任务按新时间重排",
                           std::chrono::duration_cast<seconds>(step).count());
        for (auto& j : st.jobs)
          if (const auto* cron = std::get_if<Cron>(&j.spec.trigger))
            j.next = JobEngine::next_cron_time(*cron, both.wall, st.opt.utc_offset);
      }
    }
    st.wall_minus_boot = offset;
    for (auto& j : st.jobs) {
      const Timestamp now = both.of(j);
      if (!j.next || *j.next > now) continue;
      // The run times due by now: with coalescing only the latest counts.
      std::vector<Timestamp> due{*j.next};
      if (auto* iv = std::get_if<Interval>(&j.spec.trigger)) {
        // With grid 100 s, `every` 60 s and now 250 s, g stops at 220. Coalescing keeps only 220,
        // otherwise 160 and 220 join the first run, and the next grid time is 280. The limit of
        // 1000 bounds the list after a long pause.
        Timestamp g = j.grid;
        while (g + iv->every <= now) {
          g += iv->every;
          if (!j.spec.options.coalesce && due.size() < 1000) due.push_back(g);
        }
        // If no later grid time has passed, the list keeps the original due time with its jitter.
        if (j.spec.options.coalesce && g != j.grid) due = {g};
        st.place_interval(j, *iv, g + iv->every, true);
      } else {
        const auto& cron = std::get<Cron>(j.spec.trigger);
        // Searches from the due time, not from now, so times missed in between are found one by
        // one. Each result is strictly later than the last, so the loop ends.
        auto n = JobEngine::next_cron_time(cron, *j.next, st.opt.utc_offset);
        while (n && *n <= now) {
          if (j.spec.options.coalesce)
            due = {*n};
          else if (due.size() < 1000)
            due.push_back(*n);
          n = JobEngine::next_cron_time(cron, *n, st.opt.utc_offset);
        }
        j.next = n;
      }
      for (Timestamp rt : due) {
        // Lateness equal to the grace period still runs; only a longer delay counts as missed.
        if (now - rt > j.spec.options.misfire_grace) {
          engine_log()->warn("Run time of job \"{}\" was missed by {} s", j.spec.id,
                             std::chrono::duration_cast<seconds>(now - rt).count());
          outcomes.push_back({j.spec.id, DueOutcome::kMissed, both.wall_of(j, rt)});
          continue;
        }
        // A configured limit below 1 is treated as 1, or the job could never run. Several due
        // times of one job in the same pass also count against it, because `running` rises below.
        if (j.running >= std::max(1, j.spec.options.max_instances)) {
          engine_log()->warn(
              "Execution of job \"{}\" skipped: maximum number of running instances reached ({})",
              j.spec.id, j.spec.options.max_instances);
          outcomes.push_back({j.spec.id, DueOutcome::kBusy, both.wall_of(j, rt)});
          continue;
        }
        ++j.running;
        outcomes.push_back({j.spec.id, DueOutcome::kSubmitted, both.wall_of(j, rt)});
        handovers.emplace_back(j.spec.id, j.spec.fn);
      }
    }
  }
  // Handed over outside the lock: an inline executor may call back in. The
  // task keeps the state alive, so a body outliving its engine still finds
  // where to count itself out.
  for (auto& [id, fn] : handovers) {
    // Exceptions from the body are logged here instead of reaching the executor, so the count is
    // still lowered below.
    auto task = [fn = fn, id = id, sp, after = st.opt.after_run]() {
      core::BackgroundWork busy;
      try {
        fn();
      } catch (const core::Cancelled& e) {
        engine_log()->error("Job \"{}\" raised an exception: {}", id, e.what());
      } catch (const std::exception& e) {
        engine_log()->error("Job \"{}\" raised an exception: {}", id, e.what());
      } catch (...) {
        engine_log()->error("Job \"{}\" raised an exception", id);
      }
      if (after) {
        try {
          after();
        } catch (const std::exception& e) {
          engine_log()->error("After job \"{}\": {}", id, e.what());
        }
      }
      // Comes after the after_run hook, so the job counts as running until that hook has returned
      // too.
      State::finish(sp, id);
    };
    bool taken = false;
    try {
      taken = st.opt.executor(std::move(task));
    } catch (...) {
      taken = false;
    }
    // A refused task will not count itself out, so the count is undone here; otherwise the job
    // would stay busy.
    if (!taken) {
      State::finish(sp, id);
      engine_log()->error("Job \"{}\" could not be handed over: executor closed", id);
    }
  }
  return outcomes;
}

// Finds the first matching local time strictly after `after`, trying days, then hours, then
// minutes in rising order, so the first hit is the earliest.
std::optional<Timestamp> JobEngine::next_cron_time(const Cron& cron, Timestamp after,
                                                   const UtcOffset& offset) {
  // Most significant first: day, day_of_week, hour, minute. Fields after the
  // last one given take their minimum; fields before it match anything.
  const bool given[4] = {cron.day.has_value(), cron.day_of_week.has_value(), cron.hour.has_value(),
                         cron.minute.has_value()};
  // With only hour 3 given, the minute falls to 0 and the job runs daily at 03:00. With only
  // minute 30 given, it runs every hour at half past. With nothing given, no field is defaulted
  // and each minute matches.
  int last_given = -1;
  for (int i = 0; i < 4; ++i) {
    if (given[i]) last_given = i;
  }
  auto defaulted = [&](int field) {
    return !given[field] && field > last_given && last_given >= 0;
  };
  std::vector<bool> weekdays = weekday_set(cron.day_of_week.value_or("*"));
  std::vector<int> hours, minutes;
  if (cron.hour)
    hours = {*cron.hour};
  else if (defaulted(2))
    hours = {0};
  else
    for (int h = 0; h < 24; ++h) hours.push_back(h);
  if (cron.minute)
    minutes = {*cron.minute};
  else if (defaulted(3))
    minutes = {0};
  else
    for (int m = 0; m < 60; ++m) minutes.push_back(m);
  std::optional<int> day = cron.day;
  if (!day && defaulted(0)) day = 1;

  auto off = offset ? offset(after) : seconds(0);
  // Matching is done in local time and the result converted back: at eight hours ahead, 20:00 UTC
  // is 04:00 the next local day, so hour 3 falls a day later and returns 19:00 UTC.
  Timestamp local_after = after + off;
  auto first_day = std::chrono::floor<std::chrono::days>(local_after);
  // Bounds the search at 1830 days, so a day that no month has, such as 32, ends in an empty
  // result.
  for (int d = 0; d < 5 * 366; ++d) {
    auto date = first_day + std::chrono::days(d);
    core::CivilTime c = core::civil(Timestamp{date});
    if (day && c.day != *day) continue;
    // Day of month and weekday must both match when both are given, unlike classic crontab, where
    // either is enough.
    if (!weekdays[c.weekday]) continue;
    for (int h : hours) {
      for (int m : minutes) {
        Timestamp local = Timestamp{date} + std::chrono::hours(h) + std::chrono::minutes(m);
        // Strictly later, so passing in a run time yields the following one; the dispatcher's
        // catch-up loop depends on that.
        if (local <= local_after) continue;
        return local - off;
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvana::scheduler
