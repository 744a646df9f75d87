/*
 * Declares the tables for interviews, their scores and live transcripts, automatic invitations and
 * processing, and the boss accounts. Each accessor registers its table on the first call and hands
 * back the same one later. Score events, transcript segments and speaker roles hang off an
 * interview by interview_id, while an invitation session and an interview can point at each other.
 * Uniqueness rests on named indexes, some limited to part of the rows, so writers must know which
 * key an insert can hit.
 */
#include "src/domains/hr/tables/interview_tables.hpp"

#include "src/domains/hr/tables/work_queue_indexes.hpp"
#include "src/storage/name_columns.hpp"

namespace korvana::domains::hr {

using storage::Blob;
using storage::Bool;
using storage::DateTime;
using storage::Float;
using storage::Int;
using storage::JsonList;
using storage::registry;
using storage::Table;
using storage::Text;
using storage::Varchar;

// clang-format off
const Table& interview_record_table() {
  // A candidate has one row per round in a tenant. round defaults to 1, so a second interview
  // inserted without a round collides with the first and must pass 2. match_code is unique per
  // tenant but nullable, and nulls do not collide under the usual SQL rule. In
  // ix_interview_record_latest the entries of one candidate are ordered by round, then id, so the
  // last entry is the latest interview, and its status is read without touching the row. The
  // transcript index covers only rows matching kTranscriptFilledSql; a query has to state that
  // same condition to use it.
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("interview_record").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("data_id", Varchar()).not_null().index()
          .col("round", Int).not_null().default_value(1)
          .col("round_label", Varchar(32))
          .col("scheduled_at", DateTime).index()
          .col("location", Varchar(256))
          .col("interviewer", Varchar(64))
          .col("interviewer_user_id", Int).index()
          .col("started_at", DateTime)
          .col("ended_at", DateTime)
          .col("duration_min", Int)
          .col("feedback_text", Text)
          .col("feedback_score", Float)
          .col("pass_decision", Varchar(16)).index()
          .col("feishu_minute_token", Varchar(64)).index()
          .col("feishu_minute_url", Varchar(512))
          .col("feishu_bitable_record_id", Varchar(64)).index()
          .col("transcript_text", Text)
          .col("transcript_summary", Text)
          .col("transcript_pulled_at", DateTime)
          .col("transcript_segments", JsonList)
          .col("interview_dimensions_json", Text)
          .col("assist_cards_json", Text)
          .col("assist_trace_json", JsonList)
          .col("sentinel_trace_json", JsonList)
          .col("scoring_trace_json", JsonList)
          .col("transcript_source", Varchar(24))
          .col("recording_uri", Varchar(512))
          .col("asr_status", Varchar(16))
          .col("recording_consent_at", DateTime)
          .col("status", Varchar(16)).default_value("scheduled").index()
          .col("reschedule_count", Int).default_value(0)
          .col("match_code", Varchar(8)).index()
          .col("exam_session_id", Int)
          .col("exam_attempt_id", Int)
          .col("feishu_minute_table_id", Varchar(64)).index()
          .col("auto_invite_session_id", Int).index()
          .col("invitation_sent_at", DateTime).index()
          .col("invitation_channel", Varchar(16))
          .col("invitation_status", Varchar(16))
          .col("invitation_error", Text)
          .col("notes", Text)
          .col("created_by", Int)
          .col("created_at", DateTime).default_now().index()
          .col("updated_at", DateTime).on_update_now().index()  // the minute's pool sync
          // The two link columns are indexed under these names rather than
          // through the column flag, which would name them the same way.
          .add_index("ix_interview_record_exam_session_id", {"exam_session_id"})
          .add_index("ix_interview_record_exam_attempt_id", {"exam_attempt_id"})
          .add_index("ux_interview_record_tenant_data_round", {"tenant_id", "data_id", "round"},
                     true)
          .add_index("ux_interview_record_tenant_match_code", {"tenant_id", "match_code"}, true)
          .add_index("ix_interview_record_latest", {"tenant_id", "data_id", "round", "id", "status"})
          .add_index("ix_interview_record_schedule", {"tenant_id", "scheduled_at"})
          .add_index("ix_interview_record_transcript", {"tenant_id"}, false,
                     kTranscriptFilledSql)),
      {"interviewer", "round_label"});
  return t;
}

