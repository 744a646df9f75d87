#include "webapp/routers/agent_api.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/agent_service/adhoc_prompt.hpp"
#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/batch_intake.hpp"
#include "src/agent_service/batch_queue.hpp"
#include "src/agent_service/run_records.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/auth/accounts.hpp"
#include "src/auth/client_credentials.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/access/client_sight.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"
#include "webapp/hr_request_guards.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;
namespace agent_svc = agent_service;
namespace agent_repo = domains::hr::repo;

std::shared_ptr<spdlog::logger> agent_api_log() { return core::logger("webapp.routers.agent_api"); }

constexpr size_t kAgentApiIdMax = 128;     // data ids and run ids
constexpr size_t kAgentApiBatchMax = 200;  // candidates of one batch
constexpr size_t kAgentApiJobsMax = 50;    // target jobs of one batch
// A question whose run row could not be written (the database busy).
constexpr const char* kAgentApiNotStarted = "数据库繁忙，任务未启动，请稍后再试";

// ---- Callers ----

bool agent_api_is_agent_token(const Json& user) {
  auto it = user.find("agent_token_id");
  return it != user.end() && !it->is_null();
}

// A person's access token; client credentials are refused.
void agent_api_person_guard(Request& req) {
  const Json& user = req.context().current_user;
  if (!user.is_object() || user.empty()) throw HttpException(401, "未登录");
  if (agent_api_is_agent_token(user)) {
    throw HttpException(403, "客户端凭证只能调用 process_candidates");
  }
}

struct AgentApiCaller {
  std::string tenant;
  std::optional<int64_t> user_id;
  bool person = false;
  // An agent token's sight (none for the shared sync token).
  std::shared_ptr<const domains::hr::access::ClientSight> sight;
};

// process_candidates: a person's token with the update permission, or a
// client credential (agent token, else the configured legacy sync token).
AgentApiCaller agent_api_batch_caller(Request& req) {
  const Json& user = req.context().current_user;
  AgentApiCaller caller;
  if (user.is_object() && !user.empty() && !agent_api_is_agent_token(user)) {
    auth::check_feature(user, "hr", "candidate", "update");
    caller.person = true;
    caller.tenant = json_str(user, "company_id", "default");
    caller.user_id = auth::viewer_user_id(user);
  } else {
    Json identity = auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
    caller.tenant = json_str(identity, "company_id", "default");
    caller.user_id = agent_repo::as_int(identity.value("user_id", Json()));
    if (caller.tenant.empty()) caller.tenant = "default";
    if (json_str(identity, "auth_type") == "agent_token") {
      caller.sight = std::make_shared<const domains::hr::access::ClientSight>(
          domains::hr::access::ClientSight::for_user(caller.tenant, caller.user_id,
                                             agent_repo::as_int(identity.value("device_id", Json()))));
      caller.sight->require_write();
    }
  }
  if (caller.tenant.empty()) caller.tenant = "default";
  return caller;
}

// The candidate scope of a person: company-wide (or wider) roles see every
// user's candidates, a leader those of the users in its teams, everyone
// else only their own.
bool agent_api_company_wide(const Json& viewer) {
  const auth::VisibilityScope scope =
      auth::resolve_scope(viewer, domains::hr::access::candidate_role_scopes());
  return scope == auth::VisibilityScope::CROSS_TENANT ||
         scope == auth::VisibilityScope::COMPANY_WIDE;
}

bool agent_api_user_in_company(int64_t user_id, const std::string& tenant) {
  auto user = auth::find_user_by_id(user_id);
  return user && json_str(*user, "company_id") == tenant;
}

