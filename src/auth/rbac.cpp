/*
 * Decides what a viewer may do and see. Role checks turn the viewer map into a refusal, which is
 * either thrown or returned as a response by a route guard. For rows, resolve_scope first maps the
 * role to a scope; that scope then goes to scope_allows_row for a single row or to
 * scope_sql_filter for a list query. Both must be changed together, or lists and single-row checks
 * would disagree. Team scope reads the viewer's memberships from the database at each call.
 */
#include "src/auth/rbac.hpp"

#include "src/core/text.hpp"
#include "src/http/response.hpp"
#include "src/storage/platform_tables.hpp"

namespace korvana::auth {

const RoleSet CROSS_TENANT_ROLES = {"super_admin"};
const RoleSet COMPANY_WIDE_ROLES = {"admin", "viewer", "company_admin"};
const RoleSet COMPANY_ADMIN_ROLES = {"admin", "super_admin", "company_admin"};
const RoleSet SUPER_ADMIN_ROLES = {"super_admin"};

// Role sets and scope maps are compared with this lower-cased text, so their entries must be lower
// case to match.
std::string viewer_role(const Json& viewer) {
  if (!viewer.is_object()) return "";
  auto it = viewer.find("role");
  if (it == viewer.end() || !it->is_string()) return "";
  return core::lower(it->get<std::string>());
}

std::optional<int64_t> viewer_user_id(const Json& viewer) {
  if (!viewer.is_object()) return std::nullopt;
  auto it = viewer.find("user_id");
  if (it == viewer.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // An id may also arrive as text; text that does not parse counts as no id.
  if (it->is_string()) {
    if (auto v = core::parse_int(it->get<std::string>())) return *v;
  }
  return std::nullopt;
}

std::optional<std::string> viewer_company_id(const Json& viewer) {
  if (!viewer.is_object()) return std::nullopt;
  auto it = viewer.find("company_id");
  if (it == viewer.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<http::Refusal> role_refusal(const RoleSet& allowed, const Json& viewer) {
  // Only a null viewer gets 401. A viewer without a role, such as an agent token, has role "" and
  // gets 403 unless the set contains "".
  if (viewer.is_null()) return http::Refusal{401, "未登录"};
  if (allowed.count(viewer_role(viewer))) return std::nullopt;
  std::string list;
  for (const auto& r : allowed) {  // std::set: sorted
    if (!list.empty()) list += ", ";
    list += "'" + r + "'";
  }
  return http::Refusal{403, "权限不足，需要角色: [" + list + "]"};
}

void check_role(const RoleSet& allowed, const Json& viewer) {
  if (auto refusal = role_refusal(allowed, viewer)) refusal->raise();
}

http::Guard require_role(RoleSet allowed) {
  // The guard owns its copy of the set, since it outlives the call that made it.
  return [allowed = std::move(allowed)](http::Request& req) -> std::optional<http::Response> {
    if (auto refusal = role_refusal(allowed, req.context().current_user))
      return http::Response::detail(refusal->status, refusal->detail);
    return std::nullopt;
  };
}

std::vector<int64_t> user_team_ids(std::optional<int64_t> user_id, const std::string& tenant_id) {
  std::vector<int64_t> ids;
  // Zero stands for no user here, so no query is made.
  if (!user_id || *user_id == 0) return ids;
  auto rows = storage::select(storage::team_memberships_table(),
                              storage::Where().eq("user_id", *user_id).eq("tenant_id", tenant_id),
                              {{"team_id"}, "", -1, 0});
  for (const auto& r : rows) ids.push_back(r["team_id"].get<int64_t>());
  return ids;
}

VisibilityScope resolve_scope(const Json& viewer, const RoleScopeMap& role_scopes) {
  if (viewer.is_null()) return VisibilityScope::NONE;
  std::string role = viewer_role(viewer);
  // Platform roles are tested before the product's map, so a map entry for "viewer" or "admin" has
  // no effect.
  if (CROSS_TENANT_ROLES.count(role)) return VisibilityScope::CROSS_TENANT;
  if (COMPANY_WIDE_ROLES.count(role)) return VisibilityScope::COMPANY_WIDE;
  auto it = role_scopes.find(role);
  return it == role_scopes.end() ? VisibilityScope::NONE : it->second;
}

namespace {
// "column" or "table.column", each part a plain identifier.
bool is_column_ref(const std::string& ref) {
  // Splits at the first dot only; for "a.b.c" the remainder "b.c" has to pass as one identifier.
  auto dot = ref.find('.');
  if (dot == std::string::npos) return storage::is_identifier(ref);
  return storage::is_identifier(ref.substr(0, dot)) && storage::is_identifier(ref.substr(dot + 1));
}

std::vector<int64_t> viewer_teams(const Json& viewer) {
  if (viewer.is_null()) return {};
  // A missing user id becomes 0, for which user_team_ids returns no teams.
  return user_team_ids(viewer_user_id(viewer).value_or(0), viewer_company_id(viewer).value_or(""));
}
}  // namespace

bool scope_allows_row(VisibilityScope scope, const Json& viewer,
                      std::optional<int64_t> owner_user_id, std::optional<int64_t> team_id) {
  switch (scope) {
    case VisibilityScope::CROSS_TENANT:
    case VisibilityScope::COMPANY_WIDE:
      return true;
    case VisibilityScope::TEAM_SCOPED: {
      // A row without a team is hidden from team-scoped viewers, just as a row without an owner is
      // hidden under SELF_ONLY.
      if (!team_id) return false;
      // Runs a membership query for each row tested, so lists should use scope_sql_filter instead.
      auto teams = viewer_teams(viewer);
      return std::find(teams.begin(), teams.end(), *team_id) != teams.end();
    }
    case VisibilityScope::SELF_ONLY: {
      if (!owner_user_id) return false;
      auto uid = viewer_user_id(viewer);
      return uid && *uid == *owner_user_id;
    }
    case VisibilityScope::NONE:
      return false;
  }
  // Reached only by a value outside the enum's names, which is denied.
  return false;
}

SqlCondition scope_sql_filter(VisibilityScope scope, const Json& viewer,
                              const std::string& owner_column, const std::string& team_column) {
  static const SqlCondition kTrue{"1=1", {}};
  static const SqlCondition kFalse{"1=0", {}};
  switch (scope) {
    case VisibilityScope::CROSS_TENANT:
    case VisibilityScope::COMPANY_WIDE:
      return kTrue;
    case VisibilityScope::TEAM_SCOPED: {
      // Column names cannot be bound as parameters and are joined into the SQL text, so they are
      // checked first. A bad name throws even when the viewer has no teams.
      if (!is_column_ref(team_column))
        throw std::invalid_argument("unsafe column name: " + team_column);
      auto teams = viewer_teams(viewer);
      // Without teams the list would be "IN ()", which many databases reject as a syntax error; a
      // false condition matches no rows instead.
      if (teams.empty()) return kFalse;
      SqlCondition c{team_column + " IN (", {}};
      // Placeholders and parameters grow together: teams 3 and 7 with column "t.team_id" give
      // "t.team_id IN (?, ?)" with values 3, 7 in that order.
      for (size_t i = 0; i < teams.size(); ++i) {
        c.sql += i ? ", ?" : "?";
        c.params.emplace_back(teams[i]);
      }
      c.sql += ")";
      return c;
    }
    case VisibilityScope::SELF_ONLY: {
      if (!is_column_ref(owner_column))
        throw std::invalid_argument("unsafe column name: " + owner_column);
      auto uid = viewer_user_id(viewer);
      // Id 0 is treated as no user, so rows stored with owner 0 do not match here.
      if (!uid || *uid == 0) return kFalse;
      return {owner_column + " = ?", {Json(*uid)}};
    }
    case VisibilityScope::NONE:
      return kFalse;
  }
  return kFalse;
}

}  // namespace korvana::auth
