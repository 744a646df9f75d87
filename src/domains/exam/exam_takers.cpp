#include "src/domains/exam/exam_takers.hpp"

#include <utf8.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <set>

#include "src/auth/security.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/exam/exam_access.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

constexpr size_t takers_kUserAgentChars = 200;
// How long after an answer an attempt counts as being answered.
constexpr std::chrono::seconds kAnsweringWindow{120};

auto takers_log() { return core::logger("src.domains.exam.exam_takers"); }

bool takers_is_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
         c == 0x3000 || c == 0xA0;
}
bool takers_is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool takers_is_latin(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

std::optional<int64_t> takers_opt_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// A stored JSON text column read as an object (anything else: empty).
Json takers_object_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return Json::object();
  if (it->is_object()) return *it;
  if (!it->is_string()) return Json::object();
  Json v = parse_json_or(it->get<std::string>(), Json::object());
  return v.is_object() ? v : Json::object();
}
Json takers_list_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return Json::array();
  if (it->is_array()) return *it;
  if (!it->is_string()) return Json::array();
  Json v = parse_json_or(it->get<std::string>(), Json::array());
  return v.is_array() ? v : Json::array();
}

bool takers_expired(const Json& session) {
  const Json& exp = session["expires_at"];
  if (!exp.is_string()) return false;
  auto t = core::parse_timestamp(exp.get<std::string>());
  return t && *t < core::now_utc();
}

std::optional<Json> takers_session_by_token(const std::string& token) {
  if (token.empty()) return std::nullopt;
  return storage::select_one(hr::exam_session_table(), storage::Where().eq("token", token));
}

// A live session of the token: 404 (`missing_text`), 403 closed / expired.
Json takers_live_session(const std::string& token, const std::string& missing_text) {
  auto session = takers_session_by_token(token);
  if (!session) throw http::HttpException(404, missing_text);
  if (!json_bool(*session, "is_active", true)) throw http::HttpException(403, "该测验已关闭");
  if (takers_expired(*session)) throw http::HttpException(403, "该测验已过期");
  return *session;
}

size_t takers_count_bank(const ItemList& items, std::string_view bank) {
  size_t n = 0;
  for (const ExamItem& it : items)
    if (it.bank == bank) ++n;
  return n;
}

std::optional<Json> takers_paper(std::optional<int64_t> paper_id, const std::string& tenant) {
  if (!paper_id) return std::nullopt;
  return storage::select_one(hr::promotion_paper_table(),
                             storage::Where().eq("id", *paper_id).eq("tenant_id", tenant));
}

// The question at global number `gseq` of a paper, with its section title.
std::optional<std::pair<Json, std::string>> takers_paper_question(const Json& paper,
                                                                  int64_t gseq) {
  const Json sections = parse_json_or(json_str(paper, "sections_json"), Json::array());
  if (!sections.is_array()) return std::nullopt;
  int64_t n = 0;
  for (const Json& section : sections) {
    if (!section.is_object()) continue;
    auto qs = section.find("questions");
    if (qs == section.end() || !qs->is_array()) continue;
    for (const Json& q : *qs) {
      if (++n == gseq) return std::make_pair(q, json_str(section, "title"));
    }
  }
  return std::nullopt;
}

// Two or more different letters A-E (half- or full-width) in the key, or
// "多选" in the stem.
bool takers_is_multi(const Json& question) {
  std::set<char> letters;
  std::u32string key;
  const std::string raw = question.contains("correct_answer") && question["correct_answer"].is_string()
                              ? question["correct_answer"].get<std::string>()
                              : "";
  try {
    key = utf8::utf8to32(raw);
  } catch (const std::exception&) {
  }
  for (char32_t c : key) {
    if (c >= U'a' && c <= U'e') c -= 32;
    if (c >= 0xFF21 && c <= 0xFF25) c = U'A' + (c - 0xFF21);
    if (c >= 0xFF41 && c <= 0xFF45) c = U'A' + (c - 0xFF41);
    if (c >= U'A' && c <= U'E') letters.insert(static_cast<char>(c));
  }
  return letters.size() >= 2 || json_str(question, "stem").find("多选") != std::string::npos;
}

// ---- candidate matching ----

