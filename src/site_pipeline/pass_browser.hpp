// The owner's browser for one polling pass: set up once (the owner's
// login in its Chrome, the chat page open), then one scope page at a time.
// In pooled mode each scope page holds the account's page lock only while
// it lives and writes the fresh cookies back when released; in the legacy
// mode the shared Chrome is taken over under the global browser lock for
// the whole pass.
//
//   auto browser = open_owner_browser(owner, account);   // may throw BossCookieExpired
//   { auto scope = browser->scope_page(); scope->agent().switch_job_filter("销售"); }
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"

namespace korvana::site_pipeline {

class ScopePage {
 public:
  virtual ~ScopePage() = default;
  virtual browser::BrowserAgent& agent() = 0;
  // The meta record of the agent's last full list scan (null before one).
  virtual Json last_fetch_meta() const = 0;
};

class OwnerBrowser {
 public:
  virtual ~OwnerBrowser() = default;
  // The page for one scope; the page lock is held while it lives.
  virtual std::unique_ptr<ScopePage> scope_page() = 0;
};

// Sets up the owner's Chrome: pooled for an account with a server account
// id (a pool failure is a warning and falls back to the legacy mode),
// otherwise the shared Chrome. Throws BossCookieExpired "BOSS 未登录（cookie
// 可能失效，请到本机 /console 重新扫码）" when the page is not logged in.
std::unique_ptr<OwnerBrowser> open_owner_browser(int64_t owner_user_id,
                                                 const std::optional<Json>& account);

// The check before a one-off polling run: when the run would take over the
// shared Chrome (the owner, or with none every owner of this client, has
// no pooled account) and its DevTools address (CHROME_CDP_URL) does not
// answer within `limit`, the refusal text naming that address; nothing
// otherwise. Scheduled runs keep their connection retries instead.
std::optional<std::string> one_off_chrome_refusal(std::optional<int64_t> owner_user_id,
                                                  std::chrono::milliseconds limit);

}  // namespace korvana::site_pipeline
