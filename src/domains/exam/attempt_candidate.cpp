/*
 * Reads the candidate records that attempts are bound to, turns each attempt and its record into
 * an AttemptCandidate, and finds that candidate's row in a job table. The single and the batch
 * lookup differ only in how they read records; both end in attempt_candidate_of, so the same
 * naming rules hold for both. An attempt whose record is not found keeps its data_id but gets no
 * name, which leaves candidate_table_row nothing but the id to match by.
 */
#include "src/domains/exam/attempt_candidate.hpp"

#include <map>

#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {
namespace {

AttemptCandidate attempt_candidate_of(const Json& attempt, const std::optional<Json>& record) {
  AttemptCandidate c;
  c.data_id = json_str(attempt, "data_id");
  if (c.data_id.empty()) return c;
  // Every value other than "name" counts as confirmed, an empty one included.
  c.confirmed = json_str(attempt, "matched_by") != "name";
  // The id prefix marks a walk-in even when no record was found.
  c.walk_in = c.data_id.rfind("exam:", 0) == 0 ||
              (record && json_str(*record, "source") == "exam_walk_in");
  if (!record || c.walk_in) return c;
  const std::string real(core::trim(json_str(*record, "real_name")));
  const std::string name(core::trim(json_str(*record, "name")));
  if (!real.empty())
    c.name = real;
  else if (!hr::repo::is_masked_name(name))
    c.name = name;
  return c;
}

}  // namespace

AttemptCandidate attempt_candidate(const Json& attempt) {
  const std::string data_id = json_str(attempt, "data_id");
  std::optional<Json> record;
  if (!data_id.empty())
    record = storage::select_one(
        hr::candidates_table(),
        storage::Where().eq("data_id", data_id).eq("tenant_id", json_str(attempt, "tenant_id")));
  return attempt_candidate_of(attempt, record);
}

std::vector<AttemptCandidate> attempt_candidates(const std::vector<Json>& attempts,
                                                 const std::string& tenant) {
  std::vector<Json> ids;
  for (const Json& a : attempts)
    if (!json_str(a, "data_id").empty()) ids.push_back(a["data_id"]);
  std::map<std::string, Json> records;
  if (!ids.empty())
    for (Json& r : storage::select(hr::candidates_table(),
                                   storage::keyed_where(hr::candidates_table(), "data_id",
                                                        std::move(ids), tenant),
                                   {{"data_id", "name", "real_name", "source"}, "", -1, 0}))
    {
      const std::string id = json_str(r, "data_id");
      records[id] = std::move(r);
    }
  std::vector<AttemptCandidate> out;
  out.reserve(attempts.size());
  for (const Json& a : attempts) {
    auto it = records.find(json_str(a, "data_id"));
    // Copied, not moved: several attempts may share one candidate's record.
    out.push_back(attempt_candidate_of(
        a, it == records.end() ? std::nullopt : std::optional<Json>(it->second)));
  }
  return out;
}

// An id match anywhere in the table beats a name match. With the name "Li Lei", the rows "Li Lei"
// and " Li Lei " are equal after trimming, so the result is empty.
std::optional<size_t> candidate_table_row(const AttemptCandidate& c,
                                          const std::vector<CandidateTableRow>& rows,
                                          bool complete) {
  if (c.data_id.empty()) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].data_id == c.data_id) return i;
  if (c.name.empty() || !complete) return std::nullopt;
  std::optional<size_t> named;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::string(core::trim(rows[i].name)) != c.name) continue;
    if (named) return std::nullopt;  // two rows of that name: neither is known to be theirs
    named = i;
  }
  if (named && !rows[*named].data_id.empty()) return std::nullopt;  // another candidate's row
  return named;
}

}  // namespace korvana::domains::exam
