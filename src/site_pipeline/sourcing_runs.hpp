// The other ways of running proactive sourcing: the scheduled entry that
// chooses between the live tick and the legacy tick, the legacy tick (one
// scan, judging without the page, the page entered again per greeting), the
// local console's controlled run (one page stay) and its dry run (scan,
// judge, store and draft an opener, sending nothing). These judge every card
// afresh through the filter (prefilter + decision function); greetings go
// through greet_recommend_candidate with all its checks.
//
//   Json r = tick_recommend_sourcing_greet(owner, job_id, title, boss_job_id, 2);
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/site_pipeline/active_sourcing.hpp"

namespace korvana::site_pipeline {

// The opener of the dry run: card, job title → text.
using OpenerFn = std::function<std::string(const RecommendCard&, const std::string& job_title)>;

struct KeptCard {
  RecommendCard card;
  std::string reason;
};
struct DroppedCard {
  RecommendCard card;
  std::string by;  // "prefilter", "llm_error", "llm"
  std::string reason;
};
struct FilterResult {
  std::vector<KeptCard> kept;
  std::vector<DroppedCard> dropped;
};

// Drops nameless, already greeted and contact-only cards without asking,
// then asks the decision function (default: the match judge with the job
// title only) until `max_keep` cards are kept.
FilterResult filter_recommend_candidates(const std::vector<RecommendCard>& cards,
                                         const std::string& job_title,
                                         const DecisionFn& decide = {},
                                         std::optional<int> max_keep = std::nullopt);

// A 30-60 character opener written by the LLM (temperature 0.9, 200 tokens)
// from the card and the job; the shipped skill "hr-candidate-active-greeting"
// is its system text when present. Throws on an LLM failure.
std::string generate_active_greeting(const RecommendCard& card, const std::string& job_title,
                                     const std::string& job_context = "");

// {plan: [{data_id, name, greeting, match_reason}], dropped, upsert}.
Json plan_recommend_outreach(const std::vector<RecommendCard>& cards, std::optional<int64_t> job_id,
                             const std::string& job_title, int64_t owner_user_id,
                             const DecisionFn& decide = {}, const OpenerFn& opener = {},
                             std::optional<int> max_keep = std::nullopt,
                             std::optional<std::string> tenant_id = std::nullopt);

// ACTIVE_SOURCING_LIVE_SCAN ("1"; "0", "false", "no", "off" choose the
// legacy tick) picks the live or the legacy tick.
Json tick_recommend_sourcing_greet(int64_t owner_user_id, std::optional<int64_t> job_id,
                                   const std::string& job_title, const std::string& boss_job_id,
                                   int limit = 3, DecisionFn decide = {},
                                   std::optional<std::string> tenant_id = std::nullopt,
                                   const SourcingEnv& env = {});

Json tick_recommend_sourcing_greet_legacy(int64_t owner_user_id, std::optional<int64_t> job_id,
                                          const std::string& job_title,
                                          const std::string& boss_job_id, int limit = 3,
                                          DecisionFn decide = {}, const SourcingEnv& env = {});

// The console's controlled run: one page stay for scan, filter and greetings.
Json run_recommend_sourcing_greet(int64_t owner_user_id, std::optional<int64_t> job_id,
                                  const std::string& job_title, const std::string& boss_job_id,
                                  int limit = 3, DecisionFn decide = {},
                                  const SourcingEnv& env = {});

// The console's dry run: a read-only scan, then the plan.
Json run_recommend_sourcing_dryrun(int64_t owner_user_id, std::optional<int64_t> job_id,
                                   const std::string& job_title,
                                   const std::optional<std::string>& boss_job_id, int limit = 3,
                                   DecisionFn decide = {}, OpenerFn opener = {},
                                   const SourcingEnv& env = {});

}  // namespace korvana::site_pipeline
