/*
 * Takes one saved job through a fixed chain: settings, access token, candidate table,
 * configuration table, and last the job's row. The order matters because the row links to the
 * candidate table and can only be written once the configuration table is known. The ids of what
 * gets created are written back, to the jobs table or to the settings, and a later sync goes by
 * them instead of creating again. Both kinds of table are created under a guard after a second
 * look at the stored id. What happens to an open job is gathered as notes and joined into the
 * returned message.
 */
#include "src/domains/hr/feishu/feishu_job_tables.hpp"

#include <chrono>
#include <exception>
#include <set>
#include <vector>

#include "src/config/config_io.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/feishu/bitable_admin.hpp"
#include "src/feishu/oauth.hpp"
#include "src/feishu/open_api.hpp"
#include "src/feishu/table_creation.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::feishu {

namespace {

auto feishu_job_tables_log() { return core::logger("webapp.feishu_job_tables"); }

// The limits apply to one call each, so they add up: listing the columns and adding two missing
// ones may take up to 3 x 10 s before the row is written.
constexpr std::chrono::seconds kFeishuJobFieldsTimeout{10};
constexpr std::chrono::seconds kFeishuJobRecordsTimeout{15};

// Trimming makes a setting that holds nothing but spaces count as empty, which the checks in
// `sync_feishu_job_table` rely on.
std::string feishu_job_setting(const Json& settings, const char* key) {
  return std::string(core::trim(json_str(settings, key)));
}

// Both ids are encoded because they become path segments; a slash or question mark in one would
// otherwise change the path.
std::string feishu_job_table_path(const std::string& app_token, const std::string& table_id) {
  return "/open-apis/bitable/v1/apps/" + core::url_encode(app_token) + "/tables/" +
         core::url_encode(table_id);
}

// The one way to Feishu for the field and record calls here: it sets the bearer token and the time
// limit. A reply that is not ok is handed back, so callers must look at `ok()` as well as catch
// exceptions.
korvana::feishu::FeishuReply feishu_job_call(const std::string& method, const std::string& path,
                                             const Json& body, const std::string& token,
                                             std::chrono::seconds timeout) {
  korvana::feishu::CallOptions o;
  o.bearer = token;
  o.timeout = timeout;
  return korvana::feishu::call(method, path, body, o);
}

// The update is limited by id and tenant together, so it can't touch another tenant's job. Both
// keys are read without a default, so `job` must carry them.
void feishu_job_store(const Json& job, const Json& values) {
  storage::update(domains::hr::jobs_table(), values,
                  storage::Where().eq("id", job["id"]).eq("tenant_id", job["tenant_id"]));
}

// The job's candidate table id as stored now ("" when none).
std::string feishu_job_stored_table(const Json& job) {
  // Reads the database, not the `job` passed in, which may be older than what a parallel save has
  // stored since.
  auto row =
      storage::select_one(domains::hr::jobs_table(),
                          storage::Where().eq("id", job["id"]).eq("tenant_id", job["tenant_id"]),
                          {{"feishu_table_id"}, "", -1, 0});
  // A job row that is gone gives "" as well, the same answer as a job with no table yet.
  return row ? json_str(*row, "feishu_table_id") : "";
}

// Adds the job-configuration columns the table lacks; a failed listing
// stops silently, a failed addition is skipped.
void feishu_job_ensure_fields(const std::string& token, const std::string& app_token,
                              const std::string& table_id) {
  const std::string base = feishu_job_table_path(app_token, table_id) + "/fields";
  auto listed = feishu_job_call("GET", base + "?page_size=100", nullptr, token,
                                kFeishuJobFieldsTimeout);
  if (!listed.ok()) return;
  std::set<std::string> names;
  for (const Json& item : listed.data().value("items", Json::array())) {
    names.insert(json_str(item, "field_name"));
  }
  // Columns are compared by name alone: one that exists under the expected name is left as it is,
  // whatever its type.
  for (const Json& spec : korvana::feishu::job_config_fields()) {
    if (names.count(json_str(spec, "field_name"))) continue;
    try {
      // The try block sits inside the loop, so an addition that throws does not keep the remaining
      // columns from being tried.
      feishu_job_call("POST", base, spec, token, kFeishuJobFieldsTimeout);
    } catch (const std::exception& e) {
      feishu_job_tables_log()->warn("[feishu_job] add field failed: {}", e.what());
    }
  }
}

// Updates the job's own row (by its stored record id) or inserts one and
// keeps its id on the job. Failures are logged and ignored.
void feishu_job_upsert_row(const std::string& token, const std::string& app_token,
                           const std::string& table_id, const Json& job, const Json& row) {
  try {
    const std::string base = feishu_job_table_path(app_token, table_id) + "/records";
    const Json body = {{"fields", row}};
    const std::string record_id = json_str(job, "feishu_job_config_record_id");
    // With a stored id the row is updated in place; without one the code goes straight to the
    // insert below.
    if (!record_id.empty()) {
      auto updated = feishu_job_call("PUT", base + "/" + core::url_encode(record_id), body, token,
                                     kFeishuJobRecordsTimeout);
      if (updated.ok()) return;
      // The row was removed in Feishu: a new one takes its place.
    }
    auto inserted = feishu_job_call("POST", base, body, token, kFeishuJobRecordsTimeout);
    if (!inserted.ok()) {
      feishu_job_tables_log()->warn("[feishu_job] insert row failed job={}: {}",
                                    json_int(job, "id"), inserted.msg());
      return;
    }
    const std::string new_id =
        json_str(inserted.data().value("record", Json::object()), "record_id");
    // Storing the new id is what makes the next sync update this row instead of adding a second
    // one. An empty id is not stored. The `job` in memory keeps its old value.
    if (!new_id.empty()) feishu_job_store(job, {{"feishu_job_config_record_id", new_id}});
  } catch (const std::exception& e) {
    feishu_job_tables_log()->warn("[feishu_job] upsert row failed job={}: {}", json_int(job, "id"),
                                  e.what());
  }
}

// An address for people to open in the browser, built on the web base and not on the API path used
// for calls.
std::string feishu_job_table_url(const std::string& app_token, const std::string& table_id) {
  return korvana::feishu::web_base() + "/base/" + app_token + "?table=" + table_id;
}

// What one sync works with. The first four come from the settings; `token` starts empty and is
// filled once a call is really due, and `config_table` may be filled later when the table is
// created.
struct FeishuJobContext {
  std::string app_id, app_secret, app_token, config_table;
  std::string token;
};

}  // namespace

