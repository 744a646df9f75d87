// The indexes the work queue and the day's screened count walk instead of
// the tables' rows, declared with the tables in core_tables.cpp:
//   idx_candidates_company_sight (tenant_id, data_id, owner_user_id, team_id)
//   ix_interactions_queue (tenant_id, data_id, status, hr_final_decision,
//       job_id, updated_at, ai_score)
//   ix_interactions_stage3 (tenant_id, data_id) where kStage3FilledSql holds
//   ix_profile_v2_signals (tenant_id, data_id) where kSignalsFilledSql holds
//   ix_profile_v2_day_keys (tenant_id, extracted_at, data_id)
// and, in interview_tables.cpp:
//   ix_interview_record_latest (tenant_id, data_id, round, id, status)
//   ix_interview_record_schedule (tenant_id, scheduled_at): the coming
//       week's interviews, in time order, ties by id
//   ix_interview_record_transcript (tenant_id) where kTranscriptFilledSql holds
// SQLite walks a partial index only for a query that states its very
// condition, so the queries use these texts.
#pragma once

namespace korvana::domains::hr {

// The interaction's stage-3 analysis holds text (not only blanks).
inline constexpr const char* kStage3FilledSql =
    "trim(coalesce(stage3_analysis_json, ''), ' ' || char(9, 10, 13)) != ''";
// The profile's signals hold something (not blank, not an empty list,
// object or null).
inline constexpr const char* kSignalsFilledSql =
    "trim(coalesce(signals_json, ''), ' ' || char(9, 10, 13)) NOT IN ('', '{}', '[]', 'null')";
// The interview record holds a transcript (not only blanks).
inline constexpr const char* kTranscriptFilledSql =
    "trim(coalesce(transcript_text, ''), ' ' || char(9, 10, 13)) != ''";

}  // namespace korvana::domains::hr
