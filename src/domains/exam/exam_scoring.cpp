#include "src/domains/exam/exam_scoring.hpp"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <mutex>
#include <thread>
#include <set>

#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/concurrency.hpp"
#include "src/domains/exam/attempt_analysis.hpp"
#include "src/domains/exam/company_work_queue.hpp"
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

// The stored answers as an object, or null when they cannot be read.
Json scoring_stored_answers(const Json& text) {
  if (text.is_object()) return text;
  if (!text.is_string()) return nullptr;
  Json answers = parse_json_or(text.get<std::string>(), nullptr);
  return answers.is_object() ? answers : Json();
}

struct ReferenceEntry {
  std::optional<int64_t> score;  // null: fewer than 30 adult entries
  bool valid = false;
};

// The reference entry of a finished attempt: its adult entries are the
// records of its answers with bank "crt" and qid 37 or more; with at least
// 30 of them, the number whose answer equals the key is its score, valid
// when the stored attempt (finished_at and duration_sec set) shows none of
// the validity signals.
ReferenceEntry scoring_reference_entry(const Json& attempt, const Json* session,
                                       const Json& answers,
                                       const std::map<int64_t, int64_t>& keys) {
  if (!answers.is_object()) return {};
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
  if (entries < scoring_kMinReferenceEntries) return {};
  if (!session) return {correct, false};
  const Json validity = compute_validity(attempt, items_of(*session), answers,
                                         resolve_crt_total(attempt, *session), correct);
  return {correct, validity["signals"].empty()};
}

// Writes the attempt's reference row unless the attempt, or an earlier
// hand-in of the same candidate of the company, already has one. Returns
// the rows written (0 or 1).
int scoring_write_reference(storage::Connection& c, const Json& attempt, const std::string& tenant,
                            const ReferenceEntry& entry) {
  const std::string data_id = json_str(attempt, "data_id");
  return c.exec(
      "INSERT OR IGNORE INTO exam_crt_reference "
      "(attempt_id, tenant_id, data_id, score, valid, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {attempt["id"], tenant, data_id.empty() ? Json() : Json(data_id),
       entry.score ? Json(*entry.score) : Json(), entry.valid ? 1 : 0,
       core::to_stored_text(core::now_utc())});
}

// Whether the reference row `r` (a table alias, or NEW / OLD in a
// trigger) is in its company's pool: a valid score of an applicant, that is
// of an attempt bound to a candidate who is no walk-in (a walk-in counts
// once merged into a candidate). An attempt bound to nobody (an employee's)
// never counts; nor does the unique key hold for it.
std::string scoring_in_pool(const std::string& r) {
  return "(" + r + ".valid = 1 AND " + r + ".score IS NOT NULL AND " + r +
         ".data_id IS NOT NULL AND " + r + ".data_id NOT LIKE 'exam:%')";
}

struct ScoringTrigger {
  const char* name;
  std::string sql;
};

// The triggers that keep exam_crt_score_count in step with the reference
// rows, and drop an attempt's reference row with the attempt.
const std::vector<ScoringTrigger>& scoring_pool_triggers() {
  static const std::vector<ScoringTrigger> triggers = [] {
    auto open_row = [](const std::string& r) {
      return "INSERT OR IGNORE INTO exam_crt_score_count (tenant_id, score, n) SELECT " + r +
             ".tenant_id, " + r + ".score, 0 WHERE " + scoring_in_pool(r) + "; ";
    };
    auto bump = [](const std::string& r, const char* delta) {
      return std::string("UPDATE exam_crt_score_count SET n = n ") + delta +
             " WHERE tenant_id = " + r + ".tenant_id AND score = " + r + ".score AND " +
             scoring_in_pool(r) + "; ";
    };
    return std::vector<ScoringTrigger>{
        {"trg_exam_crt_pool_insert",
         "CREATE TRIGGER trg_exam_crt_pool_insert AFTER INSERT ON exam_crt_reference BEGIN " +
             open_row("NEW") + bump("NEW", "+ 1") + "END"},
        {"trg_exam_crt_pool_delete",
         "CREATE TRIGGER trg_exam_crt_pool_delete AFTER DELETE ON exam_crt_reference BEGIN " +
             bump("OLD", "- 1") + "END"},
        {"trg_exam_crt_pool_update",
         "CREATE TRIGGER trg_exam_crt_pool_update "
         "AFTER UPDATE OF tenant_id, data_id, score, valid ON exam_crt_reference BEGIN " +
             bump("OLD", "- 1") + open_row("NEW") + bump("NEW", "+ 1") + "END"},
        {"trg_exam_attempt_drop_reference",
         "CREATE TRIGGER trg_exam_attempt_drop_reference AFTER DELETE ON exam_attempt BEGIN "
         "DELETE FROM exam_crt_reference WHERE attempt_id = OLD.id; END"},
    };
  }();
  return triggers;
}

