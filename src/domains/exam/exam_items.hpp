// The item list of an exam session and the rules read off it: the banks and
// test types, the legacy list form, the time limit, promotion numbering and
// the counts other modules take from an attempt's answers.
//
// An item is {bank, qid}; a session keeps its ordered items in
// `question_ids_json`, and an item's 1-based position there is its `seq`, the
// key of its answer. Lists stored before items existed are plain arrays of
// CRT question ids.
//
//   ItemList items = items_of(session_row);
//   int minutes = resolve_time_limit_minutes(items);
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::exam {

struct ExamItem {
  std::string bank;
  int64_t qid = 0;
  bool operator==(const ExamItem&) const = default;
};
using ItemList = std::vector<ExamItem>;

// "crt", "mbti", "holland", "essay", "promotion", in this order.
extern const std::array<const char*, 5> VALID_BANKS;
// "combined", "combined_full", "crt", "mbti", "holland", "essay".
extern const std::vector<std::string> RECRUIT_TEST_TYPES;
// The recruiting types, then "promotion" and "custom".
extern const std::vector<std::string> VALID_TEST_TYPES;

bool is_valid_test_type(std::string_view type);
// True when the type, lower-cased, is "promotion".
bool is_promotion(std::string_view test_type);

// combined 127, crt 72, mbti 90, holland 90, essay 3; 72 for any other type.
int64_t default_count_for_type(std::string_view test_type);

// First CRT id of the adult section (the last three groups).
inline constexpr int64_t kCrtAdultMinQid = 37;
// An attempt counts as complete at this share of answered items.
inline constexpr double kAttemptCompleteRatio = 0.6;

// [{"bank": ..., "qid": ...}, ...]
Json items_to_json(const ItemList& items);
// Reads a stored list: integers are CRT ids; {bank, qid} records are taken as
// they are; anything else (or a value that is not a list) is skipped.
ItemList items_from_json(const Json& list);
// The session row's `question_ids_json` (parsed list or JSON text) as items.
ItemList items_of(const Json& session);

// At least one CRT item, and every CRT item at qid 37 or above.
bool is_crt_adult_form(const ItemList& items);

// Minutes shown to the taker (not enforced by the server):
//   any promotion item: max(30, 8 x promotion) + the other items' minutes;
//   only essays: max(5, 4 x essays);
//   only CRT: 40 from 72 items, else max(8, ceil(33 x n / 60));
//   otherwise max(10, the other items' minutes).
// The other items' minutes: 33 s per CRT, 12 per MBTI, 11 per Holland, 240
// per essay, plus a tenth, in whole minutes rounded up to a multiple of 5.
int resolve_time_limit_minutes(const ItemList& items);

// seq (as text) -> qid of every promotion item.
std::map<std::string, int64_t> promotion_seq_to_gseq(const ItemList& items);

// A taker's promotion answers {seq text: text, or {text} / {answer}} keyed by
// the question's global number instead. With no promotion item in the list
// (older pure promotion sessions, where seq and number agree) the seq is read
// as the number, or kept as it stands when it is not one; otherwise an answer
// whose seq is not a promotion item is dropped with a warning. Keys of the
// result are the number as text.
std::map<std::string, std::string> promotion_answers_by_gseq(const Json& raw_answers,
                                                             const ItemList& items);

// Entries of the attempt's `answers_json` with bank "crt" and qid >= 37;
// 0 for unreadable JSON.
int64_t count_crt_adult_in_attempt(const Json& attempt);
// Entries whose answer (or the bare value of a non-record entry) is present;
// 0 for unreadable JSON.
int64_t count_answered(const Json& attempt);
// False for employee takers, unfinished attempts and totals <= 0; otherwise
// whether fewer than 60% of the items were answered.
bool is_recruit_incomplete(const Json& attempt, int64_t total_items);
// The CRT total shown beside the stored CRT score.
int64_t resolve_crt_total(const Json& attempt, const Json& session);

}  // namespace korvana::domains::exam
