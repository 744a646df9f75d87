/*
 * Turns a session's stored item list and an attempt's stored answers into typed values, and
 * derives time limits, numbering and totals from them. The list passes through items_of into an
 * ItemList, which the limit, adult-form and promotion functions then take; position in that list
 * ties an answer to its item, so order matters. The counting functions share one reader of the
 * answers, and the completeness check and the CRT total build on those counts. No state is kept
 * between calls, and unreadable columns give empty or zero results.
 */
#include "src/domains/exam/exam_items.hpp"

#include <algorithm>
#include <cmath>

#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::domains::exam {

const std::array<const char*, 5> VALID_BANKS = {"crt", "mbti", "holland", "essay", "promotion"};
const std::vector<std::string> RECRUIT_TEST_TYPES = {"combined", "combined_full", "crt",
                                                     "mbti",     "holland",       "essay"};
const std::vector<std::string> VALID_TEST_TYPES = {
    "combined", "combined_full", "crt", "mbti", "holland", "essay", "promotion", "custom"};

namespace {

auto items_log() { return core::logger("src.domains.exam.exam_items"); }

bool items_is_bank(std::string_view bank) {
  return std::find(VALID_BANKS.begin(), VALID_BANKS.end(), bank) != VALID_BANKS.end();
}

// A JSON column value that may still be text.
Json items_parsed_column(const Json& value) {
  // Text that does not parse becomes null, which the callers' array and object checks then turn
  // down like any other wrong shape.
  if (value.is_string()) return parse_json_or(value.get_ref<const std::string&>(), nullptr);
  return value;
}

// The attempt's answers as an object, or nothing when unreadable.
std::optional<Json> items_attempt_answers(const Json& attempt) {
  if (!attempt.is_object()) return std::nullopt;
  auto it = attempt.find("answers_json");
  // A missing or null column is an attempt with no answers yet, kept apart from a column that
  // cannot be read.
  if (it == attempt.end() || it->is_null()) return Json::object();
  Json parsed = items_parsed_column(*it);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// Takes integers, floats cut toward zero (37.9 gives 37) and trimmed numeric text; null, booleans
// and other values give nothing, and the callers skip such an entry.
std::optional<int64_t> items_int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    if (auto n = core::parse_int(core::trim(v.get_ref<const std::string&>()))) return *n;
  }
  return std::nullopt;
}

// Strings come back without JSON quotes, other values as their JSON text.
std::string items_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

bool is_valid_test_type(std::string_view type) {
  return std::find(VALID_TEST_TYPES.begin(), VALID_TEST_TYPES.end(), type) !=
         VALID_TEST_TYPES.end();
}

bool is_promotion(std::string_view test_type) { return core::lower(test_type) == "promotion"; }

int64_t default_count_for_type(std::string_view test_type) {
  if (test_type == "combined") return 127;
  if (test_type == "mbti" || test_type == "holland") return 90;
  if (test_type == "essay") return 3;
  return 72;  // "crt" and every type without its own count
}

Json items_to_json(const ItemList& items) {
  Json out = Json::array();
  for (const auto& it : items) out.push_back({{"bank", it.bank}, {"qid", it.qid}});
  return out;
}

// Unusable entries are left out without a gap, so the items after one move up a position and get a
// smaller seq in promotion_seq_to_gseq.
ItemList items_from_json(const Json& list) {
  ItemList items;
  if (!list.is_array()) return items;
  for (const Json& e : list) {
    if (e.is_number_integer()) {
      items.push_back({"crt", e.get<int64_t>()});
    } else if (e.is_object()) {
      auto bank = e.find("bank");
      auto qid = e.find("qid");
      if (bank == e.end() || !bank->is_string() || qid == e.end()) continue;
      auto n = items_int_of(*qid);
      // The bank must match a known name exactly, including case, whereas a qid stored as text is
      // accepted.
      if (!n || !items_is_bank(bank->get_ref<const std::string&>())) continue;
      items.push_back({bank->get<std::string>(), *n});
    }
  }
  return items;
}

ItemList items_of(const Json& session) {
  if (!session.is_object()) return {};
  auto it = session.find("question_ids_json");
  if (it == session.end()) return {};
  return items_from_json(items_parsed_column(*it));
}

// One low id settles the answer, so the loop stops there. Ids 37 and 50 give true, 36 and 50
// false, and a list without CRT items false.
bool is_crt_adult_form(const ItemList& items) {
  bool any = false;
  for (const auto& it : items) {
    if (it.bank != "crt") continue;
    if (it.qid < kCrtAdultMinQid) return false;
    any = true;
  }
  return any;
}

