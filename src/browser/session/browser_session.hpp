// Long-lived browser sessions: one attachment per site account with a
// server id (to that account's pooled Chrome) and one legacy session (to the
// shared Chrome at CHROME_CDP_URL). A session connects once, picks the page
// on the recruiting site, keeps it alive and hands it to one user at a time
// under its lock: the account's own LoopBoundLock, or the global browser
// lock for the legacy session (so neither the legacy session's acquire nor a
// take-over under the global lock may run inside the other).
//
// Errors: attach failures and the pool's errors leave `acquire` with the
// lock released. Write-back, lock release and alert failures are logged and
// never raised. `ensure_account` passes OwnerMismatchError on and answers
// the switch's outcome; `require_account` does the forced retry and throws
// OwnerNotEnsured when the owner's login cannot be made sure.
//
//   auto s = session_pool().get_for_account(sid);
//   { auto lease = s->acquire("poll:job-3", cancel);
//     s->require_account(owner, "poll");
//     work(lease.page());
//     s->writeback_cookies(); }
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/browser/cdp/page/browser.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/session/loop_bound_lock.hpp"
#include "src/core/cancel.hpp"

namespace korvana::browser {

class BrowserCookieContext;

// What a session needs from its surroundings.
struct SessionEnv {
  // The DevTools address of an account's pooled Chrome, starting it when
  // needed (default: the Chrome pool).
  std::function<std::string(int64_t server_account_id)> pooled_address;
  // The shared Chrome's address (default: CHROME_CDP_URL).
  std::function<std::string()> shared_address;
  // The user bound to this device, whose login a bootstrap keeps (default:
  // the device identity); nothing leaves the login untouched.
  std::function<std::optional<int64_t>()> primary_user_id;
  // Waits of the promotion sweep and the keep-alive.
  core::SleepFn sleep;
  std::chrono::milliseconds keepalive_interval{15000};
  // The lock's clock and sleep (tests of waiting logs).
  LoopBoundLock::Clock lock_clock;
  core::SleepFn lock_sleep;
};
SessionEnv default_session_env();

class BrowserSession {
 public:
  explicit BrowserSession(std::optional<int64_t> server_account_id,
                          SessionEnv env = default_session_env());
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  std::optional<int64_t> server_account_id() const { return sid_; }
  // The account lock, or the global browser lock for the legacy session.
  LoopBoundLock& lock();

  // Holds the session's lock while alive and gives the healthy page.
  class Lease {
   public:
    const cdp::Page& page() const { return page_; }
    // The DevTools address the page came from.
    const std::string& cdp_url() const { return cdp_url_; }

   private:
    friend class BrowserSession;
    Lease(LoopBoundLock::Guard guard, cdp::Page page, std::string cdp_url)
        : guard_(std::move(guard)), page_(std::move(page)), cdp_url_(std::move(cdp_url)) {}
    LoopBoundLock::Guard guard_;
    cdp::Page page_;
    std::string cdp_url_;
  };

  // Takes the lock (waiting; core::Cancelled on `cancel`), re-creates the
  // connection when it is not healthy (no page, page closed or blank,
  // socket gone, or a page that fails a 2 s and then an 8 s ping), and
  // answers the lease. Not re-entrant.
  Lease acquire(const std::string& label,
                const core::CancelToken& cancel = core::CancelToken::none());

  // Inside an acquire: makes the Chrome hold `owner`'s login, releasing a
  // previous owner's server lock first. The outcome: "noop" (already this
  // owner, or a login that is kept), "swap", or "failed" (a swap that
  // failed, or no bootstrapped page); see owner_ensured().
  InjectResult ensure_account(int64_t owner_user_id, bool force_swap = false);
  // ensure_account, forced once after a mismatch or an outcome that is not
  // ensured (logged under `tag`); throws OwnerNotEnsured when the forced
  // attempt does not ensure the owner either.
  InjectResult require_account(int64_t owner_user_id, const std::string& tag);

  // Pooled sessions only: stores the Chrome's site cookies, when they hold a
  // login of the recorded owner whose identity is established, on that
  // owner's active account and pushes them to the server.
  void writeback_cookies();

  // Writes back, releases the recorded owner's server lock, detaches and
  // forgets the state; the next acquire bootstraps again. Never starts a
  // Chrome.
  void close();

  bool is_active() const;
  // The address the current connection was opened with ("" before).
  std::string connected_address() const;

 private:
  std::string lookup_address();
  bool healthy(const std::string& label);
  void reset_connection(const std::string& reason);
  void bootstrap();
  void handle_dialog(cdp::Dialog& dialog);
  void start_keepalive();
  void stop_keepalive();
  void keepalive_loop(core::CancelToken stop);
  void release_owner_lock(int64_t owner);

  std::optional<int64_t> sid_;
  SessionEnv env_;
  std::unique_ptr<LoopBoundLock> account_lock_;
  std::mutex close_mu_;
  mutable std::mutex state_mu_;
  std::shared_ptr<BrowserCookieContext> context_;  // state_mu_
  std::optional<cdp::Page> page_;                  // state_mu_
  std::string address_;                            // state_mu_
  cdp::Subscription dialog_sub_;                   // state_mu_
  std::mutex keepalive_mu_;
  std::thread keepalive_;             // keepalive_mu_
  core::CancelToken keepalive_stop_;  // keepalive_mu_
};

// Releases `owner`'s server lock on their active account: stops the lock
// heartbeat, then releases for this device. Never throws.
void release_owner_server_lock(int64_t owner_user_id);

class SessionPool {
 public:
  explicit SessionPool(std::function<SessionEnv()> env = default_session_env);
  // An absent or zero id: the legacy session; otherwise the account's one
  // session, created on first request.
  std::shared_ptr<BrowserSession> get_for_account(std::optional<int64_t> server_account_id);
  // Removes and closes the account's session; unknown ids do nothing.
  void close_for_account(int64_t server_account_id);
  std::vector<int64_t> list_sids() const;

 private:
  std::function<SessionEnv()> env_;
  mutable std::mutex mu_;
  std::shared_ptr<BrowserSession> legacy_;                       // mu_
  std::map<int64_t, std::shared_ptr<BrowserSession>> sessions_;  // mu_
};

SessionPool& session_pool();

}  // namespace korvana::browser
