// The web shell's middleware. A request passes, in this order: the tenant
// middleware (identity and tenant), the exception logger, CORS, its route.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/auth/bearer_identity.hpp"
#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

// Where the tenant middleware finds identities (auth::CredentialSource):
// credentials and users.
using UserState = auth::UserState;
using IdentitySource = auth::CredentialSource;

// Agent tokens and access tokens of the credentials layer, users from the
// main database.
IdentitySource default_identity_source();

// Resolves `current_user`, `current_company_id` and the tenant of each
// request, and runs the rest of the chain under that tenant:
// - "Authorization: Bearer <token>", resolved by auth::CredentialResolver
//   against the user's row as it is at this request (never a kept copy):
//   an agent token gives {"agent_token_id", "company_id", "user_id"}, an
//   access token {"user_id", "role", "email", "company_id"} (the role being
//   the user's current platform role), in the user's company. An unusable
//   token, a user that is missing or not "active", or an agent token whose
//   user left its company leaves the request anonymous in "default" (as a
//   revoked one) and X-Tenant-Id is not consulted. A signed access token
//   whose "cid" is not the user's company is answered 401 at once.
// - Without a bearer header, local mode takes a well-formed X-Tenant-Id,
//   but only from a direct loopback request (auth::is_direct_loopback_request:
//   a loopback peer, no forwarding header); otherwise, and always in remote
//   mode, "default".
http::Middleware tenant_middleware(bool remote, IdentitySource source);

// Prints a blank line, "[ERROR] <method> <path>" and the failure when the
// rest of the chain throws anything but an HttpException, then lets the
// failure go on (answered 500 by the application).
http::Middleware exception_logger();

// Headers every answer carries: "X-Content-Type-Options: nosniff",
// "Referrer-Policy: same-origin", and "Cache-Control: no-store" on API
// answers (/api/...) that set no Cache-Control of their own. An HTML
// answer (Content-Type text/html, any case, parameters aside) also gets
// "X-Frame-Options: DENY" and "frame-ancestors 'none'": as its whole
// Content-Security-Policy when the route set none, added to the route's
// policy when that names no frame-ancestors. Refusals (HttpException) of
// the rest of the chain carry them too.
http::Middleware security_headers();

// The allowed origins: 127.0.0.1 and localhost on 8765, 8766 and 8767, and
// the cloud web origin (CLOUD_WEB_ORIGIN, default kDefaultCloudWebOrigin);
// for the install routes (kInstallRoutesPrefix) also every page of this
// computer (is_loopback_web_origin), without credentials.
http::CorsOptions shell_cors_options();
inline constexpr std::string_view kInstallRoutesPrefix = "/api/install/";
// "http://" and localhost, 127.0.0.1 or [::1], with no port or a port of
// 1 to 65535 written without a leading zero; nothing else.
bool is_loopback_web_origin(std::string_view origin);
inline constexpr const char* kDefaultCloudWebOrigin = "https://app.ai-korvana.com";

// The shell's middleware by name, in the order a request passes them.
std::vector<std::pair<std::string, http::Middleware>> shell_middleware(bool remote,
                                                                       IdentitySource source);

// Whether `address` (as the server reports the peer) is a loopback address,
// in any spelling (auth::is_loopback_address).
bool is_loopback_address(std::string_view address);

}  // namespace korvana::webapp
