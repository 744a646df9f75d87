// The workbench's automation switches: full-auto mode (the "__auto_mode__"
// invitation rule and scan setting of the signed-in user) and proactive
// outreach (the "__active_greeting__" setting of the chosen job's owner).
// The gates that act on them only read these rows.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/text.hpp"
#include "src/core/truthy.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/switch_jobs.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/dashboard_api.hpp"
#include "webapp/routers/jobs_api.hpp"

namespace korvana::webapp {

namespace {

using http::HttpException;
using http::Request;
using http::Response;
namespace switch_repo = domains::hr::repo;

// Rows are looked up by owner, by this name and by tenant. The auto mode reader uses its name for
// both an invitation rule and a process setting, the greeting reader for a process setting only.
// The two writers are not passed a name, so changing a constant here changes only what the GET
// routes look for.
constexpr const char* kSwitchAutoMode = "__auto_mode__";
constexpr const char* kSwitchGreeting = "__active_greeting__";

// Turns a missing user id into a 401, so every caller holds a real id that can serve as the owner
// key of a row.
int64_t switch_viewer_id(Request& req) {
  auto id = auth::viewer_user_id(req.context().current_user);
  if (!id) throw HttpException(401, "未登录");
  return *id;
}

bool switch_is_admin(Request& req) {
  std::string role = auth::viewer_role(req.context().current_user);
  // Lowercasing first makes the lookup in the role set independent of how the role was written.
  // The lambda takes an unsigned char because std::tolower is undefined for negative char values.
  std::transform(role.begin(), role.end(), role.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return auth::COMPANY_ADMIN_ROLES.count(role) > 0;
}

// The stored list may be a JSON array or the text of one, since the writers below store it through
// dump_stored. No row, unparsable text or any other type gives an empty array, so callers can loop
// without checking.
Json switch_job_ids(const std::optional<Json>& row) {
  if (!row) return Json::array();
  Json ids = row->value("job_ids", Json());
  if (ids.is_string()) ids = parse_json_or(ids.get<std::string>(), Json::array());
  return ids.is_array() ? ids : Json::array();
}

Json switch_id(const std::optional<Json>& row) { return row ? (*row)["id"] : Json(); }

// The body's job ids: whole non-negative numbers or digit-only texts, in
// order; kept only when they name a job of the tenant (a job the viewer
// owns, for a non-administrator).
Json switch_body_job_ids(Request& req, const Json& body, const std::string& tenant) {
  // Absent or null counts as an empty list and any other non-array is a 400. A bad element inside
  // the array is only dropped, without an error.
  const Json ids = body.value("job_ids", Json());
  if (!ids.is_null() && !ids.is_array()) throw HttpException(400, "job_ids 必须是数组");
  std::vector<int64_t> wanted;
  for (const Json& v : ids.is_array() ? ids : Json::array()) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
      wanted.push_back(v.get<int64_t>());
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // Eighteen digits always fit in int64_t, so std::stoll cannot overflow. The empty check
      // matters because std::all_of is true for an empty text, which std::stoll would reject by
      // throwing. "42" is taken, "-42" and "4.2" are dropped.
      if (!s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), ::isdigit)) {
        wanted.push_back(std::stoll(s));
      }
    }
  }
  if (wanted.empty()) return Json::array();
  const std::vector<int64_t> keys(wanted.begin(), wanted.end());
  std::optional<int64_t> only_owner;
  // For an administrator this stays empty and every job found in the tenant passes the loop below.
  if (!switch_is_admin(req)) only_owner = switch_viewer_id(req);
  std::set<int64_t> allowed;
  for (const auto& [id, job] : switch_repo::job_rows_by_id(keys, tenant)) {
    // Both sides are optionals, so a job without an owner never equals a viewer's id and is
    // skipped for a non-administrator.
    if (only_owner && switch_repo::as_int(job.value("owner_user_id", Json())) != only_owner)
      continue;
    allowed.insert(id);
  }
  Json out = Json::array();
  // Walks the request's list rather than the set, which keeps the caller's order and its
  // duplicates: ["9", 7, 9] with both jobs allowed gives [9, 7, 9].
  for (int64_t id : wanted) {
    if (allowed.count(id)) out.push_back(id);
  }
  return out;
}

// Reads the number without judging its range, which switch_min_score does next. A fraction is cut
// toward zero, so 79.9 becomes 79, and a text is trimmed before parsing.
std::optional<int64_t> switch_read_min_score(const Json& body) {
  const Json v = body.value("min_ai_score", Json());
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  // Converting NaN, an infinity or a double too large for int64_t is undefined behaviour, so those
  // must be turned away before the cast.
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 1e9) {
    return static_cast<int64_t>(v.get<double>());
  }
  if (v.is_string()) {
    if (auto n = core::parse_int(core::trim(v.get<std::string>()))) {
      if (*n > -1000000000 && *n < 1000000000) return *n;
    }
  }
  // Booleans, arrays, objects and unreadable texts all end here, so a malformed score is never
  // mistaken for one that was left out.
  throw HttpException(400, "min_ai_score 必须是数字");
}

