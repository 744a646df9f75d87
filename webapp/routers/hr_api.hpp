// The HR API (remote mode only), under /api:
//
//   GET  /candidates                         candidates of the bound Feishu table (job_id)
//   GET  /profiles/list                      candidate cards (job_id, limit, sort)
//   GET  /profiles/jobs                      active jobs with profile counts
//   GET  /ops/progress?task=...              progress of a long maintenance run
//   POST /candidates/{data_id}/hr-feedback   HR agrees or not with the AI score
//   GET  /candidates/{data_id}/hr-feedback   that answer
//   POST /candidates/rescore                 re-profile every candidate with a resume
//   POST /candidates/{data_id}/reprofile     re-profile one candidate
//   POST /jobs/{job_id}/reprofile-all        re-profile a job's outdated profiles
//   POST /jobs/{job_id}/recompute-scores     rescore a job from stored radars (no LLM)
//   GET  /profiles/{data_id}                 full profile with the recruiting record
//   GET  /profiles/{data_id}/pdf             the resume (signed redirect or file)
//   GET  /profiles/{data_id}/pdf-url         the resume's address
//   GET  /candidates/{data_id}/timeline      events and messages, oldest first
//   POST /candidates/{data_id}/stage3-analyze          synthesis over the whole record
//   GET  /candidates/{data_id}/stage3-analysis         the cached synthesis
//   POST /candidates/{data_id}/pre-interview-questions questions to prepare
//   POST /candidates/{data_id}/final-decision          HR's hire/reject/pending/dropped
//   POST /candidates/{data_id}/resolve-block           release a blocked candidate
//   GET  /candidates/{data_id}/interviews              the candidate's interview records
//   POST /candidates/{data_id}/interviews              create one record
//   POST /candidates/{data_id}/mark-invite-accepted    acceptance obtained outside the system
//   POST /interviews/batch                             book one round for many candidates
//   GET|PATCH|DELETE /interviews/{interview_id}        one record
//   POST /interviews/{interview_id}/decide             examiner's pass/fail/skip after the exam
//   GET  /interviews/by-attempt/{attempt_id}           record bound to an exam attempt
//   GET  /interviews/{interview_id}/exam-attempt       attempt bound to a record
//   POST /exam-attempts/{attempt_id}/bind-interview    bind by hand
//   GET  /interviews/{interview_id}/console            the interview console
//   GET  /interviews/{interview_id}/score-review       per-dimension score review
//   GET  /interviews/{interview_id}/score-events       raw score events
//   GET  /interviews/{interview_id}/score-events/{event_id}/trace
//   POST /interviews/{interview_id}/score-correction   HR corrects one dimension
//   GET  /work-pool/dashboard?job_id=                  work-pool monitor (dashboard_api.hpp)
//   POST /work-pool/backfill                           full pool mirror (administrators)
//
// Permissions: product "hr", feature "candidate" (read / update) and
// feature "interview" (read / create / update / delete). The settings,
// Feishu binding and runner routes are listed in hr_settings_api.hpp and
// hr_runner_api.hpp.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/exam/exam_links.hpp"
#include "src/http/router.hpp"
#include "webapp/routers/hr_runner_api.hpp"
#include "webapp/routers/hr_settings_api.hpp"

namespace korvana::webapp {

inline constexpr const char* kHrApiPrefix = "/api";

struct HrApiDeps {
  // Hands a task to the queue; the process-wide queue when empty.
  domains::hr::evaluation::EnqueueFn enqueue;
  // Runs a background worker; a detached thread when empty.
  std::function<void(std::function<void()>)> spawn;
  // The model calls of the stage-3 and question routes; grade_chat when empty.
  domains::hr::evaluation::GradeChatFn chat;
  // The settings and Feishu binding routes.
  HrSettingsDeps settings;
  // The runner and maintenance routes.
  HrRunnerDeps runner;
  // Where the interview record's exam link may point (as the exam routes'
  // network host); the machine's own sources and the running tunnel when
  // empty.
  std::function<domains::exam::AddressSources()> exam_address_sources;
};

void register_hr_api_routes(http::Router& router, HrApiDeps deps = {});
// Profile detail, resume file and address, timeline, stage-3 analysis and
// pre-interview questions (after the list routes).
void register_hr_candidate_routes(http::Router& router, domains::hr::evaluation::GradeChatFn chat);

// Interview records, batch booking and outside acceptances.
void register_hr_interview_routes(http::Router& router);
// Interview console, score review, score events and HR score correction.
void register_hr_interview_review_routes(
    http::Router& router, std::function<domains::exam::AddressSources()> exam_address_sources = {});
// The score review record of an interview in `tenant`.
Json build_score_review(int64_t interview_id, const std::string& tenant);
// Final decisions, block release, the examiner's decision and exam binding.
void register_hr_decision_routes(http::Router& router);

// A router at kHrApiPrefix with the routes registered. With the
// process-wide queue it also registers the profiling task's handler there.
http::Router hr_api_router(HrApiDeps deps = {});

}  // namespace korvana::webapp
