#include "src/domains/exam/exam_visibility.hpp"

#include <stdexcept>

#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

const auth::RoleScopeMap& session_team_scopes() {
  static const auth::RoleScopeMap m = {{"hr_leader", auth::VisibilityScope::TEAM_SCOPED},
                                       {"hr", auth::VisibilityScope::TEAM_SCOPED}};
  return m;
}

const auth::RoleScopeMap& candidate_scopes() {
  static const auth::RoleScopeMap m = {{"hr_leader", auth::VisibilityScope::TEAM_SCOPED},
                                       {"hr", auth::VisibilityScope::SELF_ONLY}};
  return m;
}

// "column" or "table.column" of plain identifiers.
bool exam_vis_column_ok(const std::string& ref) {
  auto dot = ref.find('.');
  if (dot == std::string::npos) return storage::is_identifier(ref);
  return storage::is_identifier(ref.substr(0, dot)) && storage::is_identifier(ref.substr(dot + 1));
}

}  // namespace

bool can_view_exam_session(const Json& viewer, std::optional<int64_t> session_team_id,
                           const std::string& test_type) {
  const auto scope = auth::resolve_scope(viewer, session_team_scopes());
  if (scope == auth::VisibilityScope::NONE) return false;
  if (scope != auth::VisibilityScope::TEAM_SCOPED) return true;
  if (test_type == "promotion") return true;
  return auth::scope_allows_row(scope, viewer, std::nullopt, session_team_id);
}

auth::SqlCondition exam_session_visibility_filter(const Json& viewer,
                                                  const std::string& team_column,
                                                  const std::string& type_column) {
  const auto scope = auth::resolve_scope(viewer, session_team_scopes());
  if (scope != auth::VisibilityScope::TEAM_SCOPED)
    return auth::scope_sql_filter(scope, viewer, team_column, team_column);
  if (!exam_vis_column_ok(type_column)) throw std::invalid_argument("unsafe column name");
  auth::SqlCondition team = auth::scope_sql_filter(scope, viewer, team_column, team_column);
  team.sql = "(" + type_column + " = 'promotion' OR " + team.sql + ")";
  return team;
}

bool can_view_candidate(const Json& viewer, std::optional<int64_t> owner_user_id,
                        std::optional<int64_t> team_id) {
  const auto scope = auth::resolve_scope(viewer, candidate_scopes());
  return auth::scope_allows_row(scope, viewer, owner_user_id, team_id);
}

auth::SqlCondition candidate_visibility_filter(const Json& viewer, const std::string& owner_column,
                                               const std::string& team_column) {
  const auto scope = auth::resolve_scope(viewer, candidate_scopes());
  return auth::scope_sql_filter(scope, viewer, owner_column, team_column);
}

}  // namespace korvana::domains::exam
