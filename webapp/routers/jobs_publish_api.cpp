// Publishing jobs to the recruiting site and the client's RPA control:
// everything the server can check is checked here, then one pending action
// is queued for the owner's desktop client.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/events/remote_flags.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/jobs_api.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;
namespace publish_repo = domains::hr::repo;

// Every log line here goes out under the jobs_api name, so filter on that name and not on one for
// publishing.
auto jobs_publish_log() { return core::logger("webapp.routers.jobs_api"); }

// The comparison is strict: a token seen 59 s ago counts as online, one seen exactly 60 s ago does
// not. Two refusal messages below spell out the 60 seconds in their text, so change them together
// with this value.
constexpr int64_t kJobsPublishOnlineSeconds = 60;
// A loopback address, so it opens on the machine of whoever reads the refusal, not on the server
// that sends it.
constexpr const char* kJobsPublishConsoleUrl = "http://127.0.0.1:8765/console";

// The tenant's most recently seen unrevoked agent token was seen less than
// 60 s ago. Throws when the lookup fails.
bool jobs_publish_client_online(const std::string& tenant) {
  const std::vector<Json> tokens = auth::list_unrevoked_agent_tokens(tenant);
  std::optional<core::Timestamp> newest;
  for (const Json& t : tokens) {
    const Json& seen = t.value("last_seen_at", Json());
    // A token without a text timestamp is passed over, and so is one whose text does not parse;
    // neither makes the check fail.
    if (!seen.is_string()) continue;
    auto ts = core::parse_timestamp(seen.get<std::string>());
    if (ts && (!newest || *ts > *newest)) newest = ts;
  }
  // With no usable timestamp at all the answer is a plain "offline"; only a failing lookup reaches
  // the callers as an exception, and they treat the two differently.
  if (!newest) return false;
  return core::now_utc() - *newest < std::chrono::seconds(kJobsPublishOnlineSeconds);
}

// Queues without looking for an equal earlier action and hands `key` through as given.
// jobs_publish_enqueue_once is the variant for requests that must not be queued twice.
int64_t jobs_publish_insert(const std::string& tenant, const std::string& type,
                            const std::string& data_id, const std::string& requested_by,
                            const Json& key, const Json& payload) {
  // The record lists data_id before type, the reverse of this function's parameters. Both are
  // strings, so the compiler would not notice a swap.
  const int64_t id =
      publish_repo::insert_pending_action({data_id, type, payload, requested_by, key}, tenant);
  jobs_publish_log()->info("[jobs_api] enqueue PA #{} {} data_id={} tenant={}", id, type, data_id,
                           tenant);
  return id;
}

// The idempotency check and the insert in one write transaction, so two
// identical requests at the same moment queue one action.
std::pair<Json, bool> jobs_publish_enqueue_once(const std::string& tenant, const std::string& type,
                                                const std::string& data_id, const std::string& key,
                                                const Json& payload) {
  // The second member is true when an equal action already existed; the first is then that action
  // instead of a new one. The callers unpack the pair as `action` and `reused`.
  const std::pair<Json, bool> out =
      publish_repo::insert_pending_action_once({data_id, type, payload, "web-ui", key}, tenant);
  // Logged only for a newly queued action, so a repeated request leaves no second "enqueue" line.
  if (!out.second) {
    jobs_publish_log()->info("[jobs_api] enqueue PA #{} {} data_id={} tenant={}",
                             json_int(out.first, "id"), type, data_id, tenant);
  }
  return out;
}

// Missing, null, non-text and whitespace-only values all count as blank, so a title of three
// spaces is reported as not filled in.
bool jobs_publish_blank(const Json& job, const char* key) {
  const Json& v = job.value(key, Json());
  return !v.is_string() || core::trim(v.get<std::string>()).empty();
}

// The detail is an object and not plain text, so a caller can branch on `code` and show the
// message, link and hint separately.
Json jobs_publish_offline_detail(const char* message, const char* hint) {
  return {{"code", "scheduler_not_running"},
          {"message", message},
          {"console_url", kJobsPublishConsoleUrl},
          {"hint", hint}};
}

// ---- Routes ----

Response jobs_publish_route(Request& req) {
  return Response::json(publish_to_boss(req.path_int("job_id"), http::query_flag(req, "dry_run")));
}

const http::Schema& jobs_process_schema() {
  static const http::Schema schema = {Field::list("job_ids").max_len(200)};
  return schema;
}

