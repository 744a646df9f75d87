// Places the job title shown on a candidate's card of the recruiting site
// on one of the tenant's active jobs: string matching and stored mappings
// first, then one LLM judgement per title that takes effect only at high
// confidence (AI_TITLE_MATCH_THRESHOLD, default 0.9). Every LLM answer is
// stored ("ai" in force, "ai_unsure" a record that stops further calls), so
// the LLM is asked about a title once; doubt always ends in no match.
//
//   if (auto job = resolve_job_by_title("AI全栈工程师", /*owner*/ 7)) ...
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline {

// The job record, or nothing; in the current tenant. LLM failures never
// throw (and store nothing); repository failures propagate. With an owner,
// the LLM only sees that owner's active jobs.
std::optional<Json> resolve_job_by_title(std::string_view boss_title,
                                         std::optional<int64_t> prefer_owner_user_id = {});

// The user prompt over a pool of job records.
std::string title_match_user_prompt(std::string_view boss_title, const std::vector<Json>& pool);

}  // namespace korvana::domains::hr::pipeline
