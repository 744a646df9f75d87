#include "src/domains/exam/exam_visibility.hpp"

#include "src/domains/hr/access/visibility.hpp"

// The exam session rules live beside the HR ones; this module only keeps the
// exam modules' call shape.
namespace korvana::domains::exam {

bool can_view_exam_session(const Json& viewer, std::optional<int64_t> session_team_id,
                           const std::string& test_type) {
  return hr::access::can_view_exam_session(viewer, session_team_id, test_type);
}

auth::SqlCondition exam_session_visibility_filter(const Json& viewer,
                                                  const std::string& team_column,
                                                  const std::string& type_column) {
  return hr::access::exam_session_visibility_filter(viewer, team_column, type_column);
}

}  // namespace korvana::domains::exam