// Whether the person may act for `owner`: themselves, any user of the
// company for company-wide roles, a member of one of its teams for a leader.
bool agent_api_may_act_for(const Json& viewer, const std::string& tenant, int64_t owner) {
  const std::optional<int64_t> self = auth::viewer_user_id(viewer);
  if (self && *self == owner) return true;
  if (!agent_api_user_in_company(owner, tenant)) return false;
  const auth::VisibilityScope scope =
      auth::resolve_scope(viewer, domains::hr::access::candidate_role_scopes());
  if (scope == auth::VisibilityScope::CROSS_TENANT || scope == auth::VisibilityScope::COMPANY_WIDE)
    return true;
  if (scope != auth::VisibilityScope::TEAM_SCOPED) return false;
  const std::vector<int64_t> mine = auth::user_team_ids(self, tenant);
  for (int64_t team : auth::user_team_ids(owner, tenant)) {
    if (std::find(mine.begin(), mine.end(), team) != mine.end()) return true;
  }
  return false;
}

// The batch's owner: for a person, themselves or a user whose candidates
// they may see; for an agent token, its own user, an owner in its user's
// sight or the owner of an account its device holds or last held; for the
// shared sync token, a user of its company.
void agent_api_check_owner(const Request& req, const AgentApiCaller& caller, int64_t owner) {
  if (caller.person) {
    if (!agent_api_may_act_for(req.context().current_user, caller.tenant, owner))
      throw HttpException(403, domains::hr::access::kOutOfSightText);
    return;
  }
  if (caller.sight) {
    if (!caller.sight->sees_owner(owner)) throw HttpException(403, domains::hr::access::kOutOfSightText);
    return;
  }
  if (caller.user_id && *caller.user_id == owner) return;
  if (!agent_api_user_in_company(owner, caller.tenant))
    throw HttpException(403, "owner_user_id 不属于当前公司");
}

// ---- Visibility of runs ----

// Runs of a visible candidate; runs without a candidate row for company-wide
// viewers and for their own owner.
auth::SqlCondition agent_api_visibility(const Json& viewer) {
  auth::SqlCondition cand = domains::hr::access::candidate_visibility_filter(viewer);
  auth::SqlCondition out;
  out.sql = "((candidates.data_id IS NOT NULL AND (" + cand.sql +
            ")) OR (candidates.data_id IS NULL AND (" +
            (cand.sql == "1=1" ? std::string("1=1") : std::string("agent_runs.owner_user_id = ?")) +
            ")))";
  out.params = cand.params;
  if (cand.sql != "1=1") out.params.emplace_back(auth::viewer_user_id(viewer).value_or(-1));
  return out;
}

Json agent_api_iso(const Json& v) { return agent_repo::iso_or_null(v); }

// Whether the viewer sees a run's trace (its turns and final answer): its
// owner and company-wide viewers always; anyone else only for a run started
// for one candidate (whose tools act on that candidate alone), or when
// every candidate its tool calls name is one they may see. An ad-hoc run
// may have read candidates out of this viewer's sight. The named
// candidates come from the run's `named_data_ids` (never from the trace):
// a row not yet filled, or naming a call that cannot be read, is hidden.
// For a page of rows the candidates all of them name are read together.
std::vector<bool> agent_api_sees_traces(const Json& viewer, const std::string& tenant,
                                        const std::vector<Json>& rows) {
  std::vector<bool> out(rows.size(), true);
  if (agent_api_company_wide(viewer)) return out;
  const std::optional<int64_t> self = auth::viewer_user_id(viewer);
  std::vector<size_t> to_check;
  std::vector<std::string> named_keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::optional<int64_t> owner = agent_repo::as_int(row.value("owner_user_id", Json()));
    if (self && owner && *self == *owner) continue;
    if (json_str(row, "trigger") != "hr_adhoc") continue;
    const Json named = row.value("named_data_ids", Json());
    bool readable = named.is_array();
    if (readable)
      for (const Json& data_id : named) {
        if (!data_id.is_string()) {
          readable = false;
          break;
        }
        named_keys.push_back(data_id.get<std::string>());
      }
    if (readable) {
      to_check.push_back(i);
    } else {
      out[i] = false;
    }
  }
  if (to_check.empty()) return out;
  // The page's named candidates in one read.
  const std::set<std::string> seen =
      domains::hr::access::visible_candidate_keys(viewer, tenant, named_keys);
  for (size_t i : to_check)
    for (const Json& data_id : rows[i]["named_data_ids"])
      if (!seen.count(data_id.get<std::string>())) {
        out[i] = false;
        break;
      }
  return out;
}