// Counts every company's pool again from the reference rows, on `c` (in a
// write transaction); writes only when a stored count differs. Returns the
// references counted.
int64_t scoring_recount_pool(storage::Connection& c) {
  const std::string grouped =
      "SELECT r.tenant_id, r.score, COUNT(*) AS n FROM exam_crt_reference r WHERE " +
      scoring_in_pool("r") + " GROUP BY r.tenant_id, r.score";
  std::map<std::pair<std::string, int64_t>, int64_t> want, stored;
  int64_t total = 0;
  for (const Json& r : c.query(grouped)) {
    want[{json_str(r, "tenant_id"), json_int(r, "score")}] = json_int(r, "n");
    total += json_int(r, "n");
  }
  for (const Json& r : c.query("SELECT tenant_id, score, n FROM exam_crt_score_count WHERE n <> 0"))
    stored[{json_str(r, "tenant_id"), json_int(r, "score")}] = json_int(r, "n");
  if (want != stored) {
    c.exec("DELETE FROM exam_crt_score_count");
    c.exec("INSERT INTO exam_crt_score_count (tenant_id, score, n) " + grouped);
  }
  return total;
}

// Creates the triggers that are missing or differ, on `c` (in a write
// transaction); counts the pools again when one was created (rows written
// without it may not be counted) or when `recount` asks.
void scoring_install_pool_triggers(storage::Connection& c, bool recount) {
  hr::exam_crt_reference_table();
  hr::exam_crt_score_count_table();
  for (const ScoringTrigger& t : scoring_pool_triggers()) {
    const auto stored = c.query_value(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {t.name});
    if (stored && stored->is_string() && stored->get_ref<const std::string&>() == t.sql) continue;
    c.exec_script(std::string("DROP TRIGGER IF EXISTS ") + t.name);
    c.exec_script(t.sql);
    recount = true;
  }
  if (recount) scoring_recount_pool(c);
}

// Once per database file in this process, before its first read or write
// of the pool.
void scoring_pool_schema_once() {
  static std::mutex mu;
  static std::set<std::string> done;
  const std::string file = storage::db().file().string();
  std::lock_guard lock(mu);
  if (done.count(file)) return;
  // Read first: the writers' turn is taken only when a trigger is missing
  // or differs, not at the first hand-in after every start.
  const bool current = storage::db().read([](storage::Connection& c) {
    for (const ScoringTrigger& t : scoring_pool_triggers()) {
      const auto stored = c.query_value(
          "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {t.name});
      if (!stored || !stored->is_string() || stored->get_ref<const std::string&>() != t.sql)
        return false;
    }
    return true;
  });
  if (!current)
    storage::db().transaction(
        [](storage::Connection& c) { scoring_install_pool_triggers(c, false); });
  done.insert(file);
}

}  // namespace

