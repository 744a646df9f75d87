// The resume profiling score: a resume against one job on a 0–100 scale,
// with a recommendation, highlights, risks, a summary and interview
// questions.
//
// Half the score comes from fixed rules over facts the model extracts
// (education 20, experience 20, expected salary 10), half from four soft
// dimensions the model grades A–D (skill 15, industry 12, role 15, growth
// 8). Caps then lower the recommendation when education or the salary
// expectation is far off, whatever the score.
//
//   Json profile = profile_resume(resume_text, repo_job);
//   int score = profile["match_score"];  // "recommendation": "yes", ...
#pragma once
#include <string_view>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"

namespace korvana::domains::hr::pipeline {

// The profile record from the job and the two answers, without any call:
// {match_score, recommendation ("strong_yes", "yes", "neutral", "no"),
// highlights (≤4), risks (≤3), summary, suggested_questions (≤3),
// score_breakdown {hard_total, soft_total, education_points,
// experience_points, salary_points, effective_budget_k (with a real budget
// only), <dimension>_points as "B (+11.2)"}, extracted}.
// `extracted` and `grades` are maps; anything else counts as an empty map
// (every rule then takes its neutral value, every grade "C").
// Requirements "不限"/"学历不限" and "不限"/"经验不限" mean none; "1年以内"
// reads as 0–1 years.
Json score_profile(const JobRecord& job, const Json& extracted, const Json& grades);

// Two model calls (prompt "extract", then "grade" with the extracted facts)
// over the job context for evaluation (internal criteria and budget
// included), then score_profile. `job`: a job record, or null for the
// tenant's default (build_job_dict). An answer without usable JSON counts
// as an empty map; chat failures propagate. Writes `ai_decision_made`
// ("profile_resume").
Json profile_resume(std::string_view resume_text, const Json& job = nullptr,
                    const core::CancelToken& cancel = core::CancelToken::none());

}  // namespace korvana::domains::hr::pipeline
