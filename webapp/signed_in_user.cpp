#include "webapp/signed_in_user.hpp"

#include "src/auth/accounts.hpp"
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

std::optional<Json> resolve_user(const std::string& authorization) {
  if (authorization.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::string token(core::trim(std::string_view(authorization).substr(7)));
  auto claims = auth::decode_access_token(token);
  if (!claims) return std::nullopt;
  std::string sub = json_str(*claims, "sub");
  auto id = core::parse_int(sub);
  if (!id || sub.empty() || sub.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  auto user = auth::find_user_by_id(*id);
  if (!user || json_str(*user, "status") != "active") return std::nullopt;
  // A token naming another company than the user's is not the user's.
  if (json_str(*claims, "cid") != json_str(*user, "company_id")) return std::nullopt;
  return user;
}

Json require_user(const std::string& authorization) {
  auto user = resolve_user(authorization);
  if (!user) throw HttpException(401, "未登录或 token 无效");
  return *user;
}

}  // namespace korvana::webapp
