// The hand-in of an attempt and the scores computed at once: the reasoning
// score of the CRT adult section as a percentile among earlier applicants,
// the MBTI type and the Holland code.
//
// The hand-in is atomic: the attempt is closed by one conditional update
// inside the transaction that scores it, so two hand-ins of one attempt
// score it once and the second is told it was already handed in.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::exam {

// Upper bound of the top percentage -> band name.
struct AdultBand {
  int bound;
  const char* name;
};
extern const std::vector<AdultBand> ADULT_BANDS;

struct CrtAdultScore {
  std::optional<int64_t> raw;  // null: not scored
  std::string band;            // "前12%" or ""
  std::string label;
};

// Band and label of an adult score among `refs`.
CrtAdultScore crt_adult_percentile(int64_t raw, const std::vector<int64_t>& refs);
// Adult correct counts of the reference pool, across all tenants: the
// first finished attempt of each candidate (`data_id`; attempts without one
// each stand alone), when it has at least 30 adult entries and none of the
// validity signals (compute_validity on the stored attempt, the adult
// correct count as the CRT score), except `exclude_attempt_id`.
std::vector<int64_t> crt_adult_reference_scores(storage::Connection& c,
                                                int64_t exclude_attempt_id);

// MBTI result {scores, tendency, type} from letter counts (E I S N T F J P).
Json mbti_result(const std::map<std::string, int64_t>& scores);
// Holland result {scores, top3, code} from type counts (R I A S E C).
Json holland_result(const std::map<std::string, int64_t>& scores);
// max(0, elapsed - min(max(0, paused), elapsed)).
int64_t duration_seconds(int64_t elapsed, int64_t paused);

struct HandIn {
  Json answer;               // what the taker is told
  bool scored_now = false;   // this call closed the attempt
  bool promotion = false;
  int64_t attempt_id = 0;
  std::string tenant_id;     // the session's tenant
};
// Closes and scores the attempt (reached through its session already).
// An attempt already handed in answers {ok, already_finished} and changes
// nothing.
HandIn hand_in(int64_t attempt_id, int64_t paused_sec);

}  // namespace korvana::domains::exam
