// Work that follows a request (a hand-in's Feishu summary, its essay
// evaluation and analysis) runs apart from it, one lane per company: at
// most `workers` jobs of a company run at once and at most `backlog` more
// wait; a job beyond that is refused at once, so a company whose outside
// service hangs fills its own lane only and never holds the request nor
// another company's work. Each job runs in the tenant current when it was
// posted.
//
//   CompanyWorkQueue& q = follow_up_queue("feishu");
//   if (!q.post(tenant, [aid] { sync(aid); })) record_refusal(aid);
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvana::core {
class WorkerPool;
}

namespace korvana::domains::exam {

class CompanyWorkQueue {
 public:
  CompanyWorkQueue(std::string name, size_t workers, size_t backlog);
  ~CompanyWorkQueue();  // waits for the jobs taken
  CompanyWorkQueue(const CompanyWorkQueue&) = delete;
  CompanyWorkQueue& operator=(const CompanyWorkQueue&) = delete;

  // Queues `job` in `company`'s lane; false, and nothing queued, when the
  // lane holds workers + backlog jobs already. A job's exception is logged.
  bool post(const std::string& company, std::function<void()> job);
  // Jobs of `company` queued or running.
  size_t pending(const std::string& company) const;

 private:
  struct Lane {
    std::unique_ptr<core::WorkerPool> pool;
    size_t pending = 0;
  };
  const std::string name_;
  const size_t workers_;
  const size_t backlog_;
  mutable std::mutex mu_;
  std::map<std::string, Lane> lanes_;
};

// Workers and backlog of each company's lane of the shared follow-up
// queues: EXAM_FOLLOWUP_WORKERS (default 2, 1..16) and
// EXAM_FOLLOWUP_BACKLOG (default 200, 0..100000), read when a queue is
// first used.
inline constexpr long long kFollowUpWorkersDefault = 2;
inline constexpr long long kFollowUpBacklogDefault = 200;

// The process's shared queue of that kind ("feishu", "analysis",
// "promotion"), made on first use and kept for the life of the process.
CompanyWorkQueue& follow_up_queue(const std::string& kind);

}  // namespace korvana::domains::exam
