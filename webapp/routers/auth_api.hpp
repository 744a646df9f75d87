// The authentication routes under /api/auth (both modes): sign-up of a
// company, sign-in by phone with a password or an SMS code, the signed-in
// user and company, and agent tokens for client installations.
//
//   POST   /send-code                {phone, purpose?}            → {ok, msg,
//   phone, ttl_seconds[, dev_code, mock]} POST   /register {company_name,
//   phone, code, password, name?, email?}
//                                                                → {ok,
//                                                                access_token,
//                                                                user, company}
//   POST   /login                    {phone, password?, code?}    → {ok,
//   access_token, user} GET    /me                       access token → {user,
//   company} PATCH  /company                  access token, company admin  →
//   {ok, company} POST   /agent-tokens             access token {name?} → {ok,
//   id, token, name, prefix, created_at, warning} GET    /agent-tokens access
//   token                 → {items} DELETE /agent-tokens/{token_id}  access
//   token                 → {ok, msg}
//
// Routes from /me on read the Authorization header themselves and accept
// only access tokens of active users. Agent tokens are made and revoked
// only by users who may hold one (require_token_manager); a token is
// revoked by its owner or a company administrator ("admin",
// "company_admin", "super_admin"), 403 "只能撤销自己的客户端凭证" for
// anyone else. Refusals are {"detail": text} with
// the statuses of each check, in the order the handlers list them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::auth {
class SmsCodeStore;
class LoginRateLimiter;
}  // namespace korvana::auth

namespace korvana::webapp {

inline constexpr const char* kAuthPrefix = "/api/auth";

// The domain of the placeholder address given to users who register
// without one; ".invalid" never resolves, so no mail can reach it.
inline constexpr const char* kPlaceholderEmailDomain = "phone.korvana.invalid";

struct AuthApiOptions {
  // Process-wide instances when null.
  auth::SmsCodeStore* sms = nullptr;
  auth::LoginRateLimiter* limiter = nullptr;
};

// The company slug of a name: lower-cased, every run of characters other
// than ASCII letters, digits and "-" made one "-", "-" trimmed at both
// ends, cut to 32 characters; empty gives "co-" + 6 random hex characters.
std::string company_slug(const std::string& name);

void register_auth_routes(http::Router& router, AuthApiOptions options = {});
http::Router auth_router(AuthApiOptions options = {});

}  // namespace korvana::webapp
