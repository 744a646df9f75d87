// Counting of transient failures of one kind for one candidate in the event
// log, so a caller knows when to stop retrying and hand the candidate to a
// human. A "block_resolved" event (HR released the candidate) starts the
// count again. Nothing here throws.
//
//   int n = services::record_transient_failure(services::RPA_INTERRUPT_EVENT, "c1", reason);
//   if (services::should_escalate(n)) ...   // mark needs_human_followup
#pragma once
#include <string>
#include <string_view>

namespace korvana::domains::hr::services {

inline constexpr int MAX_TRANSIENT_RETRIES = 3;
inline constexpr std::string_view PROFILE_RETRY_EVENT = "profile_retry";
inline constexpr std::string_view RPA_INTERRUPT_EVENT = "rpa_interrupted";

// Events of `event_type` for the candidate since the last "block_resolved".
// Database errors propagate.
int count_transient_failures(std::string_view event_type, std::string_view data_id,
                             std::string_view tenant_id = {});
// Counts (0 when counting fails), writes the failure event (skipped in
// dry-run mode or when writing fails) and returns the count with this one.
int record_transient_failure(std::string_view event_type, std::string_view data_id,
                             std::string_view reason, std::string_view tenant_id = {});
inline bool should_escalate(int count) { return count >= MAX_TRANSIENT_RETRIES; }

}  // namespace korvana::domains::hr::services
