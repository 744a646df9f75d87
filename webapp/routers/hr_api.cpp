#include "webapp/routers/hr_api.hpp"

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/table.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace hr = domains::hr;

const Json& hr_api_viewer(Request& req) { return req.context().current_user; }

// The login check of handlers: the viewer's user id.
int64_t hr_api_viewer_user_id(Request& req) {
  auto id = auth::viewer_user_id(hr_api_viewer(req));
  if (!id) throw http::HttpException(401, "未登录");
  return *id;
}

// The candidate of the current tenant that the viewer may see.
Json hr_api_require_can_view(Request& req, const std::string& data_id) {
  auto cand = hr::repo::get_candidate(data_id, context::current_tenant());
  if (!cand) throw http::HttpException(404, "候选人 " + data_id + " 不存在");
  if (!domains::exam::can_view_candidate(hr_api_viewer(req),
                                         hr::repo::as_int((*cand)["owner_user_id"]),
                                         hr::repo::as_int((*cand)["team_id"])))
    throw http::HttpException(403, "你没有权限操作该候选人");
  return *cand;
}

std::string hr_api_rescore_key(const std::string& tenant) { return "rescore:" + tenant; }

Response hr_profiles_list_route(Request& req) {
  std::optional<int64_t> job_id;
  if (req.query_opt("job_id")) job_id = req.query_int("job_id", 0);
  const int64_t limit = req.query_int("limit", 100);
  if (limit < 0)
    throw http::validation_error({"query", "limit"}, "ensure this value is greater than or equal to 0",
                                 "value_error.number.not_ge");
  return Response::json(hr::list_profiles(hr_api_viewer(req), context::current_tenant(), job_id,
                                          limit, req.query("sort", "job_fit")));
}

Response hr_profiles_jobs_route(Request&) {
  return Response::json(hr::list_profile_jobs(context::current_tenant()));
}

Response hr_ops_progress_route(Request& req) {
  const std::string task = req.require_query("task");
  if (task == "rescore") {
    auth::check_feature(hr_api_viewer(req), "hr", "candidate", "update");
    return Response::json(
        hr::ops_progress::status(hr_api_rescore_key(context::current_tenant()), "rescore"));
  }
  auth::check_role(auth::SUPER_ADMIN_ROLES, hr_api_viewer(req));
  return Response::json(hr::ops_progress::status(task));
}

Response hr_submit_feedback_route(Request& req) {
  static const http::Schema schema = {
      Field::boolean("agree").optional().allow_null(),
      Field::text("correction_text").optional().allow_null().max_len(20000),
  };
  const int64_t user_id = hr_api_viewer_user_id(req);
  const std::string data_id = req.path_param("data_id");
  hr_api_require_can_view(req, data_id);
  const Json body = http::validated_body(req, schema);
  const std::string tenant = context::current_tenant();
  auto inter = hr::repo::get_interaction(data_id, tenant);
  if (!inter) throw http::HttpException(404, "候选人 " + data_id + " 没有 interaction");
  auto profile = storage::select_one(hr::candidate_profile_v2_table(),
                                     storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
  Json fields = {{"agree", body.value("agree", Json())},
                 {"hr_correction_text", body.value("correction_text", Json())},
                 {"hr_user_id", user_id},
                 {"ai_score_snapshot", inter->value("ai_score", Json())},
                 {"ai_recommendation_snapshot", inter->value("ai_recommendation", Json())},
                 {"signal_version_snapshot",
                  profile ? profile->value("signal_version", Json()) : Json()}};
  storage::db().transaction([&](storage::Connection& c) {
    const storage::Where where = storage::Where().eq("data_id", data_id);
    if (storage::update(c, hr::hr_feedback_table(), fields, where) == 0) {
      fields["data_id"] = data_id;
      fields["tenant_id"] = tenant;
      storage::insert(c, hr::hr_feedback_table(), fields);
    }
  });
  return Response::json({{"ok", true}, {"data_id", data_id}, {"agree", body.value("agree", Json())}});
}

Response hr_get_feedback_route(Request& req) {
  const std::string data_id = req.path_param("data_id");
  hr_api_require_can_view(req, data_id);
  auto row = storage::select_one(
      hr::hr_feedback_table(),
      storage::Where().eq("data_id", data_id).eq("tenant_id", context::current_tenant()));
  Json feedback = nullptr;
  if (row)
    feedback = {{"agree", (*row)["agree"]},
                {"correction_text", (*row)["hr_correction_text"]},
                {"ai_score_snapshot", (*row)["ai_score_snapshot"]},
                {"ai_recommendation_snapshot", (*row)["ai_recommendation_snapshot"]},
                {"created_at", hr::repo::iso_or_null((*row)["created_at"])},
                {"updated_at", hr::repo::iso_or_null((*row)["updated_at"])}};
  return Response::json({{"data_id", data_id}, {"feedback", feedback}});
}

}  // namespace

void register_hr_api_routes(http::Router& router) {
  auto cand_read = auth::require_feature("hr", "candidate", "read");
  auto cand_update = auth::require_feature("hr", "candidate", "update");
  router.get( "/profiles/list",                      hr_profiles_list_route).guard(cand_read);
  router.get( "/profiles/jobs",                      hr_profiles_jobs_route).guard(cand_read);
  router.get( "/ops/progress",                       hr_ops_progress_route);
  router.post("/candidates/{data_id}/hr-feedback",   hr_submit_feedback_route).guard(cand_update);
  router.get( "/candidates/{data_id}/hr-feedback",   hr_get_feedback_route).guard(cand_read);
}

http::Router hr_api_router() {
  http::Router router(kHrApiPrefix);
  register_hr_api_routes(router);
  return router;
}

}  // namespace korvana::webapp
