// Device self-service and install codes (no prefix; remote mode only).
//   GET  /api/me/products                  products the viewer may enter
//   GET  /api/me/devices                   the viewer's agent tokens
//   POST /api/me/devices/{token_id}/revoke revoke one of them
//   POST /api/me/install-link              a one-time install code and link
//                                          (403 "只读角色无权管理客户端凭证" for
//                                          a user who may hold no agent token)
//   GET  /api/install/{code}               what a code is for (public)
//   POST /api/install/{code}/consume       a new agent token, once (public)
// The /api/me routes take a person's sign-in only, never an agent token.
//
// Public base address: EXAM_PUBLIC_BASE_URL (without a trailing "/");
// else x-forwarded-host/-proto when the peer is one of TRUSTED_PROXIES
// (comma-separated addresses); else the request's own Host.
#pragma once
#include <string>

#include "src/http/router.hpp"

namespace korvana::webapp {

http::Router me_router();

}  // namespace korvana::webapp