// Checks the whole selection before anything is queued: one unknown or disabled job refuses the
// entire batch. What passes becomes a single action for all chosen jobs, not one action per job.
Response jobs_process_candidates(Request&req) {
  Json body = http::validated_body(req, jobs_process_schema());
  const std::vector<int64_t> ids = http::integer_items(body, "job_ids");
  // The schema only caps the list at 200 entries, so the empty selection is refused here.
  if (ids.empty()) throw HttpException(400, "请至少选择一个岗位");
  const std::string tenant = context::current_tenant();
  std::vector<Json> jobs;
  std::set<int64_t> owners;
  for (int64_t jid : ids) {
    auto job = publish_repo::get_job(jid, tenant);
    if (!job) throw HttpException(404, "岗位 " + std::to_string(jid) + " 不存在");
    // A job without the is_active field counts as active.
    if (!json_bool(*job, "is_active", true)) {
      throw HttpException(400, "岗位「" + json_str(*job, "title") + "」已停用，无法处理候选人");
    }
    // Jobs without an owner add nothing to the set. Owners 7, none and 7 give {7} and pass the
    // check below; 7 and 8 are refused.
    if (auto owner = publish_repo::as_int((*job)["owner_user_id"])) owners.insert(*owner);
    jobs.push_back(*job);
  }
  // The payload has room for one owner id for the whole batch, so jobs of two owners cannot share
  // an action.
  if (owners.size() > 1) {
    throw HttpException(400, "一次处理的岗位归属多个 HR，请按 HR/BOSS 账号分别触发");
  }
  // Starts as true so that a lookup that throws leaves it true and the request goes on.
  bool online = true;
  try {
    online = jobs_publish_client_online(tenant);
  } catch (const std::exception&) {
    // A failed check does not block the request; the queue holds the action.
  }
  if (!online) {
    throw HttpException(503, jobs_publish_offline_detail(
                                 "本机 Scheduler 未运行（最近 60 秒没收到 action_queue 心跳）。",
                                 "请到本机控制台启动 Scheduler 后重试。"));
  }
  // Sorting a copy makes the key independent of the order of selection: [5,3] and [3,5] both give
  // "3,5" and so meet the same queued action. The payload and the answer keep the requested order.
  std::vector<int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (int64_t id : sorted) list += (list.empty() ? "" : ",") + std::to_string(id);
  Json titles = Json::array();
  Json job_items = Json::array();
  std::string titles_text;
  for (const Json& job : jobs) {
    titles.push_back(json_str(job, "title"));
    titles_text += (titles_text.empty() ? "" : ", ") + json_str(job, "title");
    Json item = Json::object();
    // The job data travels inside the action as it stands now; a field the job lacks is sent as
    // null.
    for (const char* key : {"id", "title", "priority", "city", "work_address", "salary_min",
                            "salary_max", "salary_months", "description"}) {
      item[key] = job.value(key, Json());
    }
    job_items.push_back(std::move(item));
  }
  Json payload = {{"job_ids", Json(ids)}, {"job_titles", titles}, {"jobs", job_items}};
  // Left out of the payload when none of the jobs has an owner.
  if (owners.size() == 1) payload["boss_account_owner_user_id"] = *owners.begin();
  // For jobs 3 and 5 the data id is "batch:3,5" and the key "process_candidates:3,5". Another
  // selection, even an overlapping one, has another key.
  auto [action, reused] = jobs_publish_enqueue_once(tenant, "process_candidates", "batch:" + list,
                                                    "process_candidates:" + list, payload);
  // A repeat answers with the id and current status of the action already queued.
  if (reused) {
    return Response::json({{"ok", true},
                           {"task_id", action["id"]},
                           {"status", action["status"]},
                           {"msg", "已有同样的处理任务在进行中，未重复派发"},
                           {"reused", true}});
  }
  return Response::json({{"ok", true},
                         {"task_id", action["id"]},
                         {"status", "pending"},
                         {"msg", "已派发到本机：处理 " + std::to_string(ids.size()) + " 个岗位（" +
                                     titles_text + "）"},
                         {"job_ids", Json(ids)}});
}

// The snapshot may be stored as an object or as JSON text. Anything else, including unreadable
// text, becomes an empty object, which jobs_republish treats as nothing known to be published.
Json jobs_publish_snapshot(const Json& job) {
  Json snap = job.value("last_published_snapshot", Json());
  if (snap.is_string()) snap = parse_json_or(snap.get<std::string>(), Json::object());
  return snap.is_object() ? snap : Json::object();
}

