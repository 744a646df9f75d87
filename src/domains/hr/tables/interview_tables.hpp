// Interview rounds and their append-only score events, the rules and
// dialogues of automatic interview invitation, the interview time slots, the
// per-owner automation switches and the recruiting-site logins. Every table
// carries the tenant column.
//
// Time zones: `interview_record.scheduled_at`, `auto_invite_sessions.
// suggested_time` and `.confirmed_time` hold the China wall clock (UTC+8)
// without a zone; writers convert a zoned time to UTC+8 before storing it
// (the table layer would otherwise convert an offset to UTC). Every other
// timestamp here is naive UTC. Times of day in `available_time_slots` and
// `auto_invite_rules` are China wall-clock "HH:MM" text.
#pragma once
#include "src/storage/table.hpp"

namespace korvana::domains::hr {

// Named indexes: ux_interview_record_tenant_data_round (tenant_id, data_id,
// round) unique; ux_interview_record_tenant_match_code (tenant_id,
// match_code) unique (rows without a code never collide);
// ix_interview_record_exam_attempt_id, ix_interview_record_exam_session_id.
const storage::Table& interview_record_table();
// Named index: ix_score_event_iv_slot_ts (tenant_id, interview_id,
// dimension_slot, created_at).
const storage::Table& interview_score_event_table();
// The live transcript's sentences, one row each as they arrive, keyed by
// (interview_id, voice_id, sentence_index) (ux_transcript_segment_key); and
// the role of each speaker, one row per (interview_id, voice_id,
// speaker_id) (ux_transcript_role_key). Records made before these tables
// hold their sentences in interview_record.transcript_segments.
const storage::Table& interview_transcript_segment_table();
const storage::Table& interview_transcript_role_table();
const storage::Table& auto_invite_rules_table();
const storage::Table& auto_invite_sessions_table();
// weekday: 0 Monday .. 6 Sunday; null means Monday to Friday.
const storage::Table& available_time_slots_table();
const storage::Table& auto_process_settings_table();
// Named index: ux_boss_accounts_tenant_owner_active (tenant_id,
// owner_user_id) unique where status is neither "archived" nor "expired".
const storage::Table& boss_accounts_table();

void register_interview_tables();

}  // namespace korvana::domains::hr
