/*
 * Declares the exam, question bank, promotion paper and recruiting profile tables, each built by
 * an accessor that adds it to the storage registry on its first call and returns the same table
 * afterwards. An attempt points at its session by session_id, and the secret, CRT reference and
 * follow-up rows are keyed by attempt_id. These links are plain integer columns with no foreign
 * key declared, so the writers keep them valid. Column defaults apply only when an insert leaves
 * the column out, and several of them decide how a new row behaves.
 */
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/name_columns.hpp"

namespace korvana::domains::hr {

using storage::Bool;
using storage::DateTime;
using storage::Int;
using storage::JsonList;
using storage::JsonObject;
using storage::registry;
using storage::Table;
using storage::Text;
using storage::Varchar;

// clang-format off
const Table& exam_session_table() {
  // The token is unique across all tenants, not per tenant, so a token alone identifies one
  // session. question_count is stored apart from question_ids_json: a writer that leaves it out
  // gets 72 however long the list is, so both have to be set together. A null expires_at means no
  // end time is recorded, and is_active is a separate switch that starts on.
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("exam_session").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("token", Varchar()).not_null().unique()
          .col("test_type", Varchar()).not_null().default_value("combined")
          .col("question_count", Int).not_null().default_value(72)
          .col("question_ids_json", JsonList).not_null()
          .col("linked_job_id", Int).index()
          .col("team_id", Int).index()
          .col("created_at", DateTime).default_now()
          .col("expires_at", DateTime)
          .col("is_active", Bool).default_value(true)
          .col("paper_id", Int).index()
          .col("target_grade", Varchar())
          .col("current_role", Varchar())
          .col("composition_json", JsonList)), {"target_grade", "current_role"});
  return t;
}

// A session has its own composition_json and no column for a template id, so nothing in the schema
// carries a later template edit over to sessions that exist already. The composition is required
// here but optional on a session.
const Table& exam_template_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("exam_template").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("name", Varchar()).not_null()
          .col("composition_json", JsonList).not_null()
          .col("created_by", Int)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"name"});
  return t;
}

// One wide row gathers a sitting as it proceeds, so nearly every column is nullable and a null
// timestamp means that step has not been recorded. The CRT, MBTI, Holland, essay and promotion
// parts each have their own finish time beside the overall finished_at.
const Table& exam_attempt_table() {
  // data_id is nullable while candidate_name is required: an attempt can be stored before it is
  // tied to a candidate, and code that joins on data_id has to expect rows without one. Neither
  // data_id nor phone is unique, so one person may have several attempts. subject_type falls back
  // to "candidate", so a row for an employee must set it explicitly as well as employee_id.
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("exam_attempt").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("session_id", Int).not_null().index()
          .col("data_id", Varchar()).index()
          .col("candidate_name", Varchar()).not_null()
          .col("phone", Varchar()).index()
          .col("started_at", DateTime).default_now()
          .col("finished_at", DateTime)
          .col("answers_json", Text)
          .col("raw_score", Int)
          .col("iq_band", Varchar())
          .col("iq_label", Varchar())
          .col("mbti_result_json", Text)
          .col("holland_result_json", Text)
          .col("duration_sec", Int)
          .col("feishu_record_id", Varchar())
          .col("feishu_sync_error", Text)
          .col("ai_analysis_json", Text)
          .col("ai_analyzed_at", DateTime)
          .col("consent_opened_at", DateTime)
          .col("consent_general_at", DateTime)
          .col("consent_sensitive_at", DateTime)
          .col("consent_submitted_at", DateTime)
          .col("consent_log", JsonList)
          .col("crt_finished_at", DateTime)
          .col("mbti_finished_at", DateTime)
          .col("holland_finished_at", DateTime)
          .col("essay_finished_at", DateTime)
          .col("essay_questions_json", Text)
          .col("essay_answers_json", Text)
          .col("essay_evaluation_json", Text)
          .col("matched_by", Varchar(16))
          .col("last_answer_at", DateTime)
          .col("subject_type", Varchar()).default_value("candidate")
          .col("employee_id", Varchar()).index()
          .col("promotion_paper_id", Int)
          .col("promotion_answers_json", Text)
          .col("promotion_evaluation_json", Text)
          .col("promotion_finished_at", DateTime)
          .col("promotion_graded_at", DateTime)
          .col("promotion_eval_failed_at", DateTime)
          .col("promotion_decision", Varchar())
          .col("promotion_decision_reason", Text)
          .col("promotion_decided_by", Int)
          .col("promotion_decided_at", DateTime)), {"candidate_name"});
  return t;
}

