// The HR agent's own bookkeeping tools, which write to the server's
// database and queue nothing for a client:
//
//   schedule.followup_in              the work-pool row's next wake-up for the
//                                     candidate, 1 to 168 hours from now
//   schedule.escalate_to_hr           hands the candidate to HR: the pool row's
//                                     `blocked_reason`, the interaction status
//                                     "needs_human_followup" (batch intake and
//                                     ticks then start no runs on it), a
//                                     timeline event and an alert whose
//                                     de-duplication key names the candidate
//   interview.propose_dimension_update records a proposed interview-dimension
//                                     score (status "proposed") for HR review;
//                                     the score projection never applies it
//
// Per-candidate runs deny the last two through their permission policy.
#pragma once
#include <vector>

#include "src/auth/product_spec.hpp"

namespace korvana::domains::hr::agent_tools {

inline constexpr int kFollowupMinHours = 1;
inline constexpr int kFollowupMaxHours = 168;

std::vector<auth::ToolFactory> schedule_tool_factories();

}  // namespace korvana::domains::hr::agent_tools
