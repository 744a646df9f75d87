/*
 * Serves the job list, single jobs, saving, duplicating and deleting, and each user's monitoring
 * settings, all within the current tenant. A save runs in a fixed order: validate and clean the
 * body, check the site address, load the old row, check owner and team, write, then start a
 * background re-sync if the invite threshold changed, store the supplement profile and mirror to
 * Feishu. Work after the write must not undo it, so mirror and re-sync errors become a message or
 * a log entry. Listing likewise adds its extra columns in separate steps that may each fail alone.
 */
#include "webapp/routers/jobs_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "src/auth/accounts.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/config/site_origin.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/clean_name.hpp"
#include "src/domains/hr/feishu/feishu_job_tables.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/knowledge.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;
namespace jobs_repo = domains::hr::repo;

// The AI authoring routes log under this same name.
auto jobs_api_log() { return core::logger("webapp.routers.jobs_api"); }

// Handlers read the tenant here and hand it on as an argument to the repository calls and to the
// background re-sync.
std::string jobs_api_tenant() { return context::current_tenant(); }

// Gives 0 when the request has no viewer id. The value keys the monitoring settings and is passed
// along when a supplement profile is stored.
int64_t jobs_api_viewer_id(Request& req) {
  return auth::viewer_user_id(req.context().current_user).value_or(0);
}

// Column widths of VARCHAR columns declared without one.
constexpr size_t kJobsShortText = 255;
// Counted in characters where utf8_length is used. The checks on whole serialised values count
// bytes and allow four times this number.
constexpr size_t kJobsLongText = 50000;

// Title is the only required field. A field left out of the body gets its default, so a save
// carries the full set of fields and is not a patch: omitting priority sends 5, not the stored
// value. The id bounds are given as doubles, which hold integers up to 2^53 - 1 exactly.
const http::Schema& jobs_save_schema() {
  static const http::Schema schema = [] {
    auto short_text = [](const char* name, Json def = "") {
      return Field::text(name).optional(std::move(def)).allow_null().max_len(kJobsShortText);
    };
    auto long_text = [](const char* name) {
      return Field::text(name).optional("").allow_null().max_len(kJobsLongText);
    };
    return http::Schema{
        Field::integer("id").optional().allow_null().min(0).max(9007199254740991.0),
        Field::text("title").max_len(kJobsShortText),
        short_text("job_type", "社招全职"),
        short_text("city"),
        short_text("work_address"),
        Field::text("interview_mode").optional("").allow_null().max_len(16),
        Field::int32("salary_min").optional().allow_null().min(0),
        Field::int32("salary_max").optional().allow_null().min(0),
        Field::number("budget_actual").optional().allow_null().min(-1e15).max(1e15),
        Field::int32("salary_months").optional(12).min(0).max(48),
        short_text("experience"),
        short_text("education"),
        Field::list("keywords").optional(Json::array()).allow_null().max_len(200),
        long_text("description"),
        long_text("eval_criteria"),
        long_text("screening_q1"),
        long_text("screening_q2"),
        long_text("screening_q3"),
        short_text("boss_part_time_job_id"),
        Field::text("boss_job_url").optional("").allow_null().max_len(2048),
        Field::int32("priority").optional(5),
        Field::int32("invite_min_score").optional().allow_null().min(0).max(100),
        Field::boolean("is_active").optional(true),
        Field::boolean("auto_collect").optional(true),
        Field::integer("team_id").optional().allow_null().min(0).max(9007199254740991.0),
        Field::integer("owner_user_id").optional().allow_null().min(0).max(9007199254740991.0),
        long_text("raw_jd"),
        Field::object("dimension_weights").optional().allow_null(),
        long_text("weights_reasoning"),
        Field::any("dynamic_rubric").optional(),
        Field::object("special_dimensions").optional().allow_null(),
        Field::object("supplement_profile").optional().allow_null(),
        Field::any("target_candidate_profile").optional(),
    };
  }();
  return schema;
}

// Keys of a job's weights and thresholds, and dimension entries: the
// hard-filter dimensions and weight names are a handful.
constexpr size_t kJobsMaxDimensions = 200;
// The outermost object is depth 0, so a value at depth 8 still passes and one at depth 9 is
// refused.
constexpr int kJobsMaxDimensionDepth = 8;

