// Interview rounds of a candidate (`interview_record`) and their match codes.
//
// Interview record (`interview_to_record`), keys in this order: id, data_id,
// round, round_label, scheduled_at, location, interviewer,
// interviewer_user_id, started_at, ended_at, duration_min, feedback_text,
// feedback_score, pass_decision, feishu_minute_token, feishu_minute_url,
// feishu_bitable_record_id, transcript_text, transcript_summary,
// transcript_pulled_at, transcript_segments, transcript_source,
// recording_uri, asr_status, recording_consent_at, status, match_code,
// exam_session_id, exam_attempt_id, auto_invite_session_id,
// invitation_status, invitation_channel, invitation_sent_at,
// invitation_error, feishu_minute_table_id, reschedule_count, notes,
// created_by, created_at, updated_at, interview_dimensions_json,
// assist_cards_json, assist_trace_json, sentinel_trace_json,
// scoring_trace_json. Times as ISO text or null; the JSON columns as their
// stored text; no tenant_id. `scheduled_at` is China wall-clock time as
// every writer stores it and passes through unchanged.
//
// A match code (6 characters of "ABCDEFGHJKMNPQRSTUVWXYZ23456789") goes with
// each new record; HR reads it out at the start of a recording so that a
// later transcript finds its interview. Unique per tenant (index).
//
//   auto ir = repo::create_interview("c1", {{"round", 1}, {"match_code",
//   repo::generate_match_code()}}); if (repo::interview_blocks_candidate_actions(ir)) return;
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::repo {

inline constexpr std::string_view kMatchCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t kMatchCodeLength = 6;

// A raw `interview_record` row (stored forms) as an interview record.
Json interview_to_record(const Json& raw_row);

// The candidate's records, round ascending, then id ascending.
std::vector<Json> list_interviews(std::string_view data_id, std::string_view tenant_id = {});
// Nothing when absent or of another tenant.
std::optional<Json> get_interview(int64_t interview_id, std::string_view tenant_id = {});
std::optional<Json> get_interview(storage::Connection& c, int64_t interview_id,
                                  std::string_view tenant_id);

// Both take a row or a record (null: no record) and read `status` and
// `invitation_status` trimmed. "Under review" means status "needs_review"
// or invitation status "rpa_failed"/"needs_review".
// Blocks: a record that is not under review (a real interview exists).
bool interview_blocks_candidate_actions(const Json& record);
// Reusable for a new schedule: a record under review.
bool interview_can_be_reused_for_new_schedule(const Json& record);

// The newest (highest id) record of the candidate and round, skipping rows
// whose invitation status is in `exclude_invitation_status` (rows without
// one are never skipped).
std::optional<Json> get_interview_by_round(
    std::string_view data_id, int64_t round,
    const std::vector<std::string>& exclude_invitation_status = {},
    std::string_view tenant_id = {});
std::optional<Json> get_interview_by_round(
    storage::Connection& c, std::string_view data_id, int64_t round,
    const std::vector<std::string>& exclude_invitation_status, std::string_view tenant_id);

// Creates the record of `fields["round"]` (1 when not given). When the round
// already has a row whose invitation status is not "rpa_failed", that row's
// record is returned unchanged (the fields are not applied) and a warning
// logged. A field that is not a column throws std::invalid_argument; a round
// held only by an "rpa_failed" row fails on the unique index (DbError). In
// dry-run mode: an empty object, nothing written.
Json create_interview(std::string_view data_id, const Json& fields = Json::object(),
                      std::string_view tenant_id = {});
Json create_interview(storage::Connection& c, std::string_view data_id, const Json& fields,
                      std::string_view tenant_id);

// Sets the given columns (other names, `id` and `tenant_id` ignored) and
// returns the record; nothing when absent, of another tenant, or in dry-run
// mode.
std::optional<Json> update_interview(int64_t interview_id, const Json& fields,
                                     std::string_view tenant_id = {});
std::optional<Json> update_interview(storage::Connection& c, int64_t interview_id,
                                     const Json& fields, std::string_view tenant_id);

// True when deleted; false when absent, of another tenant, or in dry-run mode.
bool delete_interview(int64_t interview_id, std::string_view tenant_id = {});

std::optional<Json> find_interview_by_minute_token(std::string_view minute_token,
                                                   std::string_view tenant_id = {});

// Records with a minutes token whose transcript_text is null (an empty text
// counts as pulled), newest created first, at most `limit`.
std::vector<Json> list_interviews_pending_pull(int limit = 50, std::string_view tenant_id = {});

// ---- Rows as stored (the caller checks sight) ----

// The tenant's `interview_record` row (read forms, not the record form).
std::optional<Json> get_interview_row(int64_t interview_id, std::string_view tenant_id = {});
// The named columns of the tenant's record, or nothing.
std::optional<Json> get_interview_fields(int64_t interview_id, std::string_view tenant_id,
                                         std::vector<std::string> columns);
// The record's transcript_segments text as the column holds it (before
// any decoding), read by id alone: for a record the caller already holds.
std::optional<Json> stored_transcript_segments(int64_t interview_id);
// The tenant's `exam_session` / `exam_attempt` row.
std::optional<Json> get_exam_session(int64_t session_id, std::string_view tenant_id = {});
std::optional<Json> get_exam_attempt(int64_t attempt_id, std::string_view tenant_id = {});
// The tenant's newest (created, then id) active exam session created in
// [from, to].
std::optional<Json> newest_active_exam_session_between(core::Timestamp from, core::Timestamp to,
                                                       std::string_view tenant_id = {});

// Every `interview_record` row of the tenant, by round, then id.
std::vector<Json> list_interview_rows(std::string_view tenant_id = {});
// The tenant's rows scheduled in [from, to) with one of `statuses`, by
// scheduled time.
std::vector<Json> interview_rows_scheduled_between(core::Timestamp from, core::Timestamp to,
                                                   const std::vector<std::string>& statuses,
                                                   std::string_view tenant_id = {});
// The tenant's `exam_session` rows of these ids, by id, one query per
// kBatchKeys ids; an id the tenant does not have is absent.
std::map<int64_t, Json> exam_session_rows_by_id(const std::vector<int64_t>& session_ids,
                                                std::string_view tenant_id = {});
// `exam_attempt` rows of these ids, by id, read by id alone: the ids come
// from interview records already read in the caller's tenant.
std::map<int64_t, Json> exam_attempt_rows_by_id(const std::vector<int64_t>& attempt_ids);

// Source of `n` secure random bytes (the system's by default).
using RandomBytes = std::function<std::string(size_t)>;

// A code no interview record of the tenant uses yet, after at most
// `max_attempts` draws; else std::runtime_error
// "生成短码失败：<max_attempts> 次都撞了". The check and the later insert are
// separate: the unique index refuses a rare second use.
std::string generate_match_code(int max_attempts = 12, std::string_view tenant_id = {});
std::string generate_match_code(storage::Connection& c, int max_attempts,
                                std::string_view tenant_id, const RandomBytes& random = {});

}  // namespace korvana::domains::hr::repo
