#include "src/domains/exam/exam_visibility.hpp"

#include "src/domains/hr/visibility.hpp"

// The exam routes use the HR visibility rules; this module only keeps their
// call shape.
namespace korvana::domains::exam {

bool can_view_exam_session(const Json& viewer, std::optional<int64_t> session_team_id,
                           const std::string& test_type) {
  return hr::can_view_exam_session(viewer, session_team_id, test_type);
}

auth::SqlCondition exam_session_visibility_filter(const Json& viewer,
                                                  const std::string& team_column,
                                                  const std::string& type_column) {
  return hr::exam_session_visibility_filter(viewer, team_column, type_column);
}

bool can_view_candidate(const Json& viewer, std::optional<int64_t> owner_user_id,
                        std::optional<int64_t> team_id) {
  return hr::can_view_candidate(viewer, owner_user_id, team_id);
}

auth::SqlCondition candidate_visibility_filter(const Json& viewer, const std::string& owner_column,
                                               const std::string& team_column) {
  return hr::candidate_visibility_filter(viewer, owner_column, team_column);
}

}  // namespace korvana::domains::exam
