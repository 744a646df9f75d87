// The exam administration routes of HR (remote mode only), all under
// /api/exam:
//
//   GET    /modules                      module catalogue (no login)
//   POST   /sessions                     open a session (+ link scheduled interviews)
//   GET    /sessions                     sessions the viewer may see
//   POST   /sessions/{sid}/deactivate    close a session
//   POST   /templates                    save a composition as a template
//   GET    /templates                    the tenant's templates
//   DELETE /templates/{tpl_id}           delete a template
//   GET    /network-host                 the base address of exam links
//   GET    /tunnel/status                the public tunnel's status
//   POST   /tunnel/restart               restart the tunnel (answers at once)
//   GET    /qr?url=...                   QR PNG of a full link (no login)
//   GET    /merge-candidates             likely duplicate candidates
//   POST   /merge                        merge one candidate into another
//   POST   /attempts/{aid}/analyze?force=    analyse a finished attempt
//   GET    /attempts/{aid}/analysis          the stored analysis
//   POST   /attempts/{aid}/promotion-reeval    grade a promotion attempt again
//   POST   /attempts/{aid}/promotion-decision  record the promotion decision
//
// exam_router() also carries the taker's routes and the results board
// (exam_public_api.hpp).
//
// Permissions: product "hr", feature "assessment" (sessions, templates,
// links) or "candidate" (duplicates and merge).
#pragma once
#include <functional>

#include "src/core/cancel.hpp"
#include "src/domains/exam/attempt_analysis.hpp"
#include "src/domains/exam/exam_links.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/http/router.hpp"
#include "webapp/routers/exam_public_api.hpp"

namespace korvana::webapp {

inline constexpr const char* kExamPrefix = "/api/exam";

namespace tunnel {
class Tunnel;
}

struct ExamApiDeps {
  // The tunnel the status and restart routes use; the process-wide one when
  // null.
  tunnel::Tunnel* tunnel = nullptr;
  // Address sources of /network-host; the machine's own when empty.
  std::function<domains::exam::AddressSources()> address_sources;
  // The pause between stopping and starting the tunnel; the real sleep when
  // empty.
  core::SleepFn sleep;
  // The taker's routes and the results board.
  ExamPublicDeps public_deps;
  // The grading chat of promotion re-grades; grade_chat when empty.
  domains::hr::evaluation::GradeChatFn grade_chat;
  // The chat call of attempt analyses; the LLM client when empty.
  domains::exam::AnalysisChatFn analysis_chat;
};

// The follow-ups a hand-in starts in the running server: essay evaluation,
// then AI analysis, for recruiting attempts; rubric grading for promotion
// attempts.
ExamFollowUps exam_follow_ups();

void register_exam_routes(http::Router& router, ExamApiDeps deps = {});

// A router at kExamPrefix with the routes registered.
http::Router exam_router(ExamApiDeps deps = {});

}  // namespace korvana::webapp
