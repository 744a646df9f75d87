/*
 * Joins the core, interview and exam table groups into one unit that the storage registry can run
 * as the "hr" module.
 */
#include "src/domains/hr/tables/hr_tables.hpp"

namespace korvana::domains::hr {

// Repeating the call is harmless because the interview and exam accessors hold their table in a
// function static, so it is added once.
void register_hr_tables() {
  register_core_tables();
  register_interview_tables();
  register_exam_tables();
}

// Passes the function itself rather than calling it, so the registry decides when the tables are
// declared.
void install_hr_table_module() { storage::registry().add_module("hr", register_hr_tables); }

// A fixed list, not read from the registry: registering or renaming a table does not change it, so
// it has to be edited by hand.
std::vector<std::string> hr_table_names() {
  return {"jobs",
          "candidates",
          "interactions",
          "candidate_profile_v2",
          "hr_feedback",
          "events",
          "candidate_messages",
          "action_log",
          "job_title_mapping",
          "pending_action",
          "candidate_work_pool",
          "agent_runs",
          "interview_record",
          "interview_score_event",
          "interview_transcript_segment",
          "interview_transcript_role",
          "auto_invite_rules",
          "auto_invite_sessions",
          "available_time_slots",
          "auto_process_settings",
          "boss_accounts",
          "exam_session",
          "exam_template",
          "exam_attempt",
          "crt_question",
          "mbti_question",
          "holland_question",
          "promotion_paper",
          "recruiting_info_templates",
          "company_recruiting_profiles",
          "job_supplement_profiles"};
}

}  // namespace korvana::domains::hr
