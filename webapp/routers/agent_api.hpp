// The server-side HR agent's web interface (remote mode only).
//   POST /api/agent/hr_adhoc            HR's question; the run goes on in the background
//   POST /api/agent/process_candidates  the client's candidate batch
//   GET  /api/agent/runs                runs of the tenant the viewer may see, newest first
//   GET  /api/agent/runs/{run_id}       one run with its turns
//   POST /api/agent/cancel              stop running runs (by run id or candidate)
//
// Callers: a person's access token checked with can_do("hr", "candidate",
// read/update) on every route; a client credential (agent token, or the
// legacy sync token when one is configured) only on process_candidates.
// The tenant always comes from the credential. Lists, details and cancel
// apply the viewer's candidate visibility.
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kAgentApiPrefix = "/api/agent";

http::Router agent_router();

}  // namespace korvana::webapp
