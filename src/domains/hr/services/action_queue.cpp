#include "src/domains/hr/services/action_queue.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/config/site_origin.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/repository/account_lock_rule.hpp"
#include "src/domains/hr/repository/write_actions.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/invite/dispatch.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/response.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/storage/write_turns.hpp"

namespace korvana::domains::hr::services {
namespace {

using http::HttpException;
using storage::Where;

auto action_queue_log() { return core::logger("src.domains.hr.services.action_queue"); }

// Execution limits of the client longer than the default lease.
const std::map<std::string, int64_t>& action_queue_long_limits() {
  static const std::map<std::string, int64_t> limits = {{"process_candidates", 1800}};
  return limits;
}
constexpr int64_t kActionLeaseMargin = 300;
constexpr int64_t kSeenRefreshSeconds = 5;

std::string action_queue_now_text() { return core::to_stored_text(core::now_utc()); }

Json action_queue_iso(const Json& row, const char* column) {
  return storage::iso_from_stored(row.value(column, Json()));
}

Json action_queue_payload(const Json& row) {
  const Json& p = row.value("payload_json", Json());
  return p.is_object() ? p : Json::object();
}

// The published values of a job ({title, description, experience,
// education, salary_min, salary_max}) after a successful real publish or
// edit, so the next republish sends only what changed since.
void action_queue_record_snapshot(storage::Connection& c, const std::string& type, int64_t job_id,
                                  const std::string& tenant, const Json& payload) {
  static const char* const kKeys[] = {"title",     "description", "experience",
                                      "education", "salary_min",  "salary_max"};
  const Where job = Where().eq("id", job_id).eq("tenant_id", tenant);
  Json snapshot = Json::object();
  if (type == "publish_job") {
    if (json_bool(payload, "dry_run")) return;
    const Json& published = payload.value("job", Json::object());
    if (!published.is_object()) return;
    for (const char* key : kKeys) snapshot[key] = published.value(key, Json());
  } else if (type == "edit_published_job") {
    const Json& updates = payload.value("updates", Json::object());
    if (!updates.is_object()) return;
    auto row = storage::select_one(c, jobs_table(), job);
    if (!row) return;
    Json old = row->value("last_published_snapshot", Json());
    if (old.is_string()) old = parse_json_or(old.get<std::string>(), Json::object());
    if (old.is_object()) snapshot = old;
    for (const char* key : kKeys) {
      if (updates.contains(key)) snapshot[key] = updates[key];
    }
  } else {
    return;
  }
  storage::update(c, jobs_table(), {{"last_published_snapshot", snapshot}}, job);
}

std::optional<int64_t> action_queue_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    if (auto n = core::parse_int(core::trim(v.get<std::string>()))) return *n;
  }
  return std::nullopt;
}

std::optional<Json> action_queue_candidate(const std::string& tenant, const std::string& data_id) {
  return storage::select_one(candidates_table(),
                             Where().eq("tenant_id", tenant).eq("data_id", data_id));
}

std::optional<Json> action_queue_job(const std::string& tenant, std::optional<int64_t> job_id) {
  if (!job_id) return std::nullopt;
  return storage::select_one(jobs_table(), Where().eq("tenant_id", tenant).eq("id", *job_id));
}

bool action_queue_visible(const Json& viewer, const Json& row) {
  return access::can_view_candidate(viewer, action_queue_int(row.value("owner_user_id", Json())),
                                    action_queue_int(row.value("team_id", Json())));
}

// The candidate of the tenant the viewer may see; 404 otherwise (a hidden
// candidate reads as a missing one).
Json action_queue_visible_candidate(const QueueViewer& viewer, const std::string& data_id) {
  auto cand = action_queue_candidate(viewer.tenant, data_id);
  if (!cand || !action_queue_visible(viewer.user, *cand))
    throw HttpException(404, "候选人 " + data_id + " 不存在");
  return *cand;
}

// The job of a "job:<id>" target that the viewer may see; 404 otherwise.
Json action_queue_visible_job(const QueueViewer& viewer, const std::string& data_id) {
  auto id = core::parse_int(data_id.substr(4));
  auto job = action_queue_job(viewer.tenant, id);
  if (!job || !action_queue_visible(viewer.user, *job))
    throw HttpException(404, "岗位 " + data_id + " 不存在");
  return *job;
}

std::string action_queue_allowed_text() {
  std::vector<std::string> sorted = allowed_queue_actions();
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); ++i) out += (i ? ", '" : "'") + sorted[i] + "'";
  return out + "]";
}

Json action_queue_reuse(const Json& row, bool with_reason = false) {
  Json out = {{"ok", true}, {"id", row["id"]}, {"status", row["status"]}, {"reused", true}};
  if (with_reason)
    out["reason"] = "5min 内已有 active PA #" + std::to_string(json_int(row, "id")) +
                    " (status=" + json_str(row, "status") + ")";
  return out;
}

