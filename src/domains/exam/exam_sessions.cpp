/*
 * Creates exam sessions behind a random token, lists them and switches them off, keeps reusable
 * module templates, and ties a session to interviews already scheduled. Creation settles the type
 * first, because reuse, the choice of questions and the stored paper all depend on it, and the
 * picked questions are then frozen into the session row. Linking interviews needs the id of a
 * session that is already stored. Session times are written in UTC and turned into China time for
 * display, whereas interview times are compared in China time.
 */
#include "src/domains/exam/exam_sessions.hpp"

#include <chrono>
#include <map>
#include <set>

#include "src/auth/security.hpp"
#include "src/core/clock.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_modules.hpp"
#include "src/domains/exam/exam_pickers.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

constexpr size_t sessions_kTemplateNameChars = 80;
// One week (7 * 24). Used only for the interview window in link_scheduled_interviews; a session
// created without a lifetime gets no expiry at all.
constexpr int64_t sessions_kDefaultLinkHours = 168;

// A missing key, a null, a string or a fraction gives nullopt: 7 is read, "7" and 7.0 are not.
// Columns that may be NULL can therefore be read without a check first.
std::optional<int64_t> sessions_opt_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

Json sessions_opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// Serves both a row read from the table and one just built for the insert, so the latter must have
// its id set first. The lookups on the const row have no fallback for a missing key.
Json sessions_session_record(const Json& row) {
  const std::string token = json_str(row, "token");
  return {{"ok", true},
          {"id", row["id"]},
          {"token", token},
          {"test_type", row["test_type"]},
          {"question_count", row["question_count"]},
          {"exam_url", exam_url(token)},
          {"qr_url", qr_url(token)}};
}

// A composition with at least one module.
bool sessions_has_modules(const Json& composition) {
  return composition.is_array() && !composition.empty();
}

// The module label, or the key itself when the registry does not know it.
std::string sessions_label_of(const std::string& key) {
  const ModuleSpec* mod = find_module(key);
  return mod ? mod->label : key;
}

// Null for anything but a timestamp that parses, so a bad stored value becomes an empty field, not
// an error.
Json sessions_cn_iso(const Json& stored_utc) {
  if (!stored_utc.is_string()) return nullptr;
  auto t = core::parse_timestamp(stored_utc.get<std::string>());
  if (!t) return nullptr;
  return core::to_iso(core::to_cn_from_utc(*t));
}

// The order of the tests is the precedence: a composition overrides both type and count, and
// combined_full ignores count. An empty result is not an error here; create_session_internal turns
// it into a 400.
ItemList sessions_items_for(const std::string& type, int64_t count, const CreateSessionArgs& a,
                            const std::optional<int64_t>& paper_id) {
  if (sessions_has_modules(a.composition))
    return build_from_composition(a.composition, a.tenant_id);
  if (type == "combined_full") return pick_combined_full();
  if (type == "combined") return pick_combined(count);
  if (const ModuleSpec* mod = find_module(type)) return mod->pick(count, a.tenant_id, paper_id);
  return {};  // "custom" without a composition
}

}  // namespace

// Looks across all tenants and counts switched-off and expired sessions too, since the token is
// the only condition. Only the id column is read.
bool session_token_exists(const std::string& token) {
  return storage::select_one(hr::exam_session_table(), storage::Where().eq("token", token),
                             storage::SelectOptions{{"id"}, "", -1, 0})
      .has_value();
}

std::string exam_url(const std::string& token) { return "/exam/s/" + token; }
std::string qr_url(const std::string& token) { return "/api/exam/qr/" + token; }

// 8 random bytes make a 64-bit token. The base64url alphabet has no "/" or "+", so the token fits
// into the paths above without escaping.
std::string new_session_token() { return auth::base64url_encode(auth::random_bytes(8)); }

