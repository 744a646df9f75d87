// Whose attempt it is: the one candidate an attempt is bound to, read from
// the candidate's own record. Whatever is shown or written for an attempt
// about a person (their resume on the board, in HR's preview and behind a
// share link, their row of the job's Feishu table) goes through here; the
// name the taker typed never names anybody.
//
//   AttemptCandidate c = attempt_candidate(attempt_row);
//   auto row = candidate_table_row(c, rows_of_the_job_table);
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::exam {

struct AttemptCandidate {
  std::string data_id;  // the bound candidate; "" for none
  // The record's own name when it is a real one (its real_name, else its
  // name unless masked like "王先生"); "" for a walk-in, whose record holds
  // only what was typed, and for a record that knows no real name.
  std::string name;
  bool walk_in = false;
  // Bound by phone and name, or confirmed by HR; false for a binding by
  // the name alone.
  bool confirmed = false;
};

// The candidate of one attempt row (its tenant's record).
AttemptCandidate attempt_candidate(const Json& attempt);
// The candidates of attempts of one tenant, in their order (one keyed read).
std::vector<AttemptCandidate> attempt_candidates(const std::vector<Json>& attempts,
                                                 const std::string& tenant);

// A row of a job's Feishu table as far as whose it is.
struct CandidateTableRow {
  std::string record_id;
  std::string name;        // "姓名", flattened
  std::string data_id;     // "BOSS_DATA_ID", flattened
  std::string file_token;  // its resume attachment; "" when it has none
};
// The index in `rows` of the candidate's row: the row whose BOSS_DATA_ID is
// the candidate's, else, by name, the one row whose 姓名 is the record's own
// name when exactly one row carries it and that row names no other
// candidate's BOSS_DATA_ID. `complete`: `rows` holds every row of that name
// (a cut search decides nothing by name).
std::optional<size_t> candidate_table_row(const AttemptCandidate& c,
                                          const std::vector<CandidateTableRow>& rows,
                                          bool complete = true);

}  // namespace korvana::domains::exam
