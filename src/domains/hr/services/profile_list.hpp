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

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr {

// Mean of the scores rounded half to even; 0 without scores.
int64_t radar_average(const Json& scores);
// The interaction's score truncated, else the "岗位匹配" radar score, else
// the average.
Json job_fit_score(const Json& ai_score, const Json& radar, int64_t average);

// `job_id` 0 or absent: every active job. `sort`: "recent", "avg", else
// job-fit. `limit` >= 0; `offset` >= 0 skips that many items of the sorted
// list (the web application's pages). Visibility, the active-job filter,
// the sort and the page are applied in SQL over the profiles' stored sort
// keys (filled here for profiles that have none) and their indexes, so the
// cost follows the page; the caller refuses a negative limit or offset.
Json list_profiles(const Json& viewer, const std::string& tenant_id, std::optional<int64_t> job_id,
                   int64_t limit, const std::string& sort, int64_t offset = 0);

// The stored sort keys of a profile (candidate_profile_v2): avg_score and
// radar_fit_score from its radar, job_fit_score from its radar and its
// interaction's score. Triggers keep them in step: new signals (or a new
// key) clear a profile's keys, and a change of an interaction's score, or
// the interaction's arrival or removal, recomputes the job-fit key.
//
// Creates the triggers, or replaces ones of another form; when it does, it
// clears every stored key (keys written without the triggers may be stale).
// Safe to call repeatedly; the start-up migration calls it.
void ensure_profile_sort_key_schema();

// Computes the missing sort keys of every tenant's profiles, one tenant per
// transaction (the start-up migration, after ensure_profile_sort_key_schema,
// so that no list request pays for a whole tenant).
void fill_profile_sort_keys();

// Computes and stores the sort keys of one profile on `c`, inside the
// caller's write transaction (after the profile and its interaction score
// are written). A profile left without keys gets them from the next list.
void store_profile_sort_keys(storage::Connection& c, const std::string& tenant_id,
                             const std::string& data_id);

// {jobs: [{id, title, profiled}]}: active jobs by profiled count, then id.
Json list_profile_jobs(const std::string& tenant_id);

}  // namespace korvana::domains::hr
