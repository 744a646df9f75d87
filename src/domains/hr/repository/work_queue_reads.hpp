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

// What the queue classifies a candidate by, typed: no JSON per row.
struct WorkQueueFactRow {
  std::string data_id;
  bool has_inter = false;
  std::string status, decision;  // "" when none
  std::optional<int64_t> job_id;
  std::string updated_at;  // the stored text, "" when none
  double score = 0;        // the AI score when a number, else 0
  bool stage3 = false;     // the stage-3 analysis holds text
};

// One row per candidate passing `visible` (over the `candidates` columns,
// aliased `c`), in insertion order, with its interaction's facts.
std::vector<WorkQueueFactRow> work_queue_fact_rows(const std::string& tenant,
                                                   const auth::SqlCondition& visible);

// An interview record, narrow: what the queue classifies by (status, a
// transcript or not) and what an item names (id, exam session, match code,
// as stored).
struct WorkQueueRecordRow {
  std::string data_id;
  Json id;
  std::string status;  // "" when none
  Json exam_session_id, match_code;
  bool has_transcript = false;
};

// The company's interview records in round order.
std::vector<WorkQueueRecordRow> work_queue_record_rows(const std::string& tenant);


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
