// The signed-in user behind a bearer access token, for the routes that
// read the Authorization header themselves (the auth and device routes),
// and the rule on who may hold a client credential.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::http {
class Request;
}

namespace korvana::webapp {

// The active user ({"id", "company_id", "phone", ...}, the `users` row) of
// an "Authorization" value "Bearer <access token>" (exact case, one
// blank); nothing for any other value, undecodable claims, a `sub` that is
// not a whole number, an unknown user, one whose status is not "active",
// or one whose company is not the token's "cid". A failure to resolve the
// signing key propagates.
std::optional<Json> resolve_user(const std::string& authorization);
// The same for the request's own "Authorization" header, taking the claims
// the identity middleware decoded from it when it did (the token is then
// decoded once per request), and the user's account columns
// (find_user_and_company) rather than the whole row: as the middleware
// read them for this very request when it did, else read here. The user
// is read at every request either way, so a disabled user is refused at
// once.
std::optional<Json> resolve_user(http::Request& req);
// resolve_user(req) with the user's company row (nothing when it is
// missing), both read in one database snapshot with the id's retirement:
// the account the identity middleware read with the token for this very
// request when it did (taken from the request's context), else read here.
// `user` holds the account columns (find_user_and_company).
struct SignedInUser {
  Json user;
  std::optional<Json> company;
};
std::optional<SignedInUser> resolve_user_with_company(http::Request& req);
// resolve_user, or HttpException 401 "未登录或 token 无效".
Json require_user(const std::string& authorization);
Json require_user(http::Request& req);
// 403 "只读角色无权管理客户端凭证" for a user who may not hold a client
// credential (agent token): one whose only product role is "viewer", or
// one with no product role who is no company administrator.
void require_token_manager(const std::string& company_id, int64_t user_id,
                           const std::string& platform_role);

}  // namespace korvana::webapp
