#include "src/domains/exam/exam_scoring.hpp"

#include <cfenv>
#include <cmath>
#include <set>

#include "src/core/clock.hpp"
#include "src/domains/exam/attempt_analysis.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

const std::vector<AdultBand> ADULT_BANDS = {
    {5, "推理卓越"}, {20, "推理优秀"}, {40, "推理中上"}, {75, "推理中等"}, {100, "推理偏下"}};

namespace {

constexpr size_t scoring_kAdultItems = 36;
constexpr int64_t scoring_kMinReferenceEntries = 30;
constexpr size_t scoring_kMinReferences = 10;

Json scoring_object_text(const Json& v) {
  if (v.is_object()) return v;
  if (!v.is_string()) return Json::object();
  Json parsed = parse_json_or(v.get<std::string>(), Json::object());
  return parsed.is_object() ? parsed : Json::object();
}

std::optional<int64_t> scoring_answer_int(const Json& entry) {
  const Json& a = entry.is_object() ? entry.value("answer", Json()) : entry;
  if (a.is_number_integer()) return a.get<int64_t>();
  if (a.is_number_float()) return static_cast<int64_t>(a.get<double>());
  if (a.is_string()) {
    try {
      size_t used = 0;
      const int64_t v = std::stoll(a.get<std::string>(), &used);
      if (used == a.get<std::string>().size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool scoring_answered(const Json& entry) {
  const Json& a = entry.is_object() ? entry.value("answer", Json()) : entry;
  return !a.is_null();
}

// id -> {correct_answer} / {a_side, b_side} / {holland_type} of a bank.
std::map<int64_t, Json> scoring_rows(storage::Connection& c, const storage::Table& t) {
  std::map<int64_t, Json> out;
  for (const Json& r : storage::select(c, t)) out[r["id"].get<int64_t>()] = r;
  return out;
}

std::map<int64_t, int64_t> scoring_crt_keys(storage::Connection& c) {
  std::map<int64_t, int64_t> out;
  for (const auto& [id, row] : scoring_rows(c, hr::crt_question_table()))
    out[id] = json_int(row, "correct_answer");
  return out;
}

}  // namespace

CrtAdultScore crt_adult_percentile(int64_t raw, const std::vector<int64_t>& refs) {
  const size_t n = refs.size();
  if (n < scoring_kMinReferences)
    return {raw, "", "成人段 " + std::to_string(raw) + "/36（参照组不足，暂不出百分位）"};
  size_t below = 0, equal = 0;
  for (int64_t r : refs) {
    if (r < raw) ++below;
    if (r == raw) ++equal;
  }
  const double pr = (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) /
                    static_cast<double>(n) * 100.0;
  const int prev = std::fegetround();
  std::fesetround(FE_TONEAREST);
  int64_t top = static_cast<int64_t>(std::nearbyint(100.0 - pr));
  std::fesetround(prev);
  top = std::clamp<int64_t>(top, 1, 99);
  const char* name = ADULT_BANDS.back().name;
  for (const AdultBand& b : ADULT_BANDS)
    if (b.bound >= top) {
      name = b.name;
      break;
    }
  const std::string top_text = std::to_string(top);
  return {raw, "前" + top_text + "%",
          "申请者前 " + top_text + "% · " + name + "（参照组 n=" + std::to_string(n) + "）"};
}

std::vector<int64_t> crt_adult_reference_scores(storage::Connection& c,
                                                int64_t exclude_attempt_id) {
  const std::map<int64_t, int64_t> keys = scoring_crt_keys(c);
  std::vector<int64_t> out;
  storage::SelectOptions opts;
  opts.columns = {"id",          "session_id",  "data_id",      "answers_json",
                  "started_at",  "finished_at", "duration_sec", "raw_score"};
  // Oldest hand-in first: a candidate's first finished attempt is the one
  // that counts, however often the candidate takes the test again.
  opts.order_by = "finished_at ASC, id ASC";
  std::set<std::string> candidates_seen;
  std::map<int64_t, std::optional<Json>> sessions;
  for (const Json& r : storage::select(c, hr::exam_attempt_table(),
                                       storage::Where().not_null("finished_at"), opts)) {
    const std::string data_id = json_str(r, "data_id");
    if (!data_id.empty() && !candidates_seen.insert(data_id).second) continue;
    if (r["id"].get<int64_t>() == exclude_attempt_id) continue;
    if (!r["answers_json"].is_string()) continue;
    const Json answers = parse_json_or(r["answers_json"].get<std::string>(), nullptr);
    if (!answers.is_object()) continue;
    int64_t entries = 0, correct = 0;
    for (const auto& [seq, entry] : answers.items()) {
      if (!entry.is_object() || json_str(entry, "bank") != "crt") continue;
      const int64_t qid = entry.value("qid", Json(0)).is_number() ? entry["qid"].get<int64_t>() : 0;
      if (qid < kCrtAdultMinQid) continue;
      ++entries;
      auto key = keys.find(qid);
      auto given = scoring_answer_int(entry);
      if (key != keys.end() && given && *given == key->second) ++correct;
    }
    if (entries < scoring_kMinReferenceEntries) continue;
    // Only answers that look like real work enter the pool: none of the
    // validity signals, computed from the stored attempt itself.
    const int64_t sid = json_int(r, "session_id", 0);
    auto cached = sessions.find(sid);
    if (cached == sessions.end())
      cached = sessions
                   .emplace(sid, storage::select_one(c, hr::exam_session_table(),
                                                     storage::Where().eq("id", sid)))
                   .first;
    if (!cached->second) continue;
    const Json validity = compute_validity(r, items_of(*cached->second), answers,
                                           resolve_crt_total(r, *cached->second), correct);
    if (!validity["signals"].empty()) continue;
    out.push_back(correct);
  }
  return out;
}

Json mbti_result(const std::map<std::string, int64_t>& scores) {
  auto at = [&](const char* k) {
    auto it = scores.find(k);
    return it == scores.end() ? int64_t{0} : it->second;
  };
  Json s = Json::object();
  for (const char* k : {"E", "I", "S", "N", "T", "F", "J", "P"}) s[k] = at(k);
  Json tendency = Json::object();
  std::string type;
  for (const auto& [first, second] : std::vector<std::pair<const char*, const char*>>{
           {"E", "I"}, {"S", "N"}, {"T", "F"}, {"J", "P"}}) {
    const std::string letter = at(first) > at(second) ? first : second;
    tendency[std::string(first) + second] = letter;
    type += letter;
  }
  return {{"scores", s}, {"tendency", tendency}, {"type", type}};
}

Json holland_result(const std::map<std::string, int64_t>& scores) {
  static const std::vector<std::string> order = {"R", "I", "A", "S", "E", "C"};
  Json s = Json::object();
  std::vector<std::pair<std::string, int64_t>> ranked;
  for (const std::string& k : order) {
    auto it = scores.find(k);
    const int64_t v = it == scores.end() ? 0 : it->second;
    s[k] = v;
    ranked.emplace_back(k, v);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json top3 = Json::array();
  std::string code;
  for (const auto& [k, v] : ranked) {
    if (top3.size() >= 3 || v <= 0) break;
    top3.push_back(k);
    code += k;
  }
  return {{"scores", s}, {"top3", top3}, {"code", code}};
}

int64_t duration_seconds(int64_t elapsed, int64_t paused) {
  if (elapsed < 0) elapsed = 0;
  paused = std::max<int64_t>(0, paused);
  return std::max<int64_t>(0, elapsed - std::min(paused, elapsed));
}

HandIn hand_in(int64_t attempt_id, int64_t paused_sec) {
  return storage::db().transaction([&](storage::Connection& c) {
    HandIn out;
    out.attempt_id = attempt_id;
    auto attempt =
        storage::select_one(c, hr::exam_attempt_table(), storage::Where().eq("id", attempt_id));
    if (!attempt) throw http::HttpException(404, "Not Found");
    auto session = storage::select_one(c, hr::exam_session_table(),
                                       storage::Where().eq("id", (*attempt)["session_id"]));
    out.tenant_id = session ? json_str(*session, "tenant_id") : json_str(*attempt, "tenant_id");
    out.promotion = session && is_promotion(json_str(*session, "test_type"));
    if (!(*attempt)["finished_at"].is_null()) {
      out.answer = {{"ok", true}, {"already_finished", true}};
      return out;
    }
    const ItemList items = session ? items_of(*session) : ItemList{};
    const Json answers = scoring_object_text((*attempt)["answers_json"]);

    const std::map<int64_t, int64_t> crt_keys = scoring_crt_keys(c);
    const std::map<int64_t, Json> mbti_rows = scoring_rows(c, hr::mbti_question_table());
    const std::map<int64_t, Json> holland_rows = scoring_rows(c, hr::holland_question_table());
    int64_t crt_items = 0, crt_correct = 0, adult_items = 0, adult_answered = 0, adult_correct = 0;
    int64_t mbti_items = 0, mbti_answered = 0, holland_items = 0, holland_answered = 0;
    std::map<std::string, int64_t> mbti_scores, holland_scores;
    std::set<std::string> banks;
    for (size_t i = 0; i < items.size(); ++i) {
      const ExamItem& item = items[i];
      banks.insert(item.bank);
      const std::string key = std::to_string(i + 1);
      const Json entry = answers.contains(key) ? answers[key] : Json();
      const bool answered = !entry.is_null() && scoring_answered(entry);
      // -1 stands for an answer that is not a number (never a key or a side).
      const int64_t given = answered ? scoring_answer_int(entry).value_or(-1) : -1;
      if (item.bank == "crt") {
        ++crt_items;
        const bool adult = item.qid >= kCrtAdultMinQid;
        if (adult) ++adult_items;
        if (!answered) continue;
        if (adult) ++adult_answered;
        auto k = crt_keys.find(item.qid);
        if (k != crt_keys.end() && given >= 0 && given == k->second) {
          ++crt_correct;
          if (adult) ++adult_correct;
        }
      } else if (item.bank == "mbti") {
        ++mbti_items;
        if (!answered) continue;
        ++mbti_answered;
        auto q = mbti_rows.find(item.qid);
        if (q == mbti_rows.end()) continue;
        ++mbti_scores[json_str(q->second, given == 1 ? "a_side" : "b_side")];
      } else if (item.bank == "holland") {
        ++holland_items;
        if (!answered) continue;
        ++holland_answered;
        auto q = holland_rows.find(item.qid);
        if (q == holland_rows.end()) continue;
        if (given == 1) ++holland_scores[json_str(q->second, "holland_type")];
      }
    }

    Json change = Json::object();
    CrtAdultScore adult;
    if (adult_items >= static_cast<int64_t>(scoring_kAdultItems) &&
        static_cast<double>(adult_answered) >= 0.9 * static_cast<double>(adult_items)) {
      adult = crt_adult_percentile(adult_correct, crt_adult_reference_scores(c, attempt_id));
    }
    change["raw_score"] = adult.raw ? Json(*adult.raw) : Json();
    change["iq_band"] = adult.band;
    change["iq_label"] = adult.label;
    auto any_positive = [](const std::map<std::string, int64_t>& m) {
      for (const auto& [k, v] : m)
        if (v > 0) return true;
      return false;
    };
    Json mbti, holland;
    if (mbti_items > 0 &&
        static_cast<double>(mbti_answered) >= 0.8 * static_cast<double>(mbti_items) &&
        any_positive(mbti_scores)) {
      mbti = mbti_result(mbti_scores);
      change["mbti_result_json"] = dump_stored(mbti);
    }
    if (holland_items > 0 &&
        static_cast<double>(holland_answered) >= 0.8 * static_cast<double>(holland_items) &&
        any_positive(holland_scores)) {
      holland = holland_result(holland_scores);
      change["holland_result_json"] = dump_stored(holland);
    }
    const core::Timestamp now = core::now_utc();
    const std::string finished = core::to_stored_text(now);
    change["finished_at"] = finished;
    if ((*attempt)["started_at"].is_string()) {
      if (auto started = core::parse_timestamp((*attempt)["started_at"].get<std::string>())) {
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
        change["duration_sec"] = duration_seconds(elapsed, paused_sec);
      }
    }
    for (const std::string& bank : banks) {
      const std::string column = bank + "_finished_at";
      if (hr::exam_attempt_table().has(column) && (*attempt)[column].is_null())
        change[column] = finished;
    }
    // The conditional update is what makes the hand-in happen once.
    const int changed = storage::update(
        c, hr::exam_attempt_table(), change,
        storage::Where().eq("id", attempt_id).is_null("finished_at"));
    if (changed == 0) {
      out.answer = {{"ok", true}, {"already_finished", true}};
      return out;
    }
    out.scored_now = true;
    if (out.promotion) {
      out.answer = {{"ok", true}, {"promotion", true}};
      return out;
    }
    out.answer = {{"ok", true},
                  {"raw_score", crt_items > 0 ? Json(crt_correct) : Json()},
                  {"iq_band", adult.band},
                  {"iq_label", adult.label},
                  {"crt_total", crt_items},
                  {"mbti_type", mbti.is_object() ? mbti["type"] : Json("")},
                  {"holland_code", holland.is_object() ? holland["code"] : Json("")}};
    return out;
  });
}

}  // namespace korvana::domains::exam
