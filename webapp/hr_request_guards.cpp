/*
 * Turns what a request names into a checked value or an HTTP error. The interview guard loads its
 * record and then passes the record's candidate through the candidate guard, so both apply the
 * same visibility rule. Lookups are limited to the current tenant, which must be set before they
 * are called.
 */
#include "webapp/hr_request_guards.hpp"

#include "src/auth/rbac.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp::hr_interview {

namespace {

// True when the ISO text carries "Z" or a "+HH:MM"/"-HH:MM" offset after
// its time part.
bool hr_iv_has_offset(const std::string& text) {
  const auto t = text.find_first_of("T ");
  if (t == std::string::npos) return false;
  // Only the part after the separator is searched, because the hyphens of the date would pass for
  // an offset. "2024-05-01T10:00" leaves "10:00", which has none.
  const std::string time = text.substr(t + 1);
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) return true;
  return time.find_first_of("+-") != std::string::npos;
}

}  // namespace

int64_t viewer_user_id(http::Request& req) {
  auto id = auth::viewer_user_id(req.context().current_user);
  if (!id) throw http::HttpException(401, "未登录");
  return *id;
}

Json require_candidate(http::Request& req, const std::string& data_id,
                       const std::string& forbidden) {
  namespace hr = domains::hr;
  auto cand = hr::repo::get_candidate(data_id, context::current_tenant());
  // The lookup is by tenant, so another company's candidate gives 404 like an unknown id; 403 is
  // left for candidates of the same tenant.
  if (!cand) throw http::HttpException(404, "候选人 " + data_id + " 不存在");
  if (!hr::access::can_view_candidate(req.context().current_user,
                                      hr::repo::as_int((*cand)["owner_user_id"]),
                                      hr::repo::as_int((*cand)["team_id"])))
    throw http::HttpException(403, forbidden);
  return *cand;
}

Json require_interview(http::Request& req, int64_t interview_id) {
  auto record = domains::hr::repo::get_interview(interview_id, context::current_tenant());
  if (!record) throw http::HttpException(404, "面试记录不存在");
  require_candidate(req, domains::hr::repo::as_text((*record)["data_id"]));
  return *record;
}

// For example, "2024-05-01T02:00:00Z" becomes 10:00 on the same day, while "2024-05-01T10:00:00"
// keeps its 10:00.
std::optional<std::string> parse_iso_dt(const std::string& raw) {
  const std::string text(core::trim(raw));
  if (text.empty()) return std::nullopt;
  auto parsed = core::parse_timestamp(text);
  if (!parsed) throw http::HttpException(400, "时间格式错误（ISO 8601）: " + raw);
  // parse_timestamp turns an offset into UTC; such a time is then shown on
  // the China wall clock. A time without offset already is one.
  const core::Timestamp t = hr_iv_has_offset(text) ? core::to_cn_from_utc(*parsed) : *parsed;
  return core::to_stored_text(t);
}

}  // namespace korvana::webapp::hr_interview