std::mutex action_hook_mu;
// By default a stored result keeps the auto-invite records in step.
ActionCompletedHook& action_hook_slot() {
  static ActionCompletedHook hook = [](const ActionCompletion& done) {
    context::TenantScope scope(done.tenant);
    invite::on_action_completed(done.action_id, done.action_type, done.data_id, done.payload,
                                done.success, done.error, done.details);
  };
  return hook;
}

}  // namespace

const std::vector<std::string>& allowed_queue_actions() {
  // Only types a client runs: a type no client handles would fail late,
  // after the chat was opened on the client.
  static const std::vector<std::string> types = {"publish_job",
                                                 "send_greeting",
                                                 "request_resume",
                                                 "process_one_candidate",
                                                 "send_invite_interview_rpa",
                                                 "confirm_prepared_invite_rpa"};
  return types;
}

bool is_job_scoped_action(const std::string& action_type) { return action_type == "publish_job"; }

int64_t action_lease_seconds(const std::string& action_type) {
  auto it = action_queue_long_limits().find(action_type);
  if (it == action_queue_long_limits().end()) return kStaleRunningSeconds;
  return std::max(kStaleRunningSeconds, it->second + kActionLeaseMargin);
}

// ---- HR web application ----

namespace {

// An account owner the caller names (a payload's boss_account_owner_user_id,
// or dispatch-one's override) sends the action to that owner's site account
// and client: it must be an owner in the caller's sight, as for a client's
// batch. Company administrators name any user of the company. A value that
// names no user id (text without digits) leaves the action to its job's
// owner and is not checked.
void action_queue_check_named_owner(const QueueViewer& viewer, const Json& value) {
  auto owner = action_queue_int(value);
  if (!owner) return;
  const bool in_sight =
      auth::COMPANY_ADMIN_ROLES.count(auth::viewer_role(viewer.user))
          ? storage::select_one(storage::users_table(),
                                Where().eq("id", *owner).eq("company_id", viewer.tenant),
                                storage::SelectOptions{{"id"}, "", 1, 0})
                .has_value()
          : access::ClientSight::for_user(viewer.tenant, auth::viewer_user_id(viewer.user),
                                          std::nullopt)
                .sees_owner(*owner);
  if (!in_sight) {
    action_queue_log()->warn("[action_queue] refused boss_account_owner_user_id={} by user={}",
                             *owner, auth::viewer_user_id(viewer.user).value_or(0));
    throw HttpException(403, access::kOutOfSightText);
  }
}

}  // namespace

Json enqueue_action(const QueueViewer& viewer, const Json& body) {
  const std::string data_id = json_str(body, "data_id");
  const std::string type = json_str(body, "action_type");
  const auto& allowed = allowed_queue_actions();
  const bool browser_type = type.rfind("browser.", 0) == 0;
  if (!browser_type && std::find(allowed.begin(), allowed.end(), type) == allowed.end())
    throw HttpException(400, "action_type 非法: " + type + "，支持 " + action_queue_allowed_text() +
                                 " 或 browser.*");
  if (browser_type) {
    // Raw page primitives are for administrators only.
    if (!auth::COMPANY_ADMIN_ROLES.count(auth::viewer_role(viewer.user)))
      throw HttpException(403, "browser.* 动作仅限管理员");
  } else if (is_job_scoped_action(type)) {
    auth::check_feature(viewer.user, "hr", "job", "update");
    if (data_id.rfind("job:", 0) != 0)
      throw HttpException(400, type + " 类型 data_id 必须形如 'job:{id}'，收到 '" + data_id + "'");
    Json job = action_queue_visible_job(viewer, data_id);
    const std::string site_id = json_str(job, "boss_part_time_job_id");
    if (!site_id.empty() && site_id != "0")
      throw HttpException(409, "岗位 #" + std::to_string(json_int(job, "id")) +
                                   " 已发布（boss_part_time_job_id=" + site_id +
                                   "），不再重复发布");
  } else {
    auth::check_feature(viewer.user, "hr", "candidate", "update");
    action_queue_visible_candidate(viewer, data_id);
  }
  const Json& key = body.value("idempotency_key", Json());
  if (key.is_string() && !key.get<std::string>().empty()) {
    storage::SelectOptions o;
    o.order_by = "id DESC";
    auto existing = storage::select_one(pending_action_table(),
                                        Where()
                                            .eq("tenant_id", viewer.tenant)
                                            .eq("idempotency_key", key)
                                            .in("status", {"pending", "running"}),
                                        o);
    if (existing) return action_queue_reuse(*existing);
  }
  const Json& payload = body.value("payload", Json::object());
  if (payload.is_object())
    action_queue_check_named_owner(viewer, payload.value("boss_account_owner_user_id", Json()));
  int64_t id = storage::insert(
      pending_action_table(),
      {{"tenant_id", viewer.tenant},
       {"data_id", data_id},
       {"action_type", type},
       {"payload_json", payload.is_object() && !payload.empty() ? payload : Json()},
       {"status", "pending"},
       {"requested_by", body.value("requested_by", Json(""))},
       {"idempotency_key", key.is_string() && !key.get<std::string>().empty() ? key : Json()}});
  action_queue_log()->info("[action_queue] enqueue PA #{} {} data_id={} tenant={}", id, type,
                           data_id, viewer.tenant);
  return {{"ok", true}, {"id", id}, {"status", "pending"}, {"reused", false}};
}