// Each change of a score is kept as its own row with the score before and after, so the course of
// a slot can be followed. There is no updated_at column, in keeping with rows that are added
// rather than rewritten.
const Table& interview_score_event_table() {
  // The index fixes tenant, interview and slot and then runs by created_at, so one slot's history
  // comes out in time order without a sort. actor has no default and may not be null, so every
  // writer must say who made the change; status and event_kind fall back to "applied" and
  // "realtime_update".
  static const Table& t = registry().add(
      Table("interview_score_event").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("interview_id", Int).not_null().index()
          .col("data_id", Varchar()).not_null().index()
          .col("dimension_slot", Varchar(8)).not_null()
          .col("score", Int)
          .col("evidence", Text)
          .col("source_round", Int)
          .col("source_question", Text)
          .col("previous_score", Int)
          .col("event_kind", Varchar(32)).default_value("realtime_update")
          .col("reason", Text)
          .col("status", Varchar(16)).default_value("applied")
          .col("actor", Varchar(8)).not_null()
          .col("actor_user_id", Int)
          .col("confidence", Varchar(8))
          .col("created_at", DateTime).default_now().index()
          .add_index("ix_score_event_iv_slot_ts",
                     {"tenant_id", "interview_id", "dimension_slot", "created_at"}));
  return t;
}

// voice_id is part of the key because sentence_index counts within one voice_id: sentence 3 of
// "v1" and sentence 3 of "v2" are two rows, while a second sentence 3 of "v1" is refused and must
// be written as an update.
const Table& interview_transcript_segment_table() {
  // The unique key can omit the tenant because interview_record.id is a primary key over all
  // tenants. Its three columns are not null, since a null in any of them would let duplicates
  // through. speaker_id and the times may be missing.
  static const Table& t = registry().add(
      Table("interview_transcript_segment").tenant()
          .col("id", Int).pk().autoinc()
          .col("interview_id", Int).not_null()
          .col("voice_id", Varchar(128)).not_null()
          .col("sentence_index", Int).not_null()
          .col("speaker_id", Int)
          .col("text", Text).not_null()
          .col("start_ms", Int)
          .col("end_ms", Int)
          .col("created_at", DateTime).default_now()
          .add_index("ux_transcript_segment_key", {"interview_id", "voice_id", "sentence_index"},
                     true));
  return t;
}

// A speaker number has meaning only together with its voice_id, so speaker 0 may have one role in
// "v1" and another in "v2".
const Table& interview_transcript_role_table() {
  // Joining segments to roles needs interview_id, voice_id and speaker_id together; a segment
  // whose speaker_id is null matches no role, so the join should be an outer one if such text is
  // to be kept. A changed role updates the existing row.
  static const Table& t = registry().add(
      Table("interview_transcript_role").tenant()
          .col("id", Int).pk().autoinc()
          .col("interview_id", Int).not_null()
          .col("voice_id", Varchar(128)).not_null()
          .col("speaker_id", Int).not_null()
          .col("role", Varchar(16)).not_null()
          .col("updated_at", DateTime).on_update_now()
          .add_index("ux_transcript_role_key", {"interview_id", "voice_id", "speaker_id"}, true));
  return t;
}

// A new rule is stored switched off and does nothing until enabled is set. The index on
// owner_user_id is not unique, so one owner may have several rules.
const Table& auto_invite_rules_table() {
  // Nothing in the schema resets sent_today when the day changes, so the count is meaningful only
  // together with sent_today_date. daily_quota and min_recommendation have no default: null means
  // not set, which is different from a quota of 0. The quick times are text of five characters, so
  // they need the zero-padded form of the defaults, such as "10:00".
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("auto_invite_rules").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("owner_user_id", Int).not_null().index()
          .col("name", Varchar(64))
          .col("enabled", Bool).default_value(false)
          .col("interval_min", Int).default_value(60)
          .col("job_ids", JsonList)
          .col("work_hour_start", Int).default_value(9)
          .col("work_hour_end", Int).default_value(18)
          .col("work_on_saturday", Bool).default_value(false)
          .col("last_dispatched_at", DateTime).index()
          .col("min_ai_score", Int).default_value(70)
          .col("min_recommendation", Varchar(16))
          .col("test_type", Varchar(16)).default_value("combined")
          .col("daily_quota", Int)
          .col("sent_today", Int).default_value(0)
          .col("sent_today_date", Varchar(10))
          .col("slot_capacity", Int).default_value(8)
          .col("oversend_ratio", Float).default_value(1.5)
          .col("anchor_step_minutes", Int).default_value(60)
          .col("invite_send_mode", Varchar(16)).default_value("direct")
          .col("max_reschedule_attempts", Int).default_value(3)
          .col("mode", Varchar(16)).default_value("quick")
          .col("quick_tier", Varchar(4)).default_value("T2")
          .col("quick_morning_time", Varchar(5)).default_value("10:00")
          .col("quick_afternoon_time", Varchar(5)).default_value("14:00")
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"name"});
  return t;
}

