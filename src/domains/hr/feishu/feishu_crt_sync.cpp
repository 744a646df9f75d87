/*
 * Copies a finished exam attempt from the local tables to Feishu. sync_attempt drives it: it reads
 * the settings, gets a user token, loads the attempt with its session and job, and has summary_row
 * build the columns. That row goes to the summary table, which is created if no id is configured,
 * and part of it to the candidate's row in the job's table. The record id and the last failure are
 * kept on the attempt, so a later run updates the same row. summary_configured answers separately,
 * from a cached look at the settings, whether there is a target.
 */
#include "src/domains/hr/feishu/feishu_crt_sync.hpp"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include "src/config/config_io.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/attempt_candidate.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/feishu/bitable.hpp"
#include "src/feishu/bitable_admin.hpp"
#include "src/feishu/oauth.hpp"
#include "src/feishu/open_api.hpp"
#include "src/feishu/table_creation.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::feishu {
namespace {

namespace hr = domains::hr;

auto& crt_sync_log() {
  static auto l = core::logger("webapp.feishu_crt_sync");
  return l;
}

// A setting from the configuration files, else the process environment.
std::string crt_sync_setting(const Json& files, const char* key) {
  // A value of blanks only counts as unset, so the environment still gets its turn.
  std::string v(core::trim(json_str(files, key)));
  return v.empty() ? std::string(core::trim(env::get_or(key))) : v;
}

// Where the summary goes: an app and a bitable. Without both it has none.
bool crt_sync_has_target(const Json& files) {
  return !crt_sync_setting(files, "FEISHU_APP_ID").empty() &&
         !crt_sync_setting(files, "FEISHU_BITABLE_APP_TOKEN").empty();
}

// Names both configuration files as they are now (path, inode, size, time
// of the last write): a save replaces a file, an edit changes its size or
// time.
std::string crt_sync_files_stamp() {
  std::string stamp;
  for (const auto& path :
       {config::config_io::project_env_path(), config::config_io::config_env_path()}) {
    stamp += path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file has its own mark, so creating or deleting one changes the stamp just as an
      // edit does.
      stamp += "|-\n";
      continue;
    }
    stamp += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return stamp;
}

korvana::feishu::FeishuReply crt_sync_call(const std::string& method, const std::string& path,
                                           const Json& body, const std::string& token,
                                           int seconds = 15) {
  return korvana::feishu::call(
      method, path, body,
      korvana::feishu::CallOptions{.bearer = token, .timeout = std::chrono::seconds(seconds)});
}

std::string crt_sync_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

Json crt_sync_parse(const Json& v) {
  // The exam results are stored as JSON text. A column that is not a string, or text that does not
  // parse, gives null, which callers test with is_object().
  return v.is_string() ? parse_json_or(v.get<std::string>(), nullptr) : Json();
}

std::optional<long long> crt_sync_millis(const Json& row, const char* key) {
  auto ts = core::parse_timestamp(crt_sync_text(row, key));
  if (!ts) return std::nullopt;
  // Epoch milliseconds, the form in which the bitable takes a date column.
  return std::chrono::duration_cast<std::chrono::milliseconds>(ts->time_since_epoch()).count();
}

// Removes nulls and empty texts but keeps numbers, zero included: {"手机号": "", "CRT原始分": 0} becomes
// {"CRT原始分": 0}. erase() returns the following entry, so the iterator moves on only when nothing
// was removed.
void crt_sync_drop_empty(Json& fields) {
  for (auto it = fields.begin(); it != fields.end();) {
    if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      it = fields.erase(it);
    else
      ++it;
  }
}

// The first record id of `table` whose `field` is `value` ("" when none).
// The records whose `field` is `value` (the first page); `more` tells that
// the platform holds further ones.
struct CrtSyncFound {
  // `ids` and `rows` are filled together, one entry each per record, so an index into `rows` also
  // names the id.
  std::vector<std::string> ids;
  std::vector<domains::exam::CandidateTableRow> rows;  // the same records: whose they are
  bool more = false;
};
CrtSyncFound crt_sync_search_all(const std::string& base, const std::string& field,
                                 const std::string& value, const std::string& token) {
  korvana::feishu::FeishuReply r = crt_sync_call("POST", base + "/records/search",
                                                 korvana::feishu::is_filter(field, value), token);
  // A refused search throws instead of returning an empty result, so callers can tell "no such
  // row" from "could not look".
  if (!r.ok()) throw korvana::feishu::FeishuError("search " + field + ": " + r.msg());
  CrtSyncFound out;
  for (const Json& item : r.data().value("items", Json::array())) {
    out.ids.push_back(json_str(item, "record_id"));
    const Json fields = item.value("fields", Json::object());
    // Names and ids are flattened to plain text here, because candidate_table_row compares whole
    // rows against the bound candidate.
    out.rows.push_back({json_str(item, "record_id"),
                        korvana::feishu::flatten_field(fields.value("姓名", Json())),
                        korvana::feishu::flatten_field(fields.value("BOSS_DATA_ID", Json())), ""});
  }
  // Kept because a row that looks unique on this page may have a twin on a later one.
  out.more = json_bool(r.data(), "has_more", false);
  return out;
}

std::string crt_sync_search(const std::string& base, const std::string& field,
                            const std::string& value, const std::string& token) {
  const CrtSyncFound found = crt_sync_search_all(base, field, value, token);
  return found.ids.empty() ? "" : found.ids.front();
}

// A refusal comes back as false, which lets the caller try another way to the row; an exception
// from the call passes through.
bool crt_sync_update(const std::string& base, const std::string& record_id, const Json& fields,
                     const std::string& token) {
  return crt_sync_call("PUT", base + "/records/" + core::url_encode(record_id),
                       Json{{"fields", fields}}, token)
      .ok();
}

// The summary table id: the configured one, else a new table (nothing on
// failure). Concurrent first hand-ins make one table: the check, the
// creation and the save run under the creation guard of the configuration
// files (where the id is kept), and the id is read again once it is held.
std::string crt_sync_table(const std::string& configured, const std::string& app_token,
                           const std::string& token) {
  // The usual path: with an id configured, neither the guard nor a request is needed.
  if (!configured.empty()) return configured;
  korvana::feishu::TableCreationGuard guard("", "crt_summary");
  if (std::string made = crt_sync_setting(config::config_io::load(), CRT_TABLE_ID_KEY);
      !made.empty())
    return made;
  const std::string apps = "/open-apis/bitable/v1/apps/" + core::url_encode(app_token);
  Json body = {{"table",
                {{"name", kCrtTableName},
                 {"default_view_name", "全部记录"},
                 {"fields", Json::array({{{"field_name", "姓名"}, {"type", 1}}})}}}};
  korvana::feishu::FeishuReply r = crt_sync_call("POST", apps + "/tables", body, token, 20);
  std::string table_id = json_str(r.data(), "table_id");
  if (!r.ok() || table_id.empty()) {
    crt_sync_log()->warn("[CRT Feishu] 建表失败: {}", dump_http(r.body));
    return "";
  }
  const std::string base = korvana::feishu::table_path(app_token, table_id);
  for (const Json& spec : crt_fields()) {
    // Already made together with the table; adding it again would ask for a second column of the
    // same name.
    if (json_str(spec, "field_name") == "姓名") continue;
    try {
      korvana::feishu::FeishuReply f = crt_sync_call("POST", base + "/fields", spec, token);
      if (!f.ok())
        crt_sync_log()->warn("[CRT Feishu] 建字段 {} 失败: {}", json_str(spec, "field_name"),
                             f.msg());
    } catch (const std::exception& e) {
      crt_sync_log()->warn("[CRT Feishu] 建字段 {} 失败: {}", json_str(spec, "field_name"),
                           e.what());
    }
  }
  // Saved while the guard is still held, so that a hand-in waiting for it finds this id on its
  // second look and does not create another table.
  config::config_io::save(Json{{CRT_TABLE_ID_KEY, table_id}});
  crt_sync_log()->info("[CRT Feishu] 创建 CRT 测评记录表: {}", table_id);
  return table_id;
}

// Updates the stored record, else the row of the attempt, else creates one;
// the record id ("" when the platform gave none).
std::string crt_sync_upsert_summary(const std::string& base, const Json& fields,
                                    const std::string& stored_id, const std::string& attempt_key,
                                    const std::string& token) {
  // The stored id saves a search. If the platform refuses it, for instance because the row was
  // deleted by hand, the attempt number is tried next.
  if (!stored_id.empty() && crt_sync_update(base, stored_id, fields, token)) return stored_id;
  std::string found;
  try {
    // The key is the attempt's id as text, the same form summary_row puts into this column. A
    // failed search is logged and leaves `found` empty, which leads on to the create.
    found = crt_sync_search(base, kAttemptField, attempt_key, token);
  } catch (const std::exception& e) {
    crt_sync_log()->debug("[CRT Feishu] 查找 {} 失败: {}", attempt_key, e.what());
  }
  if (!found.empty() && crt_sync_update(base, found, fields, token)) return found;
  korvana::feishu::FeishuReply r =
      crt_sync_call("POST", base + "/records", Json{{"fields", fields}}, token);
  if (!r.ok()) {
    crt_sync_log()->warn("[CRT Feishu] 写入汇总行失败: {}", dump_http(r.body));
    // The caller stores only a non-empty id, so a refused create leaves the attempt's stored id as
    // it was.
    return "";
  }
  return r.data().contains("record") ? json_str(r.data()["record"], "record_id") : "";
}

// The column names of a job table, after adding the exam result columns it
// lacks (tables made before they existed); nothing when the columns cannot
// be listed.
std::optional<std::set<std::string>> crt_sync_job_columns(const std::string& base,
                                                          const std::string& token) {
  std::set<std::string> names;
  std::string page;
  // The limit of 20 pages of 100 columns also ends the loop if the platform keeps reporting more.
  for (int pages = 0; pages < 20; ++pages) {
    korvana::feishu::FeishuReply listed =
        crt_sync_call("GET",
                      base + "/fields?page_size=100" +
                          (page.empty() ? "" : "&page_token=" + core::url_encode(page)),
                      nullptr, token);
    if (!listed.ok()) {
      crt_sync_log()->warn("[CRT Feishu] 读岗位表字段失败: {}", listed.msg());
      return std::nullopt;
    }
    for (const Json& f : listed.data().value("items", Json::array()))
      names.insert(json_str(f, "field_name"));
    page = json_str(listed.data(), "page_token");
    if (!json_bool(listed.data(), "has_more", false) || page.empty()) break;
  }
  for (const Json& spec : korvana::feishu::exam_result_fields()) {
    const std::string name = json_str(spec, "field_name");
    if (names.count(name)) continue;
    try {
      korvana::feishu::FeishuReply added = crt_sync_call("POST", base + "/fields", spec, token);
      if (added.ok()) {
        // Only a column that was really added joins the set; the caller then drops the values of
        // those that were refused.
        names.insert(name);
        crt_sync_log()->info("[CRT Feishu] 岗位表新增字段 {}", name);
      } else {
        crt_sync_log()->warn("[CRT Feishu] 岗位表建字段 {} 失败: {}", name, added.msg());
      }
    } catch (const std::exception& e) {
      crt_sync_log()->warn("[CRT Feishu] 岗位表建字段 {} 失败: {}", name, e.what());
    }
  }
  return names;
}

// Writes the scores onto one existing row of the job's table and never creates a row. The values
// are first cut down to columns the table has, then the row is looked up by candidate id and,
// failing that, by name. The first successful update ends the work; finding no row is only logged.
void crt_sync_job_row(const std::string& app_token, const std::string& job_table,
                      const Json& attempt, const Json& summary, const std::string& token) {
  // `summary` is const, so this lookup needs the key to exist. It does: summary_row always sets
  // the score, as 0 when there is none, and numbers survive crt_sync_drop_empty.
  Json fields = {{"CRT分数", summary["CRT原始分"]},
                 {"CRT档位", std::string(core::trim(crt_sync_text(attempt, "iq_band") + " " +
                                                    crt_sync_text(attempt, "iq_label")))},
                 {"CRT测评时间", summary.value("测评时间", Json())},
                 {"MBTI类型", summary.value("MBTI类型", Json())},
                 {"霍兰德代码", summary.value("霍兰德代码", Json())}};
  crt_sync_drop_empty(fields);
  const std::string base = korvana::feishu::table_path(app_token, job_table);
  // Only the columns the table has (after adding the missing exam ones):
  // one unknown name would make the platform refuse the whole row.
  if (auto columns = crt_sync_job_columns(base, token)) {
    // Skipped when the columns could not be listed; the row is then sent with all its values.
    for (auto it = fields.begin(); it != fields.end();) {
      if (columns->count(it.key()))
        ++it;
      else
        it = fields.erase(it);
    }
  }
  if (fields.empty()) return;
  // The row of the candidate the attempt is bound to: by its id, else by
  // the record's own real name on exactly one row that names no other
  // candidate; never by the name the taker typed.
  const domains::exam::AttemptCandidate whose = domains::exam::attempt_candidate(attempt);
  std::vector<std::pair<std::string, std::string>> matches;
  // The order matters: the id is the stronger proof, and the name is used only when the id led to
  // no updated row.
  if (!whose.data_id.empty()) matches.emplace_back("BOSS_DATA_ID", whose.data_id);
  if (!whose.name.empty()) matches.emplace_back("姓名", whose.name);
  for (const auto& [field, value] : matches) {
    try {
      const CrtSyncFound found = crt_sync_search_all(base, field, value, token);
      // The last argument says whether `rows` holds every match. With further pages pending,
      // uniqueness cannot be concluded from this one.
      const auto at = domains::exam::candidate_table_row(whose, found.rows, !found.more);
      if (!at) {
        if (field == "姓名" && !found.ids.empty())
          crt_sync_log()->info("[CRT Feishu] 岗位表 {} 中姓名为 {} 的行不能确定是该候选人，不按姓名匹配",
                               job_table, value);
        continue;
      }
      const std::string& rid = found.ids[*at];
      korvana::feishu::FeishuReply r = crt_sync_call(
          "PUT", base + "/records/" + core::url_encode(rid), Json{{"fields", fields}}, token);
      // Thrown into the catch below, so a refused update is logged like a failed search and the
      // loop goes on to the next way of matching.
      if (!r.ok()) throw korvana::feishu::FeishuError("update: " + r.msg());
      crt_sync_log()->info("[CRT Feishu] 岗位表 {} 更新候选人 {} → CRT {}", job_table, whose.data_id,
                           dump_http(fields.value("CRT分数", Json(0))));
      return;
    } catch (const std::exception& e) {
      crt_sync_log()->warn("[CRT Feishu] 岗位表匹配 {}={} 失败: {}", field, value, e.what());
    }
  }
  crt_sync_log()->info("[CRT Feishu] 候选人 {} 未在岗位表 {} 中找到对应行（跳过分表写入）", whose.data_id,
                       job_table);
}

}  // namespace

