#include "src/domains/hr/tables/core_tables.hpp"

#include <algorithm>

#include "src/domains/hr/tables/work_queue_indexes.hpp"
#include "src/storage/name_columns.hpp"

namespace korvana::domains::hr {

using storage::Bool;
using storage::DateTime;
using storage::Float;
using storage::Int;
using storage::JsonList;
using storage::JsonObject;
using storage::registry;
using storage::Table;
using storage::Text;
using storage::Varchar;

// clang-format off
const Table& jobs_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("jobs").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("title", Varchar()).not_null().index()
          .col("job_type", Varchar()).default_value("社招全职")
          .col("city", Varchar())
          .col("work_address", Varchar())
          .col("interview_mode", Varchar(16)).default_value("")
          .col("salary_min", Int)
          .col("salary_max", Int)
          .col("budget_actual", Float)
          .col("salary_months", Int).default_value(12)
          .col("experience", Varchar())
          .col("education", Varchar())
          .col("keywords", JsonList)
          .col("description", Text)
          .col("raw_jd", Text)
          .col("eval_criteria", Text)
          .col("dimension_weights", JsonObject)
          .col("weights_reasoning", Text)
          .col("dynamic_rubric", Text)
          .col("benchmark_data_ids", Text)
          .col("screening_q1", Text)
          .col("screening_q2", Text)
          .col("screening_q3", Text)
          .col("boss_part_time_job_id", Varchar()).index()
          .col("boss_job_url", Varchar())
          .col("boss_job_category", Varchar()).default_value("")
          .col("last_published_snapshot", JsonObject)
          .col("feishu_table_id", Varchar()).index()
          .col("feishu_minute_table_id", Varchar(64)).index()
          .col("feishu_job_config_record_id", Varchar(64))
          .col("priority", Int).default_value(5)
          .col("invite_min_score", Int)
          .col("is_active", Bool).default_value(true)
          .col("auto_collect", Bool).default_value(true)
          .col("scan_enabled", Bool).default_value(false)
          .col("team_id", Int).index()
          .col("owner_user_id", Int).index()
          .col("special_dimensions", JsonObject)
          .col("target_candidate_profile", Text)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"title"});
  return t;
}

const Table& candidates_table() {
  static const Table& t = storage::mark_name_key_columns(storage::mark_name_columns(registry().add(
      Table("candidates").tenant()
          .col("data_id", Varchar()).pk()
          .col("name", Varchar())
          .col("real_name", Varchar()).index()
          // What the names are searched by (core::name_search_key), written
          // with them; null on rows stored before, until the start's fill.
          .col("name_key", Text)
          .col("real_name_key", Text)
          // The HR user who named the candidate on the server (null: the
          // name is the site's); a client's push then leaves the name.
          .col("name_set_by_user_id", Int)
          .col("job", Varchar())
          .col("job_id", Int).index()
          .col("time", Varchar())
          .col("preview", Text)
          .col("has_unread", Bool).default_value(false)
          .col("base_info", Text)
          .col("work_items", JsonList)
          .col("phone", Varchar()).index()
          .col("email", Varchar()).index()
          .col("source", Varchar())
          .col("via_active_sourcing", Bool).default_value(false)
          .col("owner_user_id", Int).index()
          .col("team_id", Int).index()
          .col("created_at", DateTime).default_now()
          // The minute's pool sync reads the candidates changed lately.
          .col("updated_at", DateTime).on_update_now().index()
          .add_index("idx_candidates_company_data", {"tenant_id", "data_id"})
          .add_index("idx_candidates_owner", {"tenant_id", "owner_user_id"})
          .add_index("idx_candidates_team", {"tenant_id", "team_id"})
          .add_index("idx_candidates_company_sight",
                     {"tenant_id", "data_id", "owner_user_id", "team_id"})), {"name", "real_name", "job"}),
      {{"name", "name_key"}, {"real_name", "real_name_key"}});
  return t;
}