// The given minimum score: nothing when absent or null; 400 when unreadable
// or outside 0 to 100.
std::optional<int64_t> switch_min_score(const Json& body) {
  std::optional<int64_t> score = switch_read_min_score(body);
  if (score && (*score < 0 || *score > 100))
    throw HttpException(400, "min_ai_score 必须在 0 到 100 之间");
  return score;
}

Response switch_get_auto_mode(Request& req) {
  const std::string tenant = context::current_tenant();
  const int64_t viewer = switch_viewer_id(req);
  auto rule = switch_repo::owner_invite_rule(viewer, kSwitchAutoMode, tenant);
  auto setting = switch_repo::owner_process_setting(viewer, kSwitchAutoMode, tenant);
  Json score;
  // The rule's own score wins over the tenant's threshold. The test asks whether the optional
  // holds a number, not whether that number is nonzero.
  if (rule && switch_repo::as_int((*rule)["min_ai_score"])) {
    score = *switch_repo::as_int((*rule)["min_ai_score"]);
  } else {
    score = static_cast<int64_t>(switch_repo::get_invite_score_threshold(std::nullopt, tenant));
  }
  // The page's main flag comes from the process setting alone. The rule's flag is reported apart
  // in _detail, so the two can be seen to differ.
  const bool process = setting && json_bool(*setting, "enabled");
  const Json job_ids = switch_job_ids(setting);
  // Each listed job with its title, so the page names it.
  std::vector<int64_t> wanted;
  for (const Json& id : job_ids)
    if (auto n = switch_repo::as_int(id)) wanted.push_back(*n);
  const auto rows = switch_repo::job_rows_by_id(wanted, tenant);
  Json jobs = Json::array();
  // Titles follow the stored order. An id without a job row is missing from jobs but stays in
  // job_ids, so the two lists can differ in length.
  for (int64_t id : wanted)
    if (auto it = rows.find(id); it != rows.end())
      jobs.push_back({{"id", id}, {"title", it->second.value("title", Json())}});
  const auto notice = switch_repo::auto_mode_notice(viewer, tenant);
  return Response::json({{"enabled", process},
                         {"job_ids", job_ids},
                         {"jobs", jobs},
                         {"notice", notice ? Json(*notice) : Json()},
                         {"min_ai_score", score},
                         {"rule_id", switch_id(rule)},
                         {"setting_id", switch_id(setting)},
                         {"_detail",
                          {{"invite_enabled", rule && json_bool(*rule, "enabled")},
                           {"process_enabled", process}}}});
}

// Every check on the body comes before the single write, so a rejected request leaves the stored
// rows as they were.
Response switch_set_auto_mode(Request& req, const DashboardSwitchDeps& deps) {
  const std::string tenant = context::current_tenant();
  const int64_t viewer = switch_viewer_id(req);
  const Json body = req.json();
  if (!body.is_object()) throw HttpException(400, "请求体必须是 JSON 对象");
  const bool enabled = core::nonzero_or_nonempty(body.value("enabled", Json()));
  // These are the ids left after filtering, so enabling with only unknown jobs, or only other
  // people's jobs for a non-administrator, is refused below like an empty list. Switching off with
  // no jobs is accepted and writes the empty list.
  const Json job_ids = switch_body_job_ids(req, body, tenant);
  // With no job nothing would be scanned: an enable that does nothing is
  // refused rather than reported as done.
  if (enabled && job_ids.empty()) throw HttpException(400, "请至少选择一个岗位");
  const std::optional<int64_t> score = switch_min_score(body);
  const std::string ids_text = dump_stored(job_ids);
  // An absent score goes in as an empty optional. The reply then reports the score the write
  // returned, not the one requested.
  const switch_repo::AutoModeWrite written =
      switch_repo::set_owner_auto_mode(viewer, enabled, ids_text, score, tenant);
  const bool threshold_changed = written.threshold_changed;
  const Json& rule_id = written.rule_id;
  const Json& setting_id = written.setting_id;
  const Json& stored_score = written.min_ai_score;
  // Runs only after the write has returned and only when it reports a changed threshold, so a
  // plain on or off causes no resync.
  if (threshold_changed) resync_jobs_after_threshold_change(tenant, {}, deps.spawn);
  return Response::json(
      {{"ok", true},
       {"rule_id", rule_id},
       {"setting_id", setting_id},
       {"enabled", enabled},
       {"job_ids", job_ids},
       {"min_ai_score", stored_score},
       {"msg", enabled ? "已启用端到端全自动：每 15 分钟抓 BOSS 候选人 + 实时邀约已画像高分候选人"
                       : "全自动模式已暂停（候选人抓取 + 邀约都停）"}});
}