// Every key of the job's threshold record is short text and every text in
// it long text at most; the record has at most kJobsMaxDimensions entries
// per level and kJobsMaxDimensionDepth levels. 422 at `loc` otherwise.
void jobs_api_check_dimension_texts(const Json& v, Json loc, int depth, size_t& items) {
  // Tested before the kind of value is looked at, so it bounds the recursion itself and also
  // applies to plain values that sit too deep.
  if (depth > kJobsMaxDimensionDepth)
    throw http::validation_error(loc, "nested too deeply", "value_error.too_deep");
  if (v.is_string()) {
    if (core::utf8_length(v.get_ref<const std::string&>()) > kJobsLongText)
      throw http::validation_error(loc, "ensure this value has at most 50000 characters",
                                   "value_error.any_str.max_length");
    return;
  }
  // Numbers, booleans and null have no length to limit and pass.
  if (!v.is_object() && !v.is_array()) return;
  // Two limits apply: 200 entries in one object or array, and 2000 in the whole tree. The running
  // total is shared by reference through the recursion, so many small branches cannot add up past
  // it.
  if (v.size() > kJobsMaxDimensions || (items += v.size()) > kJobsMaxDimensions * 10)
    throw http::validation_error(loc, "too many items", "value_error.too_many");
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Each child gets its own copy of the path; appending to loc itself would leave the names of
      // earlier siblings in later error locations.
      Json at = loc;
      at.push_back(i);
      jobs_api_check_dimension_texts(v[i], std::move(at), depth + 1, items);
    }
    return;
  }
  for (const auto& [key, value] : v.items()) {
    // Reported at the parent's location, so the oversized key is not repeated in the error path.
    if (core::utf8_length(key) > kJobsShortText)
      throw http::validation_error(loc, "ensure each key has at most 255 characters",
                                   "value_error.any_str.max_length");
    Json at = loc;
    at.push_back(key);
    jobs_api_check_dimension_texts(value, std::move(at), depth + 1, items);
  }
}

// The body's keys outside the schema are dropped, so nothing unasked is
// written to the job.
Json jobs_api_save_fields(Request& req) {
  // Turns the request body into the exact set of fields to store. Besides the schema's checks it
  // covers what the schema cannot express: list elements, dictionary keys, nesting, and the
  // relation between the two salary bounds.
  Json body = http::validated_body(req, jobs_save_schema());
  Json out = Json::object();
  for (const Field& f : jobs_save_schema()) out[f.name] = body[f.name];
  // The title is stored cleaned; one made only of blanks, control or format
  // characters is no title.
  out["title"] = core::clean_name(out["title"].get<std::string>());
  // Has to follow the cleaning: a title of blanks passes the schema and only becomes empty
  // afterwards.
  if (out["title"].get_ref<const std::string&>().empty())
    throw http::validation_error({"body", "title"}, "ensure this value has at least 1 characters",
                                 "value_error.any_str.min_length");
  // A null keywords value makes this loop run zero times, so it can be replaced by an empty list
  // afterwards.
  for (const Json& kw : out["keywords"]) {
    if (!kw.is_string() || core::utf8_length(kw.get<std::string>()) > kJobsShortText) {
      throw http::validation_error({"body", "keywords"}, "str type expected", "type_error.str");
    }
  }
  if (out["keywords"].is_null()) out["keywords"] = Json::array();
  if (const Json& weights = out["dimension_weights"]; weights.is_object()) {
    if (weights.size() > kJobsMaxDimensions)
      throw http::validation_error({"body", "dimension_weights"}, "too many keys",
                                   "value_error.too_many");
    for (const auto& [key, value] : weights.items()) {
      if (core::utf8_length(key) > kJobsShortText)
        throw http::validation_error({"body", "dimension_weights"},
                                     "ensure each key has at most 255 characters",
                                     "value_error.any_str.max_length");
      // JSON booleans are not numbers, so true is refused as a weight as well. The location names
      // the offending key.
      if (!value.is_number()) {
        throw http::validation_error({"body", "dimension_weights", key},
                                     "value is not a valid float", "type_error.float");
      }
    }
  }
  if (const Json& special = out["special_dimensions"]; special.is_object()) {
    size_t items = 0;
    jobs_api_check_dimension_texts(special, {"body", "special_dimensions"}, 0, items);
    // The walk above limits each part, and this limits the whole: 50000 * 4 = 200000 bytes once
    // serialised. Running the walk first means that only a value of bounded depth is dumped.
    if (dump_stored(special).size() > kJobsLongText * 4)
      throw http::validation_error({"body", "special_dimensions"}, "ensure this value is shorter",
                                   "value_error.any_str.max_length");
  }
  // Both bounds of the salary given: the lower one is not above the upper.
  const auto smin = jobs_repo::as_int(out["salary_min"]);
  // Zero counts as "not given" here: 30 and 20 are refused, while 30 and 0 pass.
  const auto smax = jobs_repo::as_int(out["salary_max"]);
  if (smin && smax && *smin != 0 && *smax != 0 && *smin > *smax)
    throw HttpException(400, "salary_min 不能大于 salary_max");
  // These two are stored as text. Objects and arrays are serialised, a string is kept as sent
  // without being parsed, null stays null, and numbers or booleans are refused.
  for (const char* key : {"dynamic_rubric", "target_candidate_profile"}) {
    Json& v = out[key];
    if (v.is_object() || v.is_array()) {
      v = dump_stored(v);
    } else if (!v.is_null() && !v.is_string()) {
      throw http::validation_error({"body", key}, "str type expected", "type_error.str");
    }
    // Checked after serialising, so both input forms meet the same limit of 200000 bytes.
    if (v.is_string() && v.get<std::string>().size() > kJobsLongText * 4) {
      throw http::validation_error({"body", key}, "ensure this value is shorter",
                                   "value_error.any_str.max_length");
    }
  }
  return out;
}

