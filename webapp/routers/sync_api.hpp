// The client push receiver under /api/sync (both modes; only the server's
// instance receives pushes). Every route is guarded by the client
// credential check; the tenant is the credential's company.
//   POST /candidate              upsert a candidate
//   POST /interaction            guarded upsert of an interaction
//   POST /candidate_profile_v2   upsert an AI profile
//   POST /resume                 multipart data_id + file (PDF, 20 MB)
//   POST /resume-upload-token    a direct-upload credential for one object
//   POST /conversation           append chat messages
//   POST /trigger_profile        start AI profiling of one candidate
//   POST /candidate-state-batch  the server's state of up to 1000 candidates
//   GET  /jobs                   the tenant's jobs (since_updated_at)
//   GET  /auto-process-settings  the owners' automation switches
//   GET  /speed-profile          the speed profiles of tenant and owners
//   POST /auto-invite/interview-response  the site's invitation state wins
//   GET  /auto-invite/active-session      the candidate's invitation dialogue
//   POST /auto-invite/inbound-message     a reply inside that dialogue
//   POST /device-register        bind the calling agent token to its device
//   GET  /stats                  the tenant's row counts
#pragma once
#include <functional>

#include "src/core/json.hpp"
#include "src/domains/hr/services/sync_receiver.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kSyncPrefix = "/api/sync";

struct SyncApiOptions {
  // The client credential check; auth::check_token on the X-Sync-Token and
  // Authorization headers when empty.
  std::function<Json(const http::Request&)> check_credential;
  // Queues AI profiling; empty: profiling is not available here.
  domains::hr::services::ProfileTrigger profile_trigger;
};

http::Router sync_router(SyncApiOptions options = {});
// The two status routes under the same prefix, without the guard:
//   GET /local-status  {last_run_ts, last_result, consecutive_failures}
//                      for a loopback caller or a valid credential
//   GET /health        {ok, checks, ts} with a valid credential (the checks
//                      of the credential's tenant); else liveness {ok, ts}
http::Router sync_public_router();

// Puts this server's id (the one the registration reply gives) on every
// answer under /api/sync and /api/action-queue, refusals included, so a
// client tells the server's own answers from a page of something in front
// of it (link::kServerIdHeader).
http::Middleware server_id_header();

}  // namespace korvana::webapp