// data_id is indexed but not unique, so a candidate may have several sessions and code looking for
// the current one must choose among them.
const Table& auto_invite_sessions_table() {
  // interview_id here and auto_invite_session_id on the interview are both nullable, because each
  // id is assigned at insert and one row has to exist before the other can name it. The counters
  // start at 0 rather than null, so adding 1 in SQL works from the first step; null plus 1 would
  // stay null. mode has no default, so a null shows that no mode was recorded.
  static const Table& t = registry().add(
      Table("auto_invite_sessions").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("rule_id", Int).index()
          .col("data_id", Varchar()).not_null().index()
          .col("job_id", Int).index()
          .col("status", Varchar(32)).default_value("initiated").index()
          .col("suggested_time", DateTime).index()
          .col("confirmed_time", DateTime)
          .col("proposed_time_text", Varchar(255))
          .col("transcript", JsonList)
          .col("last_message_at", DateTime).index()
          .col("next_action_at", DateTime).index()
          .col("interview_id", Int).index()
          .col("abandon_reason", Varchar(128))
          .col("last_ai_intent", Varchar(32))
          .col("ai_call_count", Int).default_value(0)
          .col("reschedule_attempts", Int).default_value(0)
          .col("followup_round_count", Int).default_value(0)
          .col("mode", Varchar(16))
          .col("created_at", DateTime).default_now().index()
          .col("updated_at", DateTime).on_update_now().index());  // the minute's pool sync
  return t;
}

const Table& available_time_slots_table() {
  // The times are text, so comparing them as strings works only when hours are zero-padded:
  // "09:00" sorts before "10:00", but "9:00" sorts after it. Keeping the end after the start, and
  // slots from overlapping, is left to the writer.
  static const Table& t = registry().add(
      Table("available_time_slots").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("weekday", Int)
          .col("start_time", Varchar(8)).not_null()
          .col("end_time", Varchar(8)).not_null()
          .col("enabled", Bool).default_value(true)
          .col("note", Varchar(64))
          .col("created_by", Int)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now());
  return t;
}

const Table& auto_process_settings_table() {
  // Settings start switched off. last_dispatched_at is null until the first dispatch, and in SQL a
  // comparison with null is not true, so a query for due rows has to accept null explicitly or a
  // new row would not be picked.
  static const Table& t = registry().add(
      Table("auto_process_settings").tenant()
          .col("id", Int).pk().autoinc()
          .col("owner_user_id", Int).not_null().index()
          .col("name", Varchar(64)).index()
          .col("enabled", Bool).default_value(false)
          .col("interval_min", Int).default_value(15)
          .col("job_ids", JsonList)
          .col("work_hour_start", Int).default_value(8)
          .col("work_hour_end", Int).default_value(22)
          .col("last_dispatched_at", DateTime).index()
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now());
  return t;
}

const Table& boss_accounts_table() {
  // An owner may have one account per tenant whose status is neither "archived" nor "expired"; the
  // index goes by status, not by is_active. A new row starts as "ok" and takes that place, so the
  // old account must be archived or expired first. The ciphertext needs its own nonce to be
  // decrypted, so the two are written together. The last_holder columns are separate from the
  // locked_by ones, so releasing a lock can keep the record of who held it. A lock taken at
  // 10:00:00 with the default 60 seconds runs to 10:01:00, but no column changes when it lapses.
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("boss_accounts").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("owner_user_id", Int).not_null().index()
          .col("phone", Varchar(32)).not_null().index()
          .col("label", Varchar(64))
          .col("cookie_json", Text)
          .col("is_active", Bool).default_value(false).index()
          .col("status", Varchar(16)).default_value("ok").index()
          .col("last_login_at", DateTime)
          .col("last_used_at", DateTime)
          .col("cookie_ciphertext", Blob)
          .col("cookie_nonce", Blob)
          .col("cookie_updated_at", DateTime)
          .col("server_account_id", Int).index()
          .col("home_device_id", Int).index()
          .col("locked_by_device_id", Int).index()
          .col("locked_by_user_id", Int)
          .col("last_holder_device_id", Int)
          // The user whose credential made the last claim: a device widens
          // a client's sight by this account only for that same user.
          .col("last_holder_user_id", Int)
          .col("locked_at", DateTime)
          .col("lock_ttl_seconds", Int).default_value(60)
          .col("last_health_check_at", DateTime)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .add_index("ux_boss_accounts_tenant_owner_active", {"tenant_id", "owner_user_id"}, true,
                     "status NOT IN ('archived', 'expired')")), {"label"});
  return t;
}
// clang-format on

void register_interview_tables() {
  // The order carries no dependency, as no table here refers to another accessor. A table added to
  // this file needs a call here to be present when the module runs.
  interview_record_table();
  interview_score_event_table();
  interview_transcript_segment_table();
  interview_transcript_role_table();
  auto_invite_rules_table();
  auto_invite_sessions_table();
  available_time_slots_table();
  auto_process_settings_table();
  boss_accounts_table();
}

}  // namespace korvana::domains::hr
