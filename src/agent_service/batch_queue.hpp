// The runs of the clients' batches wait as rows: each candidate of a batch
// becomes one `agent_runs` row in status "queued" (listed and cancellable
// like any run) and a small pool per company and site-account owner works
// them, oldest first, AGENT_SPAWN_CONCURRENCY_PER_OWNER at a time. Nothing
// of a run (thread, work-pool claim, database connection) exists before a
// worker takes its row. A company holds at most
// AGENT_BATCH_QUEUE_PER_COMPANY queued runs; a batch that does not fit
// whole is refused whole. After a restart the queued rows are worked again.
//
//   queue_candidate_runs("acme", runs);        // BatchQueueFull when it does not fit
//   ... the workers start at once
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/agent_service/agent_runner.hpp"

namespace korvana::agent_service {

// AGENT_BATCH_QUEUE_PER_COMPANY (default 500, at least 1), read at each
// batch; throws std::invalid_argument naming the key when it is not a
// whole number.
int agent_batch_queue_per_company();

// A batch that does not fit the company's queue; nothing was queued.
class BatchQueueFull : public std::runtime_error {
 public:
  explicit BatchQueueFull(int cap);
  int cap() const { return cap_; }

 private:
  int cap_;
};

// The refusal HR's client reads: "批量处理队列已满（N），请稍后再提交".
std::string batch_queue_full_text(int cap);

// Queues the runs (their ids, candidates and settings) as "queued" rows in
// one transaction and starts the workers of their owners. Throws
// BatchQueueFull when the company's queued runs and these would pass the
// bound.
void queue_candidate_runs(const std::string& tenant_id, const std::vector<CandidateRunRequest>& runs);

// Starts workers for the company's queued runs of one owner, up to the
// owner's concurrency.
void kick_batch_workers(const std::string& tenant_id, int64_t owner_user_id);
// At start-up: the workers of every company and owner with queued runs.
void resume_batch_queue();

// The run a worker executes; tests replace it (empty: the default,
// run_agent_for_candidate). Installed until the guard ends.
class ScopedBatchRunner {
 public:
  explicit ScopedBatchRunner(std::function<void(const CandidateRunRequest&)> run);
  ~ScopedBatchRunner();
  ScopedBatchRunner(const ScopedBatchRunner&) = delete;
  ScopedBatchRunner& operator=(const ScopedBatchRunner&) = delete;

 private:
  std::function<void(const CandidateRunRequest&)> previous_;
};

// Test seam: waits until no worker is left; false when `timeout` passed.
bool wait_batch_workers_idle(std::chrono::milliseconds timeout);

}  // namespace korvana::agent_service