// A name as takers and records are compared: folded (full-width forms,
// format characters), every blank removed, Latin letters in lower case.
std::string takers_name_key(std::string_view raw) {
  const std::string folded = core::fold_name(raw);
  std::string out;
  auto it = folded.begin();
  while (it != folded.end()) {
    char32_t c;
    try {
      c = utf8::next(it, folded.end());
    } catch (const utf8::exception&) {
      break;
    }
    if (takers_is_space(c) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
        c == 0x2029 || c == 0x202F || c == 0x205F)
      continue;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    utf8::append(c, std::back_inserter(out));
  }
  return out;
}

// The first character of a name key ("" for an empty one).
std::string takers_first_char(const std::string& key) {
  if (key.empty()) return "";
  auto it = key.begin();
  try {
    utf8::next(it, key.end());
  } catch (const utf8::exception&) {
    return key.substr(0, 1);
  }
  return std::string(key.begin(), it);
}

// The typed name and a candidate's record name the same person. The
// record's real_name, or its name when that is no masked one ("张先生"),
// equal to the typed name as a whole key. A masked name stands in only
// beside a phone that matched (`by_phone`) and only while the record knows
// no real name: then its first character must be the typed name's. A
// masked name alone names nobody.
bool takers_names_agree(const std::string& typed_key, const Json& c, bool by_phone) {
  if (typed_key.empty()) return false;
  const std::string real = takers_name_key(json_str(c, "real_name"));
  if (!real.empty() && real == typed_key) return true;
  const std::string shown(core::trim(json_str(c, "name")));
  const bool masked = hr::repo::is_masked_name(shown);
  const std::string name = takers_name_key(shown);
  if (!masked) return !name.empty() && name == typed_key;
  return by_phone && real.empty() &&
         takers_first_char(name) == takers_first_char(typed_key);
}

// Most candidates one start compares (the job's candidates whose phone or
// first letter fits).
constexpr int kTakersPoolMax = 500;

// Candidates the taker may be matched to: the session job's candidates,
// those with a scheduled interview and the company's earlier walk-ins with
// the same phone (whatever their session's job: a retake is the same
// person), narrowed to the given phone or the typed name's first letter.
std::vector<Json> takers_pool(const std::string& tenant, std::optional<int64_t> job_id,
                              const std::string& name_key, const std::string& phone) {
  std::string sql =
      "SELECT data_id, name, real_name, phone, source FROM candidates WHERE tenant_id = ? AND "
      "(job_id = ? OR data_id IN (SELECT data_id FROM interview_record WHERE tenant_id = ? AND "
      "status = 'scheduled') OR (source = 'exam_walk_in' AND phone = ?)) "
      "AND (phone = ? OR lower(substr(trim(name), 1, 1)) = ? "
      "OR lower(substr(trim(real_name), 1, 1)) = ?) "
      "ORDER BY created_at, data_id LIMIT ?";
  const Json phone_value = phone.empty() ? Json() : Json(phone);
  const std::string first = takers_first_char(name_key);
  storage::Params params = {tenant, job_id ? Json(*job_id) : Json(), tenant, phone_value,
                            phone_value, first, first, kTakersPoolMax};
  hr::candidates_table();
  hr::interview_record_table();
  return storage::db().read([&](storage::Connection& c) { return c.query(sql, params); });
}

std::set<std::string> takers_with_profile(const std::string& tenant,
                                          const std::vector<const Json*>& pool) {
  std::vector<Json> ids;
  for (const Json* c : pool) ids.push_back((*c)["data_id"]);
  std::set<std::string> out;
  if (ids.empty()) return out;
  for (const Json& p : storage::select(
           hr::candidate_profile_v2_table(),
           storage::keyed_where(hr::candidate_profile_v2_table(), "data_id", std::move(ids), tenant),
           {{"data_id", "signals_json"}, "", -1, 0})) {
    const Json& s = p["signals_json"];
    if (s.is_object() && !s.empty()) out.insert(json_str(p, "data_id"));
  }
  return out;
}

// Whom a start belongs to, decided before anything is written.
struct TakerMatch {
  std::string data_id;    // empty: a walk-in, made only when the start goes ahead
  bool by_phone = false;  // phone and name both agree with the record
  bool by_name = false;   // the name alone, on a candidate without a phone
};