const Table& interactions_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("interactions").tenant()
          .col("data_id", Varchar()).pk()
          .col("job_id", Int).index()
          .col("boss_job_title", Varchar(128)).index()
          .col("status", Varchar()).default_value("new")
          .col("greeting_text", Text)
          .col("greeted_at", DateTime)
          .col("resume_requested_at", DateTime)
          .col("resume_received_at", DateTime)
          .col("resume_pdf_path", Varchar())
          .col("resume_ingest_channel", Varchar(20))
          .col("mail_subtype", Varchar(20))
          .col("mail_submissions", JsonList)
          .col("resume_pdf_converted", Varchar())
          .col("invite_sent_at", DateTime)
          .col("intended_position", Varchar())
          .col("last_reply_at", DateTime)
          .col("reply_read_at", DateTime)
          .col("ai_score", Float)
          .col("ai_score_raw", Float)
          .col("ai_summary", Text)
          .col("ai_recommendation", Varchar())
          .col("ai_profile_json", JsonObject)
          .col("weights_used", JsonObject)
          .col("stage3_analysis_json", Text)
          .col("stage3_trace_json", Text)
          .col("stage3_analyzed_at", DateTime).index()
          .col("stage3_signal_version", Varchar(32))
          .col("pre_interview_questions_json", Text)
          .col("screening_questions_text", Text)
          .col("screening_sent_at", DateTime)
          .col("screening_answers_json", Text)
          .col("screening_passed", Bool)
          .col("screening_judged_at", DateTime)
          .col("rejection_text", Text)
          .col("rejected_at", DateTime)
          .col("feishu_record_id", Varchar()).index()
          .col("last_replied_msg_hash", Varchar()).index()
          .col("sourcing_verdict_json", JsonObject)
          .col("hr_final_decision", Varchar(16)).index()
          .col("hr_override_reason", Text)
          .col("hr_reviewed_at", DateTime).index()
          .col("hr_reviewer", Varchar(64))
          .col("profile_prompt_version", Varchar(32))
          .col("profile_model_name", Varchar(32))
          .col("greeting_prompt_version", Varchar(32))
          .col("reply_prompt_version", Varchar(32))
          .col("clarification_count", Int).default_value(0)
          .col("last_clarification_at", DateTime)
          .col("waiting_until", DateTime).index()
          .col("wait_action", Varchar(20))
          // The marks of the holds on the record (one per hold made; the
          // server keeps those of every computer that held it meanwhile),
          // and the marks a person's release ended, with the time of that
          // release (this side's clock).
          .col("hold_mark", Varchar(160))
          .col("released_hold_marks", Varchar(160))
          .col("hold_released_at", DateTime)
          .col("created_at", DateTime).default_now().index()
          .col("updated_at", DateTime).on_update_now().index()
          .add_index("ix_interactions_boss_title", {"boss_job_title"})
          .add_index("ix_interactions_queue", {"tenant_id", "data_id", "status", "hr_final_decision",
                                               "job_id", "updated_at", "ai_score"})
          .add_index("ix_interactions_stage3", {"tenant_id", "data_id"}, false, kStage3FilledSql)
          .add_index("ix_interactions_raw_score_missing", {"data_id"}, false, kRawScoreMissingSql)),
      {"boss_job_title"});
  return t;
}

