#include "src/scheduler/job_bodies.hpp"

#include <mutex>
#include <set>

#include "src/browser/accounts/cookie_health.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/exam/promotion_grading.hpp"
#include "src/domains/hr/hr_feedback_sync.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/scheduler/runner.hpp"
#include "src/trace/incidents.hpp"
#include "src/trace/trace_store.hpp"

namespace korvana::scheduler {
namespace {

auto bodies_log() { return core::logger("src.scheduler.jobs"); }

}  // namespace

Json not_built(std::string_view job) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> told;
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = told.emplace(job).second;
  }
  if (first)
    bodies_log()->info("[scheduler] {} 尚未接入，跳过", job);
  else
    bodies_log()->debug("[scheduler] {} 尚未接入，跳过", job);
  return Json{{"ok", true}, {"skipped", "not_built"}};
}

Json run_feishu_periodic_sync() { return not_built("feishu_periodic_sync"); }
Json run_hr_feedback_sync() {
  // The job's tenant context is set by the job table; the pull blocks on
  // Feishu and runs on this worker thread.
  Json result;
  try {
    result = Json{{"ok", true},
                  {"ts", core::to_iso(core::now_utc())},
                  {"summary", domains::hr::hr_feedback_sync::pull_hr_decisions()}};
  } catch (const std::exception& e) {
    bodies_log()->error("hr_feedback_sync 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  record_run("hr_feedback_sync", result);
  return result;
}
Json run_sync_push_once() { return not_built("sync_push"); }
Json run_action_poll_once() { return not_built("action_poll"); }
Json run_candidate_pool_sync() { return domains::hr::services::run_candidate_pool_sync_once(); }
Json run_pool_dispatch_once() { return not_built("pool_dispatch"); }
Json run_close_dispatch_once() { return not_built("close_dispatch"); }
Json run_auto_invite_dispatch() { return not_built("auto_invite_dispatch"); }
Json run_auto_invite_tick() { return not_built("auto_invite_tick"); }
Json run_screening_backfill() { return not_built("screening_backfill"); }
Json run_promotion_eval_backfill() {
  try {
    return domains::exam::run_promotion_backfill();
  } catch (const std::exception& e) {
    bodies_log()->warn("[scheduler] promotion_eval_backfill 失败: {}", e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}
Json run_db_backup() { return not_built("db_backup"); }
Json run_boss_cookie_health() {
  // The body catches its own failures; the job keeps no run state.
  return browser::run_boss_cookie_health_check_once();
}
Json run_jobs_pull() { return not_built("jobs_pull"); }
Json run_hot_update_check() { return not_built("hot_update_check"); }
Json run_incident_scan() {
  Json result = trace::run_incident_scan_once(trace::trace_store());
  record_run("incident_scan", result);
  return result;
}
Json run_human_scheduler() { return not_built("human_scheduler"); }
Json run_active_sourcing() { return not_built("active_sourcing"); }
Json run_profile_backfill() { return not_built("profile_backfill"); }

Json job_boss_poll(const BossPollArgs&, const core::CancelToken& cancel) {
  cancel.check();
  return not_built("job_boss_poll");
}

Json job_boss_poll_multi(bool, const core::CancelToken& cancel) {
  cancel.check();
  return not_built("job_boss_poll_multi");
}

Json job_mailbox_poll(const core::CancelToken& cancel) {
  cancel.check();
  return not_built("job_mailbox_poll");
}

Json agent_routine_tick_sync() { return not_built("agent_routine_tick"); }
Json agent_inbound_tick_sync() { return not_built("agent_inbound_tick"); }
Json no_show_check_sync() { return not_built("no_show_check"); }
bool agent_routine_enabled() { return env::flag("AGENT_ROUTINE_ENABLED", false); }
bool agent_inbound_enabled() { return env::flag("AGENT_INBOUND_ENABLED", false); }

bool auto_invite_engine_enabled() { return env::flag("ENABLE_AUTO_INVITE_ENGINE", false); }

void apply_speed_profile(std::string_view source) {
  not_built(std::string("apply_speed_profile:") + std::string(source));
}

}  // namespace korvana::scheduler
