// Client bundles under /api/sync/client-bundle (both modes), for clients
// with a valid link credential (agent token or the older sync token):
//   GET /info?os=<platform>      {version, size, sha256, built_at,
//                                 signature, os} of that platform's bundle
//   GET /download?os=<platform>  the archive (application/gzip) with
//                                X-Bundle-Version, X-Bundle-Sha256 and
//                                X-Bundle-Signature
// `os` defaults to "linux"; a platform without a bundle answers 404.
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kClientBundlePrefix = "/api/sync/client-bundle";

http::Router client_update_router();

}  // namespace korvana::webapp