// Serves only the creation of the table: an entry added here does not reach a table that already
// exists, because crt_sync_table returns a configured id untouched. The names must equal the keys
// summary_row writes.
const Json& crt_fields() {
  static const Json fields = Json::array({
      {{"field_name", "姓名"}, {"type", 1}},
      {{"field_name", "手机号"}, {"type", 1}},
      {{"field_name", "CRT原始分"}, {"type", 2}, {"property", {{"formatter", "0"}}}},
      {{"field_name", "IQ档位"}, {"type", 1}},
      {{"field_name", "智力描述"}, {"type", 1}},
      {{"field_name", "MBTI类型"}, {"type", 1}},
      {{"field_name", "霍兰德代码"}, {"type", 1}},
      {{"field_name", "用时（分钟）"}, {"type", 2}, {"property", {{"formatter", "0"}}}},
      {{"field_name", "关联岗位"}, {"type", 1}},
      {{"field_name", "测评时间"},
       {"type", 5},
       {"property", {{"date_formatter", "yyyy/MM/dd HH:mm"}}}},
      {{"field_name", "候选人源ID"}, {"type", 1}},
      {{"field_name", "备注"}, {"type", 1}},
      {{"field_name", kAttemptField}, {"type", 1}},
  });
  return fields;
}

Json summary_row(const Json& attempt, const std::string& job_title) {
  const Json mbti = crt_sync_parse(attempt.value("mbti_result_json", Json()));
  const Json holland = crt_sync_parse(attempt.value("holland_result_json", Json()));
  double minutes = 0;
  if (auto d = attempt.find("duration_sec"); d != attempt.end() && d->is_number())
    minutes = std::round(d->get<double>() / 60.0 * 10.0) / 10.0;
  Json raw = attempt.value("raw_score", Json());
  Json row = {{"姓名", crt_sync_text(attempt, "candidate_name")},
              {"手机号", crt_sync_text(attempt, "phone")},
              {"CRT原始分", raw.is_number() ? raw.get<long long>() : 0LL},
              {"IQ档位", crt_sync_text(attempt, "iq_band")},
              {"智力描述", crt_sync_text(attempt, "iq_label")},
              {"MBTI类型", mbti.is_object() ? json_str(mbti, "type") : ""},
              {"霍兰德代码", holland.is_object() ? json_str(holland, "code") : ""},
              {"用时（分钟）", minutes},
              {"关联岗位", job_title}};
  // An unparseable time leaves the column out rather than sending a wrong date.
  if (auto ms = crt_sync_millis(attempt, "finished_at")) row["测评时间"] = *ms;
  row["候选人源ID"] = crt_sync_text(attempt, "data_id");
  if (auto id = attempt.find("id"); id != attempt.end() && id->is_number_integer())
    row[kAttemptField] = std::to_string(id->get<long long>());
  crt_sync_drop_empty(row);
  return row;
}

