// Job drift: a candidate worked under a scope whose job the candidate's
// signals clearly miss. The candidate is moved to its real job when one is
// found (its record, profile and candidate rows follow; its queued site
// actions are cancelled) and HR is told; without a real job it is marked
// "skipped_scope_mismatch" for manual classification. The candidate is done
// for this pass either way. Failures of the events and alerts are ignored.
#pragma once
#include <optional>
#include <string>

#include "src/browser/agent/records.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/decision_services.hpp"
#include "src/site_pipeline/pass_context.hpp"

namespace korvana::site_pipeline {

// `reason`: the scope test's reason text.
void correct_job_drift(PassContext& ctx, const browser::UnreadItem& row,
                       const std::optional<Json>& interaction, const std::string& reason,
                       const DecisionServices& services);

}  // namespace korvana::site_pipeline