bool agent_api_sees_trace(const Json& viewer, const std::string& tenant, const Json& row) {
  return agent_api_sees_traces(viewer, tenant, {row}).front();
}

// The leading keys of a run, in the order both the list and the detail show.
Json agent_api_run_head(const Json& row) {
  return {{"id", row["id"]},
          {"trigger", row["trigger"]},
          {"data_id", row["data_id"]},
          {"job_id", row["job_id"]},
          {"candidate_name", row["candidate_name"]},
          {"job_title", row["job_title"]},
          {"status", row["status"]}};
}

// ---- Routes ----

Response agent_hr_adhoc_route(Request& req) {
  static const http::Schema schema = {
      Field::text("query").min_len(1).max_len(2000),
      Field::text("data_id").optional().allow_null().max_len(kAgentApiIdMax),
      Field::integer("job_id").optional().allow_null(),
      Field::int32("max_turns").optional(8).min(1).max(16),
      Field::integer("boss_account_owner_user_id").optional().allow_null(),
      Field::boolean("allow_destructive").optional(true),
  };
  const Json body = http::validated_body(req, schema);
  const Json& viewer = req.context().current_user;
  const std::string tenant = json_str(viewer, "company_id", "default");
  context::TenantScope scope(tenant);
  const std::optional<int64_t> owner = auth::viewer_user_id(viewer);
  const std::string run_id = agent_svc::new_agent_run_id();
  const std::string correlation = agent::ToolContext::new_correlation_id();
  const std::string data_id = json_str(body, "data_id");
  const std::optional<int64_t> job_id = agent_repo::as_int(body["job_id"]);
  // Nothing starts on a candidate out of the caller's sight, nor on a site
  // account the caller may not use.
  if (!data_id.empty()) hr_interview::require_candidate(req, data_id);
  const std::optional<int64_t> boss_owner = agent_repo::as_int(body["boss_account_owner_user_id"]);
  if (boss_owner && !(owner && *owner == *boss_owner)) {
    if (!agent_api_company_wide(viewer))
      throw HttpException(403, "只能使用自己的 BOSS 账号");
    if (!agent_api_user_in_company(*boss_owner, tenant))
      throw HttpException(403, "boss_account_owner_user_id 不属于当前公司");
  }

  // Each user and each company runs only so many questions at once.
  agent_svc::AdhocRunPlaces::Taken place = agent_svc::adhoc_run_places().take(tenant, owner.value_or(0));
  if (!place.place) {
    throw HttpException(429, "同时运行的 AI 任务已达上限（" + std::to_string(place.full_cap) +
                                 "），请稍后再试");
  }

  agent::ToolContext ctx;
  ctx.correlation_id = correlation;
  ctx.agent_run_id = run_id;
  ctx.tenant_id = tenant;
  ctx.owner_user_id = owner;
  ctx.extras = Json::object();
  if (boss_owner) ctx.extras["boss_account_owner_user_id"] = *boss_owner;
  // The question's candidate under a key of its own: the acting tools stay
  // on it, while the run is not a per-candidate run (which would read a
  // scene first).
  if (!data_id.empty()) ctx.extras["adhoc_data_id"] = data_id;

  std::string query(core::trim(json_str(body, "query")));
  // HR's own words: the acting tools of a run about no candidate act only
  // on candidates named here, not on those named by other candidates' text.
  ctx.extras["adhoc_query"] = query;
  if (!data_id.empty()) query = "[候选人 data_id=" + data_id + "] " + query;
  if (job_id) query = "[岗位 id=" + std::to_string(*job_id) + "] " + query;

  agent_svc::RunRow row;
  row.id = run_id;
  row.trigger = "hr_adhoc";
  if (!data_id.empty()) row.data_id = data_id;
  row.job_id = job_id;
  row.candidate_name = std::nullopt;
  try {
    if (!data_id.empty()) {
      if (auto cand = agent_repo::get_candidate(data_id, tenant)) {
        std::string name = json_str(*cand, "real_name");
        if (name.empty()) name = json_str(*cand, "name");
        if (!name.empty()) row.candidate_name = name;
      }
    }
    if (job_id) {
      if (auto job = agent_repo::get_job(*job_id, tenant)) row.job_title = json_str(*job, "title");
    }
  } catch (const std::exception& e) {
    agent_api_log()->warn("[agent.hr_adhoc] 读显示名失败: {}", e.what());
  }
  row.system_prompt = agent_svc::build_runtime_system_prompt();
  row.user_query = query;
  row.correlation_id = correlation;
  row.owner_user_id = owner;
  row.tenant_id = tenant;
  // A run nobody could list is not accepted: the caller tries again.
  if (!agent_svc::persist_started(row)) throw core::Overloaded(kAgentApiNotStarted);

  agent_svc::PromptRunRequest run;
  run.agent_run_id = run_id;
  run.ctx = ctx;
  run.trigger = "hr_adhoc";
  run.system_prompt = row.system_prompt;
  run.user_query = query;
  agent::PermissionPolicy policy;
  policy.always_allow_destructive = json_bool(body, "allow_destructive", true);
  run.permission_policy = policy;
  run.max_turns = static_cast<int>(body["max_turns"].get<int64_t>());
  run.tenant_id = tenant;
  agent_svc::run_registry().start(
      run_id, [run, held = place.place](const core::CancelToken& cancel) mutable {
        // The place goes back as the run ends, before it leaves the registry.
        const agent_svc::AdhocRunPlaces::Place mine = std::move(held);
        run.cancel = cancel;
        agent_svc::run_agent_with_prompt(run);
      });
  return Response::json({{"agent_run_id", run_id},
                         {"status", "running"},
                         {"final_response", nullptr},
                         {"turns_count", 0},
                         {"total_duration_ms", 0},
                         {"total_prompt_tokens", 0},
                         {"total_completion_tokens", 0},
                         {"error", nullptr}});
}

