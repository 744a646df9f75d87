// The resume library's rules (remote mode): which resumes a viewer's tab,
// filters and search select, the tab counts, the document preview, adding an
// uploaded resume, queueing AI profiles, changing a candidate's name or job,
// moving pooled resumes back to profiling and attaching one candidate's
// resume onto another (the source's rows move over, then it goes).
//
// Every call works in `tenant` and applies the HR visibility rule to the
// candidates it touches. Refusals the caller answers are http::HttpException
// with the user-facing text (400/403/404/409); a storage error propagates.
// Per-candidate refusals in batch calls are listed under "skipped"
// ({"data_id", "reason"}) instead.
//
//   services::ResumeListQuery q;  q.category = "manual";  q.limit = 20;
//   Json page = services::list_resumes(viewer, tenant, q);  // items, has_more
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

// One page of the library. The values are checked by the caller:
// category "auto", "self_apply", "manual" or "all"; transport "rpa",
// "boss_mail" or anything else for both; pooled "all", "only" or "exclude";
// decision "none", "hire", "reject", "pending" or anything else for all;
// profile "profiled", "unprofiled" or anything else for all; `q` trimmed
// (empty: no search); offset >= 0, limit in 1..200.
struct ResumeListQuery {
  std::string category = "auto";
  std::string transport = "all";
  std::string pooled = "all";
  std::optional<int64_t> job_id;
  std::string decision = "all";
  std::string profile = "all";
  std::string q;
  int64_t offset = 0;
  int64_t limit = 60;
};

// {"items", "has_more", "offset", "limit"}: newest received first.
Json list_resumes(const Json& viewer, const std::string& tenant, const ResumeListQuery& query);
// {"tabs", "total", "profiled", "unprofiled", "pending", "pooled"}; a
// category other than "manual" or "self_apply" counts as "auto".
Json count_resumes(const Json& viewer, const std::string& tenant, std::string category,
                   const std::string& transport);

// The contact an invitation mail names: the tenant's settings
// INVITE_WECHAT_NAME, INVITE_WECHAT_ID, INVITE_CONTACT_NAME and
// INVITE_CONTACT_PHONE, trimmed (empty when unset or not text).
struct InviteContact {
  std::string wechat_name, wechat_id, contact_name, phone;
};
InviteContact invite_contact();

// The viewer may see the candidate row (owner and team rule).
bool can_view_resume_candidate(const Json& viewer, const Json& candidate);
// "pdf", "html", "image", "doc" or "other" by the address's extension.
std::string resume_document_kind(const std::string& uri);
// "ok" (remote storage, or a local file the server serves itself), "unsynced"
// (local:// while object storage is active) or "missing".
std::string resume_document_status(const std::string& uri);
// The same for the resume of an interaction row of company `tenant`, and
// "unreadable" for a stored file a read found damaged or of the wrong kind
// (the hold it left says so), or that the cheap check
// (documents::stored_resume_unreadable) refuses before any read: such a
// file is not offered as previewable.
std::string resume_document_status(const std::string& uri, const Json& interaction,
                                   const std::string& tenant);

// Word storage address → converted PDF address, or nothing.
using ResumeConvert =
    std::function<std::optional<std::string>(const std::string& uri, const std::string& tenant)>;
// Signed links of the resume and its mail submissions; a Word document is
// converted once and the converted address kept on the row.
Json preview_resume(const Json& viewer, const std::string& tenant, const std::string& data_id,
                    const ResumeConvert& convert);

// A new candidate `data_id` from a stored upload at `uri`, owned by the
// viewer; its interaction waits for profiling.
void add_uploaded_resume(const Json& viewer, const std::string& tenant,
                         const std::string& data_id, const std::string& name,
                         std::optional<int64_t> job_id, const std::string& uri);

// Queues the profile of each candidate that has a synced resume and a job
// or an intended position; `queue` throws when queueing fails.
// {"ok", "queued", "skipped", "total"}.
Json queue_resume_profiles(const Json& viewer, const std::string& tenant,
                           const std::vector<std::string>& data_ids,
                           const std::function<void(const std::string&)>& queue);

// Changes the name (non-blank when given) and/or the job of a candidate; a
// pooled candidate moved onto an active job goes back to profiling.
Json update_resume_candidate(const Json& viewer, const std::string& tenant,
                             const std::string& data_id, const std::optional<std::string>& name,
                             std::optional<int64_t> job_id);

// Pooled resumes back to profiling: the given ones (at most
// kResumeRequeueBatchMax) or, without ids, the pool of the job's title;
// each to the given active job or else the active job of its title.
inline constexpr size_t kResumeRequeueBatchMax = 50;
Json requeue_pooled_resumes(const Json& viewer, const std::string& tenant,
                            std::vector<std::string> data_ids, std::optional<int64_t> job_id);

// Moves `source`'s resume onto `target` and merges the two candidates into
// `target` (409 when both hold an interview of one round).
Json attach_resume(const Json& viewer, const std::string& tenant, const std::string& source,
                   const std::string& target);

}  // namespace korvana::domains::hr::services
