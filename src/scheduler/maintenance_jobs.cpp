// The maintenance job bodies: database backup, screening and profile
// backfills, the HR-decision pull and the periodic Feishu sync.
#include "src/scheduler/maintenance_jobs.hpp"

#include <mutex>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/feishu/feishu_sync.hpp"
#include "src/domains/hr/feishu/hr_feedback_sync.hpp"
#include "src/domains/hr/product/startup.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/scheduler/db_backup.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"

namespace korvana::scheduler {
namespace {

auto maintenance_log() { return core::logger("src.scheduler.jobs"); }

// The mutex guards hooks against a replacement while a job is copying them.
struct MaintenanceSlot {
  std::mutex mu;
  MaintenanceHooks hooks;
};

MaintenanceSlot& maintenance_slot() {
  static MaintenanceSlot s;
  static std::once_flag once;
  // The defaults are filled in before any caller receives the slot. A later first use therefore
  // cannot overwrite hooks that set_maintenance_hooks has installed.
  std::call_once(once, [] { s.hooks = default_maintenance_hooks(); });
  return s;
}

// Returns a copy, so a job calls its hook without holding the lock, and a replacement made
// meanwhile affects only later runs.
MaintenanceHooks maintenance_hooks() {
  auto& s = maintenance_slot();
  std::lock_guard lock(s.mu);
  return s.hooks;
}

}  // namespace

MaintenanceHooks default_maintenance_hooks() {
  MaintenanceHooks hooks;
  hooks.pull_hr_decisions = [] { return domains::hr::feishu::pull_hr_decisions(); };
  hooks.feishu_upsert_candidate = [](const std::string& data_id) {
    return domains::hr::feishu::upsert_candidate(data_id, false).has_value();
  };
  return hooks;
}

// Replaces both hooks together. A field left empty stays empty and switches its job to skipping,
// unlike set_pipeline_hooks, which fills gaps with the defaults.
void set_maintenance_hooks(MaintenanceHooks hooks) {
  auto& s = maintenance_slot();
  std::lock_guard lock(s.mu);
  s.hooks = std::move(hooks);
}

// Reads the database path on each run and passes the backup's own record through, without calling
// record_run here.
Json run_db_backup() { return backup_database(config::config().db_path); }

Json run_screening_backfill() {
  auto tenant = enter_tenant_context();
  Json result;
  try {
    const int upgraded = domains::hr::repo::pass_screening_of_jobs_without_questions();
    // Zero upgrades is a normal success. It is left out of the log but still recorded with
    // upgraded = 0.
    if (upgraded > 0) {
      maintenance_log()->info(
          "[screening_backfill] 升级 {} 个 screening_sent → screening_pass （对应 Job 已无 "
          "q1/q2/q3）",
          upgraded);
    }
    result = Json{{"ok", true}, {"upgraded", upgraded}};
  } catch (const std::exception& e) {
    maintenance_log()->error("[screening_backfill] 异常: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  exit_tenant_context(tenant);
  record_run("screening_backfill", result);
  return result;
}

// Enters no tenant context of its own, unlike the screening backfill. An ok result means only that
// the recovery returned without throwing.
Json run_profile_backfill() {
  Json result;
  try {
    domains::hr::product::recover_orphan_profiles();
    result = Json{{"ok", true}};
  } catch (const std::exception& e) {
    maintenance_log()->error("[profile_backfill] 异常: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  record_run("profile_backfill", result);
  return result;
}

Json run_hr_feedback_sync() {
  auto pull = maintenance_hooks().pull_hr_decisions;
  // Checked before the tenant context is entered, so this return has nothing to undo. The skip is
  // recorded so that it shows in status().
  if (!pull) {
    Json skipped = not_built("hr_feedback_sync");
    record_run("hr_feedback_sync", skipped);
    return skipped;
  }
  auto tenant = enter_tenant_context();
  Json result;
  try {
    Json summary = pull();
    // Tables Feishu did not give back make the run a failure, even with
    // what the other tables gave.
    const int64_t failed = summary.is_object() ? summary.value("tables_failed", Json(0)).get<int64_t>() : 0;
    // The summary is kept even when the run fails. With tables_failed = 2, ok is false and the
    // error text names 2 tables. A summary that is not an object, or lacks the key, counts as no
    // failures.
    result = Json{{"ok", failed == 0}, {"ts", core::epoch_seconds()}, {"summary", summary}};
    if (failed > 0) result["error"] = "飞书读取失败 " + std::to_string(failed) + " 张表";
  } catch (const std::exception& e) {
    maintenance_log()->error("hr_feedback_sync 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  exit_tenant_context(tenant);
  record_run("hr_feedback_sync", result);
  return result;
}

Json run_feishu_periodic_sync() {
  // Off unless switched on: an unset variable reads as "false". Trimming and lowering let " Yes "
  // pass, while a word such as "enabled" leaves the sync off.
  std::string word = core::lower(core::trim(env::get_or("FEISHU_SYNC_ENABLED", "false")));
  if (word != "true" && word != "1" && word != "yes" && word != "on")
    return Json{{"skipped", true}, {"reason", "sync disabled"}};
  auto upsert = maintenance_hooks().feishu_upsert_candidate;
  if (!upsert) {
    maintenance_log()->warn("[feishu_periodic] 飞书多维表同步模块未接入，跳过");
    return Json{{"skipped", true}, {"reason", "bitable sync not available"}};
  }
  // Each tenant's rows go to that tenant's bitable, in that tenant's context.
  const auto rows = domains::hr::repo::interaction_keys_of_every_tenant();  // tenant, data_id
  int64_t synced = 0;
  for (const auto& [tenant, data_id] : rows) {
    // Declared inside the loop so that each row gets its own scope, which ends before the next row
    // begins. Rows with an empty tenant run as the default tenant.
    context::TenantScope scope(tenant.empty() ? context::DEFAULT_TENANT_ID : tenant);
    try {
      // Only rows the hook reports as written are counted. Of 5 rows, one returning false and one
      // throwing give synced = 3, and the throwing row does not stop those after it.
      if (upsert(data_id)) ++synced;
    } catch (const std::exception& e) {
      maintenance_log()->debug("[feishu_periodic] {} 同步失败（忽略）: {}", data_id, e.what());
    }
  }
  maintenance_log()->info("[feishu_periodic] 兜底同步 {} 行", synced);
  return Json{{"synced", synced}};
}

}  // namespace korvana::scheduler