// Empty text stores null, which is how an earlier failure is cleared. A database error is only
// logged, since this also runs inside sync_attempt's catch blocks, where a second exception would
// escape.
void record_summary_failure(int64_t attempt_id, const std::string& text) {
  try {
    storage::update(hr::exam_attempt_table(),
                    Json{{"feishu_sync_error", text.empty() ? Json() : Json(text)}},
                    storage::Where().eq("id", attempt_id).eq("tenant_id", context::current_tenant()));
  } catch (const std::exception& e) {
    crt_sync_log()->warn("[CRT Feishu] attempt#{} 同步结果未记录: {}", attempt_id, e.what());
  }
}

bool summary_configured() {
  static std::mutex mu;
  static std::string seen;
  static Json target;  // the two settings as the files hold them
  // Taken before the files are read: if one is saved in between, the stored stamp is already
  // outdated and the next call reads again. The stamp always contains the paths, so it never
  // equals the empty `seen` of the first call.
  const std::string stamp = crt_sync_files_stamp();
  Json files;
  {
    std::lock_guard lock(mu);
    if (stamp == seen) files = target;
  }
  // Null means the cache did not match. The files are read outside the lock, so a slow read holds
  // up no other caller; two threads may both read, and each stores its own stamp with its own
  // values.
  if (files.is_null()) {
    const Json loaded = config::config_io::load();
    files = Json::object();
    for (const char* key : {"FEISHU_APP_ID", "FEISHU_BITABLE_APP_TOKEN"})
      files[key] = json_str(loaded, key);
    std::lock_guard lock(mu);
    seen = stamp;
    target = files;
  }
  // Only the file values are cached; the environment fallback is looked up on every call.
  return crt_sync_has_target(files);
}

