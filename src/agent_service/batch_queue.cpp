/*
 * Holds waiting runs as rows per company and owner, and works them off with a bounded number of
 * detached workers in this process. Storing a batch kicks the workers of each owner in it; a
 * worker takes one row after another and ends when it finds none. Kicks, workers and the idle wait
 * share one state under one mutex, and its kicked flag closes the gap between a worker's last look
 * and its end. Rows left waiting earlier get workers again through resume_batch_queue.
 */
#include "src/agent_service/batch_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "src/agent_service/run_registry.hpp"
#include "src/context/tenant.hpp"
#include "src/core/background_work.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/agent_service/run_records.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::agent_service {

namespace {

namespace queue_repo = domains::hr::repo;

std::shared_ptr<spdlog::logger> batch_queue_log() {
  return core::logger("src.agent_service.batch_queue");
}

// The workers in flight per (company, owner), and whether a kick came
// while they looked at the queue.
struct BatchWorkers {
  // Guards every field below; it is not held while a row is taken or a run is going on.
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::pair<std::string, int64_t>, int> active;
  std::map<std::pair<std::string, int64_t>, bool> kicked;
  // The sum over all owners, which the idle wait watches.
  int total = 0;
  // Replaces run_agent_for_candidate when set.
  std::function<void(const CandidateRunRequest&)> run;
};

BatchWorkers& batch_workers() {
  static BatchWorkers w;
  return w;
}

Json batch_queue_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// What a queued row keeps of its run.
Json batch_queue_request_json(const CandidateRunRequest& r) {
  // batch_queue_request_of reads the same keys back, so a field added here must be added there
  // too. The run id and the tenant are missing because they come from the row itself.
  return Json{{"candidate", r.candidate},
              {"target_jobs", r.target_jobs},
              {"owner_user_id", batch_queue_opt(r.owner_user_id)},
              {"trigger", r.trigger},
              {"correlation_id", r.correlation_id ? Json(*r.correlation_id) : Json()},
              {"max_turns", r.max_turns},
              {"boss_account_owner_user_id", batch_queue_opt(r.boss_account_owner_user_id)},
              {"allow_destructive", r.allow_destructive},
              {"trigger_hint", r.trigger_hint ? Json(*r.trigger_hint) : Json()}};
}

// Rebuilds the run from its row. A missing key falls back to a default, such as 12 turns, and an
// empty correlation id or hint leaves the field unset.
CandidateRunRequest batch_queue_request_of(const Json& row) {
  const Json q = row.value("queued_request", Json::object());
  CandidateRunRequest r;
  r.agent_run_id = json_str(row, "id");
  r.tenant_id = json_str(row, "tenant_id");
  r.candidate = q.value("candidate", Json::object());
  r.target_jobs = q.value("target_jobs", Json::array());
  r.owner_user_id = queue_repo::as_int(q.value("owner_user_id", Json()));
  r.trigger = json_str(q, "trigger", "boss_poll_remote");
  if (auto c = json_str(q, "correlation_id"); !c.empty()) r.correlation_id = c;
  r.max_turns = static_cast<int>(json_int(q, "max_turns", 12));
  r.boss_account_owner_user_id = queue_repo::as_int(q.value("boss_account_owner_user_id", Json()));
  r.allow_destructive = json_bool(q, "allow_destructive", true);
  if (auto h = json_str(q, "trigger_hint"); !h.empty()) r.trigger_hint = h;
  return r;
}

// Runs one queued row under the run registry, so that a cancel reaches it.
void batch_queue_run(const Json& row, const std::function<void(const CandidateRunRequest&)>& run) {
  CandidateRunRequest request = batch_queue_request_of(row);
  core::CancelToken token;
  // Registered before the status is read. The other way round, a cancel arriving between the two
  // steps would be seen neither in the status nor by the token.
  RunRegistry::Entry entry(run_registry(), request.agent_run_id, token);
  // A cancel that came between the take and the entry finds no live run.
  if (queue_repo::agent_run_status(request.agent_run_id) == "cancelled") return;
  request.cancel = token;
  try {
    if (run) {
      run(request);
    } else {
      run_agent_for_candidate(request);
    }
  } catch (const core::Cancelled&) {
    batch_queue_log()->info("[batch_queue] run cancelled agent_run={}", request.agent_run_id);
  } catch (const std::exception& e) {
    batch_queue_log()->error("[batch_queue] run failed agent_run={} err={}", request.agent_run_id,
                             e.what());
    // The row taken for the run ends; a run that ended already keeps its end.
    persist_failed(request.agent_run_id, error_text(e));
  }
}

// One worker: takes the owner's queued rows until none is left.
void batch_queue_work(std::pair<std::string, int64_t> key) {
  core::BackgroundWork busy;
  BatchWorkers& w = batch_workers();
  context::TenantScope scope(key.first);
  for (;;) {
    std::function<void(const CandidateRunRequest&)> run;
    {
      std::lock_guard lock(w.mu);
      // Cleared before the look at the queue, so that a kick during the look is still set
      // afterwards. Clearing it later could wipe out the kick for rows this look missed.
      w.kicked[key] = false;
      // Copied under the lock; a runner swapped in meanwhile takes effect from the worker's next
      // row.
      run = w.run;
    }
    std::optional<Json> row;
    try {
      // A throw leaves the row empty, and the worker ends as if the queue were empty unless a kick
      // came. It does not retry on its own.
      row = queue_repo::take_queued_agent_run(key.first, key.second);
    } catch (const std::exception& e) {
      batch_queue_log()->error("[batch_queue] 取队列失败 tenant={} owner={} err={}", key.first,
                               key.second, e.what());
    }
    if (row) {
      batch_queue_run(*row, run);
      continue;
    }
    // The flag test and the count-down happen under one lock. A kick therefore comes either
    // before, and this worker looks again, or after, and finds the count lowered and starts a new
    // worker.
    std::lock_guard lock(w.mu);
    // A batch queued while we looked: look again.
    if (w.kicked[key]) continue;
    // Entries of an owner without workers are removed, so the maps do not grow with every owner
    // ever seen.
    if (--w.active[key] == 0) {
      w.active.erase(key);
      w.kicked.erase(key);
    }
    --w.total;
    w.idle.notify_all();
    return;
  }
}

}  // namespace