// Compares the job with its last published snapshot and queues only the fields that differ. It
// does not ask whether the client is online, so the action may wait in the queue.
Response jobs_republish(Request& req) {
  const std::string tenant = context::current_tenant();
  auto job = publish_repo::get_job(req.path_int("job_id"), tenant);
  if (!job) throw HttpException(404, "岗位不存在");
  const std::string site_id = json_str(*job, "boss_part_time_job_id");
  if (site_id.empty()) {
    throw HttpException(400, "该岗位还没发布到 BOSS（缺 boss_part_time_job_id），请先用「发布到 BOSS」");
  }
  const Json snapshot = jobs_publish_snapshot(*job);
  Json updates = Json::object();
  Json keys = Json::array();
  for (const char* key : {"title", "description", "experience", "education"}) {
    Json current = json_str(*job, key);
    // A field absent from the snapshot reads as null, which never equals text, so with an empty
    // snapshot all four text fields are sent.
    if (snapshot.value(key, Json()) != current) {
      updates[key] = current;
      keys.push_back(key);
    }
  }
  for (const char* key : {"salary_min", "salary_max"}) {
    auto n = publish_repo::as_int(job->value(key, Json()));
    // A salary without an integer value becomes null. Snapshot 20 against job 25 sends 25;
    // snapshot 20 against no salary sends null; null on both sides is no change.
    Json current = n ? Json(*n) : Json();
    if (snapshot.value(key, Json()) != current) {
      updates[key] = current;
      keys.push_back(key);
    }
  }
  // Without a difference the call still succeeds, but nothing is queued and the answer has no
  // action id.
  if (updates.empty()) {
    return Response::json({{"ok", true}, {"skipped", true}, {"reason", "无字段变化"}});
  }
  const int64_t job_id = json_int(*job, "id");
  Json payload = {{"boss_part_time_job_id", site_id},
                  {"updates", updates},
                  {"__job_title", json_str(*job, "title")}};
  if (auto owner = publish_repo::as_int((*job)["owner_user_id"])) {
    payload["boss_account_owner_user_id"] = *owner;
  }
  // Records who asked, for example "republish:user42"; a viewer without an id is written as user0.
  const std::string by =
      "republish:user" +
      std::to_string(auth::viewer_user_id(req.context().current_user).value_or(0));
  // The null is the idempotency key: two edits of one job may carry different updates, so they are
  // not matched by job.
  const int64_t id = jobs_publish_insert(tenant, "edit_published_job",
                                         "job:" + std::to_string(job_id), by, nullptr, payload);
  return Response::json(
      {{"ok", true}, {"status", "queued"}, {"action_id", id}, {"updates_keys", keys}});
}

// Only sets the tenant's flag and returns; the answer does not mean that the client has stopped.
Response jobs_stop_rpa(Request&) {
  events::request_stop(context::current_tenant());
  return Response::json({{"ok", true}, {"msg", "已请求停止，本机将在当前候选人处理完后退出"}});
}

Response jobs_resume_rpa(Request&) {
  events::request_resume(context::current_tenant());
  return Response::json({{"ok", true}, {"msg", "已下发恢复指令，本机收到后将解除 RPA 暂停"}});
}

}  // namespace