// The owner must be an active user of the caller's company and the team one
// of the company's teams.
void jobs_api_check_owner_team(const Json& fields, const std::string& tenant) {
  // A null owner or team skips its check. A user record without a status counts as active.
  if (auto owner = jobs_repo::as_int(fields["owner_user_id"])) {
    auto user = auth::find_company_user(*owner, tenant);
    if (!user || json_str(*user, "status", "active") != "active") {
      throw HttpException(400, "owner_user_id " + std::to_string(*owner) + " 不是本公司的在职用户");
    }
  }
  if (auto team = jobs_repo::as_int(fields["team_id"])) {
    if (!auth::company_has_team(*team, tenant)) {
      throw HttpException(400, "team_id " + std::to_string(*team) + " 不属于本公司");
    }
  }
}

// Takes the job by value and returns the extended copy. A job with no stored profile gets a draft
// instead, so the key is present either way.
Json jobs_api_with_supplement(Json job, const std::string& tenant) {
  const int64_t id = json_int(job, "id");
  auto stored = jobs_repo::get_job_supplement_profile(id, tenant);
  job["supplement_profile"] = stored ? *stored : jobs_repo::new_job_supplement_profile_draft(id, tenant);
  return job;
}

// ---- Listing ----

void jobs_api_add_publish_tasks(std::vector<Json>& items, const std::string& tenant) {
  // Publish actions refer to a job by a text key such as "job:42"; the same key is built again
  // below to match rows to jobs.
  std::vector<std::string> data_ids;
  for (const Json& job : items) data_ids.emplace_back("job:" + std::to_string(json_int(job, "id")));
  auto rows = jobs_repo::actions_for("publish_job", data_ids, tenant);
  std::map<std::string, Json> latest;
  for (const Json& row : rows) {
    const std::string data_id = json_str(row, "data_id");
    // The first row seen for a job is kept, so the result is the latest task only as long as
    // actions_for returns the newest first.
    if (latest.count(data_id)) continue;
    Json result = row.value("result_json", Json());
    // The result may be stored as text or as JSON. Anything that does not yield an object is
    // treated as empty, which gives needs_payment false and a null error.
    if (result.is_string()) result = parse_json_or(result.get<std::string>(), Json::object());
    if (!result.is_object()) result = Json::object();
    // The row is const, so indexing id and status requires those columns to be there; columns that
    // may be absent are read through value().
    latest[data_id] = {{"id", row["id"]},
                       {"status", row["status"]},
                       {"needs_payment", json_bool(result, "needs_payment")},
                       {"error", result.value("error", Json())},
                       {"requested_at", jobs_repo::iso_or_null(row.value("requested_at", Json()))},
                       {"completed_at", jobs_repo::iso_or_null(row.value("completed_at", Json()))}};
  }
  for (Json& job : items) {
    auto it = latest.find("job:" + std::to_string(json_int(job, "id")));
    // A job that was never published gets an explicit null.
    job["last_publish_task"] = it == latest.end() ? Json() : it->second;
  }
}

// Collects the owner ids first and loads the users in one call, instead of one lookup per job.
void jobs_api_add_owner_names(std::vector<Json>& items, const std::string& tenant) {
  std::vector<int64_t> owners;
  for (const Json& job : items) {
    if (auto o = jobs_repo::as_int(job["owner_user_id"])) owners.emplace_back(*o);
  }
  // With no owner on any job the user lookup is skipped and owner_name is not added to the items.
  if (owners.empty()) return;
  std::map<int64_t, std::string> names;
  for (const Json& u : auth::find_company_users(owners, tenant)) {
    const int64_t id = json_int(u, "id");
    std::string name = json_str(u, "name");
    // Falls back from name to phone, and then to a label with the id, such as "用户 7".
    if (name.empty()) name = json_str(u, "phone");
    if (name.empty()) name = "用户 " + std::to_string(id);
    names[id] = name;
  }
  for (Json& job : items) {
    auto o = jobs_repo::as_int(job["owner_user_id"]);
    // A job without an owner, or whose owner was not among the users found, gets a null name.
    auto it = o ? names.find(*o) : names.end();
    job["owner_name"] = it == names.end() ? Json() : Json(it->second);
  }
}

