/*
 * Turns the credentials of a client call into a JSON identity, or throws an HTTP error, so callers
 * have no failed result to test for. A bearer header is settled by its agent token alone; a call
 * without one is compared with the single shared SYNC_TOKEN. The read-only test is separate from
 * this: it works from the product roles stored at the time of the call and needs the platform role
 * only when there are none.
 */
#include "src/auth/client_credentials.hpp"

#include <algorithm>
#include <vector>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/security.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/http/response.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::auth {

Json check_token(const std::string& x_sync_token, const std::string& authorization) {
  if (authorization.starts_with("Bearer ")) {
    const std::string_view plain = core::trim(std::string_view(authorization).substr(7));
    // A token lives no longer than its user's place: a disabled or deleted
    // user's tokens, and those of a user who left the token's company, are
    // refused like revoked ones. Only agent tokens are client credentials.
    BearerResolution r;
    // A bearer value that is no agent token is not looked up: r stays as constructed and the test
    // below refuses it.
    if (is_agent_token(plain)) bearer_credentials().resolve(plain, r);
    if (r.verdict != BearerVerdict::kIdentity || !r.identity->agent_token)
      throw http::HttpException(401, "invalid or revoked agent token");
    const Json& row = r.identity->token_row;
    touch_agent_token(row);
    return Json{{"company_id", r.identity->company_id},
                {"user_id", r.identity->user_id},
                {"auth_type", "agent_token"},
                {"token_id", row["id"]},
                {"device_id", row.value("device_id", Json())}};
  }
  std::string expected{core::trim(env::get_or("SYNC_TOKEN"))};
  // Must come before the comparison, since an empty x_sync_token would equal an empty expected
  // value.
  if (expected.empty()) throw http::HttpException(503, "server SYNC_TOKEN not configured");
  if (!constant_time_equals(x_sync_token, expected))
    throw http::HttpException(401, std::string("invalid sync token (use Authorization: Bearer ") +
                                       AGENT_TOKEN_PREFIX + "... preferred)");
  return Json{{"company_id", "default"}, {"user_id", nullptr}, {"auth_type", "legacy_sync_token"}};
}

bool is_read_only_account(const std::string& company_id, int64_t user_id,
                          const std::string& platform_role) {
  std::vector<std::string> roles;
  for (const Json& row : storage::select(
           storage::user_product_roles_table(),
           storage::Where().eq("company_id", company_id).eq("user_id", user_id),
           storage::SelectOptions{{"role"}, "", -1, 0}))
    roles.push_back(json_str(row, "role"));
  // all_of is true for an empty list, so a user without product roles has to be decided here;
  // otherwise a company admin without any would count as read-only.
  if (roles.empty()) return !COMPANY_ADMIN_ROLES.count(core::lower(platform_role));
  return std::all_of(roles.begin(), roles.end(),
                     [](const std::string& r) { return r == "viewer"; });
}

}  // namespace korvana::auth