TakerMatch takers_match_candidate(const std::string& tenant, const Json& session,
                                  const std::string& name, const std::string& phone) {
  const auto job_id = takers_opt_int(session, "linked_job_id");
  const std::string key = takers_name_key(name);
  const std::vector<Json> pool = takers_pool(tenant, job_id, key, phone);

  // A phone binds only together with the name: a phone number is no proof
  // of who is typing. A taker whose phone is on a candidate's record under
  // another name is a walk-in HR may merge.
  if (!phone.empty()) {
    bool phone_on_record = false;
    std::vector<const Json*> agreeing;
    for (const Json& c : pool) {
      if (json_str(c, "phone") != phone) continue;
      if (takers_names_agree(key, c, true))
        agreeing.push_back(&c);
      else if (json_str(c, "source") != "exam_walk_in")
        phone_on_record = true;  // a walk-in's phone proves nobody's identity
    }
    if (!agreeing.empty()) {
      // Several records of one person: the profiled one, else a record
      // that is no walk-in, else the oldest.
      const std::set<std::string> profiled = takers_with_profile(tenant, agreeing);
      const Json* best = agreeing.front();
      for (const Json* c : agreeing)
        if (profiled.count(json_str(*c, "data_id"))) {
          best = c;
          break;
        }
      if (!profiled.count(json_str(*best, "data_id")))
        for (const Json* c : agreeing)
          if (json_str(*c, "source") != "exam_walk_in") {
            best = c;
            break;
          }
      return {json_str(*best, "data_id"), true, false};
    }
    if (phone_on_record) return {};
  }
  // The name alone binds only to the one pool candidate of that name, and
  // only when no phone on record could contradict the taker.
  std::vector<const Json*> named;
  for (const Json& c : pool)
    if (takers_names_agree(key, c, false)) named.push_back(&c);
  if (named.size() == 1 && json_str(*named.front(), "phone").empty())
    return {json_str(*named.front(), "data_id"), false, true};
  return {};
}

// A walk-in record for a taker who matched nobody.
std::string takers_new_walk_in(const std::string& tenant, const Json& session,
                               const std::string& name, const std::string& phone) {
  const auto job_id = takers_opt_int(session, "linked_job_id");
  const std::string data_id = "exam:" + core::to_hex(auth::random_bytes(6)).substr(0, 12);
  storage::insert(hr::candidates_table(), {{"data_id", data_id},
                                           {"tenant_id", tenant},
                                           {"name", name},
                                           {"phone", phone.empty() ? Json() : Json(phone)},
                                           {"source", "exam_walk_in"},
                                           {"job_id", job_id ? Json(*job_id) : Json()}});
  return data_id;
}

// A resume by name and phone: a secret of its own, within the attempt's
// bound of such resumes (past it, the attempt counts as being answered).
Json takers_resumed_answer(int64_t attempt_id, const Json& session, const std::string& tenant) {
  auto secret = issue_resume_secret(attempt_id, tenant);
  if (!secret) {
    takers_log()->warn("[exam] attempt#{} 按手机号续答已达上限 {} 次，拒绝", attempt_id,
                       phone_resumes_bound());
    throw http::HttpException(409, "该测验正在作答中，请稍后再试");
  }
  return {{"attempt_id", attempt_id},
          {"question_count", session["question_count"]},
          {"resumed", true},
          {"attempt_secret", *secret}};
}

bool takers_phone_ok(const std::string& phone) {
  if (phone.size() < 10 || phone.size() > 15) return false;
  for (char c : phone)
    if (c < '0' || c > '9') return false;
  return true;
}

// A resumed attempt without essay texts gets them now, when the session
// has essay items and the candidate's profile has texts.
// A request made with one of the attempt's secrets: the device holding it
// is at work on it, the same as when it answers, so a start by name and
// phone waits (last_answer_at is the time the holder was last heard from).
void takers_mark_active(int64_t attempt_id) {
  storage::update(hr::exam_attempt_table(),
                  {{"last_answer_at", core::to_stored_text(core::now_utc())}},
                  storage::Where().eq("id", attempt_id).is_null("finished_at"));
}

void takers_fill_essays(Json& change, const Json& attempt, const std::string& tenant,
                        size_t essays) {
  if (essays == 0 || !takers_list_of(attempt, "essay_questions_json").empty()) return;
  Json texts = essay_texts_for(json_str(attempt, "data_id"), tenant, essays);
  if (!texts.empty()) change["essay_questions_json"] = dump_stored(texts);
}

