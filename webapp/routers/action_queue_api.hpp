// The action queue under /api/action-queue (both modes; the cloud
// server's instance is the one clients poll). The queue itself is
// domains::hr::services::action_queue; this router checks input and
// identities.
//
// HR web application (signed-in users; agent tokens refused):
//   POST /enqueue             one action of an allowed type
//   POST /dispatch-one        process one candidate now, with a priority
//   GET  /status/{data_id}    the candidate's latest actions (query limit)
// Clients (agent token resolved by the tenant middleware, or X-Sync-Token):
//   GET  /pending             stale sweep, then pending actions (query limit)
//   POST /{id}/claim          pending -> running (device-lock gate)
//   POST /{id}/result         the outcome
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kActionQueuePrefix = "/api/action-queue";

http::Router action_queue_router();

}  // namespace korvana::webapp
