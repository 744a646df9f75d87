// Model-backed evaluation of written answers and the authoring of job
// rubrics and target profiles. The model grades and writes; the code clamps,
// averages and normalises.
//
//   Json r = generate_rubric("后端工程师", jd, "3-5年", grade_chat);
//   Json w = rubric_to_default_weights(r);     // {"skill": 40, "job_match": 60}
//   Json e = evaluate_essay({{"为何…", "因为…"}}, "张三", "后端工程师", grade_chat);
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::evaluation {

// {overall {score, consistency_with_resume, summary, key_red_flags},
//  per_question [{verdict, score}]} in the order of `answers`; null when the
// reply is unusable. overall.score is the mean of the per-question scores.
Json evaluate_essay(const std::vector<std::pair<std::string, std::string>>& answers,
                    const std::string& candidate_name, const std::string& job_title,
                    const GradeChatFn& chat);

// {dimensions: slot -> {name, importance 1..5, criteria [{id, name}]},
//  rationale}; null when the reply has no usable dimension.
Json generate_rubric(const std::string& job_title, const std::string& job_description,
                     const std::string& experience_level, const GradeChatFn& chat);

// slot -> integer weight by importance, summing to 100 (empty record for no
// dimensions).
Json rubric_to_default_weights(const Json& rubric);

// {summary, must_have, nice_to_have, red_flags} or null.
Json generate_target_profile(const std::string& job_title, const std::string& job_description,
                             const GradeChatFn& chat);

}  // namespace korvana::domains::hr::evaluation
