// Recruiting-site accounts on the cloud server: the client routes of the
// account lock and cookie vault under /api/sync/boss-accounts (both modes,
// client credential) and the administration under /api/boss-accounts
// (remote mode, signed-in users). The work is done by
// domains::hr::services::site_account_lock; these routers check input and
// credentials and hand the caller over.
//
// Client routes (guard: the client credential check):
//   POST /{id}/claim            take the lock, receive the cookies
//   POST /{id}/heartbeat        renew the holder's lock
//   POST /{id}/release          drop the holder's lock
//   POST /{id}/cookies          store the holder's rotated cookies
//   GET  /users-for-picker      users that may own an account
//   GET  /mine                  the credential user's accounts
//   POST /{id}/refresh-cookies  cookies of a fresh QR login
//   POST /upload                a new account from a client's QR login
//   GET  /my-lost-locks         take the device's lost-lock notices
//   GET  /{id}/lock-state       the account record
// Administration:
//   GET  ""                     list (feature hr:boss_account:read)
//   POST ""                     create (feature create)
//   PUT  /{id}/owner            move to another owner (update, company admin)
//   POST /{id}/force-claim      take the lock over (update, leader)
#pragma once
#include <functional>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kBossAccountSyncPrefix = "/api/sync/boss-accounts";
inline constexpr const char* kBossAccountAdminPrefix = "/api/boss-accounts";

// `check_credential`: the client credential check (auth::check_token on
// the X-Sync-Token and Authorization headers when empty).
http::Router boss_account_sync_router(
    std::function<Json(const http::Request&)> check_credential = {});
http::Router boss_account_admin_router();

}  // namespace korvana::webapp
