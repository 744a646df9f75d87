// Structured recruiting knowledge: one default company profile per tenant,
// which every job inherits, and one supplement per job holding a snapshot of
// the company profile taken when the supplement was made.
//
// Content has a fixed shape (`default_company_content`,
// `default_job_content`); on every read the stored content is laid over a
// fresh copy of that shape (maps merged key by key, lists and other values
// replaced, unknown keys kept), so a record always shows every section.
//
// Company profile record: {id, tenant_id, name, is_default, template_id,
// content_json, created_by, created_at, updated_at}. Job supplement record:
// {id, tenant_id, job_id, company_profile_id, company_snapshot_json,
// job_template_id, job_content_json, faq_json, todo_json, created_by,
// created_at, updated_at}. Times as ISO text or null.
//
//   auto k = repo::get_recruiting_knowledge_for_job(job_id);   // never creates
//   repo::upsert_job_supplement_profile(job_id, {{"faq_json", faq}}, {}, user_id);
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

inline constexpr std::string_view kDefaultCompanyProfileName = "默认公司资料";

// Fresh copies of the empty shapes.
Json default_company_content();
Json default_job_content();

// A deep copy of `base` with `value` laid over it (see above); `base` itself
// when `value` is not a map.
Json merge_default_dict(const Json& base, const Json& value);

// The tenant's default profile (lowest id). With `create` and none stored,
// one named "默认公司资料" with the empty company content is inserted first
// (a concurrent creator's row is taken instead). Nothing without one.
std::optional<Json> get_default_company_recruiting_profile(
    std::string_view tenant_id = {}, bool create = true,
    std::optional<int64_t> created_by = std::nullopt);

// Saves `data["content_json"]` laid over the empty shape (a section left out
// comes back empty) and `data["name"]` ("默认公司资料" when empty) into the
// default profile, creating it when missing; its record.
Json upsert_default_company_recruiting_profile(const Json& data, std::string_view tenant_id = {},
                                               std::optional<int64_t> user_id = std::nullopt);

// The job's supplement; with `create` and none stored, one is inserted with
// a snapshot of the default company profile's content. Nothing without one.
std::optional<Json> get_job_supplement_profile(int64_t job_id, std::string_view tenant_id = {},
                                               bool create = false,
                                               std::optional<int64_t> created_by = std::nullopt);

// What a new supplement of the job would look like; stores nothing.
Json new_job_supplement_profile_draft(int64_t job_id, std::string_view tenant_id = {});

struct SupplementSummary {
  bool has_supplement_profile = true;
  int64_t supplement_todo_count = 0;
  bool operator==(const SupplementSummary&) const = default;
};
// An entry per job among `job_ids` (zeros ignored) that has a supplement.
std::map<int64_t, SupplementSummary> list_job_supplement_summaries(
    const std::vector<int64_t>& job_ids, std::string_view tenant_id = {});

// Creates the supplement when missing (as get_job_supplement_profile does),
// then stores each of company_profile_id, job_template_id (values as given,
// null included) and company_snapshot_json, job_content_json, faq_json,
// todo_json (text kept, other values as JSON text) present in `data`. An
// empty job content is stored as the empty shape, empty lists as "[]".
Json upsert_job_supplement_profile(int64_t job_id, const Json& data,
                                   std::string_view tenant_id = {},
                                   std::optional<int64_t> user_id = std::nullopt);

// {company_profile, job_supplement}, read without creating; either may be
// null.
Json get_recruiting_knowledge_for_job(int64_t job_id, std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