Response agent_process_candidates_route(Request& req) {
  const AgentApiCaller caller = agent_api_batch_caller(req);
  static const http::Schema schema = {
      Field::integer("owner_user_id"),
      Field::integer("boss_account_id").optional().allow_null(),
      Field::list("target_jobs").optional(Json::array()).max_len(kAgentApiJobsMax),
      Field::list("candidates").min_len(1).max_len(kAgentApiBatchMax),
      Field::int32("max_turns").optional(12).min(1).max(16),
      Field::boolean("allow_destructive").optional(true),
  };
  static const http::Schema item_schema = {
      Field::text("data_id").min_len(1).max_len(kAgentApiIdMax),
      Field::text("name").optional().allow_null().max_len(128),
      Field::text("preview").optional().allow_null().max_len(4000),
      Field::boolean("has_unread").optional().allow_null(),
      Field::text("db_status").optional().allow_null().max_len(32),
      Field::integer("job_id").optional().allow_null(),
      Field::text("base_text").optional().allow_null().max_len(20000),
      Field::list("work_items").optional().allow_null().max_len(100),
  };
  Json body = http::validated_body(req, schema);
  agent_svc::CandidateBatch batch;
  for (const Json& item : body["candidates"]) {
    if (!item.is_object())
      throw http::validation_error({"body", "candidates"}, "value is not a valid dict",
                                   "type_error.dict");
    batch.candidates.push_back(http::validate(item, item_schema, "candidates"));
  }
  for (const Json& job : body["target_jobs"]) {
    if (!job.is_object())
      throw http::validation_error({"body", "target_jobs"}, "value is not a valid dict",
                                   "type_error.dict");
  }
  batch.tenant_id = caller.tenant;
  batch.owner_user_id = body["owner_user_id"].get<int64_t>();
  batch.boss_account_id = agent_repo::as_int(body["boss_account_id"]);
  batch.target_jobs = body["target_jobs"];
  batch.max_turns = static_cast<int>(body["max_turns"].get<int64_t>());
  batch.allow_destructive = json_bool(body, "allow_destructive", true);
  agent_api_check_owner(req, caller, batch.owner_user_id);
  if (caller.person) {
    // A person touches only candidates they may see.
    batch.may_update = [viewer = req.context().current_user](const Json& candidate) {
      return domains::hr::access::can_view_candidate(
          viewer, agent_repo::as_int(candidate.value("owner_user_id", Json())),
          agent_repo::as_int(candidate.value("team_id", Json())));
    };
  } else if (caller.sight) {
    // An agent token, those its user may see or its device's accounts own.
    batch.may_update = [sight = caller.sight](const Json& candidate) {
      return sight->sees_candidate(agent_repo::as_int(candidate.value("owner_user_id", Json())),
                                   agent_repo::as_int(candidate.value("team_id", Json())));
    };
  }
  try {
    return Response::json(agent_svc::process_candidate_batch(batch).to_json());
  } catch (const agent_svc::BatchQueueFull& e) {
    throw HttpException(429, e.what());
  }
}