void jobs_api_add_supplements(std::vector<Json>& items, const std::string& tenant) {
  std::vector<int64_t> ids;
  for (const Json& job : items) ids.push_back(json_int(job, "id"));
  auto summaries = jobs_repo::list_job_supplement_summaries(ids, tenant);
  for (Json& job : items) {
    auto it = summaries.find(json_int(job, "id"));
    const bool has = it != summaries.end() && it->second.has_supplement_profile;
    job["has_supplement_profile"] = has;
    job["supplement_todo_count"] = has ? it->second.supplement_todo_count : 0;
  }
}

// Resumes are matched to jobs by title and not by id, so two active jobs with the same title both
// show the full count.
void jobs_api_add_pooled_counts(std::vector<Json>& items, const std::string& tenant) {
  auto rows = jobs_repo::pooled_counts_by_job_title(tenant);
  std::map<std::string, int64_t> counts;
  for (const Json& row : rows) {
    // Adds rather than assigns, because titles that differ only in outer blanks fall together
    // after trimming: 3 for "后端 " and 2 for "后端" give 5.
    counts[std::string(core::trim(json_str(row, "boss_job_title")))] += json_int(row, "n");
  }
  for (Json& job : items) {
    int64_t n = 0;
    // Inactive jobs show 0 even if resumes carry their title.
    if (json_bool(job, "is_active")) {
      auto it = counts.find(std::string(core::trim(json_str(job, "title"))));
      if (it != counts.end()) n = it->second;
    }
    job["pooled_resume_count"] = n;
  }
}

// The base list must load or the request fails. The four steps after it are extras, and a failure
// in one costs only its own columns.
Response jobs_api_list(Request& req) {
  const std::string tenant = jobs_api_tenant();
  jobs_repo::JobFilter filter;
  // Without show_all the list holds active jobs only.
  filter.only_active = !http::query_flag(req, "show_all", false);
  std::vector<Json> items = jobs_repo::list_jobs(filter, tenant);
  // Returns early so that the steps below are not run with empty id lists.
  if (items.empty()) return Response::json({{"items", Json::array()}});
  // Pairs a step with its own log text, so that the shared loop can still say which one failed.
  struct Step {
    void (*run)(std::vector<Json>&, const std::string&);
    const char* failure;
  };
  for (const Step& step :
       {Step{jobs_api_add_publish_tasks, "[list_jobs] publish task 注入失败：{}"},
        Step{jobs_api_add_owner_names, "[list_jobs] owner_name 注入失败：{}"},
        Step{jobs_api_add_supplements, "[list_jobs] supplement 概要注入失败：{}"},
        Step{jobs_api_add_pooled_counts, "[list_jobs] 待岗简历数注入失败：{}"}}) {
    // The try sits inside the loop: around it, the first failure would also skip the remaining
    // steps.
    try {
      step.run(items, tenant);
    } catch (const std::exception& e) {
      // The format string is chosen at run time, so fmt needs it marked as such. Each message must
      // keep exactly one placeholder, for the error text.
      jobs_api_log()->warn(fmt::runtime(step.failure), e.what());
    }
  }
  for (Json& job : items) {
    // Fills in what a failed step left out, so that clients find these keys with neutral values.
    if (!job.contains("last_publish_task")) job["last_publish_task"] = nullptr;
    if (!job.contains("pooled_resume_count")) job["pooled_resume_count"] = 0;
    // The supplement step sets both keys together, so testing one of them is enough.
    if (!job.contains("has_supplement_profile")) {
      job["has_supplement_profile"] = false;
      job["supplement_todo_count"] = 0;
    }
  }
  return Response::json({{"items", Json(items)}});
}

// ---- One job, save, duplicate, delete ----

Response jobs_api_get(Request& req) {
  // The lookup takes the tenant as well as the id, and a job it does not find is answered with
  // 404.
  const int64_t id = req.path_int("job_id");
  const std::string tenant = jobs_api_tenant();
  auto job = jobs_repo::get_job(id, tenant);
  if (!job) throw HttpException(404, "岗位 " + std::to_string(id) + " 不存在");
  return Response::json(jobs_api_with_supplement(*job, tenant));
}

