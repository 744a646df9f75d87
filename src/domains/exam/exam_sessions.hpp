// Exam sessions (one fixed item list behind a short token that any number
// of takers open) and the reusable compositions kept as templates.
//
// Sessions are opened only through create_session_internal: by HR, by the
// invitation engine (with reuse of a live session for the same job and
// type) and by batch interview booking. Refusals are http::HttpException
// with the status and text the HR page shows; nothing is stored then.
//
//   CreateSessionArgs a;
//   a.tenant_id = tenant; a.test_type = "crt"; a.ttl_hours = 168;
//   Json record = create_session_internal(a);  // {ok, id, token, exam_url, ...}
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::exam {

struct CreateSessionArgs {
  std::string tenant_id;                 // required
  std::optional<int64_t> owner_user_id;  // accepted, not stored
  std::string test_type = "combined";
  std::optional<int64_t> question_count;
  std::optional<int64_t> linked_job_id;
  std::optional<int64_t> ttl_hours;
  std::optional<int64_t> team_id;
  bool reuse_if_active = false;
  std::optional<int64_t> paper_id;
  std::optional<std::string> target_grade;
  Json composition;  // a list of modules, or null
};

// "/exam/s/" + token and "/api/exam/qr/" + token.
std::string exam_url(const std::string& token);
// Whether a session with this token exists (live or not).
bool session_token_exists(const std::string& token);
std::string qr_url(const std::string& token);
// 8 random bytes from the secure source, URL-safe Base64 without padding.
std::string new_session_token();

// Builds and stores a session; returns {ok: true, id, token, test_type,
// question_count, exam_url, qr_url} (+ reused: true when a live session of
// the same job and type was handed back). Refusals (400): an invalid type,
// no items, a job of another tenant or a missing one, and the composition
// and promotion refusals of the pickers.
Json create_session_internal(const CreateSessionArgs& args);

// Gives every "scheduled" interview of the tenant without exam session,
// scheduled (China wall clock) from now - 2 h to now + `ttl_hours` (168 when
// absent or zero), whose candidate the viewer may see, the session as its
// exam session. Returns [{interview_id, data_id, candidate_name,
// scheduled_at, match_code}]. Database errors propagate.
Json link_scheduled_interviews(int64_t session_id, const std::string& tenant_id,
                               std::optional<int64_t> ttl_hours, const Json& viewer);

// ---- templates ----

// {id, name, composition, modules: [{key, label, count, paper_id}],
// created_at (China time ISO or null)}.
Json template_brief(const Json& row);
// 400 "模板名不能为空" or a composition refusal; stores the trimmed name cut
// to 80 characters. Returns the brief.
Json create_template(const std::string& tenant_id, std::optional<int64_t> user_id,
                     const std::string& name, const Json& composition);
// Most recently updated first.
Json list_templates(const std::string& tenant_id);
// 404 "模板不存在或不属于本企业".
void delete_template(const std::string& tenant_id, int64_t template_id);
// The tenant's template row, or 404 "组合模板不存在或不属于本企业".
Json template_for_session(const std::string& tenant_id, int64_t template_id);

// ---- list and closing ----

// The tenant's sessions the viewer may see, newest first, only active ones
// unless `include_inactive`: [{id, token, name, subtitle, test_type,
// question_count, linked_job_id, linked_job_title, created_at, expires_at,
// is_active, attempt_count, finished_count, avg_raw_score}].
Json list_sessions(const Json& viewer, const std::string& tenant_id, bool include_inactive);
// 404 (no text of its own) unless the session is the tenant's and visible.
void deactivate_session(const Json& viewer, const std::string& tenant_id, int64_t session_id);

// "%Y-%m-%d %H:%M" of a stored UTC time in China wall-clock time; "" for null
// or unreadable text.
std::string cn_minutes_text(const Json& stored_utc);

}  // namespace korvana::domains::exam