Json dispatch_one(const QueueViewer& viewer, const Json& body) {
  auth::check_feature(viewer.user, "hr", "candidate", "update");
  const std::string data_id = json_str(body, "data_id");
  const int64_t priority = json_int(body, "priority", 0);
  if (priority < 0 || priority > 1000)
    throw HttpException(400, "priority 范围 0-1000（0=最优先插队，100=普通，>100=低优先）");
  std::string requested_by = json_str(body, "requested_by");
  if (requested_by.empty()) requested_by = "ui_manual";
  Json cand = action_queue_visible_candidate(viewer, data_id);

  std::string name = json_str(body, "candidate_name");
  if (name.empty()) name = json_str(cand, "name");
  std::string title = json_str(body, "job_title");
  std::optional<int64_t> owner = action_queue_int(body.value("boss_account_owner_user_id", Json()));
  if (owner) action_queue_check_named_owner(viewer, *owner);
  auto job_id = action_queue_int(cand.value("job_id", Json()));
  if (title.empty() || !owner) {
    auto inter = storage::select_one(interactions_table(),
                                     Where().eq("tenant_id", viewer.tenant).eq("data_id", data_id));
    if (title.empty()) title = inter ? json_str(*inter, "boss_job_title") : "";
    if (title.empty()) title = json_str(cand, "job");
    if (!owner) {
      auto job = action_queue_job(viewer.tenant, job_id);
      if (job) owner = action_queue_int(job->value("owner_user_id", Json()));
    }
  }
  if (name.empty())
    throw HttpException(422,
                        "候选人 " + data_id + " 在 Candidate 表里 name 为空，BOSS 搜索无法定位");
  if (title.empty())
    throw HttpException(
        422, "候选人 " + data_id + " 找不到 BOSS 岗位（cand.job + inter.boss_job_title 都空）");
  if (!owner)
    throw HttpException(422, "候选人 " + data_id + " 找不到归属 HR（job_id=" +
                                 (job_id ? std::to_string(*job_id) : "None") +
                                 " 没有 owner_user_id）");

  const core::Timestamp now = core::now_utc();
  storage::SelectOptions newest;
  newest.order_by = "requested_at DESC";
  auto recent = storage::select_one(
      pending_action_table(),
      Where()
          .eq("tenant_id", viewer.tenant)
          .eq("data_id", data_id)
          .eq("action_type", "process_one_candidate")
          .in("status", {"pending", "running"})
          .ge("requested_at", core::to_stored_text(now - std::chrono::minutes(5))),
      newest);
  if (recent) return action_queue_reuse(*recent, true);

  const int64_t bucket =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 300;
  Json payload = {{"candidate_name", name},
                  {"job_title", title},
                  {"boss_account_owner_user_id", *owner},
                  {"__manual_dispatch", true},
                  {"__priority_at_dispatch", priority}};
  int64_t id = storage::insert(
      pending_action_table(),
      {{"tenant_id", viewer.tenant},
       {"data_id", data_id},
       {"action_type", "process_one_candidate"},
       {"payload_json", payload},
       {"status", "pending"},
       {"requested_by", requested_by},
       {"requested_at", core::to_stored_text(now)},
       {"priority", priority},
       {"idempotency_key", "manual_dispatch:" + data_id + ":" + std::to_string(bucket)}});
  action_queue_log()->info("[action_queue] dispatch-one PA #{} data_id={} priority={} owner={}", id,
                           data_id, priority, *owner);
  return {{"ok", true},
          {"id", id},
          {"status", "pending"},
          {"reused", false},
          {"priority", priority},
          {"data_id", data_id},
          {"candidate_name", name},
          {"job_title", title},
          {"boss_account_owner_user_id", *owner},
          {"message", "已入队 PA #" + std::to_string(id) + " priority=" + std::to_string(priority) +
                          "（priority=0 顶级插队 / 本机 action_poll 2s 内拉走）"}};
}

