// The taker's routes of an exam and the results board (remote mode only):
//
//   GET  /exam/s/{token}                                 the exam page
//   GET  /api/exam/public/session/{token}                session information
//   POST /api/exam/public/attempts                       start or resume
//   POST /api/exam/public/attempts/{aid}/consent-event   a consent step
//   GET  /api/exam/public/attempts/{aid}/question/{seq}  one item
//   POST /api/exam/public/attempts/{aid}/answer          store an answer
//   POST /api/exam/public/attempts/{aid}/checkpoint      end of a bank
//   POST /api/exam/public/attempts/{aid}/finish          hand in
//   GET  /api/exam/public/attempts/{aid}/resume          resume preview
//   GET  /api/exam/sessions/{sid}                        the board (HR)
//   GET  /api/exam/sessions/by-token/{token}             the shared board
//   GET  /api/exam/sessions/{sid}/export                 CSV export (HR)
//   POST/DELETE /api/exam/sessions/{sid}/share           create / revoke share links (HR)
//
// Attempt routes take the session token as query key `token` and the
// attempt secret in the X-Attempt-Secret header.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "src/domains/exam/exam_board.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

// Work that follows a hand-in, all of it after the answer. Each runs in the
// tenant of the exam session and each failure is logged and dropped; empty
// functions are skipped.
struct ExamFollowUps {
  std::function<void(int64_t attempt_id)> feishu_summary;
  std::function<void(int64_t attempt_id)> essay_evaluation;
  std::function<void(int64_t attempt_id)> ai_analysis;
  std::function<void(int64_t attempt_id)> promotion_grading;
};

// Runs `job` after the answer in the company's lane of the queue of that
// kind ("feishu", "analysis", "promotion"); false when the lane refused it
// (its backlog is full).
using ExamAfterResponse = std::function<bool(const std::string& kind, const std::string& company,
                                             std::function<void()> job)>;

struct ExamPublicDeps {
  domains::exam::FeishuResumes feishu;
  ExamFollowUps follow_ups;
  // Empty: the process's shared per-company queues
  // (domains::exam::follow_up_queue), bounded in workers and backlog.
  ExamAfterResponse after_response;
};

// The process's shared follow-up queues (domains::exam::follow_up_queue).
ExamAfterResponse default_exam_after_response();

// Queues the follow-up `kind` ("feishu", "analysis", "promotion") of the
// attempt in `company`, remembered until it has run, so a stop in between
// leaves it for resume_exam_follow_ups. False when there is nothing to run
// for the kind, the installation lacks the service it calls (Feishu
// settings for the summary, a model for the analysis and the promotion
// grading: then nothing is recorded or queued), or the company's queue
// refused it: the refusal is logged and, for the summary, kept on the
// attempt (feishu_sync_error). An empty `after` is the shared queues.
bool post_exam_follow_up(const ExamAfterResponse& after, const ExamFollowUps& follow,
                         const std::string& kind, const std::string& company, int64_t aid);

// After the listen: queues again the follow-ups a stop left unrun, each in
// its company, by the rules of post_exam_follow_up; each runs once. One
// this start cannot queue (its service not set, or its queue full) stays
// recorded, unqueued, for a later start. Returns how many were queued.
size_t resume_exam_follow_ups(const ExamAfterResponse& after, const ExamFollowUps& follow);

// Registers the /public and board routes on a router at /api/exam.
void register_exam_public_routes(http::Router& router, ExamPublicDeps deps = {});

// GET /exam/s/{token}: "exam_page.html" of `exam_dir` (the exam folder of
// the project when empty), read on every request.
http::Router exam_page_router(std::filesystem::path exam_dir = {});

}  // namespace korvana::webapp