void sync_attempt(int64_t attempt_id) {
  try {
    Json files = config::config_io::load();
    const std::string app_id = crt_sync_setting(files, "FEISHU_APP_ID");
    const std::string app_secret = crt_sync_setting(files, "FEISHU_APP_SECRET");
    const std::string app_token = crt_sync_setting(files, "FEISHU_BITABLE_APP_TOKEN");
    if (!crt_sync_has_target(files)) {
      crt_sync_log()->info("[CRT Feishu] 未配置飞书，跳过同步");
      // Having no target is not a failure, so nothing is recorded on the attempt, unlike the
      // missing token below.
      return;
    }
    const std::string token = korvana::feishu::get_valid_user_access_token(app_id, app_secret);
    if (token.empty()) {
      crt_sync_log()->warn("[CRT Feishu] 无效 user_access_token");
      record_summary_failure(attempt_id, "飞书授权无效（user_access_token）");
      return;
    }
    const std::string tenant = context::current_tenant();
    auto attempt = storage::select_one(
        hr::exam_attempt_table(), storage::Where().eq("id", attempt_id).eq("tenant_id", tenant));
    // An attempt of another tenant is not found here, and an unfinished one has no result to
    // mirror; both end quietly.
    if (!attempt || (*attempt)["finished_at"].is_null()) return;
    auto session = storage::select_one(
        hr::exam_session_table(),
        storage::Where().eq("id", (*attempt)["session_id"]).eq("tenant_id", tenant));
    // Stays empty when the session is missing or linked to no job. The summary row is then written
    // without a job title and the job table is left alone.
    std::optional<Json> job;
    if (session && (*session)["linked_job_id"].is_number_integer())
      job = storage::select_one(
          hr::jobs_table(),
          storage::Where().eq("id", (*session)["linked_job_id"]).eq("tenant_id", tenant));
    const Json summary = summary_row(*attempt, job ? json_str(*job, "title") : "");
    try {
      std::string table =
          crt_sync_table(crt_sync_setting(files, CRT_TABLE_ID_KEY), app_token, token);
      // An empty id means the table could not be created; the job table below is still tried.
      if (!table.empty()) {
        std::string rid = crt_sync_upsert_summary(
            korvana::feishu::table_path(app_token, table), summary,
            crt_sync_text(*attempt, "feishu_record_id"), std::to_string(attempt_id), token);
        // Written only when the id is new or has changed, so the next run can update the row
        // directly.
        if (!rid.empty() && rid != crt_sync_text(*attempt, "feishu_record_id"))
          storage::update(hr::exam_attempt_table(), Json{{"feishu_record_id", rid}},
                          storage::Where().eq("id", attempt_id).eq("tenant_id", tenant));
      }
      // A taker bound to the candidate by the typed name alone writes no
      // row of the candidate's until HR confirms the match or merges.
      if (job && !json_str(*job, "feishu_table_id").empty() &&
          crt_sync_text(*attempt, "matched_by") != "name")
        crt_sync_job_row(app_token, json_str(*job, "feishu_table_id"), *attempt, summary, token);
      // Tests the attempt as loaded above, which spares a database write when no earlier failure
      // was stored.
      if (!crt_sync_text(*attempt, "feishu_sync_error").empty())
        record_summary_failure(attempt_id, "");
    } catch (const std::exception& e) {
      crt_sync_log()->warn("[CRT Feishu] 同步失败: {}", e.what());
      record_summary_failure(attempt_id, std::string("飞书同步失败: ") + e.what());
    }
  } catch (const std::exception& e) {
    crt_sync_log()->warn("[CRT Feishu] 同步失败: {}", e.what());
    record_summary_failure(attempt_id, std::string("飞书同步失败: ") + e.what());
  }
}

}  // namespace korvana::domains::hr::feishu
