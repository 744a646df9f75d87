// Installs the candidate pipeline into the scheduler: its passes as the job
// bodies (polling pass, multi-owner pass, mailbox job) and the autonomous
// jobs' polling pass and sourcing tick. Called once at start-up.
#pragma once
#include "src/scheduler/action_executor.hpp"
#include "src/site_pipeline/polling_pass.hpp"

namespace korvana::scheduler {
struct AutonomousHooks;
}

namespace korvana::site_pipeline {

void install_pipeline_passes();

// The polling pass's arguments for the scheduler's one-owner pass request.
PollArgs poll_args_of(const scheduler::BossPollArgs& a);

// The executor's handler of the candidate action types (the one
// install_pipeline_passes installs): run_candidate_handler with the page
// services of the site's page.
scheduler::CandidateHandler pipeline_candidate_handler();

// The autonomous jobs' hooks the pipeline fills: `boss_poll` runs one
// polling pass (default services) for the owner over exactly the given
// jobs and answers {ok: true, owner_user_id, jobs}; `sourcing_tick` runs
// the scheduled sourcing tick (tick_recommend_sourcing_greet) for the
// request in the current tenant. The other members stay empty (defaults).
scheduler::AutonomousHooks pipeline_autonomous_hooks();

}  // namespace korvana::site_pipeline
