// The AI-assisted reply: the candidate wrote something new; the transition
// judge reads the recent messages and proposes an action, which becomes at
// most one site action (download or accept the resume, request it, close,
// nothing, or an answer). An unsure judge gets up to two clarifying
// questions per candidate, after which a human takes over; a message that
// looks like a change to an interview the server does not know of goes to
// a human at once.
//
//   ai_assisted_reply(ctx, agent, row, interaction, status, services);
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/decision_services.hpp"
#include "src/site_pipeline/pass_context.hpp"

namespace korvana::site_pipeline {

inline constexpr int kClarificationBudget = 2;
inline constexpr double kConfidenceThreshold = 0.6;

// The judge's intent speaks of an interview invitation and of receiving or
// changing it.
bool looks_like_invite_state_mismatch(std::string_view intent);

// `latest_message` (the trimmed list preview) and `existing_interview`
// ({id, status, invitation_status, ...}) are given for a candidate with a
// known interview. The scope job and owner come from `ctx`. Failures of the
// chosen action propagate.
void ai_assisted_reply(PassContext& ctx, browser::BrowserAgent& agent,
                       const browser::UnreadItem& row, const std::optional<Json>& interaction,
                       const std::optional<std::string>& db_status,
                       const DecisionServices& services,
                       const std::optional<std::string>& latest_message = std::nullopt,
                       const std::optional<Json>& existing_interview = std::nullopt);

}  // namespace korvana::site_pipeline