// Starts for one phone in one session are taken one at a time: starts that
// arrive together then find the attempt the first one made (and resume it
// within the bound) instead of each making an attempt and a walk-in of its
// own.
std::mutex& takers_phone_start_lock(int64_t session_id, const std::string& phone) {
  static std::array<std::mutex, 64> locks;
  const size_t h = std::hash<std::string>{}(phone) ^ std::hash<int64_t>{}(session_id);
  return locks[h % locks.size()];
}

}  // namespace

std::string taker_name_error(std::string_view raw) {
  const std::string name(core::trim(raw));
  if (name.empty()) return "姓名必填";
  std::u32string cps;
  try {
    cps = utf8::utf8to32(name);
  } catch (const std::exception&) {
    return "姓名含不允许的特殊字符";
  }
  if (cps.size() < 2) return "姓名至少 2 个字符";
  if (cps.size() > 30) return "姓名不能超过 30 个字符";
  for (char32_t c : cps)
    if (std::u32string_view(U"<>\"'\\;{}[]()").find(c) != std::u32string_view::npos)
      return "姓名含不允许的特殊字符";
  bool any_cjk = false;
  for (char32_t c : cps) any_cjk = any_cjk || takers_is_cjk(c);
  if (any_cjk) {
    for (char32_t c : cps)
      if (!takers_is_cjk(c) && c != 0x00B7 && !takers_is_space(c))
        return "中文姓名仅含汉字（2-15 字），可含「·」";
    if (cps.size() > 15) return "中文姓名仅含汉字（2-15 字），可含「·」";
  } else {
    for (char32_t c : cps)
      if (!takers_is_latin(c) && !takers_is_space(c) && c != U'-' && c != U'\'')
        return "英文姓名仅含字母 / 空格 / - / '（2-30 字符）";
  }
  std::set<char32_t> distinct;
  for (char32_t c : cps)
    if (c != U' ') distinct.insert(c);
  if (distinct.size() == 1) return "姓名不能为单一重复字符";
  return "";
}

Json public_session_info(const std::string& token) {
  const Json session = takers_live_session(token, "测验链接无效");
  const std::string tenant = json_str(session, "tenant_id");
  const ItemList items = items_of(session);
  const std::string type = json_str(session, "test_type", "combined");
  const auto paper_id = takers_opt_int(session, "paper_id");
  const bool promotion = is_promotion(type) || paper_id.has_value();
  int limit = resolve_time_limit_minutes(items);
  if (promotion) {
    auto paper = takers_paper(paper_id, tenant);
    const int64_t duration = paper ? json_int(*paper, "duration_min") : 0;
    if (duration != 0) {
      ItemList others;
      for (const ExamItem& it : items)
        if (it.bank != "promotion") others.push_back(it);
      limit = static_cast<int>(duration) + (others.empty() ? 0 : resolve_time_limit_minutes(others));
    }
  }
  const bool has_job = session["linked_job_id"].is_number_integer();
  std::string title = "综合测评";
  std::string intro = "本测评帮助你了解自己的认知能力、性格倾向与兴趣方向。请凭直觉如实作答即可。";
  if (promotion) {
    title = "晋升考核";
    intro = "本次为岗位晋升书面考核，请结合公司实际产品、账号与经营数据作答，写出分析逻辑。";
  } else if (has_job) {
    title = "入职测试";
    intro = "请按照题目要求作答，每题选择一个最符合的选项即可。";
  }
  return {{"session_id", session["id"]},
          {"test_type", type},
          {"question_count", static_cast<int64_t>(items.size())},
          {"time_limit_minutes", limit},
          {"phone_required", !promotion && has_job},
          {"has_linked_job", has_job},
          {"is_promotion", promotion},
          {"employee_required", false},
          {"target_grade", promotion ? session["target_grade"] : Json()},
          {"display_title", title},
          {"intro", intro}};
}

