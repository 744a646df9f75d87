// The per-dimension view of an interview's score events: which event
// stands for each rubric dimension (HR corrections win over the assistant),
// the resume radar with interview scores laid over it, and the live total.
// Pure functions: no database, no clock.
//
//   Json dims = project_dimensions(events);            // slot -> entry
//   Json merged = merge_scores(radar, dims);            // {slots, labels, scores}
//   std::optional<int64_t> live = compute_live_score(radar, dims, weights);
#pragma once
#include <cstdint>
#include <optional>

#include "src/core/json.hpp"

namespace korvana::domains::hr::interview {

// `events`: event records as `list_events` gives them (any order; ties of
// `created_at` are settled by `id`). Only "applied" events count (an empty
// status counts as applied). Per slot the newest HR event (actor "hr" or
// kind "manual_override") wins, else the newest AI event. Entry keys:
// interview_score, evidence, confidence, actor, source_round,
// source_question, previous_score, event_kind, reason, status, updated_at
// (ISO text without zone), evidence_count (applied AI events of the slot).
Json project_dimensions(const Json& events);

// A copy of radar {slots, labels, scores} whose score at each slot's
// position is the interview score of that slot when the map has one.
// Positions beyond the score list and slots the radar lacks are ignored.
Json merge_scores(const Json& radar, const Json& interview_dims);

// The weighted total of the merged radar; nothing when no entry has an
// interview score or the radar has no scores. `weights` may be null.
std::optional<int64_t> compute_live_score(const Json& radar, const Json& interview_dims,
                                          const Json& weights);

}  // namespace korvana::domains::hr::interview