CrtAdultScore crt_adult_percentile(int64_t raw, const ReferenceCounts& counts) {
  if (counts.n < static_cast<int64_t>(scoring_kMinReferences))
    return {raw, "", "成人段 " + std::to_string(raw) + "/36（参照组不足，暂不出百分位）"};
  const double pr = (static_cast<double>(counts.below) + 0.5 * static_cast<double>(counts.equal)) /
                    static_cast<double>(counts.n) * 100.0;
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
          "申请者前 " + top_text + "% · " + name + "（参照组 n=" + std::to_string(counts.n) + "）"};
}

CrtAdultScore crt_adult_percentile(int64_t raw, const std::vector<int64_t>& refs) {
  ReferenceCounts counts;
  counts.n = static_cast<int64_t>(refs.size());
  for (int64_t r : refs) {
    if (r < raw) ++counts.below;
    if (r == raw) ++counts.equal;
  }
  return crt_adult_percentile(raw, counts);
}

ReferenceCounts crt_reference_counts(const std::string& tenant_id, int64_t raw) {
  scoring_pool_schema_once();
  const Json row = storage::db().read([&](storage::Connection& c) {
    return c
        .query_one(
            "SELECT COALESCE(SUM(n), 0) AS n, "
            "COALESCE(SUM(CASE WHEN score < ? THEN n ELSE 0 END), 0) AS below, "
            "COALESCE(SUM(CASE WHEN score = ? THEN n ELSE 0 END), 0) AS equal "
            "FROM exam_crt_score_count WHERE tenant_id = ?",
            {raw, raw, tenant_id})
        .value_or(Json::object());
  });
  return {json_int(row, "n", 0), json_int(row, "below", 0), json_int(row, "equal", 0)};
}

std::vector<int64_t> crt_adult_reference_scores(const std::string& tenant_id) {
  std::vector<int64_t> out;
  storage::SelectOptions opts;
  opts.columns = {"score"};
  opts.order_by = "attempt_id";
  for (const Json& r : storage::select(
           hr::exam_crt_reference_table(),
           storage::Where()
               .eq("tenant_id", tenant_id)
               .eq("valid", true)
               .not_null("score")
               .not_null("data_id")
               .raw("data_id NOT LIKE 'exam:%'"),
           opts))
    out.push_back(r["score"].get<int64_t>());
  return out;
}

int64_t rebuild_crt_score_counts() {
  const int64_t counted = storage::db().transaction([](storage::Connection& c) {
    scoring_install_pool_triggers(c, false);
    return scoring_recount_pool(c);
  });
  scoring_pool_schema_once();
  return counted;
}

void merge_crt_references(storage::Connection& c, const std::string& tenant_id,
                          const std::string& from, const std::string& to) {
  // The caller's transaction: the triggers are made here when missing, so
  // the counts follow what this merge moves.
  scoring_install_pool_triggers(c, false);
  const storage::Table& t = hr::exam_crt_reference_table();
  storage::SelectOptions first;
  first.order_by = "created_at ASC, attempt_id ASC";
  const std::vector<Json> rows = storage::select(
      c, t, storage::keyed_where(t, "data_id", {Json(from), Json(to)}, tenant_id), first);
  if (rows.size() > 1)
    storage::remove(
        c, t, storage::Where().eq("tenant_id", tenant_id).eq("attempt_id", rows[1]["attempt_id"]));
  storage::update(c, t, {{"data_id", to}},
                  storage::Where().eq("tenant_id", tenant_id).eq("data_id", from));
}