Json essay_texts_for(const std::string& data_id, const std::string& tenant_id, size_t n) {
  Json out = Json::array();
  if (data_id.empty() || n == 0) return out;
  auto profile = storage::select_one(hr::candidate_profile_v2_table(),
                                     storage::Where().eq("data_id", data_id).eq("tenant_id", tenant_id));
  if (!profile) return out;
  const Json& signals = (*profile)["signals_json"];
  if (!signals.is_object() || signals.empty()) return out;
  const Json* qs = nullptr;
  if (auto sm = signals.find("signal_map"); sm != signals.end() && sm->is_object())
    if (auto we = sm->find("work_experience"); we != sm->end() && we->is_object())
      if (auto vq = we->find("verification_questions"); vq != we->end() && vq->is_array())
        qs = &*vq;
  if (!qs) return out;
  for (const Json& q : *qs) {
    std::string text = q.is_string() ? q.get<std::string>() : (q.is_null() ? "" : q.dump());
    text = std::string(core::trim(text));
    if (text.empty()) continue;
    out.push_back(text);
    if (out.size() >= n) break;
  }
  return out;
}

int64_t max_attempts_per_session() {
  return std::clamp<long long>(
      env::get_int("EXAM_MAX_ATTEMPTS_PER_SESSION", kMaxAttemptsPerSessionDefault), 1,
      100000000);
}

Json start_attempt(const StartAttemptInput& in) {
  if (!allow_attempt_start(in.client_address))
    throw http::HttpException(429, "请求过于频繁，请稍后再试", {{"Retry-After", "60"}});
  const std::string name(core::trim(in.name));
  const std::string phone(core::trim(in.phone));
  if (std::string err = taker_name_error(name); !err.empty()) throw http::HttpException(400, err);
  const Json session = takers_live_session(in.token, "Not Found");
  const std::string tenant = json_str(session, "tenant_id");
  const int64_t session_id = session["id"].get<int64_t>();
  const ItemList items = items_of(session);
  const std::string type = json_str(session, "test_type", "combined");
  const bool promotion = is_promotion(type);

  // Resuming with the attempt's own secret.
  if (in.attempt_id && attempt_secret_matches(*in.attempt_id, in.attempt_secret)) {
    auto earlier = storage::select_one(
        hr::exam_attempt_table(),
        storage::Where().eq("id", *in.attempt_id).eq("session_id", session_id).is_null("finished_at"));
    if (earlier) {
      takers_mark_active(*in.attempt_id);
      // The attempt keeps the name and phone it was bound by: what a
      // resume types never renames it nor points it at somebody else.
      Json change = Json::object();
      takers_fill_essays(change, *earlier, tenant, takers_count_bank(items, "essay"));
      if (!change.empty())
        storage::update(hr::exam_attempt_table(), change, storage::Where().eq("id", *in.attempt_id));
      return {{"attempt_id", *in.attempt_id},
              {"question_count", session["question_count"]},
              {"resumed", true},
              {"attempt_secret", in.attempt_secret}};
    }
  }

  // Every path below may store a new attempt (and a walk-in candidate).
  auto check_room = [&] {
    if (storage::count(hr::exam_attempt_table(), storage::Where().eq("session_id", session_id)) >=
        max_attempts_per_session())
      throw http::HttpException(403, "该测验人数已满，请联系 HR");
  };

  if (promotion) {
    check_room();
    const std::string employee(core::trim(in.employee_id));
    const int64_t id = storage::insert(
        hr::exam_attempt_table(),
        {{"tenant_id", tenant},
         {"session_id", session_id},
         {"candidate_name", name},
         {"phone", ""},
         {"subject_type", "employee"},
         {"employee_id", employee.empty() ? Json() : Json(employee)},
         {"promotion_paper_id", session["paper_id"]},
         {"started_at", core::to_stored_text(core::now_utc())},
         {"last_answer_at", core::to_stored_text(core::now_utc())}});
    return {{"attempt_id", id},
            {"question_count", session["question_count"]},
            {"attempt_secret", issue_attempt_secret(id, tenant)}};
  }

  if (session["linked_job_id"].is_number_integer() && phone.empty())
    throw http::HttpException(400, "本场测试关联岗位，手机号必填");
  if (!phone.empty() && !takers_phone_ok(phone))
    throw http::HttpException(400, "请输入正确的手机号");

  const size_t essays = takers_count_bank(items, "essay");
  std::unique_lock<std::mutex> phone_turn;
  if (!phone.empty()) phone_turn = std::unique_lock(takers_phone_start_lock(session_id, phone));
  // Whom this start belongs to, decided before anything is written.
  const TakerMatch match = takers_match_candidate(tenant, session, name, phone);
  // Resuming by the same phone.
  if (!phone.empty()) {
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    newest.limit = 50;
    const auto earlier = storage::select(hr::exam_attempt_table(),
                                         storage::Where()
                                             .eq("session_id", session_id)
                                             .eq("phone", phone)
                                             .is_null("finished_at"),
                                         newest);
    // The phone alone is no proof of being the taker who began: only the
    // same name continues (on any device); the attempt, its name and its
    // secret stay as they are for anyone else.
    const std::string key = takers_name_key(name);
    const Json* own = nullptr;
    for (const Json& e : earlier)
      if (takers_name_key(json_str(e, "candidate_name")) == key) {
        own = &e;
        break;
      }
    if (own) {
      const int64_t id = (*own)["id"].get<int64_t>();
      // Somebody is answering on this attempt right now: whoever else knows
      // the name and phone waits, so an attempt in progress is not taken
      // over from another device.
      if (auto last = core::parse_timestamp(json_str(*own, "last_answer_at"));
          last && core::now_utc() - *last < kAnsweringWindow) {
        takers_log()->warn("[exam] attempt#{} 作答中，拒绝按手机号续答（场次 {}）", id, session_id);
        throw http::HttpException(409, "该测验正在作答中，请稍后再试");
      }
      Json change = Json::object();
      takers_fill_essays(change, *own, tenant, essays);
      if (!change.empty())
        storage::update(hr::exam_attempt_table(), change, storage::Where().eq("id", id));
      return takers_resumed_answer(id, session, tenant);
    }
    // An unfinished attempt under another name holds the phone; a start
    // whose name and phone both agree with a candidate's record is that
    // candidate and gets an attempt of its own.
    if (!earlier.empty() && !match.by_phone) {
      takers_log()->warn("[exam] attempt#{} 同一手机号以另一姓名开始测验，已拒绝（场次 {}）",
                         json_int(earlier.front(), "id"), session_id);
      throw http::HttpException(400, "该手机号已有未完成的测验，请用首次填写的姓名继续作答");
    }
  }

  check_room();
  const std::string data_id =
      match.data_id.empty() ? takers_new_walk_in(tenant, session, name, phone) : match.data_id;
  Json row = {{"tenant_id", tenant},
              {"session_id", session_id},
              {"data_id", data_id},
              {"candidate_name", name},
              {"phone", phone},
              {"started_at", core::to_stored_text(core::now_utc())},
              // The start is the holder at work, as every request with the
              // attempt's secret is: a start by the same name and phone
              // right after it waits.
              {"last_answer_at", core::to_stored_text(core::now_utc())}};
  if (match.by_name) row["matched_by"] = "name";
  if (essays > 0) {
    Json texts = essay_texts_for(data_id, tenant, essays);
    if (!texts.empty()) row["essay_questions_json"] = dump_stored(texts);
  }
  const int64_t id = storage::insert(hr::exam_attempt_table(), row);
  return {{"attempt_id", id},
          {"question_count", session["question_count"]},
          {"attempt_secret", issue_attempt_secret(id, tenant)}};
}