// Runs after the job is stored, so an exception becomes message text: letting it through would
// report a saved job as failed. A null prev means the job is new.
std::string jobs_api_feishu(const JobsApiDeps& deps, const Json& prev, const Json& curr) {
  try {
    return deps.feishu_sync ? deps.feishu_sync(prev, curr)
                            : domains::hr::feishu::sync_feishu_job_table(prev, curr);
  } catch (const std::exception& e) {
    return std::string("同步飞书异常: ") + e.what();
  }
}

// A job's site address is the one a publish reports: on the recruiting
// site's origin (a path is put on it), nothing else. A page renders it as
// a link, so any other address (another host, "javascript:") is refused.
void jobs_api_check_site_address(Json& fields) {
  // An absent or null address is left as it is.
  if (!fields.contains("boss_job_url") || !fields["boss_job_url"].is_string()) return;
  const std::string given(core::trim(fields["boss_job_url"].get<std::string>()));
  // Blank input clears the address.
  if (given.empty()) {
    fields["boss_job_url"] = "";
    return;
  }
  auto on_site = config::site_address(given);
  if (!on_site)
    throw HttpException(400, "BOSS 岗位链接必须是招聘网站 " + config::site_origin() +
                                 " 上的地址（或以 / 开头的路径）");
  // Stores the form that config returned, not the text that was typed, so a bare path is saved as
  // a full address.
  fields["boss_job_url"] = *on_site;
}

// Creates a job when no id is given and updates it otherwise. Each check that can refuse the
// request runs before upsert_job, so a refused save leaves the stored job untouched.
Response jobs_api_save(Request& req, const JobsApiDeps& deps) {
  const std::string tenant = jobs_api_tenant();
  Json fields = jobs_api_save_fields(req);
  // The supplement profile is stored by its own repository call further down, so it is taken out
  // of the fields meant for the job row.
  Json supplement = fields["supplement_profile"];
  fields.erase("supplement_profile");
  jobs_api_check_site_address(fields);
  // An id sent by the client wins over one read from the address. This must follow the address
  // check, so that the id comes from the accepted form.
  if (!json_str(fields, "boss_job_url").empty() &&
      json_str(fields, "boss_part_time_job_id").empty()) {
    fields["boss_part_time_job_id"] = parse_part_time_job_id(json_str(fields, "boss_job_url"));
  }
  auto id = jobs_repo::as_int(fields["id"]);
  // An id of 0 is treated like no id, so no existing job is looked up.
  if (id && *id == 0) id.reset();
  Json prev = nullptr;
  // The old row has to be read before the write: the threshold comparison and the Feishu mirror
  // both need the previous values. An unknown id is refused rather than turned into a new job.
  if (id) {
    auto found = jobs_repo::get_job(*id, tenant);
    if (!found) throw HttpException(404, "岗位 " + std::to_string(*id) + " 不存在");
    prev = *found;
  }
  jobs_api_check_owner_team(fields, tenant);
  const int64_t job_id = jobs_repo::upsert_job(fields, tenant);

  // A new job has no earlier threshold, so it compares as null. Null to null or 60 to 60 starts
  // nothing; null to 60, 60 to 70 and 60 to null each start a re-sync.
  const Json before = prev.is_null() ? Json() : prev.value("invite_min_score", Json());
  if (jobs_repo::as_int(before) != jobs_repo::as_int(fields["invite_min_score"])) {
    // The work may begin at once on another thread, so the new threshold must already be stored at
    // this point.
    resync_jobs_after_threshold_change(tenant, {job_id}, deps.spawn);
  }
  // A save without a supplement leaves the stored one as it is.
  if (supplement.is_object()) {
    jobs_repo::upsert_job_supplement_profile(job_id, supplement, tenant, jobs_api_viewer_id(req));
  }
  // Read back from the store, so that the mirror and the reply show the job as it was saved and
  // not as it was sent.
  Json job = jobs_api_with_supplement(*jobs_repo::get_job(job_id, tenant), tenant);
  std::string msg = jobs_api_feishu(deps, prev, job);
  // Only this one key is copied over; replacing the whole job would lose the supplement profile
  // attached above.
  if (auto fresh = jobs_repo::get_job(job_id, tenant)) {
    // The mirror may have stored the candidate table's id.
    job["feishu_table_id"] = (*fresh)["feishu_table_id"];
  }
  return Response::json({{"ok", true}, {"id", job_id}, {"job", job}, {"feishu_msg", msg}});
}

