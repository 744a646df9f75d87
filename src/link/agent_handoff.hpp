// Hands a polling pass's candidates in one batch to the cloud server's
// agent service (POST /api/agent/process_candidates), which starts one agent
// run per candidate and answers at once with the run ids. Whatever those
// runs do on the site comes back later as pending actions.
//
// Blocking; callers on a loop run it on a worker thread. No retries, no
// proxy from the environment.
//
//   try {
//     Json reply = link::batch_post_candidates(cands, jobs, owner, account, tenant);
//   } catch (const link::ServerUnreachableError&) { /* skip this pass */ }
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::link {

// Posts {candidates, target_jobs, owner_user_id, boss_account_id,
// tenant_id} with the credential header; `timeout_s` bounds the connection
// and each stalled read or write. Returns the decoded reply (an object with
// `agent_run_ids`). Throws, first match wins:
//   ServerUnreachableError  address or credential missing ("SYNC_SERVER_URL
//                           or AGENT_TOKEN not configured"), "timeout after
//                           <s>s: ...", "connect error: ...", "transport
//                           error: ...", "server 5xx (<status>): <text>"
//   ServerAuthError         "server rejected with 401: <text>"
//   std::invalid_argument   "server rejected with <status>: <text>" (other
//                           4xx), "server returned non-JSON body: ...",
//                           "server response missing 'agent_run_ids' field: ..."
// The server's text is cut to its first 200 characters.
Json batch_post_candidates(const Json& candidates, const Json& target_jobs, int64_t owner_user_id,
                           std::optional<int64_t> boss_account_id, const std::string& tenant_id,
                           double timeout_s = 120.0);

}  // namespace korvana::link