AttemptRef open_attempt(int64_t attempt_id, const std::string& token, std::string_view secret,
                        const std::string& not_found_text, bool stamp_active) {
  auto session = takers_session_by_token(token);
  if (!session) throw http::HttpException(404, not_found_text);
  auto attempt = storage::select_one(
      hr::exam_attempt_table(),
      storage::Where().eq("id", attempt_id).eq("session_id", (*session)["id"]));
  if (!attempt) throw http::HttpException(404, not_found_text);
  if (!attempt_secret_matches(attempt_id, secret)) throw http::HttpException(403, "答题凭证无效");
  if (stamp_active) takers_mark_active(attempt_id);
  return {*attempt, *session};
}

size_t consent_log_bound() {
  return static_cast<size_t>(std::clamp<long long>(
      env::get_int("EXAM_CONSENT_LOG_MAX", kConsentLogMaxDefault), 1, 100000));
}

Json record_consent(const AttemptRef& ref, const std::string& event, const std::string& ip,
                    const std::string& user_agent) {
  static const std::set<std::string> events = {"opened", "general", "sensitive", "submitted"};
  if (!events.count(event))
    throw http::HttpException(400, "event 必须是 opened/general/sensitive/submitted");
  const int64_t id = ref.attempt["id"].get<int64_t>();
  const core::Timestamp now = core::now_utc();
  const std::string column = "consent_" + event + "_at";
  storage::db().transaction([&](storage::Connection& c) {
    auto row = storage::select_one(c, hr::exam_attempt_table(), storage::Where().eq("id", id));
    if (!row) throw http::HttpException(404, "attempt 不存在");
    Json log = (*row)["consent_log"].is_array() ? (*row)["consent_log"] : Json::array();
    Json change = Json::object();
    // The log is bounded per attempt (it is rewritten with every event, in
    // one database shared by all tenants); past the bound events still set
    // their consent time but are no longer appended.
    const size_t bound = consent_log_bound();
    if (log.size() < bound) {
      log.push_back({{"ts", core::to_event_ts(now)},
                     {"event", event},
                     {"ip", ip},
                     {"ua", core::utf8_prefix(user_agent, takers_kUserAgentChars)}});
      change["consent_log"] = log;
      if (log.size() == bound)
        takers_log()->warn("[exam] attempt#{} 同意记录已达上限 {} 条，之后的事件不再记入日志", id,
                           bound);
    }
    if ((*row)[column].is_null()) change[column] = core::to_stored_text(now);
    if (!change.empty())
      storage::update(c, hr::exam_attempt_table(), change, storage::Where().eq("id", id));
  });
  return {{"ok", true}, {"event", event}};
}