// One row per handed-in attempt, written once at the hand-in: the attempt's
// CRT adult correct count (null below 30 adult entries) and whether it is
// free of validity signals. The percentile pool of a company is the valid
// scores of its rows; the unique key keeps a candidate's first hand-in.
const Table& exam_crt_reference_table() {
  // A row whose writer does not set valid stays out of the pool, because the default is false. The
  // pool index starts with the two columns compared for equality, tenant_id and valid, and ends in
  // score, so a company's valid scores can be read in order from the index alone. data_id may be
  // null, and under the usual SQL rule nulls do not collide in a unique key, so attempts without a
  // candidate each keep their row.
  static const Table& t = registry().add(
      Table("exam_crt_reference").tenant()
          .col("attempt_id", Int).pk()
          .col("data_id", Varchar())
          .col("score", Int)
          .col("valid", Bool).not_null().default_value(false)
          .col("created_at", DateTime).default_now()
          .unique_constraint("uq_exam_crt_reference_candidate", {"tenant_id", "data_id"})
          .add_index("ix_exam_crt_reference_pool", {"tenant_id", "valid", "score"}));
  return t;
}

// The company's percentile pool as counts: one row per score that some
// pool reference holds. Kept in step with exam_crt_reference by triggers
// (exam_scoring.cpp), so the hand-in reads a few rows whatever the pool's
// size.
// Work that follows a hand-in (kind "feishu", "analysis", "promotion"),
// remembered from before it is queued until it has run: what a stop left
// is queued again at the next start.
const Table& exam_follow_up_table() {
  // The key is the pair of attempt and kind, so one attempt can have "feishu" and "analysis"
  // waiting at once, but a second "analysis" row for it is refused. A writer that queues the same
  // work again has to allow for the row being there.
  static const Table& t = registry().add(
      Table("exam_follow_up").tenant()
          .col("attempt_id", Int).pk()
          .col("kind", Varchar(16)).pk()
          .col("created_at", DateTime).default_now());
  return t;
}

// The tenant column is part of the primary key here, so two companies can each have a row for the
// same score.
const Table& exam_crt_score_count_table() {
  // For a pool of 20, 20 and 25 the rows are (20, 2) and (25, 1): summing n gives the pool size 3,
  // and summing it over scores below 25 gives 2. A change that alters which references count as
  // pool members must change these counts too, or the sums drift from the references.
  static const Table& t = registry().add(
      Table("exam_crt_score_count").tenant().pk()
          .col("score", Int).pk()
          .col("n", Int).not_null().default_value(0));
  return t;
}

// The hash of the secret handed to the taker when an attempt starts; every
// later call on the attempt shows it. A resume on another device adds a
// secret: the earlier ones (newest first, a few) stay valid.
const Table& exam_attempt_secret_table() {
  // attempt_id is the whole key, so a resume has to update this row rather than insert another. A
  // SHA-256 hash written as hex takes exactly the 64 characters the hash columns allow. A null
  // earlier_hashes has to be read as no earlier secrets.
  static const Table& t = registry().add(
      Table("exam_attempt_secret").tenant()
          .col("attempt_id", Int).pk()
          .col("secret_hash", Varchar(64)).not_null()
          .col("earlier_hashes", JsonList)
          .col("first_hash", Varchar(64))
          .col("phone_resumes", Int).default_value(0)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now());
  return t;
}

// Links HR hands out for the read-only results board of a session; a link
// stays usable until it is revoked.
const Table& exam_share_link_table() {
  // A null revoked_at marks a usable link; there is no expiry column, so age alone does not end
  // one. token_hash is unique across tenants, which lets a presented token be hashed and looked up
  // before the tenant is known.
  static const Table& t = registry().add(
      Table("exam_share_link").tenant()
          .col("id", Int).pk().autoinc()
          .col("session_id", Int).not_null().index()
          .col("token_hash", Varchar(64)).not_null().unique()
          .col("created_by", Int)
          .col("created_at", DateTime).default_now()
          .col("revoked_at", DateTime));
  return t;
}

const Table& crt_question_table() {
  // The id is a plain key without autoincrement, so the loader must supply it. code and group_code
  // are indexed but not unique; the schema does not stop two rows from sharing a code or a place
  // in a group.
  static const Table& t = registry().add(
      Table("crt_question")
          .col("id", Int).pk()
          .col("code", Varchar()).not_null().index()
          .col("group_code", Varchar()).not_null().index()
          .col("seq_in_group", Int).not_null()
          .col("image_path", Varchar()).not_null()
          .col("options_count", Int).not_null()
          .col("correct_answer", Int).not_null());
  return t;
}