int resolve_time_limit_minutes(const ItemList& items) {
  int64_t crt = 0, mbti = 0, holland = 0, essay = 0, promotion = 0;
  for (const auto& it : items) {
    if (it.bank == "crt")
      ++crt;
    else if (it.bank == "mbti")
      ++mbti;
    else if (it.bank == "holland")
      ++holland;
    else if (it.bank == "essay")
      ++essay;
    else if (it.bank == "promotion")
      ++promotion;
  }
  // Seconds for everything but promotion. 24 CRT items give 792 s, with the tenth 871.2 s, which
  // is 2.904 blocks of five minutes, so 3 blocks or 15 minutes.
  const int64_t other = 33 * crt + 12 * mbti + 11 * holland + 240 * essay;
  // Same floating steps as the page's own reckoning, so a boundary total
  // rounds the same way on both sides.
  const int64_t other_min =
      other == 0 ? 0
                 : static_cast<int64_t>(std::ceil(static_cast<double>(other) * 1.1 / 60 / 5)) * 5;
  // Tested first because promotion minutes are added to the rest: 5 promotion items and 1 essay
  // give 40 + 5 = 45, while 2 promotion items alone get the floor of 30.
  if (promotion > 0) return static_cast<int>(std::max<int64_t>(30, 8 * promotion) + other_min);
  if (essay > 0 && crt == 0 && mbti == 0 && holland == 0)
    return static_cast<int>(std::max<int64_t>(5, 4 * essay));
  if (crt > 0 && mbti == 0 && holland == 0 && essay == 0) {
    if (crt >= 72) return 40;
    // Adding 59 before the integer division rounds up: 25 items are 825 s, and (825 + 59) / 60
    // gives 14 minutes.
    return static_cast<int>(std::max<int64_t>(8, (33 * crt + 59) / 60));
  }
  // Zero here means the list has no item of a known bank, for instance because it is empty.
  if (other_min == 0) return 10;
  return static_cast<int>(std::max<int64_t>(10, other_min));
}

// Positions run over the whole list, so items of other banks use up numbers too: a CRT item
// followed by promotion item 7 gives {"2": 7}.
std::map<std::string, int64_t> promotion_seq_to_gseq(const ItemList& items) {
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].bank == "promotion") out[std::to_string(i + 1)] = items[i].qid;
  }
  return out;
}

std::map<std::string, std::string> promotion_answers_by_gseq(const Json& raw_answers,
                                                             const ItemList& items) {
  std::map<std::string, std::string> out;
  const Json answers = items_parsed_column(raw_answers);
  if (!answers.is_object()) return out;
  const auto map = promotion_seq_to_gseq(items);
  for (const auto& [seq, value] : answers.items()) {
    Json v = value;
    if (value.is_object()) {
      auto t = value.find("text");
      // A non-null text wins even when it is empty; answer is read only when text is missing or
      // null.
      if (t != value.end() && !t->is_null()) {
        v = *t;
      } else {
        auto a = value.find("answer");
        v = a != value.end() ? *a : Json();
      }
    }
    // A null answer is kept as empty text, so its question still appears in the result.
    const std::string text = v.is_null() ? "" : items_text_of(v);
    std::string key;
    if (map.empty()) {
      auto n = core::parse_int(core::trim(seq));
      key = n ? std::to_string(*n) : seq;
    } else {
      auto hit = map.find(seq);
      if (hit == map.end()) {
        items_log()->warn("[promotion] 答案 seq={} 映射不到 gseq(本场 {} 个 promotion 题),跳过",
                          seq, map.size());
        continue;
      }
      key = std::to_string(hit->second);
    }
    // When two seqs lead to the same number, the one visited later replaces the earlier.
    out[key] = text;
  }
  return out;
}

// Relies on the bank and qid stored inside each answer, not on the session's item list, so
// bare-value answers do not count here.
int64_t count_crt_adult_in_attempt(const Json& attempt) {
  auto answers = items_attempt_answers(attempt);
  if (!answers) return 0;
  int64_t n = 0;
  for (const auto& [seq, entry] : answers->items()) {
    (void)seq;
    if (!entry.is_object() || json_str(entry, "bank") != "crt") continue;
    auto qid = entry.find("qid");
    if (qid == entry.end()) continue;
    auto q = items_int_of(*qid);
    if (q && *q >= kCrtAdultMinQid) ++n;
  }
  return n;
}

int64_t count_answered(const Json& attempt) {
  auto answers = items_attempt_answers(attempt);
  if (!answers) return 0;
  int64_t n = 0;
  for (const auto& [seq, entry] : answers->items()) {
    (void)seq;
    // A record counts by its answer field alone, and an empty string there still counts.
    if (entry.is_object()) {
      auto a = entry.find("answer");
      if (a != entry.end() && !a->is_null()) ++n;
    } else if (!entry.is_null()) {
      ++n;
    }
  }
  return n;
}

bool is_recruit_incomplete(const Json& attempt, int64_t total_items) {
  if (!attempt.is_object()) return false;
  if (json_str(attempt, "subject_type") == "employee") return false;
  auto fin = attempt.find("finished_at");
  if (fin == attempt.end() || fin->is_null()) return false;
  if (total_items <= 0) return false;
  // With 127 items the bar is 76.2, so 76 answers are incomplete and 77 are not; meeting the share
  // exactly is enough.
  return static_cast<double>(count_answered(attempt)) <
         kAttemptCompleteRatio * static_cast<double>(total_items);
}

int64_t resolve_crt_total(const Json& attempt, const Json& session) {
  const int64_t adult = count_crt_adult_in_attempt(attempt);
  // Adult entries found in the attempt outrank the session's type and count, whether or not they
  // were answered.
  if (adult > 0) return adult;
  const std::string type = json_str(session, "test_type");
  const int64_t count = json_int(session, "question_count", 0);
  if (type == "combined_full") return 72;
  // A combined session is told apart by size: 72 questions or more give 36, fewer or no stored
  // count 24.
  if (type == "combined") return count >= 72 ? 36 : 24;
  return count;  // "crt" and any other type
}

}  // namespace korvana::domains::exam
