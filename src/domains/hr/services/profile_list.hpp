// The candidate profile cards of HR: the tenant's profiles of active jobs
// that the viewer may see, with their job-fit and average radar scores.
//
//   Json page = list_profiles(viewer, "c1", std::nullopt, 100, "job_fit");
//   // {count, items: [{data_id, name, job_id, job_title, ..., job_fit_score}], sort}
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr {

// Mean of the scores rounded half to even; 0 without scores.
int64_t radar_average(const Json& scores);
// The interaction's score truncated, else the "岗位匹配" radar score, else
// the average.
Json job_fit_score(const Json& ai_score, const Json& radar, int64_t average);

// `job_id` 0 or absent: every active job. `sort`: "recent", "avg", else
// job-fit. `limit` >= 0. Visibility, the active-job filter, the sort and
// the page are applied in SQL over the profiles' stored sort keys (filled
// here for profiles that have none); the caller refuses a negative limit.
Json list_profiles(const Json& viewer, const std::string& tenant_id,
                   std::optional<int64_t> job_id, int64_t limit, const std::string& sort);

// Creates (when missing) the trigger that clears a profile's stored sort
// keys whenever its signals change, and the index of profiles without keys.
// Safe to call repeatedly; the start-up migration calls it.
void ensure_profile_sort_key_schema();

// {jobs: [{id, title, profiled}]}: active jobs by profiled count, then id.
Json list_profile_jobs(const std::string& tenant_id);

}  // namespace korvana::domains::hr