Json action_status(const QueueViewer& viewer, const std::string& data_id, int64_t limit) {
  if (data_id.rfind("job:", 0) == 0) {
    auth::check_feature(viewer.user, "hr", "job", "read");
    action_queue_visible_job(viewer, data_id);
  } else {
    auth::check_feature(viewer.user, "hr", "candidate", "read");
    auto cand = action_queue_candidate(viewer.tenant, data_id);
    // Actions of a candidate the viewer may not see are not shown.
    if (cand && !action_queue_visible(viewer.user, *cand)) return {{"items", Json::array()}};
    if (!cand && data_id.rfind("batch:", 0) != 0) return {{"items", Json::array()}};
  }
  storage::SelectOptions o;
  o.order_by = "requested_at DESC";
  o.limit = std::clamp<int64_t>(limit, 0, 200);
  Json items = Json::array();
  for (const Json& row :
       storage::select(pending_action_table(),
                       Where().eq("tenant_id", viewer.tenant).eq("data_id", data_id), o)) {
    const Json& result = row.value("result_json", Json());
    items.push_back(
        {{"id", row["id"]},
         {"action_type", row["action_type"]},
         {"status", row["status"]},
         {"requested_at", action_queue_iso(row, "requested_at")},
         {"claimed_at", action_queue_iso(row, "claimed_at")},
         {"completed_at", action_queue_iso(row, "completed_at")},
         {"result", result.is_object() && !result.empty() ? result : Json()},
         {"requested_by", row["requested_by"].is_string() ? row["requested_by"] : Json("")}});
  }
  return {{"items", items}};
}

// ---- Clients ----

QueueCaller queue_caller(const Json& current_user, const std::string& x_sync_token) {
  QueueCaller caller;
  if (current_user.is_object() && current_user.contains("agent_token_id") &&
      !current_user["agent_token_id"].is_null()) {
    caller.tenant = json_str(current_user, "company_id");
    if (caller.tenant.empty()) caller.tenant = "default";
    try {
      auto token_id = action_queue_int(current_user["agent_token_id"]);
      auto row =
          token_id ? storage::select_one(storage::agent_tokens_table(), Where().eq("id", *token_id))
                   : std::nullopt;
      if (row && row->value("revoked_at", Json()).is_null()) {
        // Clients poll every 2 s; the online check looks back 60 s. A stamp
        // younger than kSeenRefreshSeconds is left as it is, which spares
        // the database a write per poll.
        const core::Timestamp now = core::now_utc();
        auto seen = row->value("last_seen_at", Json());
        auto seen_at =
            seen.is_string() ? core::parse_timestamp(seen.get<std::string>()) : std::nullopt;
        if (!seen_at || now - *seen_at >= std::chrono::seconds(kSeenRefreshSeconds) ||
            *seen_at > now) {
          // One row: it goes ahead of queued claim and result writes, so a
          // poll does not wait behind them.
          storage::UrgentWriteScope urgent;
          storage::update(storage::agent_tokens_table(),
                          {{"last_seen_at", core::to_stored_text(now)}},
                          Where().eq("id", *token_id));
        }
        caller.device_id = action_queue_int(row->value("device_id", Json()));
        caller.token_id = token_id;
      }
    } catch (const std::exception& e) {
      // The caller then has no device; the claim gate treats it strictly.
      action_queue_log()->warn("[action_queue] agent token refresh failed: {}", e.what());
    }
    caller.sight = std::make_shared<const access::ClientSight>(access::ClientSight::for_user(
        caller.tenant, action_queue_int(current_user.value("user_id", Json())), caller.device_id));
    return caller;
  }
  const std::string expected(core::trim(env::get_or("SYNC_TOKEN")));
  if (!expected.empty() && x_sync_token == expected) return caller;
  throw HttpException(401, "invalid sync token");
}

int sweep_stale_actions(const std::string& tenant) {
  const core::Timestamp now = core::now_utc();
  int swept = 0;
  // Nothing claimed before the shortest lease: no write transaction at all
  // (the clients poll every 2 s).
  auto stale = storage::select_one(
      pending_action_table(),
      Where()
          .eq("tenant_id", tenant)
          .eq("status", "running")
          .lt("claimed_at", core::to_stored_text(now - std::chrono::seconds(kStaleRunningSeconds))),
      storage::SelectOptions{{"id"}, "", 1, 0});
  if (!stale) return 0;
  std::vector<Json> long_types;
  for (const auto& [type, limit] : action_queue_long_limits()) long_types.push_back(type);
  storage::db().transaction([&](storage::Connection& c) {
    const Json back = {{"status", "pending"}, {"claimed_at", nullptr}};
    swept += storage::update(
        c, pending_action_table(), back,
        Where()
            .eq("tenant_id", tenant)
            .eq("status", "running")
            .not_null("claimed_at")
            .not_in("action_type", long_types)
            .lt("claimed_at",
                core::to_stored_text(now - std::chrono::seconds(kStaleRunningSeconds))));
    for (const Json& type : long_types) {
      const int64_t lease = action_lease_seconds(type.get<std::string>());
      swept += storage::update(
          c, pending_action_table(), back,
          Where()
              .eq("tenant_id", tenant)
              .eq("status", "running")
              .eq("action_type", type)
              .not_null("claimed_at")
              .lt("claimed_at", core::to_stored_text(now - std::chrono::seconds(lease))));
    }
  });
  if (swept > 0)
    action_queue_log()->warn(
        "[action_queue] stale sweep tenant={} returned {} action(s) to pending", tenant, swept);
  return swept;
}

