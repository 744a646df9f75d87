#include "webapp/routers/dashboard_api.hpp"

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/action_trace.hpp"
#include "src/http/http.hpp"
#include "src/scheduler/runner.hpp"
#include "src/taskqueue/task_queue.hpp"

namespace korvana::webapp {
namespace {

namespace trace = domains::hr::trace;
using http::Request;
using http::Response;

constexpr long long kDashboardMaxHours = 24 * 366;

// The company whose traces the viewer sees; "" (all) for super_admin.
std::string dashboard_tenant(const Request& req) {
  const Json& user = req.context().current_user;
  if (auth::viewer_role(user) == "super_admin") return "";
  return auth::viewer_company_id(user).value_or(req.context().current_company_id);
}

// A viewer who sees every candidate of the company (or of every company).
bool dashboard_sees_all(const Json& viewer) {
  return domains::hr::access::can_view_candidate(viewer, std::nullopt, std::nullopt);
}

// The window's records the viewer may see, by the candidate each names:
// records naming no candidate stay; a record naming a candidate stays only
// when that candidate (by its data id) is in the viewer's sight. A record
// naming a candidate without its id tells no sight and is left to the
// roles that see the whole company. So an out-of-sight candidate leaves
// the lists, the counts and the timelines alike.
std::vector<Json> dashboard_in_sight(const Request& req, double hours) {
  const Json& viewer = req.context().current_user;
  std::vector<Json> records = trace::read_window(hours, dashboard_tenant(req));
  if (dashboard_sees_all(viewer)) return records;
  std::vector<std::string> keys;
  for (const Json& r : records)
    if (std::string id = json_str(r, "candidate_data_id"); !id.empty()) keys.push_back(id);
  const std::set<std::string> seen =
      domains::hr::access::visible_candidate_keys(viewer, context::current_tenant(), keys);
  std::vector<Json> kept;
  for (Json& r : records) {
    const std::string id = json_str(r, "candidate_data_id");
    const bool names_one = !id.empty() || !json_str(r, "candidate_name").empty();
    if (!names_one || (!id.empty() && seen.count(id))) kept.push_back(std::move(r));
  }
  return kept;
}

long long dashboard_hours(const Request& req, long long def) {
  long long hours = req.query_int("hours", def);
  if (hours < 0 || hours > kDashboardMaxHours)
    throw http::validation_error({"query", "hours"}, "ensure this value is within 0 and 8784",
                                 "value_error.number.not_in_range");
  return hours;
}

// The live record is the process's own, of no company: the candidate it
// names is shown only to a viewer who sees that candidate in their company
// (any candidate to the super administrator).
bool dashboard_live_candidate_seen(const Json& viewer, const std::string& data_id) {
  if (auth::viewer_role(viewer) == "super_admin") return true;
  if (data_id.empty()) return false;
  auto cand = domains::hr::repo::get_candidate(data_id, context::current_tenant());
  return cand && domains::hr::access::can_view_candidate(
                     viewer, domains::hr::repo::as_int(cand->value("owner_user_id", Json())),
                     domains::hr::repo::as_int(cand->value("team_id", Json())));
}

Json dashboard_live(const Json& viewer) {
  Json current = domains::hr::pipeline::live::snapshot();
  const std::string data_id = json_str(current, "candidate_data_id");
  if ((!data_id.empty() || !json_str(current, "candidate_name").empty()) &&
      !dashboard_live_candidate_seen(viewer, data_id)) {
    current["candidate_name"] = "";
    current["candidate_data_id"] = "";
  }
  Json scheduler_state = {{"scheduler_running", false}, {"current_task", nullptr}};
  try {
    auto task = scheduler::current_task();
    scheduler_state = {{"scheduler_running", scheduler::scheduler_running()},
                       {"current_task", task ? Json(*task) : Json()}};
  } catch (const std::exception&) {
    // The fallback above stands.
  }
  Json queue = {{"queues", Json::object()}, {"stats", Json::object()}};
  try {
    queue = taskqueue::task_queue().stats();
  } catch (const std::exception&) {
    // The fallback above stands.
  }
  return {{"current", current},
          {"scheduler", scheduler_state},
          {"queue", queue},
          {"phase_cn", current.value("current_step", Json())}};
}

}  // namespace

http::Router dashboard_router(DashboardSwitchDeps deps) {
  http::Router router(kDashboardPrefix);
  // method  path                guard                    handler
  // GET     /live               hr:candidate:read        live state
  // GET     /timings            product hr               timings per action
  // GET     /candidates         hr:candidate:read        candidates
  // GET     /candidate/{name}   hr:candidate:read        timeline
  // GET     /summary            hr:candidate:read        summary
  auto read = [] { return auth::require_feature("hr", "candidate", "read"); };
  router
      .get("/live",
           [](Request& req) { return Response::json(dashboard_live(req.context().current_user)); })
      .guard(read());
  router
      .get("/timings",
           [](Request& req) {
             long long hours = dashboard_hours(req, 1);
             auto records = dashboard_in_sight(req, static_cast<double>(hours));
             return Response::json({{"hours", hours},
                                    {"total_traces", records.size()},
                                    {"rows", trace::timings(records)}});
           })
      .guard(auth::require_product("hr"));
  router
      .get("/candidates",
           [](Request& req) {
             long long hours = dashboard_hours(req, 6);
             auto records = dashboard_in_sight(req, static_cast<double>(hours));
             return Response::json(
                 {{"hours", hours},
                  {"candidates", trace::candidates(records, req.query_int("limit", 30))}});
           })
      .guard(read());
  router
      .get("/candidate/{name}",
           [](Request& req) {
             long long hours = dashboard_hours(req, 24);
             auto records = dashboard_in_sight(req, static_cast<double>(hours));
             return Response::json(trace::candidate_timeline(records, req.path_param("name")));
           })
      .guard(read());
  router
      .get("/summary",
           [](Request& req) {
             long long hours = dashboard_hours(req, 24);
             auto records = dashboard_in_sight(req, static_cast<double>(hours));
             Json out = {{"hours", hours}};
             out.update(trace::summary(records));
             return Response::json(out);
           })
      .guard(read());
  register_dashboard_work_queue_routes(router);
  register_dashboard_overview_routes(router);
  register_dashboard_switch_routes(router, std::move(deps));
  return router;
}

}  // namespace korvana::webapp
