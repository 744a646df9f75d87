// Work that follows a request (a hand-in's Feishu summary, its essay
// evaluation and analysis) runs apart from it on one pool of `workers`
// threads shared by every company. The next free worker goes to the
// waiting company that holds fewest (the longest unserved on a tie), and
// one company holds at most its share (half the workers by default; all of
// them where the process serves one company), so a company whose outside
// service hangs keeps only its share and never holds the request nor the
// others' work. A company has at most its share plus
// `backlog` jobs queued or running; a job beyond that is refused at once.
// Each job runs in the tenant current when it was posted. Idle workers
// leave after a minute; an idle queue holds no thread.
//
//   CompanyWorkQueue& q = follow_up_queue("feishu");
//   if (!q.post(tenant, [aid] { sync(aid); })) record_refusal(aid);
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::core {
class WorkerPool;
}
namespace korvana::storage {
class Connection;
}

namespace korvana::domains::exam {

// While alive, posts from this thread are taken past the backlog: work
// accepted before a restart and queued again by the start-up pass is never
// refused for room that new work took meanwhile. It is bounded by what was
// accepted before.
class AcceptedWorkScope {
 public:
  AcceptedWorkScope();
  ~AcceptedWorkScope();
  AcceptedWorkScope(const AcceptedWorkScope&) = delete;
  AcceptedWorkScope& operator=(const AcceptedWorkScope&) = delete;

 private:
  bool outer_;
};

class CompanyWorkQueue {
 public:
  // `share` 0: half the workers (at least one).
  CompanyWorkQueue(std::string name, size_t workers, size_t backlog, size_t share = 0);
  ~CompanyWorkQueue();  // waits for the jobs taken; the waiting ones are dropped
  CompanyWorkQueue(const CompanyWorkQueue&) = delete;
  CompanyWorkQueue& operator=(const CompanyWorkQueue&) = delete;

  // Queues `job` for `company`; false, and nothing queued, when the company
  // holds share + backlog jobs already (never while an AcceptedWorkScope
  // lives on this thread). A job's exception is logged.
  bool post(const std::string& company, std::function<void()> job);
  // Jobs of `company` queued or running.
  size_t pending(const std::string& company) const;
  // Jobs running now, over all companies.
  size_t running() const;
  // Worker threads there are now.
  size_t threads() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> waiting;
    size_t running = 0;
    uint64_t served = 0;  // when it last got a worker: the longest unserved goes first on a tie
  };
  // REQUIRES: mu_ held. Hands free workers to the waiting jobs by the
  // fairness rule.
  void dispatch_locked();
  void finished(const std::string& company);

  const std::string name_;
  const size_t workers_;
  const size_t backlog_;
  const size_t share_;
  mutable std::mutex mu_;
  std::map<std::string, Lane> lanes_;  // companies with work queued or running
  size_t running_ = 0;
  uint64_t turn_ = 0;
  std::unique_ptr<core::WorkerPool> pool_;
};

// Workers of each shared follow-up queue, and the backlog each company may
// keep waiting in it: EXAM_FOLLOWUP_WORKERS (default 4, 1..64) and
// EXAM_FOLLOWUP_BACKLOG (default 200, 0..100000), read when a queue is
// first used. On the server a company holds at most half the workers; the
// desktop client's one company may use them all.
inline constexpr long long kFollowUpWorkersDefault = 4;
inline constexpr long long kFollowUpBacklogDefault = 200;

// The record of follow-up work not yet run: remembered before the job is
// queued, forgotten when it has run (whatever its outcome) or was refused.
// What a stop or a kill left stays remembered for the next start.
struct PendingFollowUp {
  std::string company;
  int64_t attempt_id = 0;
  std::string kind;
};
void remember_follow_up(const PendingFollowUp& work);
// The same inside the caller's write transaction `c` (a hand-in notes its
// follow-ups with its close, in one write).
void remember_follow_up(storage::Connection& c, const PendingFollowUp& work);
void forget_follow_up(const PendingFollowUp& work);
// Every company's remembered work, oldest first.
std::vector<PendingFollowUp> pending_follow_ups();

// The process's shared queue of that kind ("feishu", "analysis",
// "promotion"), made on first use and kept for the life of the process.
CompanyWorkQueue& follow_up_queue(const std::string& kind);

}  // namespace korvana::domains::exam