Json fetch_item(const AttemptRef& ref, int64_t seq) {
  const Json& attempt = ref.attempt;
  if (!attempt["finished_at"].is_null()) throw http::HttpException(400, "已交卷");
  const ItemList items = items_of(ref.session);
  if (seq < 1 || seq > static_cast<int64_t>(items.size()))
    throw http::HttpException(400, "题号越界");
  const ExamItem& item = items[static_cast<size_t>(seq - 1)];
  const std::string key = std::to_string(seq);
  const Json answers = takers_object_of(attempt, "answers_json");
  Json out = {{"seq", seq}, {"total", static_cast<int64_t>(items.size())}, {"bank", item.bank}};
  if (answers.contains(key) && answers[key].is_object() && answers[key].contains("answer"))
    out["selected"] = answers[key]["answer"];

  if (item.bank == "crt" || item.bank == "mbti" || item.bank == "holland") {
    const storage::Table& t = item.bank == "crt"    ? hr::crt_question_table()
                              : item.bank == "mbti" ? hr::mbti_question_table()
                                                    : hr::holland_question_table();
    auto q = storage::select_one(t, storage::Where().eq("id", item.qid));
    const Json row = q ? *q : Json::object();
    if (item.bank == "crt") {
      out["image_url"] = row.value("image_path", Json(""));
      out["options_count"] = row.value("options_count", Json(0));
    } else if (item.bank == "mbti") {
      const Json stem = row.value("stem", Json());
      out["stem"] = stem.is_string() ? stem : Json("");
      out["option_a"] = row.value("option_a", Json(""));
      out["option_b"] = row.value("option_b", Json(""));
    } else {
      out["text"] = row.value("text", Json(""));
    }
    return out;
  }
  if (item.bank == "essay") {
    const Json texts = takers_list_of(attempt, "essay_questions_json");
    if (item.qid >= 1 && item.qid <= static_cast<int64_t>(texts.size())) {
      const Json essay_answers = takers_object_of(attempt, "essay_answers_json");
      out.erase("selected");
      if (essay_answers.contains(key)) out["selected"] = essay_answers[key];
      out["stem"] = texts[static_cast<size_t>(item.qid - 1)];
      out["essay_total"] = texts.size();
    } else {
      out["stem"] = "";
      out["essay_total"] = texts.size();
      out["skip_essay"] = true;
    }
    return out;
  }
  if (item.bank == "promotion") {
    auto paper_id = takers_opt_int(attempt, "promotion_paper_id");
    if (!paper_id) paper_id = takers_opt_int(ref.session, "paper_id");
    auto paper = takers_paper(paper_id, json_str(ref.session, "tenant_id"));
    auto found = paper ? takers_paper_question(*paper, item.qid) : std::nullopt;
    const int64_t total = static_cast<int64_t>(items.size());
    if (!found) {
      out["stem"] = "";
      out["promotion_total"] = total;
      out["skip"] = true;
      return out;
    }
    const Json& q = found->first;
    const Json promo_answers = takers_object_of(attempt, "promotion_answers_json");
    out.erase("selected");
    if (promo_answers.contains(key)) out["selected"] = promo_answers[key];
    out["stem"] = q.value("stem", Json(""));
    out["max_score"] = q.value("max_score", Json());
    out["question_type"] = q.value("question_type", Json("subjective"));
    out["section"] = found->second;
    out["promotion_total"] = total;
    if (q.contains("options") && q["options"].is_array() && !q["options"].empty()) {
      out["options"] = q["options"];
      out["multi"] = takers_is_multi(q);
    }
    return out;
  }
  throw http::HttpException(500, "unknown bank: " + item.bank);
}