namespace {

// The account owner of a pending_action row in SQL, as action_owner
// reads it: the payload's boss_account_owner_user_id (a whole number, or
// text of digits), else the owner of the job of the row's candidate.
const std::string& action_queue_owner_sql() {
  static const std::string payload_owner =
      "json_extract(pending_action.payload_json, '$.boss_account_owner_user_id')";
  static const std::string sql =
      "COALESCE(CASE WHEN json_valid(pending_action.payload_json) THEN "
      "CASE json_type(pending_action.payload_json, '$.boss_account_owner_user_id') "
      "WHEN 'integer' THEN " + payload_owner + " "
      "WHEN 'real' THEN CAST(" + payload_owner + " AS INTEGER) "
      "WHEN 'text' THEN CASE WHEN trim(" + payload_owner + ") GLOB '[0-9]*' AND trim(" +
      payload_owner + ") NOT GLOB '*[^0-9]*' THEN CAST(trim(" + payload_owner +
      ") AS INTEGER) END END END, "
      "(SELECT jobs.owner_user_id FROM candidates JOIN jobs ON jobs.id = candidates.job_id "
      "AND jobs.tenant_id = candidates.tenant_id WHERE candidates.data_id = pending_action.data_id "
      "AND candidates.tenant_id = pending_action.tenant_id LIMIT 1))";
  return sql;
}

// Narrows `where` to the actions an agent token may see: no account
// owner, or an owner in its sight.
void action_queue_sight_filter(Where& where, const QueueCaller& caller) {
  if (!caller.sight) return;
  auto owners = caller.sight->owners();
  if (!owners) return;
  const std::string& owner = action_queue_owner_sql();
  std::string sql = "(" + owner + " IS NULL";
  std::vector<Json> params;
  if (!owners->empty()) {
    sql += " OR " + owner + " IN (";
    for (size_t i = 0; i < owners->size(); ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back((*owners)[i]);
    }
    sql += ")";
  }
  where.raw(sql + ")", std::move(params));
}

}  // namespace

Json pending_actions(const QueueCaller& caller, int64_t limit) {
  const int swept = sweep_stale_actions(caller.tenant);
  limit = std::clamp<int64_t>(limit, 0, 200);
  if (caller.sight && caller.sight->read_only()) limit = 0;  // a read-only client runs nothing
  Where open = Where().eq("tenant_id", caller.tenant).eq("status", "pending");
  action_queue_sight_filter(open, caller);
  storage::SelectOptions o;
  o.order_by = "priority, requested_at";
  o.limit = limit;
  auto rows = storage::select(pending_action_table(), Where(open).not_null("priority"), o);
  // Rows without a priority count as 100 (written by hand; rare).
  storage::SelectOptions unset;
  unset.order_by = "requested_at";
  unset.limit = limit;
  auto no_priority = storage::select(pending_action_table(), Where(open).is_null("priority"), unset);
  if (!no_priority.empty()) {
    auto rank = [](const Json& r) {
      return std::make_pair(r["priority"].is_null() ? int64_t{100} : json_int(r, "priority"),
                            json_str(r, "requested_at"));
    };
    rows.insert(rows.end(), no_priority.begin(), no_priority.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
    if (static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));
  }
  Json items = Json::array();
  for (const Json& row : rows) {
    items.push_back(
        {{"id", row["id"]},
         {"data_id", row["data_id"]},
         {"action_type", row["action_type"]},
         {"payload", action_queue_payload(row)},
         {"requested_at", action_queue_iso(row, "requested_at")},
         {"requested_by", row["requested_by"].is_string() ? row["requested_by"] : Json("")},
         {"priority", row["priority"].is_null() ? Json(100) : row["priority"]}});
  }
  return {{"items", items}, {"swept_stale", swept}};
}

