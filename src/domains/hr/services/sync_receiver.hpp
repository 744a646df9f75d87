// The server's side of the client push: upserts of candidates,
// interactions and AI profiles, chat messages, profiling triggers and the
// tenant's row counts. The tenant always comes from the caller's
// credential, never from a body; the server's own judgement (HR decision
// fields, the forward-only interaction status, AI results it holds) wins
// over a client's.
//
//   SyncCaller caller{"coA", 7};
//   Json reply = services::sync_upsert_interaction(caller, body, trigger);
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/domains/hr/access/client_sight.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::services {

// Who pushes: the credential's company and, for an agent token, its user
// and what that user may touch (none: every candidate of the tenant, as
// for the shared sync token).
struct SyncCaller {
  std::string tenant;
  std::optional<int64_t> user_id;
  std::optional<int64_t> token_id;  // set for an agent token only
  std::shared_ptr<const access::ClientSight> sight = nullptr;
};

// A push refused with an HTTP status and its detail text.
class SyncRefusal : public std::runtime_error {
 public:
  SyncRefusal(int status, const std::string& detail)
      : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Queues the AI profiling of one candidate of a tenant and returns the task
// id; throws on failure. Empty: profiling is not available in this process.
using ProfileTrigger =
    std::function<std::string(const std::string& tenant, const std::string& data_id)>;

// Whether a pushed `resume_pdf_path` may be stored for `tenant`: empty or
// null, or a "<scheme>://resumes/<tenant>/..." storage address (never a
// local path, never "local://", never another tenant's key).
bool accept_resume_path_value(const Json& value, std::string_view tenant);

// A pushed time: ISO text with every "Z" removed; the stored form, or null
// for empty text, text that does not parse and other kinds.
Json parse_pushed_time(const Json& value);

// The check every route that writes rows for a key makes before it writes:
// a key another company holds in candidates, interactions or profiles is
// refused with 403 "data_id belongs to another tenant"; a read-only
// credential with 403 "只读角色无权管理客户端凭证"; an existing candidate
// of the tenant out of the caller's sight with 403 "你没有权限操作该候选人".
// A key the tenant does not hold yet may be created.
void guard_sync_write(storage::Connection& c, const SyncCaller& caller, const std::string& data_id);
void guard_sync_write(const SyncCaller& caller, const std::string& data_id);
// Whether the caller sees the tenant's candidate of `data_id` (a key
// without a candidate row of the tenant: yes).
bool sync_caller_sees(const SyncCaller& caller, const std::string& data_id);

// POST /candidate: {ok, data_id, created, owner_user_id}.
Json sync_upsert_candidate(const SyncCaller& caller, const Json& body);
// POST /interaction: {ok, data_id, created, fields, v2_profile_task_id}.
Json sync_upsert_interaction(const SyncCaller& caller, const Json& body,
                             const ProfileTrigger& trigger);
// POST /candidate_profile_v2: {ok, data_id, created}.
Json sync_upsert_profile(const SyncCaller& caller, const Json& body);
// POST /conversation: {ok, data_id, received, written[, no_interest]}.
Json sync_conversation(const SyncCaller& caller, const Json& body);
// POST /trigger_profile: {ok, task_id} or {ok false, reason}.
Json sync_trigger_profile(const SyncCaller& caller, const Json& body,
                          const ProfileTrigger& trigger);
// POST /device-register (agent token only): binds the calling token and
// the device of `device_uuid`; {ok, device_id, primary_user_id, hostname,
// status}. A uuid registered under another tenant is refused with 409; a
// device that an unrevoked token of another user is bound to passes to
// the caller only for a company administrator (403 otherwise).
Json sync_register_device(const SyncCaller& caller, const Json& body,
                          const std::string& client_ip);
// POST /candidate-state-batch: {ok, items: data_id → the server's state}
// from four reads within the tenant (interactions, work-pool rows,
// interview records, auto-invite sessions). A candidate of the tenant out
// of the caller's sight is answered {hands_off: true} alone, never left
// out. 400 for a non-list or more than 1000 ids.
Json sync_candidate_state_batch(const SyncCaller& caller, const Json& body);
// GET /jobs: {tenant_id, count, jobs}; each job's fields plus
// `scan_enabled` (in some owner's enabled full-auto whitelist). A
// parsable `since_updated_at` limits it to jobs updated later.
Json sync_pull_jobs(const SyncCaller& caller, const std::string& since_updated_at);
// GET /auto-process-settings: the "__auto_mode__" and "__active_greeting__"
// switches of every owner.
Json sync_pull_auto_process_settings(const SyncCaller& caller);
// GET /speed-profile: "SPEED_PROFILE" (owner null) and "SPEED_PROFILE:<id>".
Json sync_pull_speed_profiles(const SyncCaller& caller);
// POST /auto-invite/interview-response: the reaction to an interview
// invitation seen on the site ("accepted", "declined", "arrived",
// "cancelled"); {ok, status, interview_id}.
Json sync_interview_response(const SyncCaller& caller, const Json& body);
// GET /auto-invite/active-session: {session_id null} or {session_id,
// status, rule_id}; null for a candidate out of the caller's sight.
Json sync_active_session(const SyncCaller& caller, const std::string& data_id);
// POST /auto-invite/inbound-message: a candidate's reply inside an
// invitation dialogue, appended to its transcript once per msg_hash.
Json sync_inbound_message(const SyncCaller& caller, const Json& body);
// Largest resume file a client may upload.
inline constexpr size_t kMaxResumeBytes = 20971520;
// "文件过大（<whole MB>MB），上限 20MB".
std::string resume_too_large_text(size_t bytes);

// POST /resume: stores a PDF under a name of its own (candidate key plus a
// content hash, never replacing another candidate's file), sets the
// interaction's resume address and starts profiling unless its job is
// inactive; {ok, path, size, v2_profile_task_id}.
Json sync_store_resume(const SyncCaller& caller, const std::string& data_id,
                       const std::string& filename, const std::string& bytes,
                       const ProfileTrigger& trigger);
// POST /resume-upload-token: a 600-second direct-upload credential for one
// object of a unique key; {ok, token, key, uri}; 503 when storage cannot
// issue one.
Json sync_resume_upload_token(const SyncCaller& caller, const Json& body);
// GET /stats: {candidates, interactions, profiles_v2}.
Json sync_stats(const SyncCaller& caller);

}  // namespace korvana::domains::hr::services
