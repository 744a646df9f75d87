/*
 * Connects the polling code to the scheduler by handing it callables. install_pipeline_passes
 * registers the candidate handler, the job bodies and the autonomous hooks, and the scheduler
 * calls them later. The job bodies build a new set of poll services on each run and put the run's
 * cancel token in it, while the autonomous poll uses the default services of job_boss_poll.
 */
#include "src/site_pipeline/pipeline_install.hpp"

#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/autonomous_jobs.hpp"
#include "src/site_pipeline/candidate_handlers.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/site_pipeline/mailbox_job.hpp"
#include "src/site_pipeline/polling_pass.hpp"
#include "src/site_pipeline/sourcing_runs.hpp"

namespace korvana::site_pipeline {

scheduler::AutonomousHooks pipeline_autonomous_hooks() {
  scheduler::AutonomousHooks hooks;
  hooks.boss_poll = [](int64_t owner, const std::vector<Json>& jobs) {
    // Not forced, so the working-hours gate and the full-auto check still apply. The answer counts
    // the jobs handed in, also when a gate ends the pass early, and a failed pass throws instead
    // of answering.
    job_boss_poll({.force = false, .target_jobs = jobs, .owner_user_id = owner});
    return Json{{"ok", true}, {"owner_user_id", owner}, {"jobs", jobs.size()}};
  };
  hooks.sourcing_tick = [](const scheduler::SourcingTickRequest& r) {
    return tick_recommend_sourcing_greet(r.owner_user_id, r.job_id, r.job_title, r.boss_job_id,
                                         static_cast<int>(r.limit));
  };
  return hooks;
}

scheduler::CandidateHandler pipeline_candidate_handler() {
  return [](scheduler::ExecutorSite& site, browser::BrowserAgent& agent, const std::string& type,
            const std::string& data_id, const Json& payload, int64_t, const std::string& candidate_name,
            const core::CancelToken& cancel) {
    return run_candidate_handler(page_handler_services(site.page(), cancel), agent, type, data_id, payload,
                                 candidate_name);
  };
}

PollArgs poll_args_of(const scheduler::BossPollArgs& a) {
  return {.force = a.force,
          .target_jobs = a.target_jobs,
          .owner_user_id = a.owner_user_id,
          .include_read = a.include_read,
          .target_data_id = a.target_data_id,
          .on_target_held = a.on_target_held};
}

void install_pipeline_passes() {
  scheduler::set_default_candidate_handler(pipeline_candidate_handler());
  scheduler::set_pipeline_passes(scheduler::PipelinePasses{
      .boss_poll =
          [](const scheduler::BossPollArgs& a, const core::CancelToken& cancel) {
            // Built anew for each run, so the token set on it belongs to this run alone.
            auto s = default_poll_services();
            s.cancel = cancel;
            job_boss_poll(poll_args_of(a), s);
          },
      .boss_poll_multi =
          [](bool force, const core::CancelToken& cancel) {
            auto s = default_poll_services();
            s.cancel = cancel;
            job_boss_poll_multi(force, s);
          },
      .mailbox_poll =
          [](const core::CancelToken& cancel) {
            // The mailbox job takes no token, so a cancelled run can be stopped only here, before
            // the job begins.
            cancel.check();
            job_mailbox_poll();
          }});
  scheduler::set_autonomous_hooks(pipeline_autonomous_hooks());
}

}  // namespace korvana::site_pipeline
