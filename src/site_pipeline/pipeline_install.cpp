#include "src/site_pipeline/pipeline_install.hpp"

#include "src/scheduler/job_bodies.hpp"
#include "src/site_pipeline/mailbox_job.hpp"
#include "src/site_pipeline/polling_pass.hpp"

namespace korvana::site_pipeline {

void install_pipeline_passes() {
  scheduler::set_pipeline_passes(scheduler::PipelinePasses{
      .boss_poll =
          [](const scheduler::BossPollArgs& a, const core::CancelToken& cancel) {
            auto s = default_poll_services();
            s.cancel = cancel;
            job_boss_poll({.force = a.force,
                           .target_jobs = a.target_jobs,
                           .owner_user_id = a.owner_user_id,
                           .include_read = a.include_read,
                           .target_data_id = a.target_data_id},
                          s);
          },
      .boss_poll_multi =
          [](bool force, const core::CancelToken& cancel) {
            auto s = default_poll_services();
            s.cancel = cancel;
            job_boss_poll_multi(force, s);
          },
      .mailbox_poll =
          [](const core::CancelToken& cancel) {
            cancel.check();
            job_mailbox_poll();
          }});
}

}  // namespace korvana::site_pipeline