const Table& mbti_question_table() {
  // Only the stem may be null: a question can consist of its two options alone, so display code
  // has to cope with a missing stem. Both sides are stored per question, so scoring need not
  // assume that option A stands for the same side throughout a dimension.
  static const Table& t = registry().add(
      Table("mbti_question")
          .col("id", Int).pk()
          .col("stem", Text)
          .col("option_a", Text).not_null()
          .col("option_b", Text).not_null()
          .col("dimension", Varchar()).not_null()
          .col("a_side", Varchar()).not_null()
          .col("b_side", Varchar()).not_null());
  return t;
}

const Table& holland_question_table() {
  static const Table& t = registry().add(
      Table("holland_question")
          .col("id", Int).pk()
          .col("text", Text).not_null()
          .col("holland_type", Varchar()).not_null());
  return t;
}

// A paper inserted without a status is a "draft", so making it anything else takes an explicit
// write. source_hash is indexed for lookup but not unique, so several papers, such as versions or
// variants, may come from one source document.
const Table& promotion_paper_table() {
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("promotion_paper").tenant()
          .col("id", Int).pk().autoinc().keep_ids()
          .col("title", Varchar()).not_null()
          .col("role", Varchar()).index()
          .col("total_score", Int).default_value(100)
          .col("duration_min", Int)
          .col("doc_kind", Varchar())
          .col("variant", Varchar())
          .col("version", Int).default_value(1)
          .col("status", Varchar()).default_value("draft").index()
          .col("degrade_reason", Text)
          .col("source_doc_uri", Varchar())
          .col("source_hash", Varchar()).index()
          .col("sections_json", Text)
          .col("created_by", Int)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"title", "role"});
  return t;
}

const Table& recruiting_info_templates_table() {
  // Neither key nor the pair of key and version is unique, so a lookup by key can return several
  // rows.
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("recruiting_info_templates").tenant()
          .col("id", Int).pk().autoinc()
          .col("key", Varchar(64)).not_null().index()
          .col("name", Varchar(128)).not_null()
          .col("scope", Varchar(16)).not_null().index()
          .col("role_type", Varchar(64)).default_value("general").index()
          .col("schema_json", Text)
          .col("prompt_hints", Text)
          .col("is_system", Bool).default_value(false).index()
          .col("version", Int).default_value(1)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"name"});
  return t;
}

const Table& company_recruiting_profiles_table() {
  // The partial unique index covers only rows with is_default = 1, so a tenant may have many other
  // profiles. Since is_default starts as true, a second insert that leaves it out collides with
  // the first; it must pass false. To move the default, clear the old row before setting the new
  // one, or the update breaks the index.
  static const Table& t = storage::mark_name_columns(registry().add(
      Table("company_recruiting_profiles").tenant()
          .col("id", Int).pk().autoinc()
          .col("name", Varchar(128)).default_value("默认公司资料")
          .col("is_default", Bool).default_value(true).index()
          .col("template_id", Int).index()
          .col("content_json", JsonObject)
          .col("created_by", Int).index()
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .add_index("uq_company_recruiting_tenant_default", {"tenant_id"}, true,
                     "is_default = 1")), {"name"});
  return t;
}

const Table& job_supplement_profiles_table() {
  // A job has at most one supplement in a tenant, so saving again means updating the row found.
  // The company profile and template links are nullable, and the JSON contents sit in this row
  // rather than being reached through those links.
  static const Table& t = registry().add(
      Table("job_supplement_profiles").tenant()
          .col("id", Int).pk().autoinc()
          .col("job_id", Int).not_null().index()
          .col("company_profile_id", Int).index()
          .col("company_snapshot_json", JsonObject)
          .col("job_template_id", Int).index()
          .col("job_content_json", JsonObject)
          .col("faq_json", JsonList)
          .col("todo_json", JsonList)
          .col("created_by", Int).index()
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .unique_constraint("uq_job_supplement_tenant_job", {"tenant_id", "job_id"})
          .add_index("uq_job_supplement_tenant_job", {"tenant_id", "job_id"}, true));
  return t;
}
// clang-format on

void register_exam_tables() {
  // A table left out of this list is registered only once some code calls its accessor, which may
  // be after the tables were created. A new accessor in this file therefore needs a line here.
  exam_session_table();
  exam_template_table();
  exam_attempt_table();
  exam_attempt_secret_table();
  exam_crt_reference_table();
  exam_crt_score_count_table();
  exam_follow_up_table();
  exam_share_link_table();
  crt_question_table();
  mbti_question_table();
  holland_question_table();
  promotion_paper_table();
  recruiting_info_templates_table();
  company_recruiting_profiles_table();
  job_supplement_profiles_table();
}

}  // namespace korvana::domains::hr
