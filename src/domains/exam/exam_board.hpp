// The results board of a session (one row per taker), the board shared
// through a share link, the resume preview and the CSV export.
//
// The Feishu side (the rows of the job's Feishu table, and fetching a
// resume attachment) is reached through FeishuResumes; with its functions
// empty the Feishu source is simply absent. A taker's resume is that of
// the candidate the attempt is bound to (attempt_candidate.hpp): the row
// of their `data_id`, else the one row of their record's own real name;
// the typed name never opens anybody's resume.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "src/core/json.hpp"
#include "src/domains/exam/attempt_candidate.hpp"

namespace korvana::domains::exam {

struct FeishuAttachment {
  std::string bytes;
  std::string content_type;
  std::string file_name;
};

// The rows of a Feishu table read for resumes; `complete` is false when
// the table holds more rows than were read.
struct FeishuRows {
  std::vector<CandidateTableRow> rows;
  bool complete = true;
};

struct FeishuResumes {
  // The rows of the table (with or without a resume). Throws on failure.
  std::function<FeishuRows(const std::string& table_id)> rows;
  // Throws on failure.
  std::function<FeishuAttachment(const std::string& file_token)> download;
};

// How long the rows of one table are reused.
inline constexpr int64_t kResumeKeysCacheSeconds = 60;
// `inner` whose rows are asked at most once a minute per company and table
// (views of a shared board come from anyone); a failure is not kept. The
// download passes through.
FeishuResumes with_cached_resume_keys(FeishuResumes inner);

// Unfinished attempts older than this are left off the board.
inline constexpr int64_t kBoardStaleHours = 3;
// A handed-in promotion attempt still ungraded after this is "stale_pending".
inline constexpr int64_t kEvalStaleSec = 300;

// The board of a session row, without any visibility check.
Json build_board(const Json& session, const FeishuResumes& feishu);

// The board for HR: 404 "场次不存在" unless the session is the tenant's and
// visible to the viewer.
Json session_board(const Json& viewer, const std::string& tenant_id, int64_t session_id,
                   const FeishuResumes& feishu);

// The board behind a share token. A signed-in viewer of the session's
// tenant who may view the session (can_view_exam_session) may also use the
// session token and sees full rows; anyone else (a colleague without sight
// of the session, a client credential, an anonymous reader) sees only the
// masked board of a live share link (no taker token, exam_url or
// qr_url, phones masked, no data_id, promotion takers hidden) with a
// short-lived resume link per row that has a resume. 404 "场次不存在或链接已失效"; 410 "分享链接已被关闭，请联系发起方" /
// "分享链接已过期，请联系发起方".
Json shared_board(const std::string& token, const Json& viewer, const std::string& viewer_tenant,
                  const FeishuResumes& feishu);

// "138****5678": the first three and last four characters kept.
std::string mask_phone(const std::string& phone);

struct ResumeFile {
  std::string bytes;
  std::string content_type;
  std::string file_name;
};
struct ResumeRequest {
  int64_t attempt_id = 0;
  std::string token;  // share token, or the session token for signed-in HR
  std::string exp, sig;
  Json viewer;        // null when anonymous
  std::string viewer_tenant;
};
ResumeFile preview_resume(const ResumeRequest& req, const FeishuResumes& feishu);
// "inline; filename=\"resume.pdf\"; filename*=UTF-8''<encoded name>".
std::string inline_disposition(const std::string& file_name);

struct CsvExport {
  std::string file_name;  // not encoded
  std::string bytes;      // UTF-8 with BOM, CR LF
};
CsvExport export_session_csv(const Json& viewer, const std::string& tenant_id,
                             int64_t session_id);

}  // namespace korvana::domains::exam