int64_t backfill_crt_references() {
  scoring_pool_schema_once();
  // Oldest hand-in first: a candidate's first finished attempt is the one
  // that keeps the candidate's row.
  storage::SelectOptions ids_only;
  ids_only.columns = {"id"};
  ids_only.order_by = "finished_at ASC, id ASC";
  std::vector<Json> ids;
  for (const Json& r :
       storage::select(hr::exam_attempt_table(),
                       storage::Where()
                           .not_null("finished_at")
                           .raw("id NOT IN (SELECT attempt_id FROM exam_crt_reference)"),
                       ids_only))
    ids.push_back(r["id"]);
  if (ids.empty()) return 0;
  constexpr size_t kBatch = 200;
  storage::SelectOptions columns;
  columns.columns = {"id",         "tenant_id",   "session_id",   "data_id",  "answers_json",
                     "started_at", "finished_at", "duration_sec", "raw_score"};
  int64_t written = 0;
  storage::db().transaction([&](storage::Connection& c) {
    const std::map<int64_t, int64_t> keys = scoring_crt_keys(c);
    std::map<int64_t, std::optional<Json>> sessions;
    for (size_t from = 0; from < ids.size(); from += kBatch) {
      const std::vector<Json> batch(
          ids.begin() + static_cast<std::ptrdiff_t>(from),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kBatch)));
      std::map<int64_t, Json> rows;
      for (Json& r : storage::select(c, hr::exam_attempt_table(), storage::Where().in("id", batch),
                                     columns)) {
        const int64_t id = r["id"].get<int64_t>();
        rows[id] = std::move(r);
      }
      for (const Json& id : batch) {
        auto row = rows.find(id.get<int64_t>());
        if (row == rows.end()) continue;
        const int64_t sid = json_int(row->second, "session_id", 0);
        auto cached = sessions.find(sid);
        if (cached == sessions.end())
          cached = sessions
                       .emplace(sid, storage::select_one(c, hr::exam_session_table(),
                                                         storage::Where().eq("id", sid)))
                       .first;
        const std::string tenant = cached->second ? json_str(*cached->second, "tenant_id")
                                                  : json_str(row->second, "tenant_id");
        const Json answers = scoring_stored_answers(row->second["answers_json"]);
        written += scoring_write_reference(
            c, row->second, tenant,
            scoring_reference_entry(row->second, cached->second ? &*cached->second : nullptr,
                                    answers, keys));
      }
    }
  });
  return written;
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

namespace {

// Rounds of scoring from a read before the hand-in scores inside its write
// transaction (only answers stored during each round force another).
constexpr int scoring_kOptimisticRounds = 3;

// One scoring of the attempt. With `guarded` false the scores come from a
// plain read and the closing update holds only while the attempt's answers
// are still the ones scored (`retry` is set when they are not); with
// `guarded` true everything runs in the caller's write transaction.
HandIn scoring_hand_in_once(storage::Connection& c, int64_t attempt_id, int64_t paused_sec,
                            const HandInFollowUps& follow_ups, bool guarded, bool& retry) {
  retry = false;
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
      if (adult && k != crt_keys.end() && given >= 0 && given == k->second) ++adult_correct;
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

  crt_correct = crt_correct_count(items, answers, crt_keys);
  Json change = Json::object();
  CrtAdultScore adult;
  if (adult_items >= static_cast<int64_t>(scoring_kAdultItems) &&
      static_cast<double>(adult_answered) >= 0.9 * static_cast<double>(adult_items)) {
    adult = crt_adult_percentile(adult_correct, crt_reference_counts(out.tenant_id, adult_correct));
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
  // The hand-in is the holder's last word: it stamps the attempt active in
  // the same write, not in one of its own before it.
  change["last_answer_at"] = finished;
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
  Json finished_row = *attempt;
  for (const auto& [k, v] : change.items()) finished_row[k] = v;
  const ReferenceEntry reference =
      scoring_reference_entry(finished_row, session ? &*session : nullptr,
                              scoring_stored_answers((*attempt)["answers_json"]), crt_keys);
  // The conditional update is what makes the hand-in happen once; the
  // reference row and the notes of the follow-up work are written with it,
  // in one short transaction: a close never stands without its notes.
  const std::vector<std::string>& notes = out.promotion ? follow_ups.promotion : follow_ups.scored;
  const int changed = storage::db().transaction([&](storage::Connection& w) {
    storage::Where closing = storage::Where().eq("id", attempt_id).is_null("finished_at");
    if (!guarded) closing.eq("answers_json", (*attempt)["answers_json"]);
    const int n = storage::update(w, hr::exam_attempt_table(), change, closing);
    if (n > 0) {
      scoring_write_reference(w, finished_row, out.tenant_id, reference);
      for (const std::string& kind : notes) remember_follow_up(w, {out.tenant_id, attempt_id, kind});
    }
    return n;
  });
  if (changed == 0) {
    retry = !guarded &&
            !storage::select_one(c, hr::exam_attempt_table(),
                                 storage::Where().eq("id", attempt_id).not_null("finished_at"));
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
}

}  // namespace

std::map<int64_t, int64_t> crt_answer_keys() {
  return storage::db().read([](storage::Connection& c) { return scoring_crt_keys(c); });
}

int64_t crt_correct_count(const ItemList& items, const Json& answers,
                          const std::map<int64_t, int64_t>& keys) {
  if (!answers.is_object()) return 0;
  int64_t correct = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].bank != "crt") continue;
    auto entry = answers.find(std::to_string(i + 1));
    if (entry == answers.end() || entry->is_null() || !scoring_answered(*entry)) continue;
    auto key = keys.find(items[i].qid);
    const auto given = scoring_answer_int(*entry);
    if (key != keys.end() && given && *given >= 0 && *given == key->second) ++correct;
  }
  return correct;
}