// Copies the stored row except for the keys listed below. The supplement profile is not part of
// that and is not copied here.
Response jobs_api_duplicate(Request& req, const JobsApiDeps& deps) {
  const int64_t id = req.path_int("job_id");
  const std::string tenant = jobs_api_tenant();
  auto src = jobs_repo::get_job_row(id, tenant);
  if (!src) throw HttpException(404, "源岗位 " + std::to_string(id) + " 不存在");
  Json copy = *src;
  // These belong to one particular job: its identity, its times, its posting on the site and its
  // Feishu tables. Left in, the copy would point at the source's posting and tables.
  for (const char* key : {"id", "created_at", "updated_at", "boss_job_url",
                          "boss_part_time_job_id", "feishu_table_id", "feishu_minute_table_id",
                          "feishu_job_config_record_id"}) {
    copy.erase(key);
  }
  std::string title = json_str(*src, "title");
  if (title.empty()) title = "未命名岗位";
  // For example "前端" becomes "前端 - 副本", and an untitled source gives "未命名岗位 - 副本".
  copy["title"] = title + " - 副本";
  copy["tenant_id"] = tenant;
  const int64_t new_id = jobs_repo::insert_job_row(copy);
  Json job = *jobs_repo::get_job(new_id, tenant);
  // The null previous state tells the mirror that this is a new job, not a change to the source.
  std::string msg = jobs_api_feishu(deps, nullptr, job);
  // The whole job can be replaced here, unlike in the save, because nothing has been added to it
  // since it was read.
  if (auto fresh = jobs_repo::get_job(new_id, tenant)) job = *fresh;
  return Response::json({{"ok", true}, {"id", new_id}, {"job", job}, {"feishu_msg", msg}});
}

// Makes no Feishu call, which is why the reply tells the user that the table is kept. The event
// goes out only after a successful deletion.
Response jobs_api_delete(Request& req) {
  const int64_t job_id = req.path_int("job_id");
  const std::string tenant = jobs_api_tenant();
  if (!jobs_repo::delete_job(job_id, tenant))
    throw HttpException(404, "岗位 " + std::to_string(job_id) + " 不存在");
  // Open pages that rest on the job (the workbench's switches) read again.
  events::publish(tenant, events::make_event("job_deleted", {{"job_id", job_id}}));
  return Response::json({{"ok", true}, {"msg", "已删除岗位（飞书表保留，可手动删）"}});
}

// ---- Continuous-monitoring setting ----

std::optional<Json> jobs_api_monitor_row(int64_t viewer, const std::string& tenant) {
  // Settings belong to one viewer within one tenant, so colleagues do not see or change each
  // other's.
  return jobs_repo::owner_monitor_setting(viewer, tenant);
}

Response jobs_api_monitor_get(Request& req) {
  auto row = jobs_api_monitor_row(jobs_api_viewer_id(req), jobs_api_tenant());
  if (!row) {
    // Shown to a viewer who has never saved. The values equal the defaults of jobs_monitor_schema
    // and should change together with them.
    return Response::json({{"enabled", false},
                           {"interval_min", 15},
                           {"job_ids", Json::array()},
                           {"work_hour_start", 8},
                           {"work_hour_end", 22},
                           {"last_dispatched_at", nullptr}});
  }
  Json ids = (*row).value("job_ids", Json());
  // The PUT handler stores the ids as JSON text, so they are parsed back here; text that cannot be
  // used gives an empty list.
  if (ids.is_string()) ids = parse_json_or(ids.get<std::string>(), Json::array());
  if (!ids.is_array()) ids = Json::array();
  // Treats null and 0 alike, so a stored interval of 0 is shown as 15.
  auto or_default = [&](const char* key, int64_t def) {
    auto v = jobs_repo::as_int((*row).value(key, Json()));
    return v && *v != 0 ? *v : def;
  };
  // A start hour of 0 is a real window start (midnight), kept as stored.
  auto start = jobs_repo::as_int((*row).value("work_hour_start", Json()));
  return Response::json(
      {{"enabled", json_bool(*row, "enabled")},
       {"interval_min", or_default("interval_min", 15)},
       {"job_ids", ids},
       {"work_hour_start", start ? *start : 8},
       {"work_hour_end", or_default("work_hour_end", 22)},
       {"last_dispatched_at", jobs_repo::iso_or_null((*row).value("last_dispatched_at", Json()))}});
}

// The schema covers types and list size only. The permitted intervals and the order of the hours
// are checked in the handler, which answers 400 with a message for the user.
const http::Schema& jobs_monitor_schema() {
  static const http::Schema schema = {
      Field::boolean("enabled").optional(false),
      Field::int32("interval_min").optional(15),
      Field::list("job_ids").optional(Json::array()).max_len(500),
      Field::int32("work_hour_start").optional(8),
      Field::int32("work_hour_end").optional(22),
  };
  return schema;
}

