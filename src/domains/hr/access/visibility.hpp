// Which candidates and exam sessions an HR viewer (the request's
// `current_user`) may see. Roles map onto row scopes of the generic engine
// in src/auth/rbac: "hr_leader" sees candidates of its teams, "hr" the
// candidates it owns; recruiting exam sessions follow team membership for
// both, promotion sessions (`test_type` "promotion") are company-wide for
// both. "super_admin" and the company-wide roles are never restricted here;
// every other role sees nothing. Tenant conditions are the caller's.
//
// Column references of the list conditions come from code
// ("candidates.owner_user_id"); values are bound parameters.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/auth/rbac.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::access {

const auth::RoleScopeMap& candidate_role_scopes();
const auth::RoleScopeMap& exam_role_scopes();
const auth::RoleScopeMap& promotion_role_scopes();

bool can_view_candidate(const Json& viewer, std::optional<int64_t> owner_user_id,
                        std::optional<int64_t> team_id);
auth::SqlCondition candidate_visibility_filter(
    const Json& viewer, const std::string& owner_column = "candidates.owner_user_id",
    const std::string& team_column = "candidates.team_id");

// The keys among `data_ids` whose candidate (the tenant's `candidates`
// row) the viewer may see: by owner and team as can_view_candidate; a key
// without a candidate row counts as a candidate without owner and team
// (seen only by the company-wide roles). At most one query per 500 keys.
std::set<std::string> visible_candidate_keys(const Json& viewer, const std::string& tenant,
                                             const std::vector<std::string>& data_ids);

// `test_type` "promotion" in any letter case is a promotion session; any
// other value or none a recruiting session.
bool can_view_exam_session(const Json& viewer, std::optional<int64_t> session_team_id,
                           const std::optional<std::string>& test_type = std::nullopt);
// Promotion sessions (stored type exactly "promotion") OR the recruiting
// team rule; a viewer whose role has no scope sees nothing at all.
auth::SqlCondition exam_session_visibility_filter(
    const Json& viewer, const std::string& team_column = "exam_session.team_id",
    const std::string& type_column = "exam_session.test_type");

}  // namespace korvana::domains::hr::access