void store_answer(const AttemptRef& ref, int64_t seq, std::optional<int64_t> answer,
                  std::optional<std::string> text) {
  const int64_t id = ref.attempt["id"].get<int64_t>();
  // One write per answer: it stamps the attempt active with the answer; a
  // refused answer still stamps it, on its own.
  struct StampRefused {
    int64_t id;
    bool stored = false;
    ~StampRefused() {
      if (stored) return;
      try {
        takers_mark_active(id);
      } catch (const std::exception&) {
        // The refusal is what the taker hears of; the stamp is only activity.
      }
    }
  } stamp{id};
  const ItemList items = items_of(ref.session);
  storage::db().transaction([&](storage::Connection& c) {
    auto row = storage::select_one(c, hr::exam_attempt_table(), storage::Where().eq("id", id));
    if (!row) throw http::HttpException(404, "Not Found");
    if (!(*row)["finished_at"].is_null()) throw http::HttpException(400, "已交卷");
    if (seq < 1 || seq > static_cast<int64_t>(items.size()))
      throw http::HttpException(400, "题号越界");
    const ExamItem& item = items[static_cast<size_t>(seq - 1)];
    const std::string key = std::to_string(seq);
    Json answers = takers_object_of(*row, "answers_json");
    Json change = Json::object();
    if (item.bank == "essay") {
      const std::string t(core::trim(text.value_or("")));
      if (t.empty()) throw http::HttpException(400, "答案文本不能为空");
      Json essay = takers_object_of(*row, "essay_answers_json");
      essay[key] = t;
      change["essay_answers_json"] = dump_stored(essay);
      answers[key] = {{"bank", "essay"}, {"qid", item.qid}, {"answer", "essay"}};
    } else if (item.bank == "promotion") {
      std::string t(core::trim(text.value_or("")));
      if (t.empty() && answer) t = std::to_string(*answer);
      if (t.empty()) throw http::HttpException(400, "答案不能为空");
      Json promo = takers_object_of(*row, "promotion_answers_json");
      promo[key] = t;
      change["promotion_answers_json"] = dump_stored(promo);
      answers[key] = {{"bank", "promotion"}, {"qid", item.qid}, {"answer", "promotion"}};
    } else {
      if (!answer) throw http::HttpException(400, "answer 必填");
      answers[key] = {{"bank", item.bank}, {"qid", item.qid}, {"answer", *answer}};
    }
    change["answers_json"] = dump_stored(answers);
    change["last_answer_at"] = core::to_stored_text(core::now_utc());
    storage::update(c, hr::exam_attempt_table(), change, storage::Where().eq("id", id));
  });
  stamp.stored = true;
}

Json mark_bank_finished(const AttemptRef& ref, const std::string& bank) {
  bool valid = false;
  for (const char* b : VALID_BANKS) valid = valid || bank == b;
  if (!valid) throw http::HttpException(400, "bank 非法: " + bank);
  const int64_t id = ref.attempt["id"].get<int64_t>();
  const std::string column = bank + "_finished_at";
  storage::update(hr::exam_attempt_table(), {{column, core::to_stored_text(core::now_utc())}},
                  storage::Where().eq("id", id).is_null(column));
  auto row = storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", id));
  if (!row) throw http::HttpException(404, "attempt 不存在");
  return {{"ok", true}, {"bank", bank}, {"checkpointed_at", storage::iso_from_stored((*row)[column])}};
}

}  // namespace korvana::domains::exam
