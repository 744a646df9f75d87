/*
 * Runs the HR start-up work: candidate profiles that were never made, and agent runs left
 * "running" by an earlier process. Profile recovery puts tasks on the queue and the registered
 * handler runs them, with a shared set of waiting keys preventing double queuing. Orphaned runs
 * are first noted as a list of ids, then failed batch by batch on a background thread. That list,
 * the thread, its cancel token and the test hook share one mutex, which is never held while a
 * thread is joined.
 */
#include "src/domains/hr/product/startup.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/repository/agent_run_claim.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"
#include "src/taskqueue/task_queue.hpp"

namespace korvana::domains::hr::product {

namespace {

auto hr_startup_log() { return core::logger("hr.startup"); }

// Profile tasks queued and not yet picked up, by (tenant, candidate key).
struct HrStartupWaiting {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> keys;
};

HrStartupWaiting& hr_startup_waiting() {
  static HrStartupWaiting w;
  return w;
}

}  // namespace

// An empty runner means the real profiling with the chat grader.
void register_profile_handler(taskqueue::TaskQueue& queue, ProfileRunner run) {
  if (!run)
    run = [](const Json& payload) { evaluation::run_profile_task(payload, evaluation::grade_chat); };
  queue.register_handler(kProfileTaskType, [run = std::move(run)](const Json& payload) {
    const std::string data_id = json_str(payload, "data_id");
    const std::string tenant = json_str(payload, "tenant_id", "default");
    {
      auto& w = hr_startup_waiting();
      std::lock_guard lock(w.mu);
      // The key goes before the run starts, so it marks only tasks still waiting. From here on a
      // recovery pass may queue the same candidate again.
      w.keys.erase({tenant, data_id});
    }
    // A run that counts its profiles hears how each one went.
    try {
      run(payload);
    } catch (const std::exception& e) {
      evaluation::count_profile_outcome(payload, false, e.what());
      // The failure is counted first and then rethrown, so the task queue still sees the task
      // fail.
      throw;
    } catch (...) {
      evaluation::count_profile_outcome(payload, false, "画像失败");
      throw;
    }
    evaluation::count_profile_outcome(payload, true);
  });
  hr_startup_log()->info("[hr.startup] ✓ v2_profile handler 已注册");
}

void register_profile_handler() { register_profile_handler(taskqueue::task_queue()); }

int recover_orphan_profiles(taskqueue::TaskQueue& queue) {
  context::TenantScope scope(context::DEFAULT_TENANT_ID);
  auto rows = storage::db().read([](storage::Connection& c) {
    return c.query(
        "SELECT i.tenant_id, i.data_id FROM interactions i WHERE i.status IN ('resume_received', "
        "'resume_requested') AND i.resume_pdf_path IS NOT NULL AND i.resume_pdf_path != '' AND "
        "NOT EXISTS (SELECT 1 FROM candidate_profile_v2 p WHERE p.data_id = i.data_id) "
        "ORDER BY i.tenant_id, i.data_id");
  });
  int queued = 0;
  auto& w = hr_startup_waiting();
  for (const auto& row : rows) {
    // The limit counts tasks really queued, not rows seen: with 60 rows of which 5 are already
    // waiting, 50 are queued and the last 5 are left for a later call.
    if (queued >= 50) break;
    const std::string tenant = repo::as_text(row["tenant_id"]);
    const std::string data_id = repo::as_text(row["data_id"]);
    {
      std::lock_guard lock(w.mu);
      // A failed insert means a task for this candidate is already waiting.
      if (!w.keys.insert({tenant, data_id}).second) continue;
    }
    context::TenantScope task_tenant(tenant);
    queue.enqueue(kProfileTaskChannel, kProfileTaskType,
                  Json{{"data_id", data_id}, {"tenant_id", tenant}});
    ++queued;
  }
  if (queued > 0)
    hr_startup_log()->info(
        "[hr.startup] 补画像入队 {} 个(resume_received 但缺 CandidateProfileV2)", queued);
  return queued;
}

int recover_orphan_profiles() { return recover_orphan_profiles(taskqueue::task_queue()); }

// The time is fixed by the first call, so that call must come before this process starts any run;
// otherwise its own runs could count as older than the process.
core::Timestamp hr_process_start() {
  static const core::Timestamp start = core::now_utc();
  return start;
}

namespace {

// The runs an earlier process left "running", noted before the listen, and
// the thread that ends them after it.
struct OrphanSweep {
  std::mutex mu;
  std::vector<std::string> noted;
  std::thread thread;
  core::CancelToken stop;
  std::function<void(int)> hook;
};

OrphanSweep& orphan_sweep() {
  // Never destroyed: the sweep may still run while statics go away.
  static auto* s = new OrphanSweep();
  return *s;
}

}  // namespace

size_t note_orphaned_agent_runs() {
  std::vector<std::string> ids = repo::running_agent_run_ids();
  OrphanSweep& s = orphan_sweep();
  std::lock_guard lock(s.mu);
  // Replaces the earlier list rather than adding to it.
  s.noted = std::move(ids);
  return s.noted.size();
}

// Takes ids from the front of the noted list until it is empty and returns how many runs were
// failed. Cancellation is checked between batches and leaves as an exception, with the unfinished
// ids still noted.
int sweep_orphaned_agent_runs(core::Timestamp process_start, const core::CancelToken& cancel,
                              size_t batch) {
  OrphanSweep& s = orphan_sweep();
  std::function<void(int)> hook;
  {
    std::lock_guard lock(s.mu);
    // Copied so that the hook runs without the mutex held.
    hook = s.hook;
  }
  const std::string before = core::to_stored_text(process_start);
  cancel.check();
  repo::release_agent_run_claims_before(process_start);
  int failed = 0;
  for (;;) {
    if (hook) hook(failed);
    cancel.check();
    std::vector<std::string> ids;
    {
      std::lock_guard lock(s.mu);
      // A batch of 0 is raised to 1, since an empty batch would end the loop with ids still noted.
      // Five ids with a batch of 2 go as 2, 2 and 1.
      const size_t n = std::min(std::max<size_t>(batch, 1), s.noted.size());
      ids.assign(s.noted.begin(), s.noted.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (ids.empty()) break;
    failed += repo::fail_agent_runs_started_before(ids, before, kOrphanedRunError);
    std::lock_guard lock(s.mu);
    // Ids are dropped only after the repository call has returned. If it throws, the batch stays
    // noted and a retry takes it again.
    s.noted.erase(s.noted.begin(), s.noted.begin() + static_cast<std::ptrdiff_t>(ids.size()));
  }
  if (failed > 0)
    core::logger("src.domains.hr.startup")
        ->warn("[agent_runs] {} 个运行中的 run 属于上一个进程，已标为 failed", failed);
  return failed;
}

int fail_orphaned_agent_runs(core::Timestamp process_start) {
  note_orphaned_agent_runs();
  return sweep_orphaned_agent_runs(process_start);
}

void start_orphaned_agent_run_sweep() {
  OrphanSweep& s = orphan_sweep();
  std::thread ended;
  {
    std::lock_guard lock(s.mu);
    // The old thread is moved out and joined without the mutex, because a running sweep needs that
    // mutex to finish. It is waited for, not cancelled.
    if (s.thread.joinable()) ended = std::move(s.thread);
  }
  if (ended.joinable()) ended.join();  // a sweep of an earlier start
  std::lock_guard lock(s.mu);
  // A token cancelled by an earlier stop would end the new sweep at its first check.
  s.stop = core::CancelToken();
  s.thread = context::spawn([stop = s.stop] {
    const auto log = core::logger("src.domains.hr.startup");
    for (;;) {
      // Only a busy database leads to another round; success, cancellation and every other caught
      // error leave the loop.
      try {
        sweep_orphaned_agent_runs(hr_process_start(), stop);
        break;
      } catch (const core::Cancelled&) {
        log->info("[agent_runs] 上一个进程的运行收尾已停，余下的下次启动再做");
        break;
      } catch (const storage::DbError& e) {
        if (!e.is_busy()) {
          log->warn("[agent_runs] 上一个进程的运行收尾中断: {}", e.what());
          break;
        }
        // Another program holds the file past the wait: the sweep waits
        // and goes on with the runs still noted.
        log->warn("[agent_runs] 上一个进程的运行收尾遇到数据库忙，30 秒后继续: {}", e.what());
        try {
          // The wait takes the token too, so a stop need not sit out the 30 seconds.
          core::sleep_for(std::chrono::seconds(30), stop);
        } catch (const core::Cancelled&) {
          break;
        }
      } catch (const std::exception& e) {
        log->warn("[agent_runs] 上一个进程的运行收尾中断: {}", e.what());
        break;
      }
    }
    // Every way out of the loop comes here, so the thread gives up its cached connections before
    // it ends.
    storage::release_connection_caches();
  });
}

namespace {

// Cancels only when asked, then joins outside the mutex that the sweep itself locks. With no
// thread started, or one already joined, it does nothing.
void join_orphan_sweep(bool stop) {
  OrphanSweep& s = orphan_sweep();
  std::thread t;
  {
    std::lock_guard lock(s.mu);
    if (stop) s.stop.cancel();
    t = std::move(s.thread);
  }
  if (t.joinable()) t.join();
}

}  // namespace

void stop_orphaned_agent_run_sweep() { join_orphan_sweep(true); }

void wait_orphaned_agent_run_sweep() { join_orphan_sweep(false); }

void set_orphaned_agent_run_sweep_hook(std::function<void(int failed)> hook) {
  OrphanSweep& s = orphan_sweep();
  std::lock_guard lock(s.mu);
  // A sweep copies the hook when it begins, so a change affects the next sweep and not one under
  // way.
  s.hook = std::move(hook);
}

}  // namespace korvana::domains::hr::product
