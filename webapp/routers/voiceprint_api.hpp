// The voiceprint routes of the signed-in HR user (remote mode only), under
// /api/hr/voiceprint:
//
//   GET  /status   {enrolled, enrolled_at}
//   POST /enroll   raw PCM (mono 16-bit 16 kHz, up to 30 s) as the user's voiceprint
//
// Both need a signed-in user (401 "未登录或 token 无效"). Service failures
// answer 200 with ok false.
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kVoiceprintPrefix = "/api/hr/voiceprint";

void register_voiceprint_routes(http::Router& router);
http::Router voiceprint_router();

}  // namespace korvana::webapp
