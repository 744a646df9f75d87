// Checks and conversions of a request shared by the routers that name an
// HR candidate or interview (the HR API, the agent API): the viewer's id,
// the candidate row guard, the interview row guard and the parsing of
// client interview times.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/request.hpp"

namespace korvana::webapp::hr_interview {

// The viewer's user id; 401 "未登录" without one.
int64_t viewer_user_id(http::Request& req);
// The candidate of the current tenant (raw row), visible to the viewer:
// 404 "候选人 x 不存在", 403 `forbidden` otherwise.
Json require_candidate(http::Request& req, const std::string& data_id,
                       const std::string& forbidden = "你没有权限操作该候选人");
// The interview record (repository record form) of the current tenant
// whose candidate the viewer may see: 404 "面试记录不存在", then the
// candidate guard.
Json require_interview(http::Request& req, int64_t interview_id);

// A client time as stored text: empty gives nothing; "Z" or an offset is
// converted to China wall-clock time and dropped; no offset is kept as
// China wall-clock time. 400 "时间格式错误（ISO 8601）: x" otherwise.
std::optional<std::string> parse_iso_dt(const std::string& text);

}  // namespace korvana::webapp::hr_interview
