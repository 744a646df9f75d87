// The hard filter: whether a candidate clearly misses one of the thresholds
// (age, years of experience / fresh graduates, education, expected city)
// that a job has switched to hard filtering in its `special_dimensions`.
//
// Three stages: fixed patterns read what the site writes in a fixed form;
// the LLM extracts only the attributes the enabled dimensions need, each
// with evidence and a confidence; a deterministic comparison rejects only on
// high-confidence values that agree with the pattern values. Doubt never
// rejects: it passes and names the dimension in `fail_open_dims`.
//
// The filter never touches the database and never acts on the site.
//
//   if (has_enabled_hard_filter_dims(job_dims)) {
//     auto verdict = judge_hard_filter(base_text, work_items, job_dims,
//                                      data_id, job_id, tenant_id);
//     if (verdict.reject) mark_not_fit(verdict.to_json());
//   }
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline {

// A rule the candidate failed.
struct HardFilterHit {
  std::string dim;   // "age", "experience", "education", "city"
  std::string rule;  // "max_age=35", "allowed_cities=['南京']", ...
  Json candidate;    // the candidate's value compared
  std::string evidence;
  std::string confidence;
};

struct RejectDecision {
  bool reject = false;
  std::string action = "none";  // "mark_not_fit" exactly when reject
  std::vector<HardFilterHit> hit_rules;
  std::vector<std::string> fail_open_dims;
  bool degraded = false;
  std::optional<std::string> degrade_reason;
  Json attrs = Json::object();
  std::optional<std::string> base_text;  // judge_hard_filter only
  bool cache_hit = false;                // written only when true

  // {reject, action, hit_rules, fail_open_dims, degraded, degrade_reason,
  //  attrs[, base_text][, cache_hit]}
  Json to_json() const;
};

// True when the map is non-empty and any of its values is a record with a
// true `enabled` and `mode` "hard_filter" (any case; any key counts).
bool has_enabled_hard_filter_dims(const Json& special_dimensions);

// The attributes the enabled hard-filter dimensions need (all five without
// `special_dimensions`), each {value, evidence, confidence, source}; a
// pattern value keeps the LLM's reading beside it as llm_value,
// llm_confidence, llm_evidence. A failed LLM call or an answer that is not
// a JSON object gives {"_extract_failed": true, "_extract_error": text}.
// No field selected: no LLM call.
Json extract_candidate_attrs(std::string_view base_text,
                             const std::vector<std::string>& work_items = {},
                             const Json& special_dimensions = nullptr,
                             const core::CancelToken& cancel = core::CancelToken::none());

// Years of work in a list of {start, end} periods (overlaps merged, ends
// meaning "until now" read as the current China month), two decimals;
// nothing when no period can be read.
std::optional<double> compute_experience_years(const Json& periods);

// The deterministic verdict on extracted attributes. Pure. Throws
// std::invalid_argument when a configured age or years threshold is not a
// number (callers treat that as a pass).
RejectDecision evaluate_hard_filter(const Json& attrs, const Json& special_dimensions);

// Extraction and evaluation in one step, with `base_text` in the verdict.
// With both `data_id` and `job_id` a pass is remembered (keyed also by the
// tenant) for the exact same inputs, and the next identical judgement
// answers from memory (cache_hit) without an LLM call.
RejectDecision judge_hard_filter(std::string_view base_text,
                                 const std::vector<std::string>& work_items,
                                 const Json& special_dimensions,
                                 const std::optional<std::string>& data_id = std::nullopt,
                                 const std::optional<std::string>& job_id = std::nullopt,
                                 const std::optional<std::string>& tenant_id = std::nullopt,
                                 const core::CancelToken& cancel = core::CancelToken::none());

// Test seams: the number of remembered passes, and forgetting them all.
size_t hard_filter_pass_cache_size();
void reset_hard_filter_pass_cache_for_tests();

}  // namespace korvana::domains::hr::pipeline