const Table& candidate_profile_v2_table() {
  static const Table& t = registry().add(
      Table("candidate_profile_v2").tenant()
          .col("data_id", Varchar()).pk()
          .col("job_id", Int).index()
          .col("signals_json", JsonObject)
          .col("tags", JsonList)
          .col("summary", Text)
          .col("embedding", Text)
          .col("signal_version", Varchar(32))
          .col("extract_model_name", Varchar(32))
          .col("extracted_at", DateTime).default_now().index()
          .col("resume_text", Text)
          .col("age", Int)
          .col("gender", Varchar(8))
          // Sort keys of the profile list (see profile_list.hpp): stored when
          // a profile is written or on the next list, cleared or recomputed
          // by triggers when their inputs change.
          .col("avg_score", Int)
          .col("radar_fit_score", Float)
          .col("job_fit_score", Float)
          .add_index("ix_profile_v2_sort_keys_missing", {"tenant_id"}, false,
                     "avg_score IS NULL OR radar_fit_score IS NULL OR job_fit_score IS NULL")
          .add_index("ix_profile_v2_list_fit",
                     {"tenant_id", "job_fit_score", "avg_score", "extracted_at"})
          .add_index("ix_profile_v2_list_avg",
                     {"tenant_id", "avg_score", "job_fit_score", "extracted_at"})
          .add_index("ix_profile_v2_list_recent", {"tenant_id", "extracted_at"})
          // The same orders within one job (the list's job filter).
          .add_index("ix_profile_v2_job_list_fit",
                     {"tenant_id", "job_id", "job_fit_score", "avg_score", "extracted_at"})
          .add_index("ix_profile_v2_job_list_avg",
                     {"tenant_id", "job_id", "avg_score", "job_fit_score", "extracted_at"})
          .add_index("ix_profile_v2_job_list_recent", {"tenant_id", "job_id", "extracted_at"})
          // The work queue's profiled candidates and the day's screened
          // count, read from the index alone.
          .add_index("ix_profile_v2_signals", {"tenant_id", "data_id"}, false, kSignalsFilledSql)
          .add_index("ix_profile_v2_day_keys", {"tenant_id", "extracted_at", "data_id"}));
  return t;
}

const Table& hr_feedback_table() {
  static const Table& t = registry().add(
      Table("hr_feedback").tenant()
          .col("data_id", Varchar()).pk().index()
          .col("hr_user_id", Int).index()
          .col("agree", Bool)
          .col("ai_score_snapshot", Float)
          .col("ai_recommendation_snapshot", Varchar(32))
          .col("signal_version_snapshot", Varchar(32))
          .col("hr_correction_text", Text)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now());
  return t;
}

const Table& events_table() {
  static const Table& t = registry().add(
      Table("events").tenant()
          .col("id", Int).pk().autoinc()
          .col("data_id", Varchar()).index()
          .col("event_type", Varchar(40)).not_null().index()
          .col("payload", JsonObject)
          .col("parent_event_id", Int).index()
          .col("correlation_id", Varchar(40)).index()
          .col("target", Varchar(20))
          .col("from_stage", Varchar(40))
          .col("to_stage", Varchar(40))
          .col("success", Bool).default_value(true).index()
          .col("error", Text)
          .col("duration_ms", Int)
          .col("created_at", DateTime).default_now().index());
  return t;
}

const Table& candidate_messages_table() {
  static const Table& t = registry().add(
      Table("candidate_messages").tenant()
          .col("id", Int).pk().autoinc()
          .col("data_id", Varchar()).not_null().index()
          .col("role", Varchar(10)).not_null()
          .col("text", Text).not_null()
          .col("msg_hash", Varchar(40)).index()
          .col("triggered_by_event_id", Int).index()
          .col("boss_ts", DateTime)
          .col("created_at", DateTime).default_now().index()
          .add_index("ux_candidate_messages_tenant_data_hash", {"tenant_id", "data_id", "msg_hash"},
                     true, "msg_hash IS NOT NULL AND msg_hash != ''"));
  return t;
}

const Table& action_log_table() {
  static const Table& t = registry().add(
      Table("action_log").tenant()
          .col("id", Int).pk().autoinc()
          .col("data_id", Varchar()).index()
          .col("action", Varchar()).index()
          .col("success", Bool)
          .col("detail", Text)
          .col("created_at", DateTime).default_now().index());
  return t;
}

const Table& job_title_mapping_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("job_title_mapping").tenant()
          .col("id", Int).pk().autoinc()
          .col("boss_title", Varchar()).not_null().index()
          .col("job_id", Int).index()
          .col("confidence", Float)
          .col("source", Varchar())
          .col("ai_reason", Text)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"boss_title"});
  return t;
}

