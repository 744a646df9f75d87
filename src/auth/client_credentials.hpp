// The credential check of client calls (the sync relay, site-account sync,
// client bundle, event relay and stop flags): an agent token, or else the
// older shared sync token.
#pragma once
#include <cstdint>
#include <string>

#include "src/core/json.hpp"

namespace korvana::auth {

// `authorization` beginning with "Bearer ": the rest (trimmed) must be an
// unrevoked agent token whose user exists, is active and still belongs to the token's company
// (read now, auth::CredentialResolver); its and its device's `last_seen_at` are
// set to now and {company_id, user_id, auth_type "agent_token", token_id, device_id} is returned;
// otherwise HttpException 401 "invalid or revoked agent token" (a bearer header never falls back to
// the sync token). Without one: SYNC_TOKEN (trimmed) unset or empty gives 503 "server SYNC_TOKEN
// not configured"; `x_sync_token` different from it (compared in constant time) gives 401 "invalid
// sync token (use Authorization: Bearer <prefix>... preferred)"; a match gives {company_id
// "default", user_id null, auth_type "legacy_sync_token"}. Database errors propagate.
Json check_token(const std::string& x_sync_token, const std::string& authorization);

// A read-only account, which neither makes nor uses a client credential
// for writes: every product role it has in `company_id` is "viewer", or it
// has none and its platform role (any letter case) is no company-admin
// role. Database errors propagate.
bool is_read_only_account(const std::string& company_id, int64_t user_id,
                          const std::string& platform_role);

}  // namespace korvana::auth
