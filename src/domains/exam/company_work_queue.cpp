/*
 * Runs background jobs for many companies on one worker pool, with a lane of waiting jobs per
 * company and a cap on how many workers a company may hold. post() fills a lane, dispatch_locked()
 * hands jobs to the pool while workers are free, and finished() returns the worker and dispatches
 * again. The lanes and counters are shared by all these threads and change only under mu_. The
 * follow-up functions keep database records of pending work; the queue itself neither writes nor
 * clears them, so its callers must.
 */
#include "src/domains/exam/company_work_queue.hpp"

#include <algorithm>
#include <chrono>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/pool.hpp"
#include "src/core/turn_yield.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

auto work_queue_log() { return core::logger("src.domains.exam.company_work_queue"); }

constexpr std::chrono::seconds kIdleWorkerLeavesAfter{60};

}  // namespace

// A share of 0 means half the workers: 4 workers give 2, and 1 worker gives 0, raised to 1. The
// initialisers of share_ and pool_ read workers_ and name_, so those members must be declared
// earlier in the class.
CompanyWorkQueue::CompanyWorkQueue(std::string name, size_t workers, size_t backlog, size_t share)
    : name_(std::move(name)),
      workers_(std::max<size_t>(1, workers)),
      backlog_(backlog),
      share_(std::clamp<size_t>(share == 0 ? workers_ / 2 : share, 1, workers_)),
      pool_(std::make_unique<core::WorkerPool>(
          workers_, name_,
          core::PoolShrink{0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  kIdleWorkerLeavesAfter)})) {}

CompanyWorkQueue::~CompanyWorkQueue() {
  {
    // Emptying the lanes first leaves finished() nothing to dispatch while the pool stops. The
    // stop itself is outside the lock because finished() of a running job needs mu_.
    std::lock_guard lock(mu_);
    for (auto& [company, lane] : lanes_) lane.waiting.clear();
  }
  pool_->stop(true);
}

namespace {
// Kept per thread, so a scope lifts the limit only for posts made on the thread that opened it.
thread_local bool t_accepted_work = false;
}  // namespace

AcceptedWorkScope::AcceptedWorkScope() : outer_(t_accepted_work) { t_accepted_work = true; }
// Restores the previous value instead of false, so a nested scope doesn't end the outer one.
AcceptedWorkScope::~AcceptedWorkScope() { t_accepted_work = outer_; }

bool CompanyWorkQueue::post(const std::string& company, std::function<void()> job) {
  std::lock_guard lock(mu_);
  Lane& lane = lanes_[company];
  // Running and waiting jobs count together. With a share of 2 and a backlog of 3, a company's
  // sixth unfinished job is refused, unless an AcceptedWorkScope is open.
  if (!t_accepted_work && lane.running + lane.waiting.size() >= share_ + backlog_) {
    if (lane.running == 0 && lane.waiting.empty()) lanes_.erase(company);
    return false;
  }
  // The job runs in the tenant of its poster, whichever thread frees a
  // worker for it.
  lane.waiting.push_back(context::carry(std::move(job)));
  dispatch_locked();
  return true;
}

// The caller holds mu_. Among lanes with waiting jobs and room in their share, the one with the
// fewest running jobs goes first; a tie goes to the one served longest ago. With A at 1 running
// and B and C at 0, served at turns 7 and 4, C is next.
void CompanyWorkQueue::dispatch_locked() {
  while (running_ < workers_) {
    Lane* next = nullptr;
    std::string next_company;
    for (auto& [company, lane] : lanes_) {
      if (lane.waiting.empty() || lane.running >= share_) continue;
      if (!next || lane.running < next->running ||
          (lane.running == next->running && lane.served < next->served)) {
        next = &lane;
        next_company = company;
      }
    }
    if (!next) return;
    std::function<void()> job = std::move(next->waiting.front());
    next->waiting.pop_front();
    ++next->running;
    next->served = ++turn_;
    ++running_;
    auto task = [this, company = next_company, job = std::move(job)] {
      // The worker goes back on every way out.
      struct Done {
        CompanyWorkQueue* q;
        const std::string& company;
        // Runs after the yield scope has ended, since locals are destroyed in reverse order. It
        // refers to the task's own copy of the company name.
        ~Done() { q->finished(company); }
      } done{this, company};
      // Work after a request: its writes let the requests' writes go first.
      core::YieldTurnsScope yielding;
      try {
        job();
      } catch (const std::exception& e) {
        work_queue_log()->warn("[{}] job of {} failed: {}", name_, company, e.what());
      }
    };
    // Called with mu_ held, so the pool must not run the task inside this call: finished() would
    // want the same lock.
    if (!pool_->post(std::move(task))) {
      // Stopping: the job is dropped with the queue.
      --running_;
      if (--next->running == 0 && next->waiting.empty()) lanes_.erase(next_company);
      return;
    }
  }
}

