// This client's device identity and its registration with the cloud server.
//
// Three one-value files in the user data root: `device_uuid` (made here,
// 32 lowercase hex characters), `device_id` and `primary_user_id` (both
// assigned by the server when the client registers). Files are written
// whole. Nothing here throws into its caller: missing settings, refused or
// failed registrations and unwritable files end in a logged warning and a
// result record, or in no value from the two getters. Every function
// blocks; callers on a loop run them on a worker thread.
//
//   std::string uuid = link::get_device_uuid();
//   if (auto id = link::get_local_device_id()) use(*id);
//   Json answer = link::register_with_server();
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::link {

// The device uuid: the `device_uuid` file's content with "-", line breaks
// and blanks removed when at least 16 characters remain (letter case kept);
// otherwise a fresh random uuid in 32 lowercase hex characters, written to
// the file. A failed write still returns the fresh value (not kept).
std::string get_device_uuid();

// The server's id of this device: the cached value, else the `device_id`
// file when it holds decimal digits only, else whatever a registration
// brings back (non-zero). Nothing when offline, not configured or refused.
std::optional<int64_t> get_local_device_id();

// The user the server binds to this device; same rules as the device id,
// with the `primary_user_id` file and reply field.
std::optional<int64_t> get_local_primary_user_id();

// POST /api/sync/device-register with {device_uuid, hostname, os,
// speed_profile?} and a 10 s limit. One of:
//   {"skipped": true, "reason": "env not set"}  no address or no agent token
//                                                (the older sync token alone
//                                                is not enough), no request
//   {"ok": false, "status": <status>}           status 400 or above; 401, 409
//                                                (uuid registered to another
//                                                company) and 403 (uuid bound to
//                                                another user's valid token)
//                                                start a back-off of
//                                                link_state.hpp, during which
//                                                this answer comes without a
//                                                request
//   {"ok": false, "error": <text>}              network failure, time-out,
//                                                a reply that is not JSON
//   the server's reply as it came                otherwise; a non-zero
//                                                device_id / primary_user_id
//                                                is cached and written
Json register_with_server();

// Whether the current address and credential have been registered by this
// process (true when there is nothing to register: no address or no agent
// token).
bool device_registered_for_current_link();

// A token or address written anew (through the console or the setup page,
// no restart) registers this device again at once: registers when the
// current link has no successful registration yet. Answers whether it has
// one now. Callers run it before working for the server with the new
// credential (claims, late results).
bool register_if_link_changed();

// The company the server named in this process's last successful
// registration over the current link (its `company_id`), or nothing (no
// registration yet, an older server, or the address or token changed since).
std::optional<std::string> registered_company();

// The id the server gave itself in that registration (`server_id`): what
// this client keys the actions it ran for the server by, whatever spelling
// of the address reached it. Nothing for a server before the id, or before
// a registration over the current link.
std::optional<std::string> registered_server_id();

// The applied speed profile to report at registration ({name, state,
// applied_at, owners}), or nothing when none is applied. The speed-profile
// module installs it; a provider that throws leaves the field out.
using SpeedProfileReport = std::function<std::optional<Json>()>;
void set_speed_profile_report(SpeedProfileReport report);

// Test seam: forgets the in-process caches.
void reset_device_caches_for_tests();

}  // namespace korvana::link