// An empty result means that no job was named, which is valid. A text such as " 12 " is read as
// 12, while a fraction is a 400. The query parameter and the body field both pass through here.
std::optional<int64_t> switch_job_id(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    if (auto n = core::parse_int(core::trim(v.get<std::string>()))) return *n;
  }
  throw HttpException(400, "job_id 必须是整数");
}

// Decides whose setting a request touches: the viewer's own without a job, otherwise the job
// owner's. An administrator with id 5 naming a job owned by user 8 gets 8, so user 8's row is read
// or written.
int64_t switch_greeting_owner(Request& req, const std::string& tenant,
                              std::optional<int64_t> job_id) {
  const int64_t viewer = switch_viewer_id(req);
  if (!job_id) return viewer;
  auto job = switch_repo::get_job(*job_id, tenant);
  if (!job) throw HttpException(404, "岗位不存在");
  auto owner = switch_repo::as_int((*job)["owner_user_id"]);
  if (!owner) {
    throw HttpException(400, "该岗位未指定负责 HR（owner_user_id 为空），请先在岗位设置里绑定负责人");
  }
  if (*owner != viewer && !switch_is_admin(req)) {
    throw HttpException(403, "无权操作该岗位的主动外联开关（需为岗位负责人或企业管理员）");
  }
  return *owner;
}

Response switch_get_greeting(Request& req) {
  const std::string tenant = context::current_tenant();
  std::optional<int64_t> job_id;
  // An absent or empty parameter means the viewer's own setting. Wrapping the text as Json gives
  // it the same parsing and the same 400 as the body's field.
  if (auto q = req.query_opt("job_id"); q && !q->empty()) job_id = switch_job_id(Json(*q));
  const int64_t owner = switch_greeting_owner(req, tenant, job_id);
  auto row = switch_repo::owner_process_setting(owner, kSwitchGreeting, tenant);
  return Response::json({{"enabled", row && json_bool(*row, "enabled")},
                         {"job_ids", switch_job_ids(row)},
                         {"setting_id", switch_id(row)},
                         {"owner_user_id", owner}});
}

Response switch_set_greeting(Request& req) {
  const std::string tenant = context::current_tenant();
  const Json body = req.json();
  if (!body.is_object()) throw HttpException(400, "请求体必须是 JSON 对象");
  const std::optional<int64_t> job_id = switch_job_id(body.value("job_id", Json()));
  // The permission check comes before the job list is read and before the write, so a viewer
  // without rights over the job changes nothing.
  const int64_t owner = switch_greeting_owner(req, tenant, job_id);
  const bool enabled = core::nonzero_or_nonempty(body.value("enabled", Json()));
  Json job_ids = switch_body_job_ids(req, body, tenant);
  // The named job is added when the list lacks it: job_id 12 with job_ids [7] stores [7, 12]. It
  // skips the list's filter because switch_greeting_owner has already found it in the tenant and
  // checked the viewer's right to it.
  if (job_id && std::find(job_ids.begin(), job_ids.end(), Json(*job_id)) == job_ids.end()) {
    job_ids.push_back(*job_id);
  }
  const Json setting_id =
      switch_repo::set_owner_active_greeting(owner, enabled, dump_stored(job_ids), tenant);
  return Response::json({{"ok", true},
                         {"setting_id", setting_id},
                         {"enabled", enabled},
                         {"job_ids", job_ids},
                         {"owner_user_id", owner},
                         {"msg", enabled ? "主动外联已开启" : "主动外联已关闭"}});
}

}  // namespace

void register_dashboard_switch_routes(http::Router& router, DashboardSwitchDeps deps) {
  // The guards settle access to job data in general. Whether the viewer may touch a particular job
  // is decided inside the handlers.
  auto read = auth::require_feature("hr", "job", "read");
  auto update = auth::require_feature("hr", "job", "update");
  // Captures deps by value because the handler is called long after this function and its
  // parameter are gone.
  auto set_auto = [deps](Request& req) { return switch_set_auto_mode(req, deps); };
  // clang-format off
  router.get(  "/auto-mode",          switch_get_auto_mode).guard(read);
  router.post( "/auto-mode",          set_auto).guard(update);
  router.get(  "/active-greeting",    switch_get_greeting).guard(read);
  router.post( "/active-greeting",    switch_set_greeting).guard(update);
  // clang-format on
}

}  // namespace korvana::webapp