// Builds the row in memory, without any Feishu call. The keys are the column names of the
// configuration table, so they must match the names there exactly.
Json job_config_row(const Json& job, const std::string& candidate_table_url,
                    const std::string& status) {
  Json row = Json::object();
  // Leaves out null and empty strings, so such a column is absent from the row and not sent as a
  // blank. Numbers, objects and arrays pass through.
  auto put = [&](const char* field, const Json& value) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return;
    row[field] = value;
  };
  auto text = [&](const char* key) { return job.value(key, Json()); };
  // Set without `put`, so the title column is in the row even when the title is empty; the status
  // at the end is handled the same way.
  row["岗位名称"] = json_str(job, "title");
  put("招聘类型", json_str(job, "job_type").empty() ? Json("社招全职") : text("job_type"));
  put("城市", text("city"));
  put("工作地点", text("work_address"));
  const Json& smin = job.value("salary_min", Json());
  const Json& smax = job.value("salary_max", Json());
  // The range needs both ends as non-zero integers: 20 and 35 give "20-35K", while 20 and 0, or a
  // missing end, leave the column out.
  if (smin.is_number_integer() && smax.is_number_integer() && smin.get<int64_t>() != 0 &&
      smax.get<int64_t>() != 0) {
    row["薪资范围"] = std::to_string(smin.get<int64_t>()) + "-" +
                      std::to_string(smax.get<int64_t>()) + "K";
  }
  put("经验", text("experience"));
  put("学历", text("education"));
  std::vector<std::string> keywords;
  for (const Json& k : job.value("keywords", Json::array())) {
    // Entries that are not strings are passed over. ["C++", 5, "Go"] becomes "C++, Go", and a list
    // without strings joins to "", which `put` then drops.
    if (k.is_string()) keywords.push_back(k.get<std::string>());
  }
  put("关键词", core::join(keywords, ", "));
  put("岗位描述", text("description"));
  put("评估标准", text("eval_criteria"));
  put("初筛问题1", text("screening_q1"));
  put("初筛问题2", text("screening_q2"));
  put("初筛问题3", text("screening_q3"));
  put("BOSS_partTimeJobId", text("boss_part_time_job_id"));
  const std::string site = json_str(job, "boss_job_url");
  // A link cell takes an object with the shown text and the target; here the address serves as
  // both.
  if (!site.empty()) row["BOSS链接"] = {{"text", site}, {"link", site}};
  if (!candidate_table_url.empty()) {
    row["候选人表链接"] = {{"text", "查看"}, {"link", candidate_table_url}};
  }
  row["状态"] = status;
  return row;
}

