// LLM tasks that help HR write a job: evaluation criteria from a posting,
// the restructuring of HR's own criteria, the parsing of a pasted job
// description into the site's publish fields with six dimension weights,
// and a salary range the site accepts.
//
// Blocking; the cancel token reaches the chat calls. Only the parsing
// writes an `ai_decision_made` event and records its call. Chat failures
// propagate (the jobs API answers them with 500); the salary suggestion's
// refusals are SalaryValueError (422 there).
//
//   Json parsed = parse_job_from_text({.raw_jd = text, .title = "Java 工程师"});
//   parsed["boss_fields"]["experience"];  // "3-5年", or null
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline {

// Plain-text evaluation criteria (hard requirements, pluses, exclusions)
// for a job's `eval_criteria`. `salary`: "10-15K" or "".
std::string generate_eval_criteria(std::string_view title, std::string_view city,
                                   std::string_view description, std::string_view salary,
                                   std::string_view experience = "",
                                   std::string_view education = "",
                                   const core::CancelToken& cancel = core::CancelToken::none());

// HR's free-written criteria in the standard structure, meaning unchanged.
std::string format_eval_criteria(std::string_view raw_text, std::string_view title = "",
                                 std::string_view city = "",
                                 const core::CancelToken& cancel = core::CancelToken::none());

struct JdParseRequest {
  std::string raw_jd{};
  std::string title{};
  std::string city{};
  std::string experience{};
  std::string education{};
  std::optional<long long> salary_min{};
  std::optional<long long> salary_max{};
  std::optional<std::vector<std::string>> keywords{};
};

// {"boss_fields": the site's publish fields (experience and education on the
// site's options or null, a work address found in the text when the model
// gave none, a suggested salary when the model gave none and a title is
// known), "weights": the six DIMENSION_NAMES, "reasoning", "input_quality":
// "rich" | "sparse" | "very_sparse"}. An answer without a usable JSON object
// gives neutral weights, the raw text as description and "_warning"
// "ai_no_json" or "ai_json_parse_failed". A JSON answer that is not an
// object throws std::runtime_error. Writes `ai_decision_made`
// ("parse_job_from_text").
Json parse_job_from_text(const JdParseRequest& request,
                         const core::CancelToken& cancel = core::CancelToken::none());

struct SalaryRequest {
  std::string title{};  // required
  std::string city{};
  std::string experience{};
  std::string education{};
  std::string description{};
  std::string job_type = "社招全职";
};

struct SalarySuggestion {
  long long salary_min = 0;  // thousand CNY a month
  long long salary_max = 0;  // at most salary_min + 5
  std::string reasoning;
  Json to_json() const;
};

// A refused salary suggestion: "title 必填", "AI 输出非 JSON：…",
// "AI 输出薪资非法：min=… max=…", or an unreadable number.
class SalaryValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A realistic, publishable monthly range for the job (one user message).
// A span above 5 is cut to 5 with a note in the reasoning.
SalarySuggestion suggest_salary_for_job(
    const SalaryRequest& request, const core::CancelToken& cancel = core::CancelToken::none());

}  // namespace korvana::domains::hr::pipeline