Response jobs_api_monitor_put(Request& req) {
  Json body = http::validated_body(req, jobs_monitor_schema());
  // Gives the ids as integers for the lookup below; the list in body is what gets stored.
  const std::vector<int64_t> job_ids = http::integer_items(body, "job_ids");
  const int64_t interval = body["interval_min"];
  if (interval != 10 && interval != 15 && interval != 30 && interval != 60) {
    throw HttpException(400, "间隔只能是 10/15/30/60 分钟");
  }
  const int64_t start = body["work_hour_start"];
  const int64_t end = body["work_hour_end"];
  // The end may be 24, so 0 to 24 covers the whole day. A window across midnight, such as 22 to 6,
  // is refused because start must be below end.
  if (!(0 <= start && start < end && end <= 24)) {
    throw HttpException(400, "工作时间窗口非法（start < end，0-24）");
  }
  const bool enabled = body["enabled"];
  // An empty list is accepted when monitoring is switched off.
  if (enabled && body["job_ids"].empty()) throw HttpException(400, "启用持续监控但没选岗位");
  const std::string tenant = jobs_api_tenant();
  // Only the company's jobs are watched: an id deleted or never there is
  // refused and nothing is stored.
  if (!job_ids.empty()) {
    // One lookup fetches all the jobs, then each id is checked against the result. This also runs
    // when monitoring is being switched off.
    const auto found = jobs_repo::job_rows_by_id(job_ids, tenant);
    for (int64_t id : job_ids)
      if (!found.count(id)) throw HttpException(404, "岗位 " + std::to_string(id) + " 不存在");
  }
  const int64_t viewer = jobs_api_viewer_id(req);
  // The time of the last dispatch is not among these values, so this request supplies none.
  Json values = {{"enabled", enabled},
                 {"interval_min", interval},
                 {"job_ids", dump_stored(body["job_ids"])},
                 {"work_hour_start", start},
                 {"work_hour_end", end}};
  jobs_repo::save_owner_monitor_setting(viewer, values, tenant);
  return Response::json(
      {{"ok", true}, {"msg", std::string("已") + (enabled ? "启用" : "关闭") + "持续监控"}});
}

// Spelled out for ASCII because isalnum depends on the locale and could accept other bytes.
bool jobs_api_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Between 10 and 64 characters, so a short plain number such as 12345 is not taken for a site id.
bool jobs_api_is_site_id(std::string_view v) {
  return v.size() >= 10 && v.size() <= 64 && std::all_of(v.begin(), v.end(), jobs_api_id_char);
}

// Decodes one query component: "a%2Db+c" becomes "a-b c". An incomplete or invalid escape is
// copied unchanged instead of failing.
std::string jobs_api_percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() &&
               std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      // Both characters are known to be hex digits here, so stoi cannot throw. The extra step of
      // 2, together with the loop's own, moves past the whole escape.
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

// Looks in the query parameters first and then in the path, and returns an empty string if neither
// holds a plausible id. For "/job_detail/abcdEFGH1234.html?ka=1#top" no known parameter exists,
// the scan of the path stops at the dot, and the 12 characters "abcdEFGH1234" are returned.
std::string parse_part_time_job_id(std::string_view raw_url) {
  const std::string url(core::trim(raw_url));
  if (url.empty()) return "";
  try {
    const size_t hash = url.find('#');
    // The fragment is cut off before the query is searched, so a question mark inside it is not
    // mistaken for the start of the query. Without a fragment substr keeps the whole text.
    const std::string no_fragment = url.substr(0, hash);
    const size_t q = no_fragment.find('?');
    const std::string path = no_fragment.substr(0, q);
    std::vector<std::pair<std::string, std::string>> params;
    if (q != std::string::npos) {
      for (const std::string& part : core::split(no_fragment.substr(q + 1), "&")) {
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string value = jobs_api_percent_decode(part.substr(eq + 1));
        if (core::trim(value).empty()) continue;  // blank values are not values
        params.emplace_back(jobs_api_percent_decode(part.substr(0, eq)), std::move(value));
      }
    }
    // The order of this list decides, not the order in the address: with both jobId and encryptId
    // valid, encryptId is returned.
    for (const char* key : {"encryptId", "encryptJobId", "partTimeJobId", "jobId"}) {
      for (const auto& [k, v] : params) {
        if (k != key) continue;
        const std::string value(core::trim(v));
        if (jobs_api_is_site_id(value)) return value;
        // Further values of the same key are ignored even if this one was unusable; the next key
        // in the list is still tried.
        break;  // the first value decides for this key
      }
    }
    const std::string marker = "/job_detail/";
    const size_t at = path.find(marker);
    if (at != std::string::npos) {
      size_t end = at + marker.size();
      while (end < path.size() && jobs_api_id_char(path[end])) ++end;
      // A view into path, which outlives it; a copy is made only if the id is accepted.
      std::string_view part(path.data() + at + marker.size(), end - at - marker.size());
      if (jobs_api_is_site_id(part)) return std::string(part);
    }
  } catch (const std::exception&) {
    // A failure counts as "no id found", so a save is not refused because of an odd address.
    return "";
  }
  return "";
}

