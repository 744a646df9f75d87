// Who may see which exam sessions and candidates, over the request's viewer
// (`current_user`). Tenant conditions are the caller's.
//
// Sessions: "super_admin" and the company-wide roles see every session;
// "hr_leader" and "hr" see promotion sessions company-wide and other sessions
// of their own teams (a session without team is hidden from them); any other
// role or no viewer sees none.
// Candidates: "super_admin" and the company-wide roles see all; "hr_leader"
// the candidates of their teams; "hr" their own; any other role none.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/auth/rbac.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::exam {

bool can_view_exam_session(const Json& viewer, std::optional<int64_t> session_team_id,
                           const std::string& test_type = "");
// The list condition matching exactly the sessions can_view_exam_session
// admits. Column references are code constants ("exam_session.team_id").
auth::SqlCondition exam_session_visibility_filter(const Json& viewer,
                                                  const std::string& team_column,
                                                  const std::string& type_column);

bool can_view_candidate(const Json& viewer, std::optional<int64_t> owner_user_id,
                        std::optional<int64_t> team_id);
// The candidate list condition over the owner and team columns.
auth::SqlCondition candidate_visibility_filter(const Json& viewer, const std::string& owner_column,
                                               const std::string& team_column);

}  // namespace korvana::domains::exam
