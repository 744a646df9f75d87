#include "src/domains/exam/company_work_queue.hpp"

#include <algorithm>

#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/pool.hpp"

namespace korvana::domains::exam {

namespace {

auto work_queue_log() { return core::logger("src.domains.exam.company_work_queue"); }

}  // namespace

CompanyWorkQueue::CompanyWorkQueue(std::string name, size_t workers, size_t backlog)
    : name_(std::move(name)), workers_(std::max<size_t>(1, workers)), backlog_(backlog) {}

CompanyWorkQueue::~CompanyWorkQueue() {
  std::map<std::string, Lane> lanes;
  {
    std::lock_guard lock(mu_);
    lanes.swap(lanes_);
  }
  for (auto& [company, lane] : lanes)
    if (lane.pool) lane.pool->stop(true);
}

bool CompanyWorkQueue::post(const std::string& company, std::function<void()> job) {
  core::WorkerPool* pool = nullptr;
  {
    std::lock_guard lock(mu_);
    Lane& lane = lanes_[company];
    if (lane.pending >= workers_ + backlog_) return false;
    if (!lane.pool)
      lane.pool = std::make_unique<core::WorkerPool>(workers_, name_ + ":" + company);
    ++lane.pending;
    pool = lane.pool.get();
  }
  auto task = [this, company, job = std::move(job)] {
    // The lane's count drops on every way out, a stop included.
    struct Done {
      CompanyWorkQueue* q;
      const std::string& company;
      ~Done() {
        std::lock_guard lock(q->mu_);
        if (auto it = q->lanes_.find(company); it != q->lanes_.end() && it->second.pending > 0)
          --it->second.pending;
      }
    } done{this, company};
    try {
      job();
    } catch (const std::exception& e) {
      work_queue_log()->warn("[{}] job of {} failed: {}", name_, company, e.what());
    }
  };
  if (pool->post(std::move(task))) return true;
  std::lock_guard lock(mu_);
  if (auto it = lanes_.find(company); it != lanes_.end() && it->second.pending > 0)
    --it->second.pending;
  return false;
}

size_t CompanyWorkQueue::pending(const std::string& company) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(company);
  return it == lanes_.end() ? 0 : it->second.pending;
}

CompanyWorkQueue& follow_up_queue(const std::string& kind) {
  static std::mutex guard;
  // Kept for the life of the process (never destroyed): a job still
  // waiting on an outside service must not hold the process's exit.
  static auto* queues = new std::map<std::string, std::unique_ptr<CompanyWorkQueue>>();
  std::lock_guard lock(guard);
  auto& q = (*queues)[kind];
  if (!q) {
    const auto workers = static_cast<size_t>(std::clamp<long long>(
        env::get_int("EXAM_FOLLOWUP_WORKERS", kFollowUpWorkersDefault), 1, 16));
    const auto backlog = static_cast<size_t>(std::clamp<long long>(
        env::get_int("EXAM_FOLLOWUP_BACKLOG", kFollowUpBacklogDefault), 0, 100000));
    q = std::make_unique<CompanyWorkQueue>("exam_" + kind, workers, backlog);
  }
  return *q;
}

}  // namespace korvana::domains::exam
