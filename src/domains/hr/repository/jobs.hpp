// Jobs of a tenant and the placing of a site or mail job title onto one of
// them (with the title-mapping cache the title matcher fills).
//
// Job record (`job_to_record`): one entry per `jobs` column under its name,
// `tenant_id` included. `keywords` decoded (an empty list when null, empty
// or unparsable); `dimension_weights`, `special_dimensions`,
// `dynamic_rubric` and `target_candidate_profile` decoded when the stored
// text is non-empty (null when it does not parse, else the stored value);
// `created_at`/`updated_at` as ISO text; booleans as booleans; every other
// column as stored (`last_published_snapshot` and `benchmark_data_ids` as
// text).
//
//   auto job = repo::find_job_by_title("应聘 Java 工程师", {}, /*prefer owner*/ 7);
//   bool go = repo::is_job_active(json_int(*job, "id"));
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::repo {

// A raw `jobs` row (as stored) as a job record.
Json job_to_record(const Json& raw_row);

struct JobFilter {
  bool only_active = false;
  bool only_auto_collect = false;
  bool only_scan_enabled = false;
};

// The tenant's jobs, highest id first.
std::vector<Json> list_jobs(const JobFilter& filter = {}, std::string_view tenant_id = {});
std::optional<Json> get_job(int64_t job_id, std::string_view tenant_id = {});
std::optional<Json> get_job(storage::Connection& c, int64_t job_id, std::string_view tenant_id);
// The tenant's `jobs` row as stored (read forms, not the job record).
std::optional<Json> get_job_row(int64_t job_id, std::string_view tenant_id = {});
// Inserts a `jobs` row as given (a copy of another row: no id, its own
// tenant_id); the new id.
int64_t insert_job_row(const Json& row);
// Every `jobs` row of the tenant as stored, by id.
std::vector<Json> list_job_rows(std::string_view tenant_id = {});
// Whether `job_id` names a job of a company other than `tenant_id` (an
// unknown id does not).
bool job_of_other_company(int64_t job_id, std::string_view tenant_id = {});

// Fails open: true without a job id and for a job the tenant does not have;
// else the job's `is_active`. A cache map, when given, is read first and
// filled with the answer.
bool is_job_active(std::optional<int64_t> job_id, std::string_view tenant_id = {},
                   std::map<int64_t, bool>* cache = nullptr);

// Writes the given columns (unknown names ignored) and stamps `updated_at`;
// a changed owner or team is carried to every candidate of the job. False
// when `fields` is empty or the tenant has no such job.
bool update_job(int64_t job_id, const Json& fields, std::string_view tenant_id = {});

// Creates (no or zero `id`) or updates the tenant's job; returns its id.
// An `id` the tenant does not have throws std::invalid_argument
// "岗位 <id> 不存在或不属于当前租户". A `keywords` list is stored as JSON
// text; `dimension_weights`/`special_dimensions` null or {} are stored null.
int64_t upsert_job(const Json& data, std::string_view tenant_id = {});
// The client's mirror of a server job: drops "supplement_profile", inserts
// an unknown id as that id, and keeps the given `created_at`/`updated_at`.
int64_t upsert_job_sync(const Json& data, std::string_view tenant_id = {});
// True when the company's row was deleted; false when it has no such job.
bool delete_job(int64_t job_id, std::string_view tenant_id = {});
std::optional<Json> find_job_by_part_time_id(std::string_view part_time_job_id,
                                             std::string_view tenant_id = {});
int64_t active_jobs_count(std::string_view tenant_id = {});
// The tenant's `jobs` rows (as stored) of these ids, by id, one query per
// kBatchKeys ids; an id the tenant does not have is absent.
std::map<int64_t, Json> job_rows_by_id(const std::vector<int64_t>& job_ids,
                                       std::string_view tenant_id = {});

// Blanks and the characters - _ · / （ ） ( ) 【 】 [ ] . 。 ， , removed,
// ASCII lower-cased.
std::string norm_title(std::string_view title);

// Places a title on a job of the tenant: exact title, then without "应聘",
// then by normalised title, then through a "manual" or "ai" title mapping.
// At each step a job of `prefer_owner_user_id` wins over other owners'.
std::optional<Json> find_job_by_title(std::string_view title, std::string_view tenant_id = {},
                                      std::optional<int64_t> prefer_owner_user_id = {},
                                      bool include_inactive = false);
std::optional<Json> find_job_by_title(storage::Connection& c, std::string_view title,
                                      std::string_view tenant_id,
                                      std::optional<int64_t> prefer_owner_user_id = {},
                                      bool include_inactive = false);

struct TitleMapping {
  int64_t id = 0;
  std::string boss_title;
  std::optional<int64_t> job_id;
  std::optional<double> confidence;
  std::string source;  // "manual", "ai" or "ai_unsure"
  std::string ai_reason;
};
// The tenant's mapping row of exactly this title, any source; nothing for
// an empty title.
std::optional<TitleMapping> get_title_mapping(std::string_view boss_title,
                                              std::string_view tenant_id = {});
void upsert_title_mapping(std::string_view boss_title, std::optional<int64_t> job_id,
                          std::optional<double> confidence, std::string_view source,
                          std::string_view ai_reason = "", std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