Response agent_runs_route(Request& req) {
  const long long limit = req.query_int("limit", 20);
  const long long offset = req.query_int("offset", 0);
  if (limit < 1 || limit > 100) {
    throw http::validation_error({"query", "limit"}, "ensure this value is between 1 and 100",
                                 "value_error.number");
  }
  if (offset < 0) {
    throw http::validation_error({"query", "offset"},
                                 "ensure this value is greater than or equal to 0",
                                 "value_error.number.not_ge");
  }
  const Json& viewer = req.context().current_user;
  const std::string tenant = json_str(viewer, "company_id", "default");
  const auth::SqlCondition vis = agent_api_visibility(viewer);
  agent_repo::AgentRunFilter filter;
  if (auto data_id = req.query_opt("data_id"); data_id && !data_id->empty())
    filter.data_id = *data_id;
  if (auto trigger = req.query_opt("trigger"); trigger && !trigger->empty())
    filter.trigger = *trigger;
  // A viewer who is not company-wide walks only the runs in their sight.
  const auth::SqlCondition cand = domains::hr::access::candidate_visibility_filter(viewer);
  auto [rows, total] =
      cand.sql == "1=1"
          ? agent_repo::list_visible_agent_runs(filter, vis, limit, offset, tenant)
          : agent_repo::list_agent_runs_in_sight(
                filter, cand, auth::viewer_user_id(viewer).value_or(-1), limit, offset, tenant);
  Json items = Json::array();
  const std::vector<bool> seen = agent_api_sees_traces(viewer, tenant, rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const bool sees = seen[i];
    Json item = agent_api_run_head(row);
    item["final_response_preview"] = sees ? row.value("response_preview", Json()) : Json();
    item["total_duration_ms"] = row["total_duration_ms"];
    item["started_at"] = agent_api_iso(row["started_at"]);
    item["ended_at"] = agent_api_iso(row["ended_at"]);
    item["owner_user_id"] = row["owner_user_id"];
    items.push_back(std::move(item));
  }
  return Response::json({{"items", items}, {"total", total}});
}

