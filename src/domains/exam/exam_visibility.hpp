// Who may see which exam sessions, over the request's viewer
// (`current_user`). Tenant conditions are the caller's.
//
// "super_admin" and the company-wide roles see every session; "hr_leader" and
// "hr" see promotion sessions company-wide and other sessions of their own
// teams (a session without team is hidden from them); any other role or no
// viewer sees none. Candidate visibility is the HR rule
// (src/domains/hr/access/visibility.hpp); the exam routes call it there.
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

}  // namespace korvana::domains::exam
