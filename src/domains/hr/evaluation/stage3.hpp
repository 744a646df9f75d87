// The stage-3 synthesis: one model pass over a candidate's whole record
// (profile, screening, interviews) that gives sub-scores and a narrative;
// the code averages the sub-scores into the final score and its band.
// Also the pre-interview question generator.
//
//   auto inputs = build_stage3_inputs("c1", "t1");       // none without a profile
//   Json out = synthesize(*inputs, grade_chat);           // null when the reply is unusable
//   auto [analysis, trace] = split_stage3_output(out);
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::evaluation {

// The version stored in stage3_signal_version (a cache of another version is
// recomputed).
inline constexpr const char* kStage3Version = "stage3_v4_incremental_selection_system";

// {data_id, candidate, profile, interaction, job, interviews}; none when the
// candidate has no profile in the tenant.
std::optional<Json> build_stage3_inputs(const std::string& data_id, const std::string& tenant_id);

// {analysis, trace} or null when the reply holds no usable sub-score.
// analysis: {status ("complete" with an interview record, else
// "in_progress"; "degraded" when only the resume could be scored and the
// model says evidence is missing), final_recommendation, final_score,
// sub_scores, strengths, risks, summary, in_progress_reason, degrade_reason,
// signal_version}; trace: {trace_id, prompt_chars, reply}.
Json synthesize(const Json& inputs, const GradeChatFn& chat);

// (analysis, trace or null).
std::pair<Json, Json> split_stage3_output(const Json& output);

// After an interview's final transcript: re-synthesises and stores the
// analysis when the candidate has a profile. True when stored.
bool maybe_trigger_stage3(const std::string& data_id, const std::string& tenant_id,
                          const GradeChatFn& chat);

// Stores an analysis and its trace on the interaction (when it still
// exists); returns whether it was written.
bool store_stage3(const std::string& data_id, const std::string& tenant_id, const Json& analysis,
                  const Json& trace, const std::string& analyzed_at_stored);

// Writes pre_interview_questions_json {questions, generated_at} and answers
// {status: "ok", questions, count}, or {status: "failed", error}.
Json generate_pre_interview_questions(const std::string& data_id, const std::string& tenant_id,
                                      const GradeChatFn& chat);

}  // namespace korvana::domains::hr::evaluation
