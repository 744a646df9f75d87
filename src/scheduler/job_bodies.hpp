// The bodies of the scheduled jobs, one named function per job, and the
// pipeline and agent-service entry points the scheduler calls. Each body
// catches its own failures and returns a result record ({ok, ...}, or one
// with a `skipped` reason word).
//
// A body whose work belongs to a module this program does not hold yet
// logs that and returns {"ok": true, "skipped": "not_built"}; the module
// that brings the work replaces the function's body.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::scheduler {

// {"ok": true, "skipped": "not_built"}; logs once per job at info level,
// later runs at debug level.
Json not_built(std::string_view job);

// Scheduled job bodies, by job id.
Json run_feishu_periodic_sync();
Json run_hr_feedback_sync();
Json run_sync_push_once();
Json run_action_poll_once();
Json run_candidate_pool_sync();
Json run_pool_dispatch_once();
Json run_close_dispatch_once();
Json run_auto_invite_dispatch();
Json run_auto_invite_tick();
Json run_screening_backfill();
Json run_promotion_eval_backfill();
Json run_db_backup();
Json run_boss_cookie_health();
Json run_jobs_pull();
Json run_hot_update_check();
Json run_incident_scan();
Json run_human_scheduler();
Json run_active_sourcing();
Json run_profile_backfill();

// The candidate pipeline's passes. They end early (cooperatively) when
// `cancel` is cancelled, by throwing core::Cancelled.
struct BossPollArgs {
  bool force = false;
  std::optional<int64_t> owner_user_id;
  std::optional<std::string> target_data_id;
  // The scopes chosen by the caller (job records with at least `title`);
  // absent: the local scan-enabled jobs.
  std::optional<std::vector<Json>> target_jobs{};
  // Read the all tab; absent: BOSS_POLL_INCLUDE_READ.
  std::optional<bool> include_read{};
  // Told when the pass leaves `target_data_id` to a person because it is
  // held (here or on the server, found before the candidate or at a
  // press): the skip details every write answers for a held candidate.
  std::function<void(const Json& held_details)> on_target_held{};
};
Json job_boss_poll(const BossPollArgs& args, const core::CancelToken& cancel);
// The passes themselves live above the scheduler; the program installs them
// at start-up. Until then the three bodies answer not_built. An installed
// pass's failure propagates to the caller.
struct PipelinePasses {
  std::function<void(const BossPollArgs&, const core::CancelToken&)> boss_poll;
  std::function<void(bool force, const core::CancelToken&)> boss_poll_multi;
  std::function<void(const core::CancelToken&)> mailbox_poll;
};
void set_pipeline_passes(PipelinePasses passes);
Json job_boss_poll_multi(bool force, const core::CancelToken& cancel);
Json job_mailbox_poll(const core::CancelToken& cancel);

// The server-side agent's ticks and their switches.
Json agent_routine_tick_sync();
Json agent_inbound_tick_sync();
Json no_show_check_sync();
bool agent_routine_enabled();
bool agent_inbound_enabled();

// The rule-driven invitation engine's switch (ENABLE_AUTO_INVITE_ENGINE,
// off by default).
bool auto_invite_engine_enabled();

// Applies the stored speed profile (`source` "startup" at a build).
void apply_speed_profile(std::string_view source);

}  // namespace korvana::scheduler
