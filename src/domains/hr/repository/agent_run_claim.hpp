// The claim that keeps two agent runs of the server off one candidate and
// spaces runs out, kept on the candidate's work-pool row
// (`agent_run_inflight_since`, `last_agent_run_at`).
//
// A run in flight blocks every claim until it is released; a claim left by a
// run that died lapses after `stale_seconds`, which must stay above the
// longest legitimate run (runs of over five minutes occur, hence 900 s).
//
//   if (!repo::claim_agent_run("c1", "acme", debounce_seconds)) return skipped_debounce();
//   run_agent(...);
//   repo::release_agent_run("c1", "acme");
#pragma once
#include <optional>
#include <string_view>

#include "src/core/clock.hpp"

namespace korvana::domains::hr::repo {

// One conditional update of the candidate's work-pool row: claims it when no
// run is in flight (or the one in flight started before now - stale_seconds)
// and the last run began before now - window_seconds; a claim also records
// its start in `agent_run_started_at`. True when claimed, and
// true when the tenant has no pool row for the candidate. `tenant_id` is
// required (never the current tenant); `now` is naive UTC.
bool claim_agent_run(std::string_view data_id, std::string_view tenant_id, int window_seconds = 30,
                     int stale_seconds = 900, std::optional<core::Timestamp> now = {});
// Clears the in-flight mark and sets the last run to `now`, so the debounce
// window counts from the end of the run. No row: no effect.
void release_agent_run(std::string_view data_id, std::string_view tenant_id,
                       std::optional<core::Timestamp> now = {});
// At start-up: clears every in-flight mark set before `process_start` (by
// runs of an earlier process, none of which goes on); the last run's time
// is kept. Returns the rows cleared.
int release_agent_run_claims_before(core::Timestamp process_start);

}  // namespace korvana::domains::hr::repo