const Table& pending_action_table() {
  static const Table& t = registry().add(
      Table("pending_action").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("data_id", Varchar()).not_null().index()
          .col("action_type", Varchar(32)).not_null().index()
          .col("payload_json", JsonObject)
          .col("status", Varchar(16)).default_value("pending").index()
          // The runs' actions are read by it ("agent_run:<id>").
          .col("requested_by", Varchar(64)).index()
          .col("requested_at", DateTime).default_now().index()
          .col("claimed_at", DateTime)
          // The device whose claim made the action "running"; only it may
          // report on it (none for the legacy sync token).
          .col("claimed_by_device_id", Int)
          // The agent token whose claim made it "running" (none for the
          // legacy sync token); a report is taken from the claiming device
          // or the claiming token. Both are kept when the sweep returns the
          // action, so a late result of its executor still lands.
          .col("claimed_by_token_id", Int)
          .col("completed_at", DateTime)
          .col("result_json", JsonObject)
          .col("idempotency_key", Varchar(64)).index()
          // Not flagged indexed: the flag's one-column index would take the
          // name of the two-column index below.
          .col("priority", Int).default_value(100)
          .add_index("ix_pending_action_priority", {"priority", "requested_at"})
          // The clients' poll: one tenant's pending rows in queue order.
          .add_index("ix_pending_action_queue", {"tenant_id", "status", "priority", "requested_at"}));
  return t;
}

const Table& candidate_work_pool_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("candidate_work_pool").tenant()
          .col("id", Int).pk().autoinc()
          .col("data_id", Varchar()).not_null().index()
          .col("job_id", Int).index()
          .col("candidate_name", Varchar())
          .col("current_stage", Varchar(32)).not_null().default_value("discovered").index()
          .col("hr_intent", Varchar(16)).default_value("unknown").index()
          // The minute's dispatchers read the rows due for an action, and
          // those closed lately (ix_pool_closed_at), not the whole pool.
          .col("next_action", Varchar(32)).index()
          .col("blocked_reason", Varchar(128))
          .col("blocked_at", DateTime)
          .col("priority_tier", Varchar(4)).index()
          .col("priority_score", Float).default_value(0.0).index()
          .col("enqueued_at", DateTime)
          .col("last_attempted_at", DateTime)
          .col("attempt_count", Int).default_value(0)
          .col("claimed_by", Varchar(64))
          .col("claimed_at", DateTime)
          .col("next_action_at", DateTime).index()
          .col("last_agent_run_at", DateTime)
          .col("agent_run_inflight_since", DateTime)
          // When the last claimed run started (last_agent_run_at moves to
          // its end): what arrived after it may not have been seen.
          .col("agent_run_started_at", DateTime)
          .col("discovered_at", DateTime).default_now().index()
          .col("last_message_at", DateTime)
          .col("last_action_at", DateTime)
          .col("closed_at", DateTime)
          .col("close_reason", Varchar(64))
          .col("interaction_status", Varchar(32))
          .col("session_id", Int)
          .col("interview_id", Int)
          .col("ai_score", Float)
          .col("ai_recommendation", Varchar(16))
          .col("synced_at", DateTime).default_now()
          .col("synced_signature", Varchar(64))
          .col("skill_context_assembly", Text)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .add_index("ux_pool_tenant_data", {"tenant_id", "data_id"}, true)
          .add_index("ix_pool_closed_at", {"current_stage", "closed_at"})), {"candidate_name"});
  return t;
}

namespace {

// `leading`, then the run list's columns not among them.
std::vector<std::string> agent_run_list_index_columns(std::vector<std::string> leading) {
  for (const char* c : {"id", "trigger", "data_id", "job_id", "candidate_name", "job_title",
                        "status", "response_preview", "named_data_ids", "total_duration_ms",
                        "ended_at", "owner_user_id"})
    if (std::find(leading.begin(), leading.end(), c) == leading.end()) leading.emplace_back(c);
  return leading;
}

// `leading`, then the narrow columns a page is picked by, not among them.
std::vector<std::string> agent_run_key_index_columns(std::vector<std::string> leading) {
  for (const char* c : {"id", "data_id", "trigger", "owner_user_id"})
    if (std::find(leading.begin(), leading.end(), c) == leading.end()) leading.emplace_back(c);
  return leading;
}

}  // namespace

