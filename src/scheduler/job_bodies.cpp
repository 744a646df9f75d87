/*
 * Gives the scheduler plain functions to call and forwards them to the modules that do the work,
 * mostly returning their records unchanged. The pipeline passes are reached differently:
 * set_pipeline_passes stores them behind a mutex, each run takes a copy, and a job whose pass is
 * absent answers with a skip record. The invitation jobs install a process-wide pause hook before
 * they enter their engine.
 */
#include "src/scheduler/job_bodies.hpp"

#include <mutex>
#include <set>

#include "src/agent_service/agent_switches.hpp"
#include "src/agent_service/agent_ticks.hpp"
#include "src/browser/accounts/cookie_health.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/promotion_grading.hpp"
#include "src/domains/hr/feishu/hr_feedback_sync.hpp"
#include "src/domains/hr/invite/rules_engine.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/domains/hr/services/pool_dispatch.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/runner.hpp"
#include "src/trace/incidents.hpp"
#include "src/trace/trace_store.hpp"

namespace korvana::scheduler {
namespace {

auto bodies_log() { return core::logger("src.scheduler.jobs"); }

}  // namespace

// A process-wide set remembers the names already reported; emplace tells whether this one is new.
// The lock covers only the set, not the logging.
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

Json run_candidate_pool_sync() { return domains::hr::services::run_candidate_pool_sync_once(); }
Json run_pool_dispatch_once() { return domains::hr::services::run_pool_dispatch_once(); }
Json run_close_dispatch_once() {
  // A local client dispatches only when told to explicitly.
  const std::string word = core::lower(core::trim(env::get_or("ENABLE_POOL_DISPATCH")));
  const bool forced = word == "true" || word == "1" || word == "yes" || word == "on";
  const std::string mode = core::lower(core::trim(env::get_or("DEPLOY_MODE")));
  // An empty DEPLOY_MODE counts as local, so with nothing configured the job is skipped. " YES "
  // in ENABLE_POOL_DISPATCH is trimmed and lowered to "yes" and lets it run. Under another mode
  // the switch is not consulted.
  if ((mode.empty() || mode == "local") && !forced)
    return Json{{"ok", true}, {"skipped", "local_executor"}};
  return domains::hr::services::run_close_dispatch_once();
}
namespace {
// The engine reads the client's RPA pause through this process's flag file.
void bodies_install_invite_pause() {
  // Both invitation jobs come through here, possibly on different threads. call_once makes a
  // second caller wait until the hooks are in place, so neither enters the engine without them.
  static std::once_flag once;
  std::call_once(once, [] {
    domains::hr::invite::InviteEngineHooks hooks;
    hooks.pause_info = [] { return link::pause_info(); };
    domains::hr::invite::set_invite_engine_hooks(std::move(hooks));
  });
}
}  // namespace

Json run_auto_invite_dispatch() {
  bodies_install_invite_pause();
  return domains::hr::invite::run_auto_invite_dispatch_once();
}
Json run_auto_invite_tick() {
  bodies_install_invite_pause();
  return domains::hr::invite::run_auto_invite_tick_once();
}
Json run_promotion_eval_backfill() {
  try {
    Json r = domains::exam::run_promotion_backfill();
    const int64_t scanned = json_int(r, "checked");
    const int64_t regraded = json_int(r, "graded");
    // A run that found nothing to check stays out of the log but still returns its zero counts.
    if (scanned > 0)
      bodies_log()->info("[promotion_eval_backfill] scanned={} regraded={}", scanned, regraded);
    return Json{{"ok", true}, {"scanned", scanned}, {"regraded", regraded}};
  } catch (const std::exception& e) {
    bodies_log()->error("[promotion_eval_backfill] 异常: {}", e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}
Json run_boss_cookie_health() {
  // The body catches its own failures; the job keeps no run state.
  return browser::run_boss_cookie_health_check_once();
}
Json run_incident_scan() {
  Json result = trace::run_incident_scan_once(trace::trace_store());
  record_run("incident_scan", result);
  return result;
}

namespace {
// Function-local statics are built on first use, so passes can be installed even during static
// initialisation.
std::mutex& bodies_passes_mu() {
  static std::mutex m;
  return m;
}
PipelinePasses& bodies_passes() {
  static PipelinePasses p;
  return p;
}
// Returns a copy so that a pass runs without the lock: a long poll does not block
// set_pipeline_passes, and a replacement cannot destroy a function that is still running.
PipelinePasses bodies_current_passes() {
  std::lock_guard g(bodies_passes_mu());
  return bodies_passes();
}
}  // namespace

// Replaces all three passes together. A member left empty makes its job answer not_built, and a
// run already under way finishes with its old copy.
void set_pipeline_passes(PipelinePasses passes) {
  std::lock_guard g(bodies_passes_mu());
  bodies_passes() = std::move(passes);
}

// The token is checked before the pass is looked up, so a run cancelled while it waited does no
// work. The pass returns nothing; {"ok": true} means only that it ended without throwing.
Json job_boss_poll(const BossPollArgs& args, const core::CancelToken& cancel) {
  cancel.check();
  auto passes = bodies_current_passes();
  if (!passes.boss_poll) return not_built("job_boss_poll");
  passes.boss_poll(args, cancel);
  return Json{{"ok", true}};
}

Json job_boss_poll_multi(bool force, const core::CancelToken& cancel) {
  cancel.check();
  auto passes = bodies_current_passes();
  if (!passes.boss_poll_multi) return not_built("job_boss_poll_multi");
  passes.boss_poll_multi(force, cancel);
  return Json{{"ok", true}};
}

Json job_mailbox_poll(const core::CancelToken& cancel) {
  cancel.check();
  auto passes = bodies_current_passes();
  if (!passes.mailbox_poll) return not_built("job_mailbox_poll");
  passes.mailbox_poll(cancel);
  return Json{{"ok", true}};
}

Json agent_routine_tick_sync() { return agent_service::agent_routine_tick_sync(); }
Json agent_inbound_tick_sync() { return agent_service::agent_inbound_tick_sync(); }
Json no_show_check_sync() { return agent_service::no_show_check_sync(); }
bool agent_routine_enabled() { return agent_service::routine_enabled(); }
bool agent_inbound_enabled() { return agent_service::inbound_enabled(); }

bool auto_invite_engine_enabled() { return env::flag("ENABLE_AUTO_INVITE_ENGINE", false); }

}  // namespace korvana::scheduler
