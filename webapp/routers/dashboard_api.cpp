#include "webapp/routers/dashboard_api.hpp"

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/domains/hr/pipeline/live_activity.hpp"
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

long long dashboard_hours(const Request& req, long long def) {
  long long hours = req.query_int("hours", def);
  if (hours < 0 || hours > kDashboardMaxHours)
    throw http::validation_error({"query", "hours"}, "ensure this value is within 0 and 8784",
                                 "value_error.number.not_in_range");
  return hours;
}

Json dashboard_live() {
  Json current = domains::hr::pipeline::live::snapshot();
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

http::Router dashboard_router() {
  http::Router router(kDashboardPrefix);
  // method  path                guard                    handler
  // GET     /live               hr:candidate:read        live state
  // GET     /timings            product hr               timings per action
  // GET     /candidates         hr:candidate:read        candidates
  // GET     /candidate/{name}   hr:candidate:read        timeline
  // GET     /summary            hr:candidate:read        summary
  auto read = [] { return auth::require_feature("hr", "candidate", "read"); };
  router.get("/live", [](Request&) { return Response::json(dashboard_live()); }).guard(read());
  router
      .get("/timings",
           [](Request& req) {
             long long hours = dashboard_hours(req, 1);
             auto records = trace::read_window(static_cast<double>(hours), dashboard_tenant(req));
             return Response::json({{"hours", hours},
                                    {"total_traces", records.size()},
                                    {"rows", trace::timings(records)}});
           })
      .guard(auth::require_product("hr"));
  router
      .get("/candidates",
           [](Request& req) {
             long long hours = dashboard_hours(req, 6);
             auto records = trace::read_window(static_cast<double>(hours), dashboard_tenant(req));
             return Response::json(
                 {{"hours", hours},
                  {"candidates", trace::candidates(records, req.query_int("limit", 30))}});
           })
      .guard(read());
  router
      .get("/candidate/{name}",
           [](Request& req) {
             long long hours = dashboard_hours(req, 24);
             auto records = trace::read_window(static_cast<double>(hours), dashboard_tenant(req));
             return Response::json(trace::candidate_timeline(records, req.path_param("name")));
           })
      .guard(read());
  router
      .get("/summary",
           [](Request& req) {
             long long hours = dashboard_hours(req, 24);
             auto records = trace::read_window(static_cast<double>(hours), dashboard_tenant(req));
             Json out = {{"hours", hours}};
             out.update(trace::summary(records));
             return Response::json(out);
           })
      .guard(read());
  return router;
}

}  // namespace korvana::webapp
