// The short-lived take-over of a running Chrome: attach (with optional
// connection retries), make sure of the owner's login, pick the site page,
// and on leaving write the fresh site cookies back to the owner's local
// account and the server. Also `ensure_boss_chat`, which brings a page to
// the chat page and raises the site errors when it shows a login,
// verification or risk prompt.
//
// The owner is always named by the caller; without one the take-over reads
// only: no cookies are put in, nothing is written back, and `may_send()` is
// false. The same holds when the owner's login could not be ensured or the
// browser's login belongs to an owner that cannot be told.
//
// A take-over takes no lock of its own: callers on the shared Chrome hold
// `global_browser_lock()` around the whole block.
//
//   ChromeTakeOver t({.owner_user_id = owner, .cdp_url = addr, .cdp_connect_retries = 3});
//   ensure_boss_chat(t.page());
//   if (t.may_send()) send(...);
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/browser/cdp/page/browser.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/core/cancel.hpp"

namespace korvana::browser {

class BrowserCookieContext;

// Every attempt to attach failed. Holds the last failure as its cause.
class CdpRetriesExhausted : public std::runtime_error {
 public:
  CdpRetriesExhausted(std::string target, int attempts);
  std::string target;
  int attempts;
};

inline const std::vector<std::chrono::seconds>& default_backoff() {
  static const std::vector<std::chrono::seconds> b = {
      std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120)};
  return b;
}
inline constexpr std::chrono::seconds DEFAULT_ATTEMPT_TIMEOUT{20};

struct RetryOptions {
  int retries = 3;
  std::vector<std::chrono::seconds> backoff = default_backoff();
  std::chrono::milliseconds attempt_timeout = DEFAULT_ATTEMPT_TIMEOUT;
  // Errors that end the retries at once (the site errors always do).
  std::function<bool(const std::exception&)> non_retryable;
  core::SleepFn sleep = core::real_sleep();
  core::CancelToken cancel = core::CancelToken::none();
};

// Runs `connect` (given the attempt's deadline) up to retries + 1 times,
// sleeping the i-th back-off (the last once the list is used up) between
// attempts. Throws CdpRetriesExhausted (nested on the last failure), a
// non-retryable error as it came, or core::Cancelled.
cdp::Browser connect_cdp_with_retry(const std::function<cdp::Browser(core::Deadline)>& connect,
                                    const std::string& target, const RetryOptions& options = {});

// Attaches to a DevTools address (60 s), falling back to the browser's own
// WebSocket; with retries above 0 the whole attach is retried with the
// attempt limit from CDP_RETRY_ATTEMPT_TIMEOUT (20 s).
cdp::Browser attach_chrome(const std::string& target, int retries = 0,
                           core::SleepFn sleep = core::real_sleep());

// The one cookie ensure of every short-lived take-over: on
// OwnerMismatchError it alerts ("cookie_owner_mismatch_force_swap") and
// ensures again with force_swap and reason + ":after_mismatch".
InjectResult ensure_cookie_with_mismatch_retry(CookieContext& context, int64_t owner,
                                               const std::optional<cdp::Page>& page,
                                               const std::string& reason,
                                               const std::string& cdp_url);

struct TakeOverOptions {
  bool inject_cookies = true;
  std::optional<int64_t> owner_user_id;  // absent: read only
  std::string cdp_url;                   // absent: CHROME_CDP_URL
  int cdp_connect_retries = 0;
  core::SleepFn retry_sleep = core::real_sleep();
};

class ChromeTakeOver {
 public:
  // Attaches and prepares the page. Throws the attach errors and
  // std::runtime_error when the browser has no page target it can use.
  explicit ChromeTakeOver(TakeOverOptions options);
  // Writes the cookies back (when the login was ensured for a local active
  // account and the page is not on a login address), then detaches. Chrome
  // keeps running. Never throws.
  ~ChromeTakeOver();
  ChromeTakeOver(const ChromeTakeOver&) = delete;
  ChromeTakeOver& operator=(const ChromeTakeOver&) = delete;

  cdp::Browser& browser();
  CookieContext& context();
  const cdp::Page& page() const { return *page_; }
  const std::string& cdp_url() const { return target_; }
  // True when outbound actions may run: the owner's login is established
  // in this Chrome.
  bool may_send() const;
  // The outcome of making the Chrome hold the owner's login; absent when
  // no owner was given or cookies are not injected.
  const std::optional<InjectResult>& owner_switch() const { return owner_switch_; }

 private:
  void write_back() noexcept;

  TakeOverOptions options_;
  std::string target_;
  std::shared_ptr<BrowserCookieContext> context_;
  std::optional<cdp::Page> page_;
  std::optional<int64_t> account_id_;
  std::optional<int64_t> server_account_id_;
  std::optional<InjectResult> owner_switch_;
};

// Brings the page to the chat index (through goto_boss, once more after
// 2 s when it is not on the site) and raises BossCookieExpired or
// BossRiskTriggered for a login, verification or risk page, or
// std::runtime_error "ensure_boss_chat 失败：page.url='<address>'".
void ensure_boss_chat(const cdp::Page& page, core::SleepFn sleep = core::real_sleep());

}  // namespace korvana::browser
