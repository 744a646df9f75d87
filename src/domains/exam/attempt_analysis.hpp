// The analysis of a finished recruiting attempt: a talent portrait written
// by the LLM plus numbers computed here. The model gives only sub-scores
// and texts; the overall score, the band, the answer-validity verdict and
// the reliability notes are computed deterministically from the stored
// results, so a score never rests on the model's arithmetic.
//
//   Json r = run_attempt_analysis(aid);          // {ok, cached, analyzed_at, analysis}
//   r = run_attempt_analysis(aid, true);         // analyse again
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/exam/exam_items.hpp"

namespace korvana::domains::exam {

// A failure with one of the texts the analyse route answers as 502
// ("attempt 不存在", "场次不存在", "候选人尚未交卷", the non-JSON text).
struct AnalysisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// {EI|SN|TF|JP: {clarity, diff, ratio, dominant}} from pole counts.
Json compute_mbti_clarity(const Json& scores);
// {level, top1, top3, range[, note]}; `items_per_type` 0 means unknown.
Json compute_holland_differentiation(const Json& scores, int64_t items_per_type);
// Seconds from `started_at` to `finished_at` as the server stored them
// (fractional, no pause subtracted); nothing when either is missing.
std::optional<double> attempt_elapsed_seconds(const Json& attempt);
// {status, signals: [{code, label}]}. The speed signal reads the server's
// elapsed time (above), the stored duration only when that is unknown.
Json compute_validity(const Json& attempt, const ItemList& items, const Json& answers,
                      int64_t crt_total, int64_t crt_correct);
// Interpretation notes from the stored MBTI and Holland results.
std::vector<std::string> reliability_notes(const Json& mbti, const Json& holland,
                                           const ItemList& items);
// Behavioural concerns only; anything else becomes an empty list.
Json filter_red_flags(const Json& flags);
// Writes overall_score, recommendation, recommendation_reason, the
// sub-scores and score_caps_applied into `analysis`.
void aggregate_score(Json& analysis, bool has_job);
// The reply without a ``` fence and a leading "json" line.
std::string strip_json_fence(std::string_view text);

// (question, answer) of each essay question, answers matched by the n-th
// essay item of the session.
std::vector<std::pair<std::string, std::string>> essay_pairs(const Json& attempt,
                                                             const ItemList& items);
// The essay lines of the prompt ("" without essay questions).
std::string essay_block(const Json& attempt, const ItemList& items);
// [{role: system}, {role: user}] for the attempt, its session and the
// linked job (null when none).
Json build_analysis_prompt(const Json& attempt, const Json& session, const Json& job);

// The chat call (messages -> reply text); the LLM client when empty.
using AnalysisChatFn = std::function<std::string(const Json& messages)>;
// Throws AnalysisError for its own failures; errors of the chat call pass
// through.
Json run_attempt_analysis(int64_t attempt_id, bool force = false, const AnalysisChatFn& chat = {});

// (pairs, candidate name, job title) -> evaluation record or null.
using EssayEvaluatorFn = std::function<Json(
    const std::vector<std::pair<std::string, std::string>>&, const std::string&, const std::string&)>;
// The evaluator used when none is given: one grading chat call.
Json default_essay_evaluator(const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::string& candidate_name, const std::string& job_title);
// Evaluates the essay answers once and stores the evaluation; null when
// skipped or nothing came back.
Json run_essay_evaluation_if_needed(int64_t attempt_id, const EssayEvaluatorFn& evaluator = {});

// The HR routes: POST .../analyze and GET .../analysis, with their checks.
Json analyze_attempt_route(const Json& viewer, const std::string& tenant, int64_t attempt_id,
                           bool force, const AnalysisChatFn& chat = {});
Json read_attempt_analysis(const Json& viewer, const std::string& tenant, int64_t attempt_id);

}  // namespace korvana::domains::exam