std::optional<int64_t> action_owner(const Json& action_row) {
  try {
    Json payload = action_queue_payload(action_row);
    if (auto owner = action_queue_int(payload.value("boss_account_owner_user_id", Json())))
      return owner;
    const std::string tenant = json_str(action_row, "tenant_id", "default");
    auto cand = action_queue_candidate(tenant, json_str(action_row, "data_id"));
    if (!cand) return std::nullopt;
    auto job = action_queue_job(tenant, action_queue_int(cand->value("job_id", Json())));
    if (!job) return std::nullopt;
    return action_queue_int(job->value("owner_user_id", Json()));
  } catch (const std::exception&) {
    return std::nullopt;  // a failed lookup gives no owner
  }
}

bool lock_gate_blocks(const std::string& tenant, std::optional<int64_t> owner,
                      std::optional<int64_t> device_id) {
  if (!owner) return false;
  auto account =
      storage::select_one(boss_accounts_table(), Where()
                                                     .eq("tenant_id", tenant)
                                                     .eq("owner_user_id", *owner)
                                                     .not_in("status", {"archived", "expired"}));
  if (!account || !repo::is_lock_active(*account, core::now_utc())) return false;
  if (!device_id) return true;
  return action_queue_int(account->value("locked_by_device_id", Json())) != device_id;
}

namespace {

// A write for a candidate this server holds for a person is not handed
// out: it ends at once ("done", the skip answer as its result), wherever
// the hold was set, and the claimer hears that the action has ended.
void claim_end_if_held(const QueueCaller& caller, const Json& row) {
  const std::string type = json_str(row, "action_type");
  if (!repo::is_writing_action(type, action_queue_payload(row))) return;
  auto held = repo::find_write_hold({json_str(row, "data_id")}, {}, caller.tenant);
  if (!held) return;
  const Json result = {{"success", true},
                       {"error", nullptr},
                       {"screenshot_url", nullptr},
                       {"details", repo::held_write_details(*held)},
                       {"boss_job_url", nullptr},
                       {"boss_part_time_job_id", nullptr},
                       {"needs_payment", false},
                       {"dry_run", false},
                       {"errors", Json::array()}};
  const int64_t id = json_int(row, "id");
  const int changed = storage::update(
      pending_action_table(),
      {{"status", "done"}, {"completed_at", action_queue_now_text()}, {"result_json", result}},
      Where().eq("id", id).eq("tenant_id", caller.tenant).eq("status", "pending"));
  if (changed == 0) throw HttpException(409, "action 不在 pending 状态");
  action_queue_log()->info("[action_queue] PA #{} {} {}: 候选人待人工核对，未下发", id, type,
                           json_str(row, "data_id"));
  throw ActionReportRefused(409, "action_finished",
                            "action " + std::to_string(id) + " 已结束 (status=done)：候选人待人工核对，未下发");
}

// What the claimer needs to lift a hold of its own that a person released
// here: this server's record of the candidate (not held, or the claim would
// have ended), the marks its last release ended and that release's age by
// this server's clock. Nothing when the server has no record of it.
std::optional<Json> claim_hold_state(const QueueCaller& caller, const std::string& data_id) {
  if (data_id.empty()) return std::nullopt;
  const core::Timestamp now = core::now_utc();
  storage::SelectOptions o;
  o.columns = {"status", "released_hold_marks", "hold_released_at"};
  auto r = storage::select_one(interactions_table(), Where().eq("tenant_id", caller.tenant).eq("data_id", data_id), o);
  if (!r) return std::nullopt;
  return Json{{"interaction_status", (*r)["status"]},
              {"released_hold_marks", (*r)["released_hold_marks"]},
              {"hold_released_ago_s", repo::hold_release_age_s(*r, now)}};
}

// A write the claimer refused because it holds the candidate itself: this
// server's record is held too, so that its queue hands out no more writes
// for the candidate until a person releases it (and the release names the
// claimer's hold).
// A write that may have reached another chat: the client held the
// candidates it names (`hold`: `held` and `failed`, each id's mark in
// `marks`; a hold that failed there is kept on the client until written),
// and each is held here too, with its mark, so that the queue hands out no
// write for either, whatever the client could store.
void report_take_misdirect_holds(const QueueCaller& caller, const Json& result) {
  // Bounds of a client's list: a write names its candidate, the row its
  // open reached and the other chat.
  constexpr size_t kMaxIds = 8;
  constexpr size_t kMaxIdBytes = 128;
  constexpr size_t kMaxReasonChars = 1000;
  const Json details = result.value("details", Json::object());
  for (const Json* where : {&result, &details}) {
    if (!where->is_object()) continue;
    const Json hold = where->value("hold", Json());
    if (!hold.is_object()) continue;
    const Json marks = hold.value("marks", Json::object());
    const std::string reason = core::utf8_prefix(json_str(hold, "reason"), kMaxReasonChars);
    std::vector<std::string> ids;
    for (const char* list : {"held", "failed"}) {
      const Json l = hold.value(list, Json::array());
      if (!l.is_array()) continue;
      for (const Json& id : l)
        if (id.is_string() && !id.get<std::string>().empty() && id.get<std::string>().size() <= kMaxIdBytes &&
            ids.size() < kMaxIds && std::find(ids.begin(), ids.end(), id.get<std::string>()) == ids.end())
          ids.push_back(id.get<std::string>());
    }
    for (const auto& id : ids) {
      const std::string mark = marks.is_object() ? json_str(marks, id) : std::string();
      try {
        repo::hold_reported_by_client(id, mark, {}, caller.tenant, reason);
      } catch (const std::exception& e) {
        action_queue_log()->error("[action_queue] {} 客户端可能发错聊天，服务器记录标记失败: {}", id, e.what());
      }
    }
  }
}

void report_take_client_hold(const QueueCaller& caller, const std::string& type, const Json& payload,
                             const std::string& data_id, const Json& result) {
  report_take_misdirect_holds(caller, result);
  if (!repo::is_writing_action(type, payload)) return;
  const Json details = result.value("details", Json::object());
  if (!details.is_object() || json_str(details, "skip_reason") != repo::kHeldSkipReason ||
      json_str(details, "held_by") != "local")
    return;
  // The mark names the hold of the record the client found held: the
  // action's own, or another the write reached (the site row a `mail:`
  // candidate's open reached); a release of it on either record here means
  // the client's hold was released already.
  const std::string held_id = json_str(details, "held_data_id");
  try {
    repo::hold_reported_by_client(data_id, json_str(details, "hold_mark"), {held_id}, caller.tenant);
  } catch (const std::exception& e) {
    action_queue_log()->error("[action_queue] {} 客户端待人工核对，服务器记录标记失败: {}", data_id, e.what());
  }
}

}  // namespace