void CompanyWorkQueue::finished(const std::string& company) {
  std::lock_guard lock(mu_);
  --running_;
  if (auto it = lanes_.find(company); it != lanes_.end()) {
    if (it->second.running > 0) --it->second.running;
    // Idle lanes are dropped, so the map holds only companies with work. The lane's `served` turn
    // goes with it.
    if (it->second.running == 0 && it->second.waiting.empty()) lanes_.erase(it);
  }
  dispatch_locked();
}

size_t CompanyWorkQueue::pending(const std::string& company) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(company);
  return it == lanes_.end() ? 0 : it->second.running + it->second.waiting.size();
}

size_t CompanyWorkQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t CompanyWorkQueue::threads() const { return pool_->workers(); }

// Repeating the call for the same attempt and kind adds no second row. Using the caller's
// connection lets the record commit together with the caller's other writes.
void remember_follow_up(storage::Connection& c, const PendingFollowUp& work) {
  const auto where = storage::Where().eq("attempt_id", work.attempt_id).eq("kind", work.kind);
  if (storage::count(c, hr::exam_follow_up_table(), where) > 0) return;
  storage::insert(c, hr::exam_follow_up_table(),
                  Json{{"tenant_id", work.company},
                       {"attempt_id", work.attempt_id},
                       {"kind", work.kind}});
}

void remember_follow_up(const PendingFollowUp& work) {
  storage::db().transaction([&](storage::Connection& c) { remember_follow_up(c, work); });
}

void forget_follow_up(const PendingFollowUp& work) {
  storage::remove(hr::exam_follow_up_table(), storage::Where()
                                                  .eq("tenant_id", work.company)
                                                  .eq("attempt_id", work.attempt_id)
                                                  .eq("kind", work.kind));
}

// Covers all tenants, oldest first, with attempt_id settling equal times.
std::vector<PendingFollowUp> pending_follow_ups() {
  std::vector<PendingFollowUp> out;
  for (const Json& row : storage::select(hr::exam_follow_up_table(), storage::Where(),
                                         {{}, "created_at, attempt_id", -1, 0}))
    out.push_back({row.value("tenant_id", std::string()), row.value("attempt_id", int64_t{0}),
                   row.value("kind", std::string())});
  return out;
}

// One queue per kind, created on first use; the settings are read only then. The returned
// reference stays valid because entries are never erased.
CompanyWorkQueue& follow_up_queue(const std::string& kind) {
  static std::mutex guard;
  // Kept for the life of the process (never destroyed): a job still
  // waiting on an outside service must not hold the process's exit.
  static auto* queues = new std::map<std::string, std::unique_ptr<CompanyWorkQueue>>();
  std::lock_guard lock(guard);
  auto& q = (*queues)[kind];
  if (!q) {
    // Out-of-range settings are pulled to the nearest bound: 0 workers becomes 1, and 200 becomes
    // 64.
    const auto workers = static_cast<size_t>(std::clamp<long long>(
        env::get_int("EXAM_FOLLOWUP_WORKERS", kFollowUpWorkersDefault), 1, 64));
    const auto backlog = static_cast<size_t>(std::clamp<long long>(
        env::get_int("EXAM_FOLLOWUP_BACKLOG", kFollowUpBacklogDefault), 0, 100000));
    // The desktop client serves one company: it keeps the whole.
    q = std::make_unique<CompanyWorkQueue>("exam_" + kind, workers, backlog,
                                           config::is_remote() ? 0 : workers);
  }
  return *q;
}

}  // namespace korvana::domains::exam
