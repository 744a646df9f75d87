// The server-side agent's own triggers, run by the scheduler in remote mode:
// the routine tick (work-pool rows whose follow-up time has come), the
// inbound tick (candidates who wrote since their last run started) and the
// no-show check (scheduled interviews whose time passed). Each selects a
// bounded set of candidates across all tenants, keeps those whose job is
// whitelisted for their tenant and whose job owner (else candidate owner)
// has a client online, and runs them one after another through
// run_agent_for_candidate, each in its own tenant. Runs started here are
// registered in run_registry(), so the cancel route can stop them between
// turns.
//
// Results: {ok: true, skipped: reason, dispatched: 0} when a gate holds;
// else {ok: true, dispatched, failed, total_eligible, ...} (see the .cpp).
//
//   Json r = agent_inbound_tick();          // lookback 90 s, batch 20
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::agent_service {

struct DispatchResult {
  std::string agent_run_id;
  std::string status;  // the row's final status; "unknown" when unreadable
};

// One candidate through the per-candidate run (no site-account owner,
// destructive tools allowed, a fresh correlation id).
DispatchResult dispatch_coherent_agent_run(const std::string& trigger, const std::string& data_id,
                                           std::optional<int64_t> job_id,
                                           const std::string& tenant_id,
                                           std::optional<int64_t> owner_user_id,
                                           const std::string& candidate_name,
                                           bool candidate_inbound, const char* trigger_hint,
                                           int max_turns);

Json agent_routine_tick(int batch_size = 10, int debounce_seconds = 30);
// Selects message events newer than the candidate's last run start (events
// of candidates without a run: newer than now - lookback_seconds).
Json agent_inbound_tick(int lookback_seconds = 90, int batch_size = 20);
Json no_show_check(int grace_minutes = 30, int debounce_minutes = 90, int batch_size = 20);

// The scheduler's entries: the tick with its defaults; a throw becomes
// {ok: false, error}.
Json agent_routine_tick_sync();
Json agent_inbound_tick_sync();
Json no_show_check_sync();

}  // namespace korvana::agent_service
