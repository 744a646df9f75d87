// The client side of the site-account lock on the cloud server, as the
// browser's login code uses it: claim an account (which hands back the
// server's copy of its login cookies), release it, push fresh cookies, and
// the lease heartbeat that keeps a claim alive.
//
// The calls are blocking HTTP calls; run them off any thread that must stay
// responsive. The process-wide client is replaceable, so that the account
// management code can install the full client (with its heartbeat thread and
// lost-lock watcher) and tests can install their own.
//
// Cookies travel only over https, or over plain http to a loopback address;
// any other server address counts as not configured for these calls.
//
//   auto cookies = account_lock()->claim(sid, device_id, false, owner);
//   account_lock()->start_heartbeat(sid, device_id);
//   account_lock()->push_cookies(sid, device_id, fresh);
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/core/json.hpp"

namespace korvana::browser {

// A refused or failed claim. `code`: "locked" (409, another device holds the
// account), "http_error" (any other status of 400 or above; `status` tells
// which), "network_error" (no answer after the retry, or anything else).
class BossAccountLockError : public std::runtime_error {
 public:
  BossAccountLockError(std::string code, const std::string& message, Json detail = Json::object(),
                       int status = 0)
      : std::runtime_error(message),
        code(std::move(code)),
        detail(std::move(detail)),
        status(status) {}
  std::string code;
  Json detail;
  int status;  // the HTTP status, 0 without an answer
};

class AccountLockClient {
 public:
  virtual ~AccountLockClient() = default;
  // The account's cookie list from the server's store, taking the lock for
  // the device; nothing when the server is not configured. Throws
  // BossAccountLockError.
  virtual std::optional<Json> claim(int64_t server_account_id, int64_t device_id, bool force,
                                    std::optional<int64_t> user_id) = 0;
  // True when the server released the lock; never throws.
  virtual bool release(int64_t server_account_id, int64_t device_id) = 0;
  // True when the server stored the list; false for an empty or non-list
  // value, a refusal or any failure. Never throws.
  virtual bool push_cookies(int64_t server_account_id, int64_t device_id, const Json& cookies) = 0;
  // The lease heartbeat of the claimed account (one for the process).
  virtual void start_heartbeat(int64_t server_account_id, int64_t device_id) = 0;
  virtual void stop_heartbeat() = 0;
  virtual void clear_lock_lost() = 0;
};

// The HTTP client of the three lock routes under
// /api/sync/boss-accounts/{id}/ (15 s per request; a claim retries once, 1 s
// after a connection failure). It has no heartbeat of its own: the heartbeat
// calls do nothing until the account management installs its client.
class HttpAccountLockClient : public AccountLockClient {
 public:
  std::optional<Json> claim(int64_t server_account_id, int64_t device_id, bool force,
                            std::optional<int64_t> user_id) override;
  bool release(int64_t server_account_id, int64_t device_id) override;
  bool push_cookies(int64_t server_account_id, int64_t device_id, const Json& cookies) override;
  void start_heartbeat(int64_t, int64_t) override {}
  void stop_heartbeat() override {}
  void clear_lock_lost() override {}
};

// True when cookies may be sent to `base_url`: https, or http to 127.0.0.1,
// ::1 or localhost.
bool cookie_safe_server_address(const std::string& base_url);

// The process-wide client (an HttpAccountLockClient until replaced).
std::shared_ptr<AccountLockClient> account_lock();
// Installs `client` (nullptr restores the HTTP client); answers the one it
// replaced.
std::shared_ptr<AccountLockClient> set_account_lock(std::shared_ptr<AccountLockClient> client);

}  // namespace korvana::browser