Json claim_action(const QueueCaller& caller, int64_t action_id) {
  const Where target = Where().eq("id", action_id).eq("tenant_id", caller.tenant);
  auto row = storage::select_one(pending_action_table(), target);
  // Not (or no longer) pending: refused without taking the write lock.
  if (!row || json_str(*row, "status") != "pending")
    throw HttpException(409, "action 不在 pending 状态");
  {
    auto owner = action_owner(*row);
    // An action the caller is not offered reads as one it cannot take.
    if (caller.sight && (caller.sight->read_only() || (owner && !caller.sight->sees_owner(*owner))))
      throw HttpException(409, "action 不在 pending 状态");
    if (lock_gate_blocks(caller.tenant, owner, caller.device_id)) {
      throw HttpException(
          403, Json{{"code", "not_lock_holder"},
                    {"message",
                     "action " + std::to_string(action_id) + "（owner=" + std::to_string(*owner) +
                         "）的 BOSS 号正被别的设备活跃持锁，本设备(device=" +
                         (caller.device_id ? std::to_string(*caller.device_id) : "None") +
                         ")无资格执行。需正规接管锁后再来。"}});
    }
  }
  claim_end_if_held(caller, *row);
  int changed = storage::update(
      pending_action_table(),
      {{"status", "running"},
       {"claimed_at", action_queue_now_text()},
       {"claimed_by_device_id", caller.device_id ? Json(*caller.device_id) : Json()},
       {"claimed_by_token_id", caller.token_id ? Json(*caller.token_id) : Json()}},
      Where(target).eq("status", "pending"));
  if (changed == 0) throw HttpException(409, "action 不在 pending 状态");
  Json fresh = *storage::select_one(pending_action_table(), target);
  Json out = {{"ok", true},
              {"id", fresh["id"]},
              {"data_id", fresh["data_id"]},
              {"action_type", fresh["action_type"]},
              {"payload", action_queue_payload(fresh)}};
  if (auto state = claim_hold_state(caller, json_str(fresh, "data_id"))) out["hold_state"] = *state;
  return out;
}

