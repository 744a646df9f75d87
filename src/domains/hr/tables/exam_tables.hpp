// Exam sittings, reusable compositions and attempts; the three question
// banks shared by all tenants (no tenant column); the tenants' promotion
// papers; and the structured recruiting knowledge (company profile, per-job
// supplement). The JSON answer and result columns of `exam_attempt` belong
// to the assessment code, which reads and writes them as text.
#pragma once
#include "src/storage/table.hpp"

namespace korvana::domains::hr {

// `token` has a unique index. `question_ids_json` is a list of {bank, qid};
// older rows hold a plain list of CRT question ids.
const storage::Table& exam_session_table();
const storage::Table& exam_template_table();
const storage::Table& exam_attempt_table();
// SHA-256 of each attempt's secret (one row per attempt).
const storage::Table& exam_attempt_secret_table();
// CRT reference scores, one row per handed-in attempt (exam_scoring.hpp).
const storage::Table& exam_crt_reference_table();
// Per company, how many of its pool references hold each adult score
// (exam_scoring.hpp).
const storage::Table& exam_crt_score_count_table();
// Revocable share links of a session's results board (token hashes).
// Follow-up work of a hand-in not yet run: (attempt_id, kind).
const storage::Table& exam_follow_up_table();
const storage::Table& exam_share_link_table();
// Question banks: no tenant column; ids come from the data files.
const storage::Table& crt_question_table();
const storage::Table& mbti_question_table();
const storage::Table& holland_question_table();
const storage::Table& promotion_paper_table();
// Exists in the schema; nothing reads or writes it.
const storage::Table& recruiting_info_templates_table();
// Named index: uq_company_recruiting_tenant_default (tenant_id) unique
// where is_default = 1: at most one default profile per tenant.
const storage::Table& company_recruiting_profiles_table();
// Unique (tenant_id, job_id): the constraint and the unique index
// uq_job_supplement_tenant_job.
const storage::Table& job_supplement_profiles_table();

void register_exam_tables();

}  // namespace korvana::domains::hr
