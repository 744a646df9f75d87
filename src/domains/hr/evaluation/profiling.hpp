// Resume profiling of one candidate: the "v2_profile" task that asks the
// model for per-dimension scores against the candidate's job, stores the
// profile and writes the interaction's AI score with the job's weights.
//
//   std::string id = trigger("c1", enqueue);            // queued on "ai"
//   // later, on a worker:  run_profile_task({{"data_id", "c1"}}, grade_chat);
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::evaluation {

inline constexpr const char* kProfileTaskType = "v2_profile";
inline constexpr const char* kProfileChannel = "ai";

// Hands a task to the queue and returns its id.
using EnqueueFn =
    std::function<std::string(std::string_view channel, std::string task_type, Json payload)>;

// Queues the profiling of `data_id` (current tenant) and returns the task id.
// std::runtime_error when the candidate has no interaction.
std::string trigger(const std::string& data_id, const EnqueueFn& enqueue);

// The score of stored signals for a job record (null: no job):
// {raw, score, recommendation, gate_pass, reasons, weights (null when none),
// degraded}. Gate failure: raw score and "no"; degraded: raw score with its
// own recommendation; else the calibrated score.
Json score_signals_for_job(const Json& signals, const Json& job, const std::string& tenant_id);

// A JSON column value as a record: text is parsed, a record taken as it is;
// anything else (or a parse failure) gives null.
Json decode_json_record(const Json& value);

// Runs one profiling task ({data_id}): reads the stored resume text and the
// job, asks the model, writes candidate_profile_v2 and the interaction's
// score. Returns {data_id, ai_score, ai_recommendation}. Throws when the
// candidate has no resume text or the reply holds no usable dimensions.
Json run_profile_task(const Json& payload, const GradeChatFn& chat);

}  // namespace korvana::domains::hr::evaluation
