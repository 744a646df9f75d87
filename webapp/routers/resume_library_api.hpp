// The resume library (remote mode only), under /api/resumes:
//
//   GET  /list                      one page of resumes by tab, search, filters
//   GET  /counts                    tab and summary counts
//   GET  /{data_id}/preview-data    signed links of the resume and its mails
//   POST /upload                    a new candidate from an uploaded resume
//   POST /profile                   queue AI profiles for chosen candidates
//   POST /{data_id}/update          change name and/or job in place
//   POST /requeue                   pooled resumes back to profiling
//   POST /{data_id}/attach-to       move this resume onto another candidate
//   GET  /{data_id}/conversation    the mail conversation
//   POST /{data_id}/reply           HR reply by mail
//   POST /{data_id}/reply-draft     LLM draft of a reply
//   GET  /{data_id}/intended-position   matched or inferred position
//   GET  /invite-config             data of the invitation dialog
//   POST /invite-email              interview invitations by mail
//   GET  /invite-records            sent invitations
//
// Permissions: product "hr", feature "candidate" (read / create / update).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kResumeLibraryPrefix = "/api/resumes";

struct ResumeLibraryDeps {
  // Queues the candidate's AI profile in the current tenant, counted in the
  // company's profiling run under `name`; throws on failure. Empty: the
  // "v2_profile" task on the "ai" queue.
  std::function<void(const std::string& data_id, const std::string& name)> queue_profile;
  // (local path, data_id) → the stored address. Empty: persist_resume_pdf.
  std::function<std::string(const std::string&, const std::string&)> store_file;
  // Word storage address → converted PDF address. Empty: to_pdf_uri.
  std::function<std::optional<std::string>(const std::string& uri, const std::string& tenant)>
      convert;
  // (messages, temperature, max_tokens) → answer. Empty: ai::chat.
  std::function<std::string(const Json&, double, int)> chat;
};

void register_resume_library_routes(http::Router& router, ResumeLibraryDeps deps = {});
http::Router resume_library_router(ResumeLibraryDeps deps = {});

}  // namespace korvana::webapp