Json report_result(const QueueCaller& caller, int64_t action_id, const Json& result) {
  if (caller.sight) caller.sight->require_write();
  const Where target = Where().eq("id", action_id).eq("tenant_id", caller.tenant);
  auto row = storage::select_one(pending_action_table(), target);
  const std::string name = "action " + std::to_string(action_id);
  if (!row) throw ActionReportRefused(404, "action_unknown", name + " 不存在");
  const std::string previous = json_str(*row, "status");
  if (previous == "done" || previous == "failed" || previous == "needs_payment")
    throw ActionReportRefused(409, "action_finished", name + " 已结束 (status=" + previous + ")");
  // Only the claimer reports, also after the sweep returned the action to
  // pending (its executor's late result); a new claim moves the claimer.
  {
    const auto by_device = action_queue_int(row->value("claimed_by_device_id", Json()));
    const auto by_token = action_queue_int(row->value("claimed_by_token_id", Json()));
    const bool legacy = !caller.token_id;
    const bool claimer =
        legacy ? (!by_device && !by_token)
               : ((by_device && caller.device_id && *by_device == *caller.device_id) ||
                  (by_token && *by_token == *caller.token_id));
    if (!claimer) {
      const bool other_device = by_device && (!caller.device_id || *by_device != *caller.device_id);
      throw ActionReportRefused(409, "action_not_claimed_here",
                                name + (other_device ? " 已被其他设备领取" : " 未被本设备领取"));
    }
  }
  const bool success = json_bool(result, "success");
  const bool needs_payment = json_bool(result, "needs_payment");
  // A published job's address lies on the recruiting site: a path is put
  // on the site's origin, an address elsewhere is not kept (the site job id
  // still is, below).
  Json job_url = result.value("boss_job_url", Json());
  if (job_url.is_string() && !job_url.get<std::string>().empty()) {
    if (auto on_site = config::site_address(job_url.get<std::string>())) {
      job_url = *on_site;
    } else {
      action_queue_log()->warn("[action_queue] PA #{} boss_job_url 不在招聘网站 {} 上，已忽略",
                               action_id, config::site_origin());
      job_url = nullptr;
    }
  }
  const std::string status = needs_payment ? "needs_payment" : success ? "done" : "failed";
  Json stored = {{"success", success},
                 {"error", result.value("error", Json())},
                 {"screenshot_url", result.value("screenshot_url", Json())},
                 {"details", result.value("details", Json::object())},
                 {"boss_job_url", job_url},
                 {"boss_part_time_job_id", result.value("boss_part_time_job_id", Json())},
                 {"needs_payment", needs_payment},
                 {"dry_run", json_bool(result, "dry_run")},
                 {"errors", result.value("errors", Json::array())}};
  const std::string type = json_str(*row, "action_type");
  const std::string data_id = json_str(*row, "data_id");
  int changed = 0;
  storage::db().transaction([&](storage::Connection& c) {
    // Only a still open action takes the result: a concurrent second report
    // finds it finished.
    changed = storage::update(
        c, pending_action_table(),
        {{"status", status}, {"completed_at", action_queue_now_text()}, {"result_json", stored}},
        Where(target).in("status", {"pending", "running"}));
    if (changed == 0) return;
    const std::string site_job = json_str(stored, "boss_part_time_job_id");
    const std::string url = json_str(stored, "boss_job_url");
    auto job_id = data_id.rfind("job:", 0) == 0 ? core::parse_int(data_id.substr(4)) : std::nullopt;
    if (type == "publish_job" && success && !site_job.empty() && site_job != "0" && job_id) {
      // The site id marks the job published even without a usable address,
      // so that it is not published twice.
      Json written = {{"boss_part_time_job_id", site_job}};
      if (!url.empty()) written["boss_job_url"] = url;
      try {
        storage::update(c, jobs_table(), written,
                        Where().eq("id", *job_id).eq("tenant_id", caller.tenant));
      } catch (const std::exception& e) {
        action_queue_log()->warn("[action_queue] publish write-back failed job={}: {}", *job_id,
                                 e.what());
      }
    }
    if (success && job_id && !json_bool(stored, "dry_run")) {
      try {
        action_queue_record_snapshot(c, type, *job_id, caller.tenant, action_queue_payload(*row));
      } catch (const std::exception& e) {
        action_queue_log()->warn("[action_queue] snapshot write failed job={}: {}", *job_id,
                                 e.what());
      }
    }
  });
  if (changed == 0) throw ActionReportRefused(409, "action_finished", name + " 已结束");
  action_queue_log()->info("[action_queue] result PA #{} {} -> {}", action_id, type, status);
  report_take_client_hold(caller, type, action_queue_payload(*row), data_id, stored);

  ActionCompletedHook hook;
  {
    std::lock_guard g(action_hook_mu);
    hook = action_hook_slot();
  }
  if (hook) {
    try {
      ActionCompletion done;
      done.action_id = action_id;
      done.action_type = type;
      done.data_id = data_id;
      done.payload = action_queue_payload(*row);
      done.success = success;
      if (stored["error"].is_string()) done.error = stored["error"].get<std::string>();
      done.details = stored["details"];
      done.tenant = caller.tenant;
      hook(done);
    } catch (const std::exception& e) {
      action_queue_log()->warn("[action_queue] on_action_completed failed PA #{}: {}", action_id,
                               e.what());
    }
  }
  return {{"ok", true}, {"id", action_id}, {"status", status}};
}

ActionCompletedHook set_on_action_completed(ActionCompletedHook hook) {
  std::lock_guard g(action_hook_mu);
  ActionCompletedHook previous = std::move(action_hook_slot());
  action_hook_slot() = std::move(hook);
  return previous;
}

}  // namespace korvana::domains::hr::services
