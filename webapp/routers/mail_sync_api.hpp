// The mail sync route (remote mode only), under /api/candidates:
//
//   POST /sync-from-mail   {priority_job_id?}  start the tenant's mail sync
//
// Permission: product "hr", feature "candidate", action "update". The sync
// runs on its own thread after the answer and ends with one "alert" event
// (scope "mail_sync:<task id>") on the tenant's live feed.
#pragma once
#include <functional>

#include "src/domains/hr/mail/sync.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kMailSyncPrefix = "/api/candidates";

struct MailSyncApiOptions {
  // The sync's outside steps; default_mail_sync_deps() with the resume
  // store and the profile queue filled in when empty.
  std::function<domains::hr::mail::MailSyncDeps()> deps;
  // Runs the started task; a detached thread by default (tests join it).
  std::function<void(std::function<void()>)> start;
};

void register_mail_sync_routes(http::Router& router, MailSyncApiOptions options = {});
http::Router mail_sync_router(MailSyncApiOptions options = {});

// The deps the server uses: the real mailbox, persist_resume_pdf and the
// "v2_profile" task on the "ai" queue.
domains::hr::mail::MailSyncDeps server_mail_sync_deps();

}  // namespace korvana::webapp
