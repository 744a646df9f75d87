/*
 * Decides which candidates and exam sessions a viewer may see, either for one row or as an SQL
 * condition for a query. Each check resolves the viewer's scope through a role map, then passes it
 * to the auth layer's row test or filter builder. The row test and the filter for one kind of
 * record share their maps, so a change to one must be made in the other.
 */
#include "src/domains/hr/visibility.hpp"

#include <stdexcept>

#include "src/core/text.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr {

namespace {

// "column" or "table.column" of plain identifiers.
bool hr_visibility_column_ok(const std::string& ref) {
  // For "s.test_type" the parts "s" and "test_type" are checked separately.
  auto dot = ref.find('.');
  if (dot == std::string::npos) return storage::is_identifier(ref);
  return storage::is_identifier(ref.substr(0, dot)) &&
         storage::is_identifier(ref.substr(dot + 1));
}

}  // namespace

const auth::RoleScopeMap& candidate_role_scopes() {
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

// A session without a test type follows the exam scopes. No owner is passed, so only the team can
// tie a row to the viewer.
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
  // A viewer with no scope must leave here, since the OR below would open promotion sessions to
  // them; "1=1" already admits every row.
  if (scope == auth::VisibilityScope::NONE || team.sql == "1=1") return team;
  // The column name is joined into the SQL text and cannot be bound as a parameter, so it is
  // checked first.
  if (!hr_visibility_column_ok(type_column)) throw std::invalid_argument("unsafe column name");
  // The parentheses keep the OR together when a caller adds further AND conditions.
  team.sql = "(" + type_column + " = ? OR " + team.sql + ")";
  // Its placeholder now stands first in the text, so its value must precede the team's: [7]
  // becomes ["promotion", 7].
  team.params.insert(team.params.begin(), Json("promotion"));
  return team;
}

}  // namespace korvana::domains::hr
