// AI job authoring routes of the jobs router (POST, permission hr:job:read,
// each waits on the LLM and is declared slow):
//   /ai-expand                 a publishable job text and proposed values
//   /ai-format-criteria        HR's criteria in the standard structure
//   /ai-eval-criteria          criteria from the published text
//   /ai-suggest-salary         a salary range in K per month
//   /ai-parse-jd               site fields, rubric and weights from a pasted JD
//   /generate-target-profile   the target candidate profile of a rubric
// Empty required input answers 400 before any model call; model failures
// answer 500 "DeepSeek 调用失败: ..." (the salary route 422 for a reply it
// cannot use); the rubric and the profile degrade instead of failing.
#pragma once
#include <functional>
#include <string>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

// The model calls of the authoring routes; empty members use the real
// tasks (the chat client, the job-description tasks, the rubric generator).
struct JobAuthoringDeps {
  // One chat call: messages, temperature, max tokens -> reply text; throws
  // on failure.
  std::function<std::string(const Json& messages, double temperature, int max_tokens)> chat;
  // format_eval_criteria(raw, title, city).
  std::function<std::string(const std::string&, const std::string&, const std::string&)>
      format_criteria;
  // generate_eval_criteria(title, city, description, salary, experience, education).
  std::function<std::string(const Json& job, const std::string& salary)> eval_criteria;
  // suggest_salary_for_job: {salary_min, salary_max, reasoning}; throws
  // pipeline::SalaryValueError for an unusable reply.
  std::function<Json(const Json& body)> suggest_salary;
  // parse_job_from_text: {boss_fields, weights, reasoning, input_quality}.
  std::function<Json(const Json& body)> parse_jd;
  // The rubric generator's model call.
  domains::hr::evaluation::GradeChatFn grade_chat;
};

// The job-text expansion prompt filled with the four inputs (empty ones
// replaced by their stated stand-ins).
std::string job_expand_prompt(const std::string& title, const std::string& job_type,
                              const std::string& city, const std::string& brief);

void register_job_authoring_routes(http::Router& router, JobAuthoringDeps deps);

}  // namespace korvana::webapp
