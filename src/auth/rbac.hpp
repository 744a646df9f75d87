// Platform roles and the generic row-visibility engine.
//
// The viewer is the request's `current_user` map: from an access token
// {user_id, role, email, company_id}; from an agent token {agent_token_id,
// company_id, user_id} without a role; null for an anonymous request. Role
// comparisons here lower-case the viewer's role; a missing role is "".
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/auth/visibility.hpp"
#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::auth {

using RoleSet = std::set<std::string>;

extern const RoleSet CROSS_TENANT_ROLES;   // super_admin
extern const RoleSet COMPANY_WIDE_ROLES;   // admin, viewer, company_admin
extern const RoleSet COMPANY_ADMIN_ROLES;  // admin, super_admin, company_admin
extern const RoleSet SUPER_ADMIN_ROLES;    // super_admin

// Product role -> scope, one map per product and resource.
using RoleScopeMap = std::map<std::string, VisibilityScope>;

// The viewer's role lower-cased ("" when missing or not text).
std::string viewer_role(const Json& viewer);
// The viewer's `user_id` when it is a whole number.
std::optional<int64_t> viewer_user_id(const Json& viewer);
// The viewer's `company_id` when it is non-empty text.
std::optional<std::string> viewer_company_id(const Json& viewer);

// Returns when the viewer's role is in `allowed`. Throws HttpException 401
// "未登录" without a viewer, 403 "权限不足，需要角色: ['a', 'b']" (allowed
// roles sorted) when the role is not allowed.
void check_role(const RoleSet& allowed, const Json& viewer);
// check_role's refusal as a value; nothing when allowed.
std::optional<http::Refusal> role_refusal(const RoleSet& allowed, const Json& viewer);
// The same as a route guard over the request's current user.
http::Guard require_role(RoleSet allowed);

// Ids of the teams `user_id` belongs to in `tenant_id`, in database order;
// empty for a missing or zero user id. Database errors propagate.
std::vector<int64_t> user_team_ids(std::optional<int64_t> user_id, const std::string& tenant_id);

// "none" without a viewer; "cross_tenant" / "company_wide" for the platform
// role sets; otherwise the map's scope for the role, "none" when absent.
VisibilityScope resolve_scope(const Json& viewer, const RoleScopeMap& role_scopes);

// Whether a row owned by `owner_user_id` in team `team_id` is visible.
// Never restricts by tenant: callers add their own tenant condition.
bool scope_allows_row(VisibilityScope scope, const Json& viewer,
                      std::optional<int64_t> owner_user_id, std::optional<int64_t> team_id);

// A boolean SQL condition with "?" placeholders and its bound values.
struct SqlCondition {
  std::string sql;
  std::vector<Json> params;
};

// The list condition that matches exactly the rows scope_allows_row admits
// (for viewers with a user id above zero): "1=1" / "1=0", "<owner> = ?" or
// "<team> IN (?, ...)". Column names come from the caller's code (registry
// identifiers, optionally "table.column"); std::invalid_argument when a
// needed column is not of that form.
SqlCondition scope_sql_filter(VisibilityScope scope, const Json& viewer,
                              const std::string& owner_column, const std::string& team_column);

}  // namespace korvana::auth
