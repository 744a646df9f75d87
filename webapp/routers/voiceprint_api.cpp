/*
 * Ties a recorded voice sample to the signed-in user's account row. Enrolling passes the raw
 * request body to the speech service and stores the id it returns with the current time; the
 * status route reads those two columns back. Both handlers load the account first, so a caller
 * without one gets 401 before anything else happens.
 */
#include "webapp/routers/voiceprint_api.hpp"

#include "src/auth/accounts.hpp"
#include "src/auth/rbac.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/interview/asr/voiceprint.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Request;
using http::Response;
namespace hrasr = domains::hr::interview::asr;

auto voiceprint_api_log() { return core::logger("webapp.routers.voiceprint_api"); }

// The signed-in user's account row.
Json voiceprint_api_user(Request& req) {
  auto id = auth::viewer_user_id(req.context().current_user);
  if (!id) throw http::HttpException(401, "未登录或 token 无效");
  // A valid identity is not enough: if its account row no longer exists, the answer is the same
  // 401.
  auto row = auth::find_user_by_id(*id);
  if (!row) throw http::HttpException(401, "未登录或 token 无效");
  return *row;
}

Response voiceprint_status_route(Request& req) {
  const Json user = voiceprint_api_user(req);
  const std::string vp = domains::hr::repo::as_text(user["voiceprint_id"]);
  // The id alone decides enrolled; the timestamp is only reported.
  return Response::json({{"enrolled", !vp.empty()},
                         {"enrolled_at", domains::hr::repo::iso_or_null(user["voiceprint_enrolled_at"])}});
}

Response voiceprint_enroll_route(Request& req) {
  const Json user = voiceprint_api_user(req);
  if (req.body().empty())
    return Response::json({{"ok", false}, {"status", "failed"}, {"reason", "empty_audio"}});
  std::string id;
  try {
    id = hrasr::enroll(req.body());
  } catch (const std::exception& e) {
    voiceprint_api_log()->error("[voiceprint] enroll 失败 user={}: {}",
                                domains::hr::repo::as_text(user["id"]), e.what());
    // Returning here skips the update below, so a failed attempt leaves an earlier voiceprint in
    // place.
    return Response::json({{"ok", false},
                           {"status", "failed"},
                           {"reason", "enroll_error"},
                           {"error", core::utf8_prefix(e.what(), 200)}});
  }
  // Outside the try block, so an exception from this write is not reported as enroll_error.
  auth::update_user(
      json_int(user, "id"),
      {{"voiceprint_id", id}, {"voiceprint_enrolled_at", domains::hr::repo::now_stored()}});
  return Response::json({{"ok", true}, {"voiceprint_id", id}});
}

}  // namespace

void register_voiceprint_routes(http::Router& router) {
  router.get("/status", voiceprint_status_route);
  router.post("/enroll", voiceprint_enroll_route).slow();
}

http::Router voiceprint_router() {
  http::Router router(kVoiceprintPrefix);
  register_voiceprint_routes(router);
  return router;
}

}  // namespace korvana::webapp
