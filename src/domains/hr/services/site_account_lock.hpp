// The cloud server's authority over recruiting-site accounts: the cookie
// vault (the login cookies of each account, sealed with the tenant-secret
// cipher), the account lock that decides which client device works an
// account (claim, heartbeat, release, cookie push, force-claim) and the
// lost-lock notices a force-claim leaves for the device that lost the lock.
//
// Every operation works inside one tenant (the caller's) and refuses with
// http::HttpException carrying the status and detail the routes answer.
// A vault write needs the master key: storage::MasterKeyError propagates
// before any row is changed. Decrypted cookies leave this module only in
// the answer of `claim_account`; log lines never carry them.
//
//   LockCaller caller = lock_caller_from_identity(check_token(...));
//   Json answer = claim_account(caller, 12, /*device*/ 3, std::nullopt, false);
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

// ---- Cookie vault ----

// The columns that store `cookies` in the vault: cookie_ciphertext,
// cookie_nonce, cookie_updated_at (now, stored text) and cookie_json ("").
// Throws storage::MasterKeyError without a usable key.
Json vault_columns(const Json& cookies);
// The cookie list of a row: the vault when both of its columns are set and
// it decrypts to JSON, else the legacy `cookie_json` text when it parses;
// nothing otherwise (a failed vault logs a warning).
std::optional<Json> read_vault(const Json& row);

// The account record of admin answers and the lock state (never cookies).
Json account_record(const Json& row);

// ---- Client routes (agent token or legacy sync token) ----

// The client credential as the lock routes use it.
struct LockCaller {
  std::string tenant = "default";
  std::optional<int64_t> user_id;    // none for the legacy sync token
  std::optional<int64_t> device_id;  // the device an agent token is bound to
  bool legacy = false;               // the shared sync token
  // The token's user may only read: it takes no lock, stores no cookies
  // and uploads no account (403 "只读角色无权管理客户端凭证").
  bool read_only = false;
};
// From the identity of auth::check_token (an agent token's user is read
// from its row).
LockCaller lock_caller_from_identity(const Json& identity);

// Takes the lock for `device_id` and answers the cookies: {ok,
// boss_account_id, phone, owner_user_id, cookies, cookie_updated_at,
// lock_ttl_seconds}. The test of the lock and its take are one conditional
// update: of two racing claimers exactly one wins.
Json claim_account(const LockCaller& caller, int64_t account_id, int64_t device_id,
                   std::optional<int64_t> user_id, bool force);
// {ok, renewed_at}; 409 "lock_lost" when `device_id` does not hold the lock.
Json heartbeat_account(const LockCaller& caller, int64_t account_id, int64_t device_id);
// {ok} (or {ok, skipped: "not_found"}); changes only the holder's lock.
Json release_account(const LockCaller& caller, int64_t account_id, int64_t device_id);
// {ok, cookie_updated_at}; only the lock holder may store cookies.
Json push_account_cookies(const LockCaller& caller, int64_t account_id, int64_t device_id,
                          const Json& cookies);
// {items: [{id, name, phone, role, status}]}; phones only for leaders.
Json users_for_picker(const LockCaller& caller);
// The caller's accounts (all of them for the tenant's leaders), each
// phone as lock_state shows it.
Json my_accounts(const LockCaller& caller);
// Cookies of a fresh QR login on a device that need not hold the lock.
// Cookies are handed out (claim) and written (refresh) only for the
// account's owner or a leader, whichever device asks.
Json refresh_account_cookies(const LockCaller& caller, int64_t account_id, const Json& cookies,
                             const std::string& phone);
// A new account from a client's QR login; `body` validated by the route.
Json upload_account(const LockCaller& caller, const Json& body);
// Hands out (and forgets) the lost-lock notices of `device_id` when the
// credential speaks for that device; {items, count}.
Json take_lost_locks(const LockCaller& caller, int64_t device_id);
// The account record; 404 when missing. Its phone is null unless the
// caller is the shared sync token, its device holds the lock and its user
// may have the account's cookies, or it may write and sees the account's
// owner (access::ClientSight::sees_owner), or it is the owner.
Json lock_state(const LockCaller& caller, int64_t account_id);

// ---- Administration (signed-in web users) ----

struct AccountViewer {
  std::string tenant = "default";
  std::optional<int64_t> user_id;
  std::string role;  // lower case
};
// "hr_leader" or a company-admin role ("admin", "super_admin", "company_admin").
bool is_account_leader(const std::string& role);

// {items}: every account of the tenant for leaders, else the viewer's own,
// each with owner, locker_user, locker_device and home_device.
Json list_accounts(const AccountViewer& viewer);
// `body`: owner_user_id, phone, label, cookies, status (validated by the route).
Json create_account(const AccountViewer& viewer, const Json& body);
Json set_account_owner(const AccountViewer& viewer, int64_t account_id, int64_t owner_user_id);
// Overwrites the lock for the leader's device, publishes
// "boss_account_taken" and queues a notice for the previous holder.
Json force_claim(const AccountViewer& viewer, int64_t account_id, std::optional<int64_t> device_id);

// ---- Lost-lock notices (server memory) ----

inline constexpr size_t kLostLocksMaxPerDevice = 50;
// Appends a notice for `device_id`, keeping its newest 50; the list length.
size_t queue_lost_lock(int64_t device_id, Json notice);
void reset_lost_locks_for_tests();

}  // namespace korvana::domains::hr::services
