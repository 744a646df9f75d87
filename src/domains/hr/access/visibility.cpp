/*
 * Turns a viewer's role into row access in three forms: a yes or no for a row already loaded, an
 * SQL condition for a list query, and a filtered set of candidate keys. The role maps at the top
 * are the only place here where a role's reach is set. Each check resolves the viewer against one
 * of them to a scope, then leaves the row test or SQL to the auth engine. The candidate functions
 * share one map, so changing it moves the point check, the list and the key filter together.
 */
#include "src/domains/hr/access/visibility.hpp"

#include <stdexcept>

#include "src/core/text.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::access {

namespace {

// "column" or "table.column" of plain identifiers.
bool hr_visibility_column_ok(const std::string& ref) {
  // Splits at the first dot and tests both halves, so "exam_session.test_type" is checked as
  // "exam_session" and "test_type".
  auto dot = ref.find('.');
  if (dot == std::string::npos) return storage::is_identifier(ref);
  return storage::is_identifier(ref.substr(0, dot)) &&
         storage::is_identifier(ref.substr(dot + 1));
}

}  // namespace

const auth::RoleScopeMap& candidate_role_scopes() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const auth::RoleScopeMap m = {{"hr_leader", auth::VisibilityScope::TEAM_SCOPED},
                                       {"hr", auth::VisibilityScope::SELF_ONLY}};
  return m;
}

const auth::RoleScopeMap& exam_role_scopes() {
  static const auth::RoleScopeMap m = {{"hr_leader", auth::VisibilityScope::TEAM_SCOPED},
                                       {"hr", auth::VisibilityScope::TEAM_SCOPED}};
  return m;
}

const auth::RoleScopeMap& promotion_role_scopes() {
  static const auth::RoleScopeMap m = {{"hr_leader", auth::VisibilityScope::COMPANY_WIDE},
                                       {"hr", auth::VisibilityScope::COMPANY_WIDE}};
  return m;
}

bool can_view_candidate(const Json& viewer, std::optional<int64_t> owner_user_id,
                        std::optional<int64_t> team_id) {
  const auto scope = auth::resolve_scope(viewer, candidate_role_scopes());
  return auth::scope_allows_row(scope, viewer, owner_user_id, team_id);
}

auth::SqlCondition candidate_visibility_filter(const Json& viewer, const std::string& owner_column,
                                               const std::string& team_column) {
  const auto scope = auth::resolve_scope(viewer, candidate_role_scopes());
  return auth::scope_sql_filter(scope, viewer, owner_column, team_column);
}

std::set<std::string> visible_candidate_keys(const Json& viewer, const std::string& tenant,
                                             const std::vector<std::string>& data_ids) {
  std::set<std::string> out;
  if (data_ids.empty()) return out;
  const auto scope = auth::resolve_scope(viewer, candidate_role_scopes());
  if (scope == auth::VisibilityScope::NONE) return out;
  // The set drops duplicate ids, so the chunks below count distinct keys and no key is bound
  // twice.
  const std::set<std::string> wanted(data_ids.begin(), data_ids.end());
  // These scopes need no query, so the answer also includes keys that have no candidates row.
  if (scope == auth::VisibilityScope::CROSS_TENANT ||
      scope == auth::VisibilityScope::COMPANY_WIDE)
    return wanted;
  // Owner- or team-scoped: only rows with that owner or team qualify, so a
  // key without a candidate row is never seen.
  const auth::SqlCondition vis =
      auth::scope_sql_filter(scope, viewer, "owner_user_id", "team_id");
  std::vector<std::string> chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    // Placeholders bind by position: tenant, then the chunk's keys, then the filter's own values.
    // Two keys give "IN (?, ?)" with tenant, k1, k2 and then vis.params, so text and params must
    // grow in the same order.
    std::string sql = "SELECT data_id FROM candidates WHERE tenant_id = ? AND data_id IN (";
    storage::Params params{tenant};
    for (size_t i = 0; i < chunk.size(); ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back(chunk[i]);
    }
    sql += ") AND " + vis.sql;
    params.insert(params.end(), vis.params.begin(), vis.params.end());
    for (const Json& row :
         storage::db().read([&](storage::Connection& c) { return c.query(sql, params); }))
      out.insert(json_str(row, "data_id"));
    chunk.clear();
  };
  for (const std::string& key : wanted) {
    chunk.push_back(key);
    // 1200 distinct keys run as queries of 500, 500 and 200.
    if (chunk.size() == 500) flush();
  }
  // Sends the last partial chunk. After an exact multiple such as 1000 the chunk is empty and
  // flush returns without a query.
  flush();
  return out;
}

bool can_view_exam_session(const Json& viewer, std::optional<int64_t> session_team_id,
                           const std::optional<std::string>& test_type) {
  const bool promotion = test_type && core::lower(*test_type) == "promotion";
  const auto scope =
      auth::resolve_scope(viewer, promotion ? promotion_role_scopes() : exam_role_scopes());
  return auth::scope_allows_row(scope, viewer, std::nullopt, session_team_id);
}

auth::SqlCondition exam_session_visibility_filter(const Json& viewer,
                                                  const std::string& team_column,
                                                  const std::string& type_column) {
  const auto scope = auth::resolve_scope(viewer, exam_role_scopes());
  auth::SqlCondition team = auth::scope_sql_filter(scope, viewer, team_column, team_column);
  // A viewer without a scope must leave before the OR is added, or the promotion branch would show
  // them promotion sessions. "1=1" already admits every row and needs no branch.
  if (scope == auth::VisibilityScope::NONE || team.sql == "1=1") return team;
  // A column name cannot be a bound parameter, so it is checked before it is joined into the SQL
  // text.
  if (!hr_visibility_column_ok(type_column)) throw std::invalid_argument("unsafe column name");
  // The outer parentheses keep the OR inside this condition when a caller joins it to others with
  // AND.
  team.sql = "(" + type_column + " = ? OR " + team.sql + ")";
  // The type placeholder now stands first in the text, so its value has to go in front of the team
  // values.
  team.params.insert(team.params.begin(), Json("promotion"));
  return team;
}

}  // namespace korvana::domains::hr::access
