// The confirmed job and company facts a candidate run may quote: a
// whitelist of fields of the job's supplement profile and of the tenant's
// default company profile, plus the HR's prepared questions and answers,
// cut to fixed limits so the prompt stays small.
//
//   if (auto facts = build_job_facts_block(job_id, tenant)) blocks.push_back({"job_facts_faq",
//   *facts});
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::agent_service {

inline constexpr size_t kJobFactsMaxLen = 900;     // characters of the whole block
inline constexpr size_t kJobFactsFaqMaxItems = 8;  // question lines
inline constexpr size_t kJobFactsFieldMax = 200;   // characters per value
inline constexpr size_t kJobFactsFaqQaMax = 120;   // characters per question and per answer
inline constexpr const char* kJobFactsHead =
    "以下是本岗位/公司已确认事实，问薪资/地点/职责/福利/"
    "面试流程据此答；此处没有的不要编造，用'确认后回复您'兜底。";

// The block from already-read contents (the supplement's `job_content_json`
// and `faq_json`, the company profile's `content_json`; null for a missing
// source). Nothing when no line results or nothing fits the limit.
std::optional<std::string> job_facts_from_contents(const Json& job_content, const Json& faq,
                                                   const Json& company_content);

// Reads the job's supplement profile and the tenant's default company
// profile without creating either (a failing read counts as missing, with
// a warning) and builds the block. Nothing without a job id.
std::optional<std::string> build_job_facts_block(std::optional<int64_t> job_id,
                                                 std::string_view tenant_id);

}  // namespace korvana::agent_service