// The checks run in a fixed order and the first failure decides the answer: job exists, client
// online, fields complete, not yet published, owner known, account usable. Only then is the action
// queued.
Json publish_to_boss(int64_t job_id, bool dry_run) {
  const std::string tenant = context::current_tenant();
  auto job = publish_repo::get_job(job_id, tenant);
  if (!job) throw HttpException(404, "岗位 " + std::to_string(job_id) + " 不存在");
  try {
    if (!jobs_publish_client_online(tenant)) {
      throw HttpException(
          503, jobs_publish_offline_detail(
                   "本机 Scheduler 未运行（最近 60 秒没收到 action_queue 心跳）。发布任务入队后没有"
                   "客户端执行，会一直卡住。",
                   "请到本机控制台「BOSS Scheduler」卡片点「启动 Scheduler」后重试发布。"));
    }
  } catch (const HttpException&) {
    // Keeps the offline refusal away from the general handler below, which only logs and lets
    // publishing continue.
    throw;
  } catch (const std::exception& e) {
    jobs_publish_log()->warn("[publish_to_boss] heartbeat 检查异常（跳过）：{}", e.what());
  }
  // Collects every gap first, so the user sees all missing fields in one message.
  std::vector<std::string> missing;
  const std::pair<const char*, const char*> required[] = {
      {"title", "岗位名称"},      {"description", "岗位描述（招聘文案）"},
      {"experience", "经验要求"}, {"education", "学历要求"},
      {"city", "城市"},           {"work_address", "工作地点"}};
  for (const auto& [key, label] : required) {
    if (jobs_publish_blank(*job, key)) missing.emplace_back(label);
  }
  auto smin = publish_repo::as_int(job->value("salary_min", Json()));
  auto smax = publish_repo::as_int(job->value("salary_max", Json()));
  // Zero counts as not filled in, and both bounds share one label: a range of 0 to 30 is reported
  // once.
  if (!smin || !smax || *smin == 0 || *smax == 0) missing.emplace_back("薪资范围（最低/最高 K）");
  if (!missing.empty()) {
    throw HttpException(400, "以下字段未填写，无法发布到 BOSS：" + core::join(missing, " / ") +
                                 "。请回岗位编辑页补全后再点「发布到 BOSS」。");
  }
  const std::string url = json_str(*job, "boss_job_url");
  if (!url.empty()) {
    throw HttpException(409, "该岗位已发布到 BOSS (" + url + ")。如需重新发布请先清空 boss_job_url 字段。");
  }
  // Published with a site id whose address was not kept (an address off the
  // site is refused on the way back): still published.
  const std::string site_id(core::trim(json_str(*job, "boss_part_time_job_id")));
  // An id of "0" means not published, also with spaces around it, since the text is trimmed first.
  if (!site_id.empty() && site_id != "0") {
    throw HttpException(409, "该岗位已发布到 BOSS（boss_part_time_job_id=" + site_id +
                                 "）。如需重新发布请先清空 boss_job_url 和 boss_part_time_job_id "
                                 "两个字段。");
  }
  auto owner = publish_repo::as_int((*job)["owner_user_id"]);
  if (!owner) {
    throw HttpException(400, "岗位缺少 owner_user_id，无法确定要使用哪个 HR 的 BOSS 账号发布。");
  }
  std::optional<Json> account;
  // A failed lookup leaves `account` empty and so ends in the refusal below. Unlike the heartbeat
  // check, this one must not be skipped, because publishing could then use the wrong account.
  try {
    account = publish_repo::get_usable_active_boss_account(*owner, tenant);
  } catch (const std::exception& e) {
    jobs_publish_log()->warn("[publish_to_boss] 查 active BossAccount 异常: {}", e.what());
  }
  if (!account) {
    throw HttpException(
        400, Json{{"code", "missing_active_boss_account"},
                  {"message", "该岗位所属 HR 本机没有激活的 BOSS 账号，拒绝派发以避免用错账号发布。"},
                  {"owner_user_id", *owner}});
  }
  auto server_account = publish_repo::as_int(account->value("server_account_id", Json()));
  // The server-side id wins over the row's own id: with server_account_id 12 and id 3 the result
  // is 12, without the former it is 3. Both account fields of the payload and the answer carry
  // this one value.
  const int64_t account_id = server_account ? *server_account : json_int(*account, "id");

  Json keywords = job->value("keywords", Json::array());
  // The payload's keywords are always a list; any other stored form is sent as an empty one.
  if (!keywords.is_array()) keywords = Json::array();
  Json job_payload = Json::object();
  for (const char* key : {"id", "title", "job_type", "city", "work_address", "salary_min",
                          "salary_max", "experience", "education"}) {
    job_payload[key] = job->value(key, Json());
  }
  job_payload["keywords"] = keywords;
  job_payload["description"] = job->value("description", Json());
  job_payload["boss_job_category"] = job->value("boss_job_category", Json());
  Json payload = {{"job", job_payload},
                  {"dry_run", dry_run},
                  {"boss_account_owner_user_id", *owner},
                  {"boss_account_id", account_id},
                  {"server_account_id", account_id}};
  // The mode is part of the key: "publish_job:7:dry" does not hold back "publish_job:7:real",
  // while two real requests for job 7 share one key.
  const std::string key = "publish_job:" + std::to_string(job_id) + ":" + (dry_run ? "dry" : "real");
  auto [action, reused] =
      jobs_publish_enqueue_once(tenant, "publish_job", "job:" + std::to_string(job_id), key, payload);
  Json record = {{"ok", true},
                 {"task_id", action["id"]},
                 {"status", reused ? action["status"] : Json("pending")},
                 {"boss_account_id", account_id},
                 {"server_account_id", account_id},
                 {"boss_account_owner_user_id", *owner}};
  if (reused) {
    record["msg"] = "已有同岗位发布任务在进行中（pending/running），未重复派发";
    record["reused"] = true;
  } else {
    record["msg"] =
        "任务已派发到本机执行队列。本机 1 分钟内会拉取并发布到 BOSS（可能弹付费弹窗，需手动扫码）。"
        "30s 后刷新岗位列表查看结果。";
  }
  return record;
}

void register_job_publish_fixed_routes(http::Router& router) {
  // The handlers check no permission themselves, so each route added here needs this guard too.
  auto update = auth::require_feature("hr", "job", "update");
  // clang-format off
  router.post( "/process-candidates",         jobs_process_candidates).guard(update);
  router.post( "/stop-rpa",                   jobs_stop_rpa).guard(update);
  router.post( "/resume-rpa",                 jobs_resume_rpa).guard(update);
  // clang-format on
}

void register_job_publish_id_routes(http::Router& router) {
  auto update = auth::require_feature("hr", "job", "update");
  // clang-format off
  router.post( "/{job_id:int}/publish-to-boss", jobs_publish_route).guard(update);
  router.post( "/{job_id:int}/republish-rpa",   jobs_republish).guard(update);
  // clang-format on
}

}  // namespace korvana::webapp