Response agent_run_detail_route(Request& req) {
  const std::string run_id = req.path_param("run_id");
  const Json& viewer = req.context().current_user;
  const std::string tenant = json_str(viewer, "company_id", "default");
  const auth::SqlCondition vis = agent_api_visibility(viewer);
  auto found = agent_repo::get_visible_agent_run(run_id, vis, tenant);
  if (!found) throw HttpException(404, "agent run 不存在");
  const Json& row = *found;
  const Json turns = row["turns_json"];
  const bool sees = agent_api_sees_trace(viewer, tenant, row);
  Json out = agent_api_run_head(row);
  out["user_query"] = row["user_query"];
  out["system_prompt"] = row["system_prompt"];
  out["final_response"] = sees ? row["final_response"] : Json();
  out["turns"] = sees ? turns : Json::array();
  // The actions the run queued, and how each stands (a cancel ends those no
  // client has claimed).
  Json actions = Json::array();
  if (sees) {
    for (Json& a : agent_repo::agent_run_actions(run_id, tenant)) {
      a["requested_at"] = agent_api_iso(a["requested_at"]);
      a["completed_at"] = agent_api_iso(a["completed_at"]);
      actions.push_back(std::move(a));
    }
  }
  out["actions"] = std::move(actions);
  out["trace_hidden"] = !sees;
  out["total_duration_ms"] = row["total_duration_ms"];
  out["total_prompt_tokens"] = row["total_prompt_tokens"];
  out["total_completion_tokens"] = row["total_completion_tokens"];
  out["error_message"] = row["error_message"];
  out["started_at"] = agent_api_iso(row["started_at"]);
  out["ended_at"] = agent_api_iso(row["ended_at"]);
  out["owner_user_id"] = row["owner_user_id"];
  out["correlation_id"] = row["correlation_id"];
  return Response::json(out);
}

Response agent_cancel_route(Request& req) {
  static const http::Schema schema = {
      Field::text("agent_run_id").optional().allow_null().max_len(kAgentApiIdMax),
      Field::text("candidate_data_id").optional().allow_null().max_len(kAgentApiIdMax),
  };
  const Json body = http::validated_body(req, schema);
  const std::string run_id = json_str(body, "agent_run_id");
  const std::string data_id = json_str(body, "candidate_data_id");
  if (run_id.empty() && data_id.empty()) {
    throw HttpException(400, "需要传 agent_run_id 或 candidate_data_id");
  }
  const Json& viewer = req.context().current_user;
  const std::string tenant = json_str(viewer, "company_id", "default");
  const auth::SqlCondition vis = agent_api_visibility(viewer);
  const std::vector<std::string> targets =
      agent_repo::running_visible_agent_runs(run_id, data_id, vis, tenant);

  Json cancelled = Json::array();
  Json marked_only = Json::array();
  for (const std::string& id : targets) {
    // The mark first: the run's own cancel note then finds the row taken.
    const bool changed = agent_repo::mark_agent_run_cancelled(id, "cancelled by HR", tenant);
    bool reached = false;
    try {
      reached = agent_svc::run_registry().cancel(id);
    } catch (const std::exception& e) {
      agent_api_log()->warn("[agent.cancel] task.cancel() failed run_id={} err={}", id, e.what());
    }
    if (changed) {
      cancelled.push_back(id);
      if (!reached) {
        marked_only.push_back(id);
        // No task here heard it: the run's own end may replace the mark.
        agent_repo::note_agent_run_cancel_unreached(id);
      }
    }
  }
  agent_api_log()->info("[agent.cancel] tenant={} mode={} targets={} cancelled={}", tenant,
                        run_id.empty() ? "by_data_id" : "single", targets.size(), cancelled.size());
  return Response::json({{"ok", true},
                         {"cancelled", cancelled},
                         {"count", cancelled.size()},
                         {"marked_only", marked_only}});
}

}  // namespace

http::Router agent_router() {
  http::Router router(kAgentApiPrefix);
  auto read = auth::require_feature("hr", "candidate", "read");
  auto update = auth::require_feature("hr", "candidate", "update");
  // clang-format off
  router.post("/hr_adhoc",           agent_hr_adhoc_route).guard(agent_api_person_guard).guard(update);
  // The hard filter asks the LLM for jobs with hard-filter dimensions.
  router.post("/process_candidates", agent_process_candidates_route).slow();
  router.get( "/runs",               agent_runs_route).guard(agent_api_person_guard).guard(read);
  router.get( "/runs/{run_id}",      agent_run_detail_route).guard(agent_api_person_guard).guard(read);
  router.post("/cancel",             agent_cancel_route).guard(agent_api_person_guard).guard(update);
  // clang-format on
  return router;
}

}  // namespace korvana::webapp