// Unset or blank gives 500, "0" and "-5" give 1, and "abc" throws.
int agent_batch_queue_per_company() {
  auto raw = env::get("AGENT_BATCH_QUEUE_PER_COMPANY");
  if (!raw || core::trim(*raw).empty()) return 500;
  auto v = core::parse_int(*raw);
  // The range is tested before the cast to int, which could otherwise change the value.
  if (!v || *v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min())
    throw std::invalid_argument("AGENT_BATCH_QUEUE_PER_COMPANY must be a whole number, got '" +
                                *raw + "'");
  return std::max(1, static_cast<int>(*v));
}

BatchQueueFull::BatchQueueFull(int cap) : std::runtime_error(batch_queue_full_text(cap)), cap_(cap) {}

std::string batch_queue_full_text(int cap) {
  return "批量处理队列已满（" + std::to_string(cap) + "），请稍后再提交";
}

void queue_candidate_runs(const std::string& tenant_id,
                          const std::vector<CandidateRunRequest>& runs) {
  // Read before the empty test, so a malformed setting throws even when there is nothing to queue.
  const int cap = agent_batch_queue_per_company();
  if (runs.empty()) return;
  std::vector<Json> rows;
  std::vector<int64_t> owners;
  for (const CandidateRunRequest& r : runs) {
    // The site account's owner comes first, then the run's owner, then 0. Workers are limited per
    // this value.
    const int64_t owner = r.boss_account_owner_user_id.value_or(r.owner_user_id.value_or(0));
    const Json& cand = r.candidate;
    const std::string name = json_str(cand, "name");
    Json row = {{"id", r.agent_run_id},
                {"trigger", r.trigger},
                {"data_id", json_str(cand, "data_id")},
                {"job_id", cand.value("job_id", Json())},
                {"candidate_name", core::utf8_prefix(name.empty() ? "?" : name, 64)},
                {"owner_user_id", owner},
                {"correlation_id", r.correlation_id ? Json(*r.correlation_id) : Json()},
                {"queued_request", batch_queue_request_json(r)}};
    // A job id that is not an integer, such as the text "12", is stored as null in the row; the
    // candidate inside queued_request keeps it as it came.
    if (!row["job_id"].is_number_integer()) row["job_id"] = nullptr;
    rows.push_back(std::move(row));
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
  }
  if (!queue_repo::queue_agent_runs(tenant_id, rows, cap)) throw BatchQueueFull(cap);
  // Kicked only after the rows are stored, so that the workers can find them.
  for (int64_t owner : owners) kick_batch_workers(tenant_id, owner);
}

void kick_batch_workers(const std::string& tenant_id, int64_t owner_user_id) {
  // Used when the setting cannot be read; rows already queued are then still worked off.
  int limit = 2;
  try {
    limit = agent_spawn_concurrency_per_owner();
  } catch (const std::invalid_argument& e) {
    batch_queue_log()->error("[batch_queue] {}", e.what());
  }
  const std::pair<std::string, int64_t> key{tenant_id, owner_user_id};
  BatchWorkers& w = batch_workers();
  std::lock_guard lock(w.mu);
  w.kicked[key] = true;
  // Fills up to the limit: with a limit of 2 and one worker active, one more starts. With two
  // active none starts, and the flag set above makes them look again. Workers are counted before
  // they start, so the idle wait includes them.
  while (w.active[key] < limit) {
    ++w.active[key];
    ++w.total;
    context::TenantScope scope(tenant_id);
    context::spawn([key] { batch_queue_work(key); }).detach();
  }
}

// A failure is logged and not thrown; owners kicked before it keep their workers.
void resume_batch_queue() {
  try {
    for (const auto& [tenant, owner] : queue_repo::queued_agent_run_owners())
      kick_batch_workers(tenant, owner);
  } catch (const std::exception& e) {
    batch_queue_log()->error("[batch_queue] 恢复排队的 run 失败: {}", e.what());
  }
}

// Keeps the runner it replaces and the destructor puts it back, so nested instances must end in
// reverse order.
ScopedBatchRunner::ScopedBatchRunner(std::function<void(const CandidateRunRequest&)> run) {
  BatchWorkers& w = batch_workers();
  std::lock_guard lock(w.mu);
  previous_ = std::move(w.run);
  w.run = std::move(run);
}

ScopedBatchRunner::~ScopedBatchRunner() {
  BatchWorkers& w = batch_workers();
  std::lock_guard lock(w.mu);
  w.run = std::move(previous_);
}

// Returns at once when no worker is active, and false when the time runs out first.
bool wait_batch_workers_idle(std::chrono::milliseconds timeout) {
  BatchWorkers& w = batch_workers();
  std::unique_lock lock(w.mu);
  return w.idle.wait_for(lock, timeout, [&] { return w.total == 0; });
}

}  // namespace korvana::agent_service
