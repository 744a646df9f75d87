// The hand-in of an attempt and the scores computed at once: the reasoning
// score of the CRT adult section as a percentile among earlier applicants,
// the MBTI type and the Holland code.
//
// The hand-in is atomic: the scores are computed from a read (the
// attempt, the question keys, the company's reference rows), and the
// attempt is closed by one conditional update, together with its reference
// row, in a short write transaction. The update holds only while the
// attempt is open and its answers are still the ones scored, so two
// hand-ins of one attempt score it once (the second is told it was already
// handed in) and an answer stored meanwhile makes the hand-in score again.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/exam/exam_items.hpp"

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

// Where an adult score stands in a reference pool: its size, the scores
// below and the scores equal to it.
struct ReferenceCounts {
  int64_t n = 0;
  int64_t below = 0;
  int64_t equal = 0;
};
// Band and label of an adult score among the references counted.
CrtAdultScore crt_adult_percentile(int64_t raw, const ReferenceCounts& counts);
// The same among `refs`.
CrtAdultScore crt_adult_percentile(int64_t raw, const std::vector<int64_t>& refs);

// The reference pool is kept as rows (exam_crt_reference_table), one per
// handed-in attempt, written once in the hand-in's own transaction: the
// attempt's adult correct count when it has at least 30 adult entries, and
// whether it shows none of the validity signals (compute_validity on the
// stored attempt, the adult correct count as the CRT score). A company's
// pool is the valid scores of its applicants' rows: a candidate
// (`data_id`) keeps only the row of their first hand-in; an attempt bound
// to no candidate (an employee's, a promotion exam's) never counts.
// A walk-in ("exam:" key) is left out until HR merges it into a candidate
// (the merge moves its row under the candidate): throw-away walk-ins of a
// company's own link never move its bands. Each company has its own pool:
// one company's takers never move another's bands.
//
// The pool is also kept as counts per company and score
// (exam_crt_score_count_table), which triggers on the reference rows keep
// in step in the writing transaction itself: a hand-in, a merge that moves
// or drops a row, and the deletion of an attempt (which takes its row with
// it) all change the counts at once. The hand-in reads the counts, a few
// rows, so its cost does not follow the pool's size.
//
// The counts of `raw` in the company's pool (read outside any writer).
ReferenceCounts crt_reference_counts(const std::string& tenant_id, int64_t raw);
// The company's pool itself, read from the reference rows.
std::vector<int64_t> crt_adult_reference_scores(const std::string& tenant_id);
// Writes the reference rows of finished attempts that have none, oldest
// hand-in first (the start-up migration's one-time fill from attempts
// handed in before the rows existed). Returns the rows written.
int64_t backfill_crt_references();
// Installs the counting triggers and counts every company's pool again
// from its reference rows, in one transaction (start-up). Returns the
// pool references counted.
int64_t rebuild_crt_score_counts();
// One person keeps one reference, that of their first hand-in: when both
// `from` and `to` have one, the later goes; the one left moves to `to`.
// Runs in the caller's transaction (a candidate merge).
void merge_crt_references(storage::Connection& c, const std::string& tenant_id,
                          const std::string& from, const std::string& to);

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
// The follow-up work a hand-in notes (remember_follow_up) in the write
// that closes the attempt: the kinds for a promotion paper and for any
// other paper. Nothing is noted when the attempt was handed in already.
struct HandInFollowUps {
  std::vector<std::string> promotion;
  std::vector<std::string> scored;
};
// Closes and scores the attempt (reached through its session already).
// The close is one write: the attempt finished and stamped active
// (last_answer_at), its reference row and its follow-up notes. An attempt
// already handed in answers {ok, already_finished} and changes nothing.
//
// Hand-ins score a few at a time (`hand_ins_at_once`): a class that hands
// in at one moment would otherwise take every CPU, and a hand-in holding
// the writers' turn would wait for a CPU while the others' answers wait
// for the turn. One beyond waits (asleep) for a place; past 30 s, or once
// a server's stop has begun, it is answered 503 with Retry-After and the
// attempt stays open.
HandIn hand_in(int64_t attempt_id, int64_t paused_sec, const HandInFollowUps& follow_ups = {});
// Hand-ins scored at once at most: half the cores, at least one.
size_t hand_ins_at_once();
// How long a hand-in waits for a place among those scoring.
inline constexpr std::chrono::seconds kHandInWait{30};
// The most hand-ins seen scoring at once since start (or the last reset).
size_t hand_ins_scoring_peak();
void reset_hand_ins_scoring_peak_for_tests();

// The key of every reasoning question, by question id.
std::map<int64_t, int64_t> crt_answer_keys();
// How many of the session's reasoning items (`items`) the stored answers
// (`answers`, by sequence number) answer with their key: the "推理题答对"
// count a taker is shown at the hand-in, whatever part of it is adult.
int64_t crt_correct_count(const ItemList& items, const Json& answers,
                          const std::map<int64_t, int64_t>& keys);

}  // namespace korvana::domains::exam