const Table& agent_runs_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("agent_runs").tenant()
          .col("id", Varchar(32)).pk()
          .col("trigger", Varchar(32)).not_null().index()
          .col("data_id", Varchar()).index()
          .col("job_id", Int).index()
          .col("candidate_name", Varchar(64))
          .col("job_title", Varchar(128))
          .col("status", Varchar(32)).default_value("running").index()
          .col("system_prompt", Text)
          .col("user_query", Text)
          .col("final_response", Text)
          .col("turns_json", JsonList)
          .col("total_duration_ms", Int)
          .col("total_prompt_tokens", Int).default_value(0)
          .col("total_completion_tokens", Int).default_value(0)
          .col("error_message", Text)
          .col("started_at", DateTime).default_now().index()
          .col("ended_at", DateTime)
          .col("correlation_id", Varchar(32)).index()
          .col("owner_user_id", Int).index()
          .col("parent_event_id", Int).index()
          .col("skills_used", Text)
          .col("mcp_servers_called", Text)
          .col("guards_triggered", Text)
          .col("degraded", Bool).default_value(false).index()
          .col("degrade_reason", Varchar(64))
          // What the run list shows without reading the trace: the answer's
          // first 120 characters, and the candidates the run's tool calls
          // name (null entry: a call whose candidate cannot be read; the
          // column null: not yet read from the trace).
          .col("response_preview", Varchar(160))
          .col("named_data_ids", JsonList)
          // A run of a client's batch waiting in status "queued": what it
          // will run with.
          .col("queued_request", JsonObject)
          // Set when a cancel marked the run but reached no task of this
          // process: the run's own end may replace the mark.
          .col("cancel_unreached", Bool).default_value(false)
          // The run list: a page is picked and counted, newest first per
          // company, per candidate and per trigger, from narrow indexes
          // (keys only: their size follows the runs, not what a run names);
          // the page's rows are then read from the wide index, which holds
          // every column the list shows, so a page never touches a trace.
          .add_index("ix_agent_runs_list", agent_run_list_index_columns({"tenant_id", "started_at"}))
          .add_index("ix_agent_runs_list_keys",
                     agent_run_key_index_columns({"tenant_id", "started_at"}))
          .add_index("ix_agent_runs_list_keys_data",
                     agent_run_key_index_columns({"tenant_id", "data_id", "started_at"}))
          .add_index("ix_agent_runs_list_keys_trigger",
                     agent_run_key_index_columns({"tenant_id", "trigger", "started_at"}))
          // A viewer who is not company-wide: their own runs, newest first.
          .add_index("ix_agent_runs_list_keys_owner",
                     agent_run_key_index_columns({"tenant_id", "owner_user_id", "started_at"}))),
      {"candidate_name", "job_title"});
  return t;
}

// The mailbox generation whose mail keys keep the plain UID form
// ("mail:u<UID>", "mail:sa:u<UID>", a reply's "<data_id>:<UID>"): the first
// one a company's mail was filed from since keys name their generation.
// Keys stored before that point stay found; every other generation's keys
// carry its tag.
const Table& mail_key_mailboxes_table() {
  static const Table& t = registry().add(
      Table("mail_key_mailboxes").tenant().pk()
          .col("mailbox", Varchar(64)).not_null()
          .col("created_at", DateTime).default_now());
  return t;
}
// clang-format on

void register_core_tables() {
  jobs_table();
  candidates_table();
  interactions_table();
  candidate_profile_v2_table();
  hr_feedback_table();
  events_table();
  candidate_messages_table();
  action_log_table();
  job_title_mapping_table();
  pending_action_table();
  candidate_work_pool_table();
  agent_runs_table();
  mail_key_mailboxes_table();
}

}  // namespace korvana::domains::hr
