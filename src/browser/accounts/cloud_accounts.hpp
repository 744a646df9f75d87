// The client's site accounts and the cloud server's: pushing logins made
// directly in an account's own Chrome to the cloud cookie vault, pulling the
// accounts the server holds for this user into the local table, and
// probing which pooled Chrome is logged in.
//
// Calls block their caller: the push 20 s, the pull 10 s, a probe one
// DevTools cookie reading per pooled Chrome. Cookies travel only to an https
// server or one on a loopback address. Process memory (fingerprints of the
// pushed logins, the time of the last successful pull) starts empty with
// each process and is guarded by a mutex.
//
//   Json pulled = sync_my_cloud_accounts(/*force=*/false);
//   auto states = probe_login_states();   // sid -> "in_use" | "logged_out" | "error"
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "src/core/json.hpp"

namespace korvana::browser {

// SHA-256 hex of the sorted "name=value" texts of the login-key cookies
// joined by "|"; "" without any.
std::string login_fingerprint(const Json& cookies);

// POST /api/sync/boss-accounts/{sid}/refresh-cookies {phone, cookies} with
// the cookies as exported records. True on a status below 400; false when
// the server is not configured (or not safe for cookies) or on any failure.
bool push_login_to_cloud(int64_t server_account_id, const std::string& phone, const Json& cookies);

// For every account of the current tenant with a server account id whose
// own pooled Chrome holds a login not pushed yet: pushes it and writes it
// into the local copy. {ok: true, pushed, skipped}.
Json sync_fresh_logins_to_cloud();

// Pulls GET /api/sync/boss-accounts/mine into tenant "default"'s rows (at
// most once per 60 s unless forced): {ok: true, fetched, written,
// reconciled, merged, demoted, skipped}, {ok: true, skipped: "throttled"},
// or {ok: false, reason} (with `fetched` after a failed commit, which
// changes nothing locally).
Json sync_my_cloud_accounts(bool force = false);

// Per live pooled Chrome with an account id: "in_use" (a login-key cookie),
// "logged_out" (none), "error" (the reading failed).
std::map<int64_t, std::string> probe_login_states();
std::set<int64_t> probe_in_use_sids();

void reset_cloud_accounts_state_for_tests();

}  // namespace korvana::browser
