#include "webapp/signed_in_user.hpp"

#include "src/auth/accounts.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/client_credentials.hpp"
#include "src/auth/security.hpp"
#include "src/core/text.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

using http::HttpException;

// An agent token is a full client credential (it writes through the sync
// routes), so a read-only account may not make or revoke one: refused are
// a user whose only product role is "viewer", and a user with no product
// role who is no company administrator.
void require_token_manager(const std::string& company_id, int64_t user_id,
                           const std::string& platform_role) {
  if (auth::is_read_only_account(company_id, user_id, platform_role))
    throw HttpException(403, "只读角色无权管理客户端凭证");
}

namespace {

// Whether `user` (a `users` row) may act for access-token `claims`: the
// credentials layer's one rule (active, still in the token's company, made
// before the token was issued and the token issued after the id's last
// retirement). `retired_at` is the id's last retirement as read with the
// user; nothing: read here.
bool stands_for(const std::optional<Json>& user, const Json& claims,
                const std::optional<std::string>& retired_at = std::nullopt) {
  std::optional<auth::UserState> state;
  const std::optional<int64_t> issued_at = auth::access_token_issued_at(claims);
  if (user) {
    const int64_t id = json_int(*user, "id");
    state = auth::UserState{json_str(*user, "status"), json_str(*user, "role"),
                            json_str(*user, "company_id"), json_str(*user, "created_at"),
                            retired_at ? auth::user_id_retired_at(id, issued_at, *retired_at)
                                       : auth::user_id_retired_at(id, issued_at),
                            std::nullopt};
  }
  return auth::judge_user(state, json_str(claims, "cid"), issued_at) ==
         auth::BearerVerdict::kIdentity;
}

// The account of the user `id`: as the identity middleware read it for
// this request (taken from the context, once), else read now.
auth::UserAndCompany account_of(http::Request& req, int64_t id) {
  http::RequestContext& ctx = req.context();
  auth::UserAndCompany account;
  if (ctx.account_read && (ctx.account_user.is_null() || json_int(ctx.account_user, "id") == id)) {
    ctx.account_read = false;
    if (!ctx.account_user.is_null()) account.user = std::move(ctx.account_user);
    if (!ctx.account_company.is_null()) account.company = std::move(ctx.account_company);
    account.retired_at = std::move(ctx.account_retired_at);
    return account;
  }
  return auth::find_user_and_company(id);
}

// The active user that valid access-token claims name, as resolve_user.
std::optional<Json> user_of_claims(const Json& claims) {
  auto id = auth::access_token_subject(claims);
  if (!id) return std::nullopt;
  auto user = auth::find_user_by_id(*id);
  if (!stands_for(user, claims)) return std::nullopt;
  return user;
}

// The valid access-token claims of the request's "Authorization" header:
// those the identity middleware decoded (read where they lie), or decoded
// here into `own`; null when there are none.
const Json* claims_of(const http::Request& req, std::optional<Json>& own) {
  const http::RequestContext& ctx = req.context();
  // The middleware compares the same exact "Bearer " prefix.
  if (ctx.bearer_decoded) return ctx.access_claims.is_object() ? &ctx.access_claims : nullptr;
  const std::string authorization = req.header("Authorization");
  if (authorization.rfind("Bearer ", 0) != 0) return nullptr;
  own = auth::decode_access_token(core::trim(std::string_view(authorization).substr(7)));
  return own ? &*own : nullptr;
}

}  // namespace

std::optional<Json> resolve_user(const std::string& authorization) {
  if (authorization.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::string token(core::trim(std::string_view(authorization).substr(7)));
  auto claims = auth::decode_access_token(token);
  if (!claims) return std::nullopt;
  return user_of_claims(*claims);
}

std::optional<SignedInUser> resolve_user_with_company(http::Request& req) {
  std::optional<Json> own;
  const Json* claims = claims_of(req, own);
  if (!claims) return std::nullopt;
  auto id = auth::access_token_subject(*claims);
  if (!id) return std::nullopt;
  auth::UserAndCompany both = account_of(req, *id);
  if (!stands_for(both.user, *claims, std::move(both.retired_at))) return std::nullopt;
  return SignedInUser{std::move(*both.user), std::move(both.company)};
}

std::optional<Json> resolve_user(http::Request& req) {
  auto signed_in = resolve_user_with_company(req);
  if (!signed_in) return std::nullopt;
  return std::move(signed_in->user);
}

Json require_user(http::Request& req) {
  auto user = resolve_user(req);
  if (!user) throw HttpException(401, "未登录或 token 无效");
  return std::move(*user);
}

Json require_user(const std::string& authorization) {
  auto user = resolve_user(authorization);
  if (!user) throw HttpException(401, "未登录或 token 无效");
  return *user;
}

}  // namespace korvana::webapp
