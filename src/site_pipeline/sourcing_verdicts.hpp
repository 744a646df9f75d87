// The verdict layer under proactive sourcing: a recommendation card's key,
// text and hard-filter attributes; whether a recommended person deserves a
// proactive greeting (hard filter first, then an LLM match judge); the
// stored verdicts (`sourcing_verdict_json` of the interaction, one slot per
// fingerprint of the job's judging basis, at most four); the pick of the
// next card to greet; and the masked-name identity check.
//
// Nothing here touches the page. Doubt never rejects: missing values fail
// open, an undecided judgement stores nothing, every failure of the
// masked-name check lets the candidate through.
//
//   std::string ctx = build_job_context(job_id, title, tenant);
//   std::string fp = verdict_fingerprint(ctx, job["special_dimensions"]);
//   if (auto v = read_cached_verdict(*data_id_for(card), tenant, fp)) ...
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/recommend/recommend_feed.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/pipeline/hard_filter.hpp"

namespace korvana::site_pipeline {

using browser::recommend::RecommendCard;

inline constexpr std::string_view kJudgePromptVersion = "v2";
inline constexpr size_t kMaxVerdictSlots = 4;

// "geek:" + the trimmed site id; nothing for an empty one.
std::optional<std::string> data_id_for(const RecommendCard& card);

// The card as one line of text for the LLM ("姓名:… / base / 期望:… / …").
std::string card_to_candidate_info(const RecommendCard& card);

// The job as the judge sees it: title, "经验要求：…", "目标候选人画像：…",
// "招聘文案：…" (400 characters then "…"), non-empty pieces joined with
// line breaks. Without a job id or a found job: the title passed in. A
// job record already read may be handed in.
std::string build_job_context(std::optional<int64_t> job_id, std::string_view job_title,
                              std::string_view tenant_id,
                              const std::optional<Json>& job_record = std::nullopt);

// 16 hex characters of SHA-256 over "v2" + job context + the thresholds as
// JSON (keys sorted, ", "/": ", non-ASCII as is; {} when null).
std::string verdict_fingerprint(std::string_view job_context, const Json& special_dimensions);

// The hard filter's attributes of a card (structured fields only; city and
// work periods always null).
Json geek_card_to_attrs(const RecommendCard& card);
// Absent or empty thresholds never reject.
domains::hr::pipeline::RejectDecision hard_filter_recommend_card(const RecommendCard& card,
                                                                 const Json& special_dimensions);

// Stored slots, normalised: a map fingerprint → verdict; an old single
// verdict with a text `fingerprint` becomes a one-slot map; anything else
// an empty map.
Json normalize_verdict_slots(const Json& stored);

// The verdict of `fingerprint` when its judged_at parses and it is not
// older than `ttl_days` (ACTIVE_SOURCING_VERDICT_TTL_DAYS, 7).
std::optional<Json> read_cached_verdict(std::string_view data_id, std::string_view tenant_id,
                                        std::string_view fingerprint,
                                        std::optional<double> ttl_days = std::nullopt);
// Stores {keep, reason, judged_at, job_id, fingerprint} under its
// fingerprint; beyond four slots the oldest judged_at goes first. Writes
// only `sourcing_verdict_json` (nothing in dry-run mode).
void write_verdict(std::string_view data_id, bool keep, std::string_view reason,
                   std::optional<int64_t> job_id, std::string_view fingerprint,
                   std::string_view tenant_id);

struct MatchVerdict {
  bool keep = false;
  std::string reason;
};
// The decision function of the runs: card, job title, job context.
using DecisionFn =
    std::function<MatchVerdict(const RecommendCard&, const std::string& job_title,
                               const std::string& job_context, const core::CancelToken&)>;

// One chat call (temperature 0.2, 120 tokens, JSON mode). Throws
// std::runtime_error "LLM 输出非法 JSON: …" for an unusable answer.
MatchVerdict judge_active_match(const RecommendCard& card, const std::string& job_title,
                                const std::string& job_context = "",
                                const core::CancelToken& cancel = core::CancelToken::none());

// True only when the card's name is masked ("X先生/女士/小姐"), engaged
// records of that surname exist, and the LLM says with certainty that it
// is one of them (30 s). Every failure answers false.
bool masked_identity_blocked(const RecommendCard& card, std::string_view tenant_id);

// What judging and picking share during one tick.
struct SourcingJudgeState {
  std::optional<int64_t> job_id;
  std::string job_title;
  std::string job_context;
  std::string fingerprint;
  Json special_dimensions;
  std::string tenant_id;
  DecisionFn decide;             // empty: judge_active_match
  double deadline_seconds = 45;  // ACTIVE_SOURCING_JUDGE_DEADLINE
  int judged = 0;                // verdicts written
  int kept = 0;                  // keep verdicts written
};

// Judges one card: nothing for a card without key or an undecided (failed,
// timed-out) judgement; else the verdict's keep, which is stored.
std::optional<bool> judge_one(const RecommendCard& card, SourcingJudgeState& state);

// The first card in page order that may be greeted from a stored keep
// verdict (not greeted or contact-only, keyed, not tried, no greeting time,
// no earlier contact under its name); cards without a verdict are appended
// to `new_faces` (once per key).
std::optional<RecommendCard> select_pick(const std::vector<RecommendCard>& cards,
                                         const std::set<std::string>& tried_ids,
                                         std::vector<RecommendCard>& new_faces,
                                         const SourcingJudgeState& state);

}  // namespace korvana::site_pipeline
