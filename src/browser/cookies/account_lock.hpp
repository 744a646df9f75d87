// The client side of the site-account lock on the cloud server, as the
// browser's login code uses it: claim an account (which hands back the
// server's copy of its login cookies), release it, push fresh cookies, and
// the lease heartbeat that keeps a claim alive.
//
// The calls are blocking HTTP calls; run them off any thread that must stay
// responsive. The process-wide client is replaceable, so that tests can
// install their own. Log lines carry account id, device, counts and status
// under "[boss-lock]", never cookie values.
//
// Cookies travel only over https, or over plain http to a loopback address;
// any other server address counts as not configured for these calls.
//
//   auto cookies = account_lock()->claim(sid, device_id, false, owner);
//   account_lock()->start_heartbeat(sid, device_id);
//   if (account_lock()->is_lock_lost(sid)) stop_using(sid);
//   account_lock()->push_cookies(sid, device_id, fresh);
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
  // The lease heartbeat of one claimed account: one renewal thread per
  // account ("boss-hb-<id>"); starting it again for the same account
  // replaces that account's thread and clears its lost flag.
  virtual void start_heartbeat(int64_t server_account_id, int64_t device_id) = 0;
  // Stops the account's renewal without waiting for it; idempotent.
  virtual void stop_heartbeat(int64_t server_account_id) = 0;
  // True once the account's renewal found the lock gone for good.
  virtual bool is_lock_lost(int64_t server_account_id) = 0;
  virtual void clear_lock_lost(int64_t server_account_id) = 0;
};

// The outcome of one renewal: "ok" (renewed), "lost" (gone for good; stop
// renewing), "transient" (no verdict this time).
enum class HeartbeatResult { kOk, kLost, kTransient };
const char* heartbeat_result_text(HeartbeatResult r);

// The HTTP client of the lock routes under /api/sync/boss-accounts/{id}/
// (15 s per request; claim and heartbeat retry once, 1 s after a network
// failure), with one renewal thread per claimed account.
class HttpAccountLockClient : public AccountLockClient {
 public:
  struct Options {
    std::chrono::milliseconds heartbeat_interval{15000};
    // The pause before the second attempt of a claim or renewal.
    std::function<void(std::chrono::milliseconds)> pause;
  };
  HttpAccountLockClient();
  explicit HttpAccountLockClient(Options options);
  ~HttpAccountLockClient() override;

  std::optional<Json> claim(int64_t server_account_id, int64_t device_id, bool force,
                            std::optional<int64_t> user_id) override;
  bool release(int64_t server_account_id, int64_t device_id) override;
  bool push_cookies(int64_t server_account_id, int64_t device_id, const Json& cookies) override;
  void start_heartbeat(int64_t server_account_id, int64_t device_id) override;
  void stop_heartbeat(int64_t server_account_id) override;
  bool is_lock_lost(int64_t server_account_id) override;
  void clear_lock_lost(int64_t server_account_id) override;

  // One renewal; "transient" when the server is not configured. Never throws.
  HeartbeatResult heartbeat(int64_t server_account_id, int64_t device_id);
  // Accounts whose renewal thread runs now.
  std::vector<int64_t> heartbeat_accounts();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A claim held for the life of the object: claims (errors pass through),
// renews on a thread of its own (not the client's per-account ones) and,
// when destroyed, stops renewing and releases the lock (a failing release
// is logged and swallowed).
//
//   ClaimSession held(sid, device, false, owner);
//   use(held.cookies());
class ClaimSession {
 public:
  ClaimSession(int64_t server_account_id, int64_t device_id, bool force = false,
               std::optional<int64_t> user_id = std::nullopt, std::function<void()> on_lost = {},
               std::chrono::milliseconds interval = std::chrono::seconds(15),
               std::shared_ptr<HttpAccountLockClient> client = nullptr);
  ~ClaimSession();
  ClaimSession(const ClaimSession&) = delete;
  ClaimSession& operator=(const ClaimSession&) = delete;

  // The claimed cookies; nothing when the server is not configured.
  const std::optional<Json>& cookies() const { return cookies_; }
  // True once this session's renewal found the lock gone.
  bool lock_lost() const;

  struct Renewal;

 private:
  std::shared_ptr<HttpAccountLockClient> client_;
  int64_t server_account_id_;
  int64_t device_id_;
  std::optional<Json> cookies_;
  std::shared_ptr<Renewal> renewal_;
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
