// The client's two site-working jobs and what they need from elsewhere.
//
// "human_scheduler": one polling pass per site-account owner whose account
// is active here and whose Chrome runs (an account without a server id
// counts as running), each with exactly that owner's scan-enabled jobs;
// ownerless jobs are never polled; afterwards the take-over tracker is fed
// and raises the "cdp_takeover" alert for accounts that should work but were
// not taken over.
// "active_sourcing": proactive greetings on the recommendation feed for each
// due owner whose outreach switch is on, per eligible job, within the
// owner's budget split by job priority.
// Both repeat the RPA-pause and active-hours gates first (BOSS_FORCE_RUN "1"
// lifts the hours gate) and store their result under their job name.
//
// The polling pass and the sourcing tick belong to the pipeline, which
// installs them at start-up (site_pipeline::install_pipeline_passes); a job
// whose pass or tick is not installed answers the "not_built" record. The
// login probe is the account module's.
//
//   scheduler::set_autonomous_hooks({.boss_poll = pipeline_pass, .sourcing_tick = tick});
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::scheduler {

struct SourcingTickRequest {
  int64_t owner_user_id = 0;
  int64_t job_id = 0;
  std::string job_title;
  std::string boss_job_id;  // the site's id of the published job
  int64_t limit = 3;
};

struct AutonomousHooks {
  // One polling pass for `owner` over exactly `jobs`; its record. Throws on
  // failure.
  std::function<Json(int64_t owner, const std::vector<Json>& jobs)> boss_poll;
  // One outreach turn for one job; its record (`quota_exhausted` true when
  // the daily limit stopped it). Throws browser::BossRiskTriggered or
  // browser::BossCookieExpired on a risk page or a lost login.
  std::function<Json(const SourcingTickRequest&)> sourcing_tick;
  // Server account id → "in_use", "logged_out" or "error". Default:
  // browser::probe_login_states (the pooled Chromes' login cookies; an
  // account not probed counts as logged in).
  std::function<std::map<int64_t, std::string>()> probe_login_states;
  // Server account ids of the pooled Chromes that answer. Default: the
  // Chrome pool.
  std::function<std::set<int64_t>()> running_chromes;
  // {ok, used, limit} of today's proactive greetings. Default:
  // active_greeting_quota().
  std::function<Json()> greeting_quota;
  // The pause between two sourcing jobs, and a number in [0, 1) choosing it.
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<double()> random;
};
// Members left empty keep their defaults.
void set_autonomous_hooks(AutonomousHooks hooks);

// Shares of `budget` over jobs of these priorities (empty or 0 counts as
// 5): budget × priority / sum, rounded half to even, at least 1; not
// rescaled.
std::vector<int64_t> sourcing_shares(int64_t budget, const std::vector<Json>& priorities);

// AGENT_ACTIVE_GREETING_ENABLED is on and the owner's "__active_greeting__"
// row of the current tenant exists and is enabled.
bool active_greeting_enabled(int64_t owner_user_id);
// Today's (China day) successful "active_greeting" actions of the current
// tenant against DAILY_ACTIVE_GREETING_LIMIT (20): {ok, used, limit};
// {ok true, used 0, limit 999} in dry-run mode.
Json active_greeting_quota();

// Test seam: a fresh take-over tracker on `clock` (monotonic seconds; the
// process clock when empty), no scan-gate warning time, default hooks.
void reset_autonomous_state_for_tests(std::function<double()> clock = {});

}  // namespace korvana::scheduler
