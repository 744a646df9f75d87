// Grading of promotion attempts and HR's promotion decision.
//
// A grading run loads the attempt, its session and paper, re-keys the
// answers by global question number and grades the sheet (rubric_grading).
// Only a run that produced a result stores it (with the grading time in
// `promotion_graded_at`; `promotion_finished_at` stays the taker's finishing
// time); a run whose written answers could not be graded stamps
// `promotion_eval_failed_at` so the backfill or HR tries again. An unforced
// run never replaces a grading stored meanwhile (conditional update).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::exam {

// The new evaluation, or nothing (already graded without `force`, no
// answers, missing paper, tenant mismatch, ungradable sheet, any error).
// Never throws.
std::optional<Json> run_promotion_evaluation(int64_t attempt_id, bool force = false,
                                             const hr::evaluation::GradeChatFn& chat = {});

// Ids of employee attempts finished more than 5 minutes ago, with answers
// and without grading, newest first, at most `limit`.
std::vector<int64_t> promotion_backfill_candidates(int64_t limit = 50);
// Grades those (unforced); {ok, checked, graded}.
Json run_promotion_backfill(const hr::evaluation::GradeChatFn& chat = {});

// The checks of HR's promotion routes, in order: attempt of `tenant`
// (404 "attempt 不存在"), its session of `tenant` (404 "场次不存在"),
// promotion session (400 "非晋升答卷"), visible to `viewer` (404
// "attempt 不存在"), finished (400 `unfinished_text`). Returns the attempt.
Json check_promotion_attempt(const Json& viewer, const std::string& tenant, int64_t attempt_id,
                             const std::string& unfinished_text);

// POST .../promotion-reeval: {ok, overall}; 502 when nothing was graded.
Json regrade_promotion(const Json& viewer, const std::string& tenant, int64_t attempt_id,
                       const hr::evaluation::GradeChatFn& chat = {});

// POST .../promotion-decision: {ok, decision, decided_at}. 400 for a
// decision outside approved/deferred/rejected before anything else.
Json record_promotion_decision(const Json& viewer, const std::string& tenant, int64_t attempt_id,
                               const std::string& decision, const std::string& reason);

}  // namespace korvana::domains::exam