namespace {

core::LoopAgnosticSemaphore& scoring_hand_in_places() {
  static core::LoopAgnosticSemaphore places(static_cast<long long>(hand_ins_at_once()),
                                            "exam.hand_in");
  return places;
}

std::atomic<size_t> g_hand_ins_scoring{0};
std::atomic<size_t> g_hand_ins_scoring_peak{0};

// One place among the hand-ins scoring, held for the whole hand-in.
class ScoringPlace {
 public:
  ScoringPlace() {
    // A hand-in not begun when the server's stop begins is refused: scored
    // after the stop closed its connection, it would be written with no
    // answer to tell the taker. Not begun, the attempt stays open.
    const auto come_back = [] {
      return http::HttpException(503, "Service Unavailable", {{"retry-after", "5"}});
    };
    try {
      scoring_hand_in_places().acquire(core::serving_stop(), core::Deadline::after(kHandInWait));
    } catch (const core::DeadlineExceeded&) {
      throw come_back();
    } catch (const core::Cancelled&) {
      throw come_back();
    }
    const size_t now = ++g_hand_ins_scoring;
    size_t peak = g_hand_ins_scoring_peak.load();
    while (now > peak && !g_hand_ins_scoring_peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~ScoringPlace() {
    --g_hand_ins_scoring;
    scoring_hand_in_places().release();
  }
  ScoringPlace(const ScoringPlace&) = delete;
  ScoringPlace& operator=(const ScoringPlace&) = delete;
};

}  // namespace

size_t hand_ins_at_once() {
  return std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
}

size_t hand_ins_scoring_peak() { return g_hand_ins_scoring_peak.load(); }

void reset_hand_ins_scoring_peak_for_tests() { g_hand_ins_scoring_peak = g_hand_ins_scoring.load(); }

HandIn hand_in(int64_t attempt_id, int64_t paused_sec, const HandInFollowUps& follow_ups) {
  const ScoringPlace place;
  // Scoring reads the attempt, the question keys and the company's pool
  // outside the writer; the writer only closes the attempt and stores its
  // reference row, so a hand-in costs the same however many attempts the
  // server holds, and other takers' answers never wait on it.
  scoring_pool_schema_once();
  bool retry = false;
  for (int round = 0; round < scoring_kOptimisticRounds; ++round) {
    HandIn out = storage::db().read([&](storage::Connection& c) {
      return scoring_hand_in_once(c, attempt_id, paused_sec, follow_ups, false, retry);
    });
    if (!retry) return out;
  }
  return storage::db().transaction([&](storage::Connection& c) {
    return scoring_hand_in_once(c, attempt_id, paused_sec, follow_ups, true, retry);
  });
}

}  // namespace korvana::domains::exam