// Shifts UTC to China time before cutting to the minute, so the date can change: a stored
// 2024-05-01 16:30 shows as 2024-05-02 00:30. Null or unparseable input gives an empty string,
// which is how a session without expiry appears in the list.
std::string cn_minutes_text(const Json& stored_utc) {
  if (!stored_utc.is_string()) return "";
  auto t = core::parse_timestamp(stored_utc.get<std::string>());
  if (!t) return "";
  const core::CivilTime c = core::civil(core::to_cn_from_utc(*t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute);
  return buf;
}

// The steps run from settling the type, through reuse of a live session, to picking questions,
// checking the job and inserting. Each failure throws a 400 before the insert, so a refused
// request leaves no row behind.
Json create_session_internal(const CreateSessionArgs& a) {
  std::string type = core::lower(a.test_type);
  std::optional<int64_t> paper_id = a.paper_id;
  // A composition replaces the caller's test_type. The first promotion module decides the type and
  // also the paper, even when it names none: with paper_id 9 in the arguments and 5 in the module,
  // the session gets paper 5.
  if (sessions_has_modules(a.composition)) {
    type = "custom";
    for (const Json& m : a.composition) {
      if (!m.is_object() || json_str(m, "key") != "promotion") continue;
      type = "promotion";
      paper_id = sessions_opt_int(m, "paper_id");
      break;
    }
  }
  // A composition with a promotion module drops the job link.
  const bool drop_job = sessions_has_modules(a.composition) && type == "promotion";
  const bool has_job = !drop_job && a.linked_job_id.has_value();
  const int64_t job_id = has_job ? *a.linked_job_id : 0;
  // Checked after the composition has had its say, so a caller's unknown test_type is refused only
  // when no modules are given.
  if (!is_valid_test_type(type)) throw http::HttpException(400, "test_type 非法: " + type);

  // Only sessions tied to a job are reused, matched by tenant, job and settled type. Just the
  // newest active one is looked at: if it has expired, a new session is made even when an older
  // one would still be valid.
  if (a.reuse_if_active && has_job) {
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    newest.limit = 1;
    auto live = storage::select_one(hr::exam_session_table(),
                                    storage::Where()
                                        .eq("tenant_id", a.tenant_id)
                                        .eq("linked_job_id", job_id)
                                        .eq("test_type", type)
                                        .eq("is_active", true),
                                    newest);
    if (live) {
      const Json& exp = (*live)["expires_at"];
      auto expires = exp.is_string() ? core::parse_timestamp(exp.get<std::string>()) : std::nullopt;
      // A null expiry means the session never runs out. A text that does not parse counts as
      // expired, so it leads to a new session.
      if (exp.is_null() || (expires && *expires > core::now_utc())) {
        Json record = sessions_session_record(*live);
        record["reused"] = true;
        return record;
      }
    }
  }

  // Zero is treated like no count and takes the type's default. It has no effect on a composition,
  // whose modules are built without it.
  const int64_t count =
      a.question_count && *a.question_count != 0 ? *a.question_count : default_count_for_type(type);
  const ItemList items = sessions_items_for(type, count, a, paper_id);
  if (items.empty()) throw http::HttpException(400, "题量非法或题库为空");

  std::optional<int64_t> team_id = a.team_id;
  if (has_job) {
    // The tenant is part of the lookup, so another company's job id is answered just like one that
    // does not exist. A team given by the caller wins; otherwise the session takes the job's team,
    // which may be null.
    auto job = storage::select_one(hr::jobs_table(),
                                   storage::Where().eq("id", job_id).eq("tenant_id", a.tenant_id));
    if (!job) throw http::HttpException(400, "岗位 " + std::to_string(job_id) + " 不存在");
    if (!team_id) team_id = sessions_opt_int(*job, "team_id");
  }

  const std::string token = new_session_token();
  const core::Timestamp now = core::now_utc();
  // Stays null when ttl_hours is missing or 0, and the reuse check above reads that null as no
  // expiry. With 24, the link ends one day after now, in UTC.
  Json expires_at;
  if (a.ttl_hours && *a.ttl_hours != 0)
    expires_at = core::to_stored_text(now + std::chrono::hours(*a.ttl_hours));
  const bool promotion = type == "promotion";
  // question_count holds the number of items actually picked, which can differ from the number
  // asked for. Paper and target grade are kept for promotion sessions only, so a paper_id sent
  // with another type is dropped here.
  Json row = {{"tenant_id", a.tenant_id},
              {"token", token},
              {"test_type", type},
              {"question_count", static_cast<int64_t>(items.size())},
              {"question_ids_json", items_to_json(items)},
              {"linked_job_id", has_job ? Json(job_id) : Json()},
              {"team_id", sessions_opt_json(team_id)},
              {"created_at", core::to_stored_text(now)},
              {"expires_at", expires_at},
              {"is_active", true},
              {"paper_id", promotion ? sessions_opt_json(paper_id) : Json()},
              {"target_grade", promotion && a.target_grade ? Json(*a.target_grade) : Json()},
              {"composition_json", sessions_has_modules(a.composition) ? a.composition : Json()}};
  row["id"] = storage::insert(hr::exam_session_table(), row);
  return sessions_session_record(row);
}

// Returns only the interviews this call has attached. One that already has an exam session is left
// as it is, so a second call for another session takes nothing away from the first.
Json link_scheduled_interviews(int64_t session_id, const std::string& tenant_id,
                               std::optional<int64_t> ttl_hours, const Json& viewer) {
  const int64_t hours = ttl_hours && *ttl_hours != 0 ? *ttl_hours : sessions_kDefaultLinkHours;
  // The bounds are China time, unlike the UTC used for sessions, because scheduled_at is compared
  // with them as stored text. With the default, a call on the 1st at 12:00 covers the 1st at 10:00
  // up to the 8th at 12:00, both ends included.
  const core::Timestamp now_cn = core::now_cn();
  const std::string from = core::to_stored_text(now_cn - std::chrono::hours(2));
  const std::string to = core::to_stored_text(now_cn + std::chrono::hours(hours));
  const auth::SqlCondition visible =
      hr::access::candidate_visibility_filter(viewer, "c.owner_user_id", "c.team_id");
  // A LEFT JOIN keeps an interview whose candidate row is missing, as far as the visibility
  // condition lets it through. That condition is in brackets so that an OR inside it cannot loosen
  // the tenant and time limits.
  std::string sql =
      "SELECT ir.id AS id, ir.data_id AS data_id, ir.scheduled_at AS scheduled_at, "
      "ir.match_code AS match_code, c.name AS name FROM interview_record ir "
      "LEFT JOIN candidates c ON c.data_id = ir.data_id AND c.tenant_id = ir.tenant_id "
      "WHERE ir.tenant_id = ? AND ir.status = 'scheduled' AND ir.exam_session_id IS NULL "
      "AND ir.scheduled_at >= ? AND ir.scheduled_at <= ? AND (" +
      visible.sql + ") ORDER BY ir.scheduled_at, ir.id";
  storage::Params params = {tenant_id, from, to};
  // The visibility values must come last, because their placeholders follow the tenant and the two
  // bounds in the SQL text.
  params.insert(params.end(), visible.params.begin(), visible.params.end());

  hr::interview_record_table();
  return storage::db().transaction([&](storage::Connection& c) {
    Json linked = Json::array();
    for (const Json& r : c.query(sql, params)) {
      // The update repeats the test for a null exam_session_id, so an interview that no longer
      // meets it changes 0 rows and is left out of the answer.
      const int changed = storage::update(
          c, hr::interview_record_table(), {{"exam_session_id", session_id}},
          storage::Where().eq("id", r["id"]).eq("tenant_id", tenant_id).is_null("exam_session_id"));
      if (changed == 0) continue;
      linked.push_back({{"interview_id", r["id"]},
                        {"data_id", r["data_id"]},
                        {"candidate_name", r["name"].is_string() ? r["name"] : Json("")},
                        {"scheduled_at", storage::iso_from_stored(r["scheduled_at"])},
                        {"match_code", r["match_code"]}});
    }
    return linked;
  });
}

// Accepts a null or malformed composition as an empty list. An entry that is not an object still
// yields a module, with an empty key and null count and paper_id, so modules keeps the length and
// order of composition.
Json template_brief(const Json& row) {
  Json composition = row.value("composition_json", Json::array());
  if (!composition.is_array()) composition = Json::array();
  Json modules = Json::array();
  for (const Json& m : composition) {
    const std::string key = m.is_object() ? json_str(m, "key") : "";
    modules.push_back({{"key", key},
                       {"label", sessions_label_of(key)},
                       {"count", m.is_object() ? m.value("count", Json()) : Json()},
                       {"paper_id", m.is_object() ? m.value("paper_id", Json()) : Json()}});
  }
  return {{"id", row["id"]},
          {"name", row["name"]},
          {"composition", composition},
          {"modules", modules},
          {"created_at", sessions_cn_iso(row.value("created_at", Json()))}};
}

Json create_template(const std::string& tenant_id, std::optional<int64_t> user_id,
                     const std::string& name, const Json& composition) {
  // Emptiness is tested on the cleaned name, so one that cleaning reduces to nothing is refused as
  // well.
  const std::string trimmed = core::clean_name(name);
  if (trimmed.empty()) throw http::HttpException(400, "模板名不能为空");
  // The result is not looked at, so an invalid composition stops the insert only by an exception
  // from this call.
  validate_composition(composition);
  Json row = {{"tenant_id", tenant_id},
              {"name", core::utf8_prefix(trimmed, sessions_kTemplateNameChars)},
              {"composition_json", composition},
              {"created_by", user_id.value_or(0)}};
  const int64_t id = storage::insert(hr::exam_template_table(), row);
  // Read back because the answer shows created_at, which is not among the values passed to the
  // insert.
  auto stored = storage::select_one(hr::exam_template_table(), storage::Where().eq("id", id));
  return template_brief(*stored);
}

Json list_templates(const std::string& tenant_id) {
  storage::SelectOptions opts;
  // The id settles the order of templates with the same update time, so the list does not shuffle
  // between calls.
  opts.order_by = "updated_at DESC, id DESC";
  Json out = Json::array();
  for (const Json& row : storage::select(hr::exam_template_table(),
                                         storage::Where().eq("tenant_id", tenant_id), opts))
    out.push_back(template_brief(row));
  return out;
}

void delete_template(const std::string& tenant_id, int64_t template_id) {
  // The number of removed rows is the existence check: 0 means the id is unknown or belongs to
  // another company, and both get the same 404.
  const int n = storage::remove(hr::exam_template_table(),
                                storage::Where().eq("id", template_id).eq("tenant_id", tenant_id));
  if (n == 0) throw http::HttpException(404, "模板不存在或不属于本企业");
}

// Returns the stored row itself, not the brief form, so the caller finds the modules under
// composition_json.
Json template_for_session(const std::string& tenant_id, int64_t template_id) {
  auto row = storage::select_one(hr::exam_template_table(),
                                 storage::Where().eq("id", template_id).eq("tenant_id", tenant_id));
  if (!row) throw http::HttpException(404, "组合模板不存在或不属于本企业");
  return *row;
}

// Reads the visible sessions once, then fetches attempt counts, job titles and paper titles in one
// query each and joins them in memory. The number of queries thus stays the same however many
// sessions there are.
Json list_sessions(const Json& viewer, const std::string& tenant_id, bool include_inactive) {
  const auth::SqlCondition visible = exam_session_visibility_filter(viewer, "team_id", "test_type");
  storage::Where where;
  where.eq("tenant_id", tenant_id).raw(visible.sql, visible.params);
  if (!include_inactive) where.eq("is_active", true);
  storage::SelectOptions opts;
  opts.order_by = "created_at DESC, id DESC";
  const std::vector<Json> rows = storage::select(hr::exam_session_table(), where, opts);

  std::vector<Json> ids, job_ids, paper_ids;
  for (const Json& r : rows) {
    ids.push_back(r["id"]);
    if (r["linked_job_id"].is_number_integer()) job_ids.push_back(r["linked_job_id"]);
    if (r["paper_id"].is_number_integer()) paper_ids.push_back(r["paper_id"]);
  }
  std::map<int64_t, std::pair<int64_t, int64_t>> counts;
  // Without sessions the IN list would have nothing between its brackets, so the query is skipped
  // and the map stays empty.
  if (!ids.empty()) {
    std::string sql =
        "SELECT session_id, COUNT(*) AS n, "
        "SUM(CASE WHEN finished_at IS NOT NULL THEN 1 ELSE 0 END) AS f "
        "FROM exam_attempt WHERE tenant_id = ? AND session_id IN (";
    storage::Params params = {tenant_id};
    // One placeholder per session, pushed in step with its value; the tenant is already first in
    // params. Three ids give "?, ?, ?" and four parameters.
    for (size_t i = 0; i < ids.size(); ++i) {
      sql += i ? ", ?" : "?";
      params.push_back(ids[i]);
    }
    sql += ") GROUP BY session_id";
    hr::exam_attempt_table();
    storage::db().read([&](storage::Connection& c) {
      for (const Json& r : c.query(sql, params))
        counts[r["session_id"].get<int64_t>()] = {json_int(r, "n"), json_int(r, "f")};
    });
  }
  std::map<int64_t, std::string> job_titles, paper_titles;
  for (const Json& j : storage::select(
           hr::jobs_table(), storage::Where().eq("tenant_id", tenant_id).in("id", job_ids),
           {{"id", "title"}, "", -1, 0}))
    job_titles[j["id"].get<int64_t>()] = json_str(j, "title");
  for (const Json& p :
       storage::select(hr::promotion_paper_table(),
                       storage::Where().eq("tenant_id", tenant_id).in("id", paper_ids),
                       {{"id", "title"}, "", -1, 0}))
    paper_titles[p["id"].get<int64_t>()] = json_str(p, "title");

  Json items = Json::array();
  for (const Json& r : rows) {
    const int64_t id = r["id"].get<int64_t>();
    const std::string token = json_str(r, "token");
    const std::string type =
        r["test_type"].is_string() ? r["test_type"].get<std::string>() : "combined";
    const auto job_id = sessions_opt_int(r, "linked_job_id");
    const auto paper_id = sessions_opt_int(r, "paper_id");
    // Ends up at end() both for a session without a job and for a job id the tenant's query did
    // not return; the linked title is then null.
    const auto job_it = job_id ? job_titles.find(*job_id) : job_titles.end();
    Json name;
    std::string subtitle = token;
    // The first matching branch names the session: promotion, then custom, then job title. A
    // paper_id alone is enough for the promotion branch. When none matches, name stays null and
    // the subtitle is the bare token.
    if (type == "promotion" || paper_id) {
      auto p = paper_id ? paper_titles.find(*paper_id) : paper_titles.end();
      // A paper that was not found, or has an empty title, falls back to the general name.
      name = p != paper_titles.end() && !p->second.empty() ? p->second : "晋升考核";
      const std::string grade = json_str(r, "target_grade");
      if (!grade.empty()) subtitle = grade + " · " + token;
    } else if (type == "custom" && r["composition_json"].is_array()) {
      name = "综合素质测评";
      std::vector<std::string> labels;
      for (const Json& m : r["composition_json"]) {
        const std::string key = m.is_object() ? json_str(m, "key") : "";
        // Keys the registry does not know are left out here, while template_brief shows them as
        // they are. If no label remains, the subtitle keeps the token.
        if (const ModuleSpec* mod = find_module(key)) labels.push_back(mod->label);
      }
      if (!labels.empty()) subtitle = core::join(labels, " + ");
    } else if (job_it != job_titles.end()) {
      name = job_it->second;
    }
    // A session nobody has started has no group in the count query, hence the pair of zeros. Five
    // attempts with three finished give {5, 3}.
    const auto c = counts.count(id) ? counts[id] : std::pair<int64_t, int64_t>{0, 0};
    items.push_back(
        {{"id", id},
         {"token", token},
         {"name", name},
         {"subtitle", subtitle},
         {"test_type", type},
         {"question_count", r["question_count"]},
         {"linked_job_id", sessions_opt_json(job_id)},
         {"linked_job_title", job_it != job_titles.end() ? Json(job_it->second) : Json()},
         {"created_at", cn_minutes_text(r["created_at"])},
         {"expires_at", cn_minutes_text(r["expires_at"])},
         {"is_active", r["is_active"]},
         {"attempt_count", c.first},
         {"finished_count", c.second},
         {"avg_raw_score", nullptr}});
  }
  return {{"items", items}};
}

// A session the viewer may not see gets the same 404 as a missing one, so the answer does not
// reveal that it exists. Only the flag changes: the row stays, still appears in list_sessions with
// include_inactive, and a repeated call does no harm.
void deactivate_session(const Json& viewer, const std::string& tenant_id, int64_t session_id) {
  auto row = storage::select_one(hr::exam_session_table(),
                                 storage::Where().eq("id", session_id).eq("tenant_id", tenant_id));
  if (!row || !can_view_exam_session(viewer, sessions_opt_int(*row, "team_id"),
                                     json_str(*row, "test_type")))
    throw http::HttpException(404, "Not Found");
  storage::update(hr::exam_session_table(), {{"is_active", false}},
                  storage::Where().eq("id", session_id).eq("tenant_id", tenant_id));
}

}  // namespace korvana::domains::exam
