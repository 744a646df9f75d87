// The narrow reads behind the work queue: a few columns of every candidate
// a viewer sees, so the queue classifies the whole company in three queries
// and reads whole rows only for the page it shows.
//
//   auto facts = repo::work_queue_fact_rows(tenant, visible);
//   auto day = repo::screened_profile_rows(tenant, visible, from, to, 0, 10);
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::domains::hr::repo {

// One row per candidate passing `visible` (over the `candidates` columns,
// aliased `c`), in insertion order, with its interaction's facts:
// data_id, has_inter, status, decision, job_id, updated_at, ai_score and
// stage3 (1 when the stage-3 analysis holds text).
std::vector<Json> work_queue_fact_rows(const std::string& tenant, const auth::SqlCondition& visible);

// The company's interview records in round order, narrow: data_id, id,
// status, exam_session_id, match_code and has_transcript.
std::vector<Json> work_queue_record_rows(const std::string& tenant);

// The company's candidates whose profile holds signals (data_id only).
std::vector<std::string> work_queue_profiled_ids(const std::string& tenant);

// Profiles finished in [from, to) (stored time texts) of candidates passing
// `visible`, newest first: the count of all of them, and the page's rows
// (data_id, summary, extracted_at; `limit` none: all; none when
// `count_only`).
struct ScreenedProfiles {
  int64_t count = 0;
  std::vector<Json> rows;
};
ScreenedProfiles screened_profile_rows(const std::string& tenant, const auth::SqlCondition& visible,
                                       const std::string& from, const std::string& to,
                                       size_t offset, std::optional<size_t> limit,
                                       bool count_only = false);

}  // namespace korvana::domains::hr::repo
