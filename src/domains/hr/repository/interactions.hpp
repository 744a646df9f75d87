// The per-candidate pipeline record (`interactions`), the action log and the
// daily quotas, and the short candidate history the server's agent reads.
//
// Daily quotas are per tenant (shared by every HR user and site account)
// and count successful action-log rows since midnight on the China wall
// clock. "send_message" counts greetings, screening questions, interview
// invitations, rejections and every "send_reply_…", not resume
// acknowledgements or clarifying questions. Limits: "send_message"
// DAILY_SEND_MESSAGE_LIMIT (50), "request_resume" DAILY_REQUEST_RESUME_LIMIT
// (25), both read at each call; "active_greeting" DAILY_ACTIVE_GREETING_LIMIT
// (20, read at start); anything else 999.
//
//   auto q = repo::quota_ok("send_message");
//   if (q.allowed) { send(); repo::log_action("c1", "send_greeting", true); }
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::repo {

std::optional<Json> get_interaction(std::string_view data_id, std::string_view tenant_id = {});

// The `updated_at` (as stored) of the tenant's most recently updated
// interaction; nothing when it has none.
std::optional<Json> latest_interaction_update(std::string_view tenant_id = {});
// Stamps the interaction's `reply_read_at` with now (HR has read the
// candidate's mail replies).
void mark_reply_read(std::string_view data_id, std::string_view tenant_id = {});
// How many of the tenant's interactions are "resume_pooled", per
// boss_job_title as stored: rows {boss_job_title, n}.
std::vector<Json> pooled_counts_by_job_title(std::string_view tenant_id = {});
// The data ids of the tenant's candidates on these jobs whose interaction
// is "evaluated".
std::vector<std::string> evaluated_data_ids_of_jobs(const std::vector<int64_t>& job_ids,
                                                    std::string_view tenant_id = {});
// Every interaction row of the tenant, in table order.
std::vector<Json> list_interaction_rows(std::string_view tenant_id = {});
// The tenant's interaction rows of these data ids, by data id, one query per
// kBatchKeys ids; an id without a row is absent.
std::map<std::string, Json> interaction_rows_by_data_id(const std::vector<std::string>& data_ids,
                                                        std::string_view tenant_id = {});

// The stored `sourcing_verdict_json` parsed as it is (a map of fingerprint to
// verdict, or an older single verdict); nothing when absent, empty or not
// JSON.
std::optional<Json> get_sourcing_verdict(std::string_view data_id, std::string_view tenant_id = {});

struct AgentRunBrief {
  std::string trigger;
  std::string status;
  std::string final_response;             // its first 400 characters; "" when null
  std::optional<std::string> started_at;  // ISO text
};
// The candidate's agent runs, newest start first.
std::vector<AgentRunBrief> get_agent_runs_for_candidate(std::string_view data_id,
                                                        std::string_view tenant_id = {},
                                                        int limit = 3);

struct TargetJob {
  int64_t id = 0;
  std::string title;
  Json weights;  // the job's dimension weights, null when it has none
};
// At most one record: the tenant's job `job_id`.
std::vector<TargetJob> get_target_jobs_for_candidate(std::optional<int64_t> job_id,
                                                     std::string_view tenant_id = {});

// Writes `fields` (interaction columns; unknown names, `data_id` and
// `tenant_id` ignored; null values written) into the tenant's row, creating
// it when missing. A new status "rejected"/"screening_fail" stamps
// `rejected_at` unless one is given; a `resume_pdf_path` stamps
// `resume_received_at` once; a new status "rejected", "screening_fail" or
// "dropped" cancels the candidate's "scheduled"/"interview_active"
// interviews with a note. Skipped in dry-run mode.
void update_interaction(std::string_view data_id, const Json& fields,
                        std::string_view tenant_id = {});
void update_interaction(storage::Connection& c, std::string_view data_id, const Json& fields,
                        std::string_view tenant_id);

// The way every automatic writer moves an interaction's status (a resume
// arrived, a message was sent, a screening was judged, a gate closed the
// candidate): in one transaction, writes `fields` as update_interaction
// does and sets `status` only when the rank rule lets it replace the stored
// status (status_move_allowed: never to a lower rank; a move within one
// rank is taken; an unknown stored word gives way; an unknown `status`
// never replaces a ranked one). A refused move keeps the stored status,
// still writes the other fields and is logged. A held record
// (write_hold.hpp) is never moved off its hold and nothing is written to
// it: false. A missing row is created
// with `status`. True when the row holds `status` afterwards; false in
// dry-run mode. Writes that must go back on purpose (HR releasing a block
// or requeueing a pooled resume, a conversation that starts over) call
// update_interaction with the status instead.
bool move_interaction_status(std::string_view data_id, std::string_view status,
                             const Json& fields = Json::object(), std::string_view tenant_id = {});
bool move_interaction_status(storage::Connection& c, std::string_view data_id,
                             std::string_view status, const Json& fields,
                             std::string_view tenant_id);

// A resume showed up: moves the tenant's existing row to "resume_received"
// by the rank rule and, with the move, stamps `resume_received_at` with now
// when it is empty (a receipt time already set stays). One transaction;
// nothing for a missing row. True when the row holds "resume_received"
// afterwards; false in dry-run mode.
bool lift_to_resume_received(std::string_view data_id, std::string_view tenant_id = {});

// Over every tenant, in one transaction: each interaction still
// "screening_sent" whose job (of the same tenant) has no screening question
// left (screening_q1..q3 empty or blank) moves to "screening_pass" with
// `screening_passed`. Returns how many moved; 0 in dry-run mode.
int pass_screening_of_jobs_without_questions();

// The (tenant_id, data_id) of every interaction over every tenant, in table
// order.
std::vector<std::pair<std::string, std::string>> interaction_keys_of_every_tenant();

// Folds the row of `from_data_id` into `to_data_id` (created when missing)
// and deletes the source: each non-null source column is copied, except that
// a destination whose status is final ("rejected", "screening_fail",
// "dropped" or a blocked status) keeps its status. Does nothing for equal
// keys, a missing source, or a destination key held by another tenant.
// Writes also in dry-run mode.
void merge_interaction(std::string_view from_data_id, std::string_view to_data_id,
                       std::string_view tenant_id = {});

// One action-log row; skipped in dry-run mode.
void log_action(std::string_view data_id, std::string_view action, bool success,
                std::string_view detail = "", std::string_view tenant_id = {});
void log_action(storage::Connection& c, std::string_view data_id, std::string_view action,
                bool success, std::string_view detail, std::string_view tenant_id);

bool has_action(std::string_view data_id, std::string_view action, bool only_success = true,
                std::string_view tenant_id = {});

// Today's China midnight as stored UTC text (16:00 UTC of the day before):
// where the daily quotas start counting.
std::string china_midnight_utc_text();

// Successful actions of the tenant since China midnight (see above).
int64_t today_count(std::string_view action, std::string_view tenant_id = {});

struct QuotaAnswer {
  bool allowed = true;
  int64_t used = 0;
  int64_t limit = 0;
  bool operator==(const QuotaAnswer&) const = default;
};
// {used < limit, used, limit}; {true, 0, 999} in dry-run mode. Only reads:
// two sends racing for the last place can both pass.
QuotaAnswer quota_ok(std::string_view action, std::string_view tenant_id = {});
// The daily limit of an action.
int64_t daily_limit(std::string_view action);

}  // namespace korvana::domains::hr::repo