// Brings the candidate pool in line with changed thresholds without holding up the caller. An
// empty job list means the whole tenant, so a caller must not pass one to say "nothing to do".
void resync_jobs_after_threshold_change(const std::string& tenant_id,
                                        const std::vector<int64_t>& job_ids,
                                        const std::function<void(std::function<void()>)>& spawn) {
  // Captures copies, because the work may still be running after the request and its variables are
  // gone.
  std::function<void()> work = [tenant_id, job_ids] {
    // Errors must be caught inside the work: an exception that leaves a std::thread function
    // terminates the process.
    try {
      if (job_ids.empty()) {
        domains::hr::services::backfill_all(tenant_id);
        return;
      }
      const std::vector<std::string> data_ids =
          jobs_repo::evaluated_data_ids_of_jobs(job_ids, tenant_id);
      // Loaded once and lent to each sync_one call, instead of being loaded again for each
      // candidate.
      auto context = domains::hr::services::load_pool_sync_context(tenant_id);
      for (const std::string& data_id : data_ids) {
        try {
          domains::hr::services::sync_one(data_id, tenant_id, &context);
        } catch (const std::exception&) {
          // One candidate's failure leaves the others; the next pool sync
          // catches it up.
        }
      }
    } catch (const std::exception& e) {
      // Builds a list such as "3,7" for the log entry; with the tenant it shows which re-sync has
      // to be repeated.
      std::string list;
      for (int64_t id : job_ids) list += (list.empty() ? "" : ",") + std::to_string(id);
      jobs_api_log()->error("[resync_threshold] 后台 re-sync 失败 tenant={} jobs=[{}]: {}",
                            tenant_id, list, e.what());
    }
  };
  // A given spawn function decides when and where the work runs. Otherwise a detached thread does,
  // and the caller gets no signal that it has finished.
  if (spawn) {
    spawn(std::move(work));
  } else {
    // Detached because destroying a thread object that is still joinable ends the process.
    std::thread(std::move(work)).detach();
  }
}

// Builds the complete jobs router, including the publish and AI authoring routes, which are
// registered by their own functions.
http::Router jobs_router(std::string prefix, JobsApiDeps deps) {
  http::Router router(std::move(prefix));
  auto read = auth::require_feature("hr", "job", "read");
  auto create = auth::require_feature("hr", "job", "create");
  auto update = auth::require_feature("hr", "job", "update");
  auto del = auth::require_feature("hr", "job", "delete");
  // Captures deps by value, so each handler keeps its own copy after this function returns. deps
  // itself stays intact for the registration of the AI routes below.
  auto save = [deps](Request& req) { return jobs_api_save(req, deps); };
  auto duplicate = [deps](Request& req) { return jobs_api_duplicate(req, deps); };
  // clang-format off
  router.get(  "",                            jobs_api_list).guard(read);
  // One route serves both creation and update, depending on the id in the body. It waits for the
  // Feishu mirror before it answers, as the duplicate route does, and both are declared slow.
  router.post( "",                            save).guard(create).slow();
  router.get(  "/auto-process-settings",      jobs_api_monitor_get).guard(read);
  router.put(  "/auto-process-settings",      jobs_api_monitor_put).guard(update);
  // clang-format on
  register_job_publish_fixed_routes(router);
  // Fixed paths are registered ahead of the id paths. The int pattern of those also keeps a word
  // such as "ai-expand" from being read as a job id.
  register_job_authoring_routes(router, deps.ai);
  // clang-format off
  router.get(  "/{job_id:int}",               jobs_api_get).guard(read);
  router.post( "/{job_id:int}/duplicate",     duplicate).guard(create).slow();
  router.del(  "/{job_id:int}",               jobs_api_delete).guard(del);
  // clang-format on
  register_job_publish_id_routes(router);
  return router;
}

}  // namespace korvana::webapp