std::string sync_feishu_job_table(const Json& prev, const Json& curr,
                                  const FeishuJobTableDeps& deps) {
  if (!curr.is_object()) return "";
  Json settings;
  try {
    // A failure to load the settings ends the sync with a message, since nothing below can work
    // without them.
    settings = deps.load_settings ? deps.load_settings() : config::config_io::load();
  } catch (const std::exception& e) {
    return std::string("同步飞书异常: ") + e.what();
  }
  FeishuJobContext ctx{feishu_job_setting(settings, "FEISHU_APP_ID"),
                       feishu_job_setting(settings, "FEISHU_APP_SECRET"),
                       feishu_job_setting(settings, "FEISHU_BITABLE_APP_TOKEN"),
                       feishu_job_setting(settings, "FEISHU_JOB_CONFIG_TABLE_ID"),
                       ""};
  // Fetched through a lambda so that a token is asked for only after the settings have been
  // checked. It reads `ctx` by reference, so `ctx` must be filled before the call.
  auto user_token = [&] {
    return deps.user_token
               ? deps.user_token(ctx.app_id, ctx.app_secret)
               : korvana::feishu::get_valid_user_access_token(ctx.app_id, ctx.app_secret);
  };
  const std::string table_id = json_str(curr, "feishu_table_id");

  // A job without an `is_active` key counts as open.
  if (!json_bool(curr, "is_active", true)) {
    // A closed job: its existing configuration row says so; nothing else.
    if (json_str(curr, "feishu_job_config_record_id").empty() || ctx.app_id.empty() ||
        ctx.app_token.empty() || ctx.config_table.empty()) {
      return "";
    }
    try {
      ctx.token = user_token();
      if (ctx.token.empty()) return "";
      // Without a candidate table the link stays empty, and `job_config_row` leaves that column
      // out.
      const std::string url = table_id.empty() ? "" : feishu_job_table_url(ctx.app_token, table_id);
      feishu_job_upsert_row(ctx.token, ctx.app_token, ctx.config_table, curr,
                            job_config_row(curr, url, "已关闭"));
    } catch (const std::exception& e) {
      feishu_job_tables_log()->warn("[feishu_job] closed row failed: {}", e.what());
    }
    return "";
  }
  // The app secret and the configuration table id are not needed to pass this check; a missing
  // configuration table is created further down.
  if (ctx.app_id.empty() || ctx.app_token.empty()) return "（飞书未授权，跳过建表）";
  ctx.token = user_token();
  if (ctx.token.empty()) return "（飞书 token 无效，跳过建表）";

  std::vector<std::string> notes;
  try {
    const std::string title = json_str(curr, "title");
    // Starts from the id in the saved job and changes only if a table is found or made below; the
    // row's link is built from it.
    std::string current_table = table_id;
    if (current_table.empty()) {
      // One candidate table per job however many saves of it run at once:
      // the job's table id is read again under the job's creation guard,
      // and a table is made only when it is still missing.
      korvana::feishu::TableCreationGuard guard(
          json_str(curr, "tenant_id"), "job_table:" + std::to_string(json_int(curr, "id")));
      // A save that waited at the guard finds here the id written by the save before it. Without
      // this second read, two saves that both started with an empty id would each create a table.
      current_table = feishu_job_stored_table(curr);
      if (!current_table.empty()) {
        // Made by a save that held the guard first.
      } else if (Json made = korvana::feishu::create_table_for_job(ctx.token, ctx.app_token, title);
                 json_bool(made, "ok") && !json_str(made, "table_id").empty()) {
        current_table = json_str(made, "table_id");
        // Stored while the guard is still held, so the next holder's read sees it.
        feishu_job_store(curr, {{"feishu_table_id", current_table}});
        notes.push_back("新建候选人表「" + title + "」");
      } else {
        notes.push_back("候选人表建失败: " + json_str(made, "msg"));
      }
    } else if (prev.is_object() && json_str(prev, "title") != title) {
      // Reached only when the job already had a table and an earlier version with another title,
      // for example "Tester" saved as "Senior Tester". A new job has a null `prev` and is not
      // renamed.
      Json renamed = korvana::feishu::rename_table(ctx.token, ctx.app_token, current_table, title);
      if (json_bool(renamed, "ok")) notes.push_back("已改候选人表名 → 「" + title + "」");
    }
    const std::string url =
        current_table.empty() ? "" : feishu_job_table_url(ctx.app_token, current_table);
    if (ctx.config_table.empty()) {
      // One configuration table however many saves need it at once: check,
      // create and save under the guard of the configuration files.
      korvana::feishu::TableCreationGuard guard("", "job_config");
      // The settings are loaded again because `ctx` was filled before the guard was taken, and
      // another save may have created and stored the table meanwhile.
      ctx.config_table =
          feishu_job_setting(deps.load_settings ? deps.load_settings() : config::config_io::load(),
                             "FEISHU_JOB_CONFIG_TABLE_ID");
      if (ctx.config_table.empty()) {
        Json made = korvana::feishu::create_job_config_table(ctx.token, ctx.app_token);
        if (json_bool(made, "ok") && !json_str(made, "table_id").empty()) {
          ctx.config_table = json_str(made, "table_id");
          // The id is saved before the guard is released, for the same reason as the candidate
          // table's id above.
          if (deps.save_setting) {
            deps.save_setting("FEISHU_JOB_CONFIG_TABLE_ID", ctx.config_table);
          } else {
            config::config_io::save({{"FEISHU_JOB_CONFIG_TABLE_ID", ctx.config_table}});
          }
          notes.push_back("已建岗位配置表");
        }
      }
    }
    // Still empty when the creation failed; the row is then skipped, and the notes on the
    // candidate table are returned all the same.
    if (!ctx.config_table.empty()) {
      feishu_job_ensure_fields(ctx.token, ctx.app_token, ctx.config_table);
      feishu_job_upsert_row(ctx.token, ctx.app_token, ctx.config_table, curr,
                            job_config_row(curr, url));
    }
  } catch (const std::exception& e) {
    // Notes gathered before the exception are kept, so the message can report a created table and
    // the later error together.
    notes.push_back(std::string("同步飞书异常: ") + e.what());
  }
  // With no notes the result is "", which means nothing worth telling happened: an unchanged title
  // and existing tables give an empty message.
  return core::join(notes, " · ");
}

}  // namespace korvana::domains::hr::feishu
