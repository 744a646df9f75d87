// The recruiting core tables: jobs, candidates and their pipeline record, AI
// profiles and HR feedback, the candidate timeline (events, chat messages,
// action log), the title mapping cache, the queue of site actions, the work
// pool and the agent-run trace.
//
// Every table carries the tenant column. `data_id` is the whole primary key
// of `candidates`, `interactions`, `candidate_profile_v2` and `hr_feedback`:
// one key exists once across all tenants (peers and the sync protocol rely
// on it). JSON columns whose shape is fixed are declared JsonObject /
// JsonList (read parsed); open-shaped JSON stays Text.
#pragma once
#include "src/storage/table.hpp"

namespace korvana::domains::hr {

const storage::Table& jobs_table();
// Named indexes: idx_candidates_company_data, idx_candidates_owner,
// idx_candidates_team (all non-unique, on tenant_id plus one column).
const storage::Table& candidates_table();
// Named indexes: ix_interactions_boss_title (boss_job_title) and
// ix_interactions_raw_score_missing (data_id) over the rows
// kRawScoreMissingSql holds for, which the start's raw-score fill looks for.
const storage::Table& interactions_table();
// A score written without its raw value (rows from before the raw column).
inline constexpr const char* kRawScoreMissingSql = "ai_score_raw IS NULL AND ai_score IS NOT NULL";
const storage::Table& candidate_profile_v2_table();
const storage::Table& hr_feedback_table();
const storage::Table& events_table();
// Named index: ux_candidate_messages_tenant_data_hash (tenant_id, data_id,
// msg_hash) unique over rows with a non-empty msg_hash.
const storage::Table& candidate_messages_table();
const storage::Table& action_log_table();
// No unique index on (tenant_id, boss_title): writers update the row found.
const storage::Table& job_title_mapping_table();
// Named index: ix_pending_action_priority (priority, requested_at).
const storage::Table& pending_action_table();
// Named index: ux_pool_tenant_data (tenant_id, data_id), unique.
const storage::Table& candidate_work_pool_table();
// Named indexes: ix_agent_runs_list (tenant_id, started_at) followed by
// every column the run list reads; ix_agent_runs_list_keys (tenant_id,
// started_at), ix_agent_runs_list_keys_data (tenant_id, data_id,
// started_at) and ix_agent_runs_list_keys_trigger (tenant_id, trigger,
// started_at), each followed only by the narrow columns that pick and
// order a page (id, data_id, trigger, owner_user_id).
const storage::Table& agent_runs_table();
// One row per company: the mailbox generation whose mail keys stay plain.
const storage::Table& mail_key_mailboxes_table();

void register_core_tables();

}  // namespace korvana::domains::hr
