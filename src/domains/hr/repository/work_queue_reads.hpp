// The narrow reads behind the work queue: a few columns of every candidate
// a viewer sees, walked over covering indexes, so the queue classifies the
// whole company without reading a table row and reads whole rows only for
// the page it shows.
//
//   repo::for_each_work_queue_fact(tenant, visible, [&](const WorkQueueFactView& f) { ... });
//   auto day = repo::screened_profile_rows(tenant, visible, from, to, 0, 10);
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::domains::hr::repo {

// What the queue classifies a candidate by, typed and in place: the texts
// are valid only during the call that sees them.
struct WorkQueueFactView {
  std::string_view data_id;
  int64_t pos = 0;  // the company's order (the candidate's row)
  bool has_inter = false;
  std::string_view status, decision;  // "" when none
  std::optional<int64_t> job_id;
  std::string_view updated_at;  // the stored text, "" when none
  double score = 0;             // the AI score when a number, else 0
  bool stage3 = false;          // the stage-3 analysis holds text
  bool profiled = false;        // the candidate's profile holds signals
  // The latest interview record that counts: the last in round order whose
  // status is not "needs_review".
  bool has_latest = false;
  int64_t latest_id = 0;
  std::string_view latest_status;  // "" when none
  bool latest_transcript = false;  // it holds a transcript
};

// Shows `on_row` each candidate passing `visible` (over the `candidates`
// columns, aliased `c`), in data_id order, with its interaction's facts,
// whether its profile holds signals and its latest interview record;
// nothing is kept per candidate, and only index entries are read (see
// work_queue_indexes.hpp). The other walks follow the candidates: where
// the visible candidates lie far apart they jump to the next one by key
// rather than step through the company.
void for_each_work_queue_fact(const std::string& tenant, const auth::SqlCondition& visible,
                              const std::function<void(const WorkQueueFactView&)>& on_row);

// What an item names of an interview record, as stored.
struct WorkQueueRecordLinks {
  Json id, exam_session_id, match_code;
};

// The company's interview records with these ids, by id.
std::map<int64_t, WorkQueueRecordLinks> work_queue_record_links(const std::vector<int64_t>& ids,
                                                                const std::string& tenant);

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
