#include "src/site_pipeline/pass_browser.hpp"

#include "src/browser/accounts/devtools_raw.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/browser/takeover/chrome_takeover.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/device.hpp"

namespace korvana::site_pipeline {
namespace {

auto& pass_browser_log() {
  static auto l = core::logger("src.site_pipeline.pass_browser");
  return l;
}

constexpr const char* kPassBrowserNotLoggedIn = "BOSS 未登录（cookie 可能失效，请到本机 /console 重新扫码）";

browser::site_agent::LocalAgentOptions pass_browser_agent_options(const std::string& cdp_url,
                                                                  int64_t owner) {
  browser::site_agent::LocalAgentOptions o;
  o.chat.cdp_url = cdp_url;
  o.owner_user_id = owner;
  return o;
}

// The setup step: the chat page open and logged in.
void pass_browser_setup(const browser::cdp::Page& page) {
  browser::ensure_boss_chat(page);
  if (!browser::is_logged_in(page)) {
    pass_browser_log()->error("[BOSS poll] {}", kPassBrowserNotLoggedIn);
    throw browser::BossCookieExpired(kPassBrowserNotLoggedIn);
  }
}

// Throws OwnerNotEnsured when the Chrome cannot be made to hold the owner's
// login: the pass never works on another recruiter's account.
void pass_browser_ensure(browser::BrowserSession& s, int64_t owner) { s.require_account(owner, "BOSS poll"); }

class PooledScopePage : public ScopePage {
 public:
  PooledScopePage(std::shared_ptr<browser::BrowserSession> session, int64_t owner)
      : session_(std::move(session)), lease_(session_->acquire("boss_poll_scope")) {
    pass_browser_ensure(*session_, owner);
    browser::ensure_boss_chat(lease_.page());
    agent_.emplace(lease_.page(), pass_browser_agent_options(lease_.cdp_url(), owner));
  }
  ~PooledScopePage() override {
    try {
      session_->writeback_cookies();
    } catch (const std::exception& e) {
      pass_browser_log()->warn("[BOSS poll] cookie 回写/推云端失败（不致命）: {}", e.what());
    }
  }
  browser::BrowserAgent& agent() override { return *agent_; }
  Json last_fetch_meta() const override { return agent_->last_fetch_meta(); }

 private:
  std::shared_ptr<browser::BrowserSession> session_;
  browser::BrowserSession::Lease lease_;
  std::optional<browser::site_agent::LocalBrowserAgent> agent_;
};

class PooledOwnerBrowser : public OwnerBrowser {
 public:
  PooledOwnerBrowser(std::shared_ptr<browser::BrowserSession> session, int64_t owner)
      : session_(std::move(session)), owner_(owner) {
    auto lease = session_->acquire("boss_poll_setup");
    pass_browser_ensure(*session_, owner_);
    pass_browser_setup(lease.page());
  }
  std::unique_ptr<ScopePage> scope_page() override {
    return std::make_unique<PooledScopePage>(session_, owner_);
  }

 private:
  std::shared_ptr<browser::BrowserSession> session_;
  int64_t owner_;
};

class LegacyScopePage : public ScopePage {
 public:
  explicit LegacyScopePage(browser::site_agent::LocalBrowserAgent& agent) : agent_(agent) {}
  browser::BrowserAgent& agent() override { return agent_; }
  Json last_fetch_meta() const override { return agent_.last_fetch_meta(); }

 private:
  browser::site_agent::LocalBrowserAgent& agent_;
};

class LegacyOwnerBrowser : public OwnerBrowser {
 public:
  explicit LegacyOwnerBrowser(int64_t owner)
      : guard_(browser::global_browser_lock(), "boss_poll_legacy"),
        takeover_(browser::TakeOverOptions{
            .inject_cookies = true,
            .owner_user_id = owner,
            .cdp_url = "",
            .cdp_connect_retries = static_cast<int>(env::get_int("CDP_RETRY_ATTEMPTS", 3))}) {
    if (const auto& r = takeover_.owner_switch(); r && !browser::owner_ensured(*r)) {
      pass_browser_log()->error("[BOSS poll] owner={} 登录态无法确认，中止本轮: {}", owner, r->reason);
      throw browser::OwnerNotEnsured(owner, r->reason);
    }
    pass_browser_setup(takeover_.page());
    agent_.emplace(takeover_.page(), pass_browser_agent_options(takeover_.cdp_url(), owner));
  }
  std::unique_ptr<ScopePage> scope_page() override {
    return std::make_unique<LegacyScopePage>(*agent_);
  }

 private:
  browser::LoopBoundLock::Guard guard_;
  browser::ChromeTakeOver takeover_;
  std::optional<browser::site_agent::LocalBrowserAgent> agent_;
};

}  // namespace

std::unique_ptr<OwnerBrowser> open_owner_browser(int64_t owner_user_id,
                                                 const std::optional<Json>& account) {
  std::optional<int64_t> sid;
  if (account && account->contains("server_account_id") &&
      (*account)["server_account_id"].is_number_integer())
    sid = (*account)["server_account_id"].get<int64_t>();
  if (sid) {
    bool pooled = false;
    try {
      browser::ensure_chrome_for_account(*sid, "owner_" + std::to_string(owner_user_id));
      pooled = true;
    } catch (const std::exception& e) {
      pass_browser_log()->warn("[BOSS poll] Chrome 池路由失败，改用共享 Chrome: {}", e.what());
    }
    if (pooled)
      return std::make_unique<PooledOwnerBrowser>(browser::session_pool().get_for_account(sid),
                                                  owner_user_id);
  }
  return std::make_unique<LegacyOwnerBrowser>(owner_user_id);
}

namespace {

bool pass_browser_pooled(const std::optional<Json>& account) {
  return account && account->contains("server_account_id") &&
         (*account)["server_account_id"].is_number_integer();
}

}  // namespace

std::optional<std::string> one_off_chrome_refusal(std::optional<int64_t> owner_user_id,
                                                  std::chrono::milliseconds limit) {
  bool shared = true;
  if (owner_user_id) {
    shared = !pass_browser_pooled(domains::hr::repo::get_active_boss_account(*owner_user_id));
  } else if (auto me = link::get_local_primary_user_id()) {
    // The run for every owner works each pooled account of this client's
    // user; without one it takes over the shared Chrome for that user.
    for (const auto& a : domains::hr::repo::list_boss_accounts(*me))
      if (json_str(a, "status") == "ok" && pass_browser_pooled(a)) shared = false;
  } else {
    return std::nullopt;  // no user bound: the run skips itself
  }
  if (!shared) return std::nullopt;
  const std::string target = config::config().chrome_cdp_url;
  if (browser::endpoint_answers(target, limit)) return std::nullopt;
  return "Chrome 调试地址 " + target +
         " 无响应：请先用远程调试端口启动 Chrome（或检查 CHROME_CDP_URL），再触发本次轮询";
}

}  // namespace korvana::site_pipeline
