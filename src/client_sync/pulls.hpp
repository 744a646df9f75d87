// The client's pulls of what the server decides: the company's jobs, the
// owners' automation switches and the speed-profile names. A failed pull
// leaves the local data as it was; none throws for a network or server
// failure (the failure comes back as `error`).
//
// The jobs and switch pulls send only the agent token. None of the three
// sends a credential anywhere but SYNC_SERVER_URL: without it they answer
// an `error` and make no request.
//
//   Json jobs = client_sync::pull_jobs();   // {fetched, written, errors, soft_deleted, tenant_id}
#pragma once
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::client_sync {

// GET /api/sync/jobs (always complete: a given `since_updated_at` is
// ignored with a warning). Writes every job under the server's id into the
// local tenant (`tenant_id`, else the current one) and marks inactive the
// local active jobs the server no longer has (only when the reply held a
// job). {fetched, written, errors, soft_deleted, tenant_id (the server's)},
// or {error, fetched 0, written 0}.
Json pull_jobs(const std::optional<std::string>& since_updated_at = std::nullopt,
               const std::optional<std::string>& tenant_id = std::nullopt);

// GET /api/sync/auto-process-settings: upserts each owner's "__auto_mode__"
// and "__active_greeting__" switch. {fetched, written, errors, tenant_id},
// or {error, fetched 0, written 0}. Local rows the server no longer sends
// stay.
Json pull_auto_process_settings(const std::optional<std::string>& tenant_id = std::nullopt);

// GET /api/sync/speed-profile: stores "SPEED_PROFILE" (the company row,
// "standard" without one) and "SPEED_PROFILE:<owner>" per owner row in the
// tenant settings of `tenant_id` (else "default") with the author
// "cloud-pull", and deletes the owner keys this reply lacks. {profile,
// owners (owner id text → name), fetched}, or {error, fetched}.
Json pull_speed_profile(const std::optional<std::string>& tenant_id = std::nullopt);

}  // namespace korvana::client_sync
