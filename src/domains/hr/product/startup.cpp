#include "src/domains/hr/product/startup.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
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

void register_profile_handler(taskqueue::TaskQueue& queue, ProfileRunner run) {
  if (!run)
    run = [](const Json& payload) { evaluation::run_profile_task(payload, evaluation::grade_chat); };
  queue.register_handler(kProfileTaskType, [run = std::move(run)](const Json& payload) {
    const std::string data_id = json_str(payload, "data_id");
    const std::string tenant = json_str(payload, "tenant_id", "default");
    {
      auto& w = hr_startup_waiting();
      std::lock_guard lock(w.mu);
      w.keys.erase({tenant, data_id});
    }
    // A run that counts its profiles hears how each one went.
    try {
      run(payload);
    } catch (const std::exception& e) {
      evaluation::count_profile_outcome(payload, false, e.what());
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
    if (queued >= 50) break;
    const std::string tenant = repo::as_text(row["tenant_id"]);
    const std::string data_id = repo::as_text(row["data_id"]);
    {
      std::lock_guard lock(w.mu);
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

core::Timestamp hr_process_start() {
  static const core::Timestamp start = core::now_utc();
  return start;
}

int fail_orphaned_agent_runs(core::Timestamp process_start) {
  const int changed =
      repo::fail_agent_runs_started_before(core::to_stored_text(process_start), kOrphanedRunError);
  if (changed > 0)
    core::logger("src.domains.hr.startup")
        ->warn("[agent_runs] {} 个运行中的 run 属于上一个进程，已标为 failed", changed);
  return changed;
}

int fail_orphaned_agent_runs() { return fail_orphaned_agent_runs(hr_process_start()); }

}  // namespace korvana::domains::hr::product
