/*
 * Attaches to a Chrome over its DevTools address, settles on one page of the recruiting site and
 * lends that page out under a lock. acquire() tests the page and, when the test fails, drops the
 * connection and runs bootstrap(), which attaches, picks a page, looks at the login, sweeps
 * overlays, publishes the new state and starts the keep-alive thread. Page, context and address
 * are shared under state_mu_; methods copy them out and do slow browser work on the copies.
 * Switching the login and writing cookies back need a bootstrapped session, so they belong inside
 * a lease. SessionPool maps each account id to its single session.
 */
#include "src/browser/session/browser_session.hpp"

#include <pthread.h>

#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_context.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/cookies/cookie_sources.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/guards/ws_endpoint.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/rpa_pause.hpp"

namespace korvana::browser {
namespace {

auto session_log() { return core::logger("src.browser.session"); }

constexpr std::chrono::seconds kAttachLimit{60};
constexpr std::chrono::milliseconds kSessionCookieLimit{5000};

// healthy() refuses a page with such an address, and bootstrap() closes such tabs once it has
// found a site page.
bool session_blank_address(const std::string& url) {
  return url.empty() || url == "about:blank" || url == "chrome://newtab/";
}

// Attaches to `address`, falling back to the browser's own WebSocket.
cdp::Browser attach_session_browser(const std::string& address) {
  try {
    return cdp::Browser::connect(address, core::Deadline::after(kAttachLimit));
  } catch (const BossCookieExpired&) {
    // Both site errors go to the caller as they are and do not lead to the second attach below.
    throw;
  } catch (const BossRiskTriggered&) {
    throw;
  } catch (const std::exception& e) {
    session_log()->warn("[session] connect_over_cdp({}) 失败: {}，改走 WebSocket fallback", address,
                        e.what());
  }
  // The fallback gets a fresh 60 s, so a slow first attempt does not eat into it. A failure here
  // reaches the caller.
  return cdp::Browser::connect(resolve_ws_endpoint(address), core::Deadline::after(kAttachLimit));
}

void session_name_thread(const std::string& name) {
  // Linux refuses a thread name longer than 15 bytes plus the null. "keepalive" takes 9 of them,
  // so an id such as 1234567 shows as "keepalive123456".
  pthread_setname_np(pthread_self(), core::utf8_prefix(name, 15).c_str());
}

}  // namespace

// The addresses are looked up by lambdas at every bootstrap, so a Chrome that comes back on
// another port is found. The lock's clock and sleep stay empty here, and LoopBoundLock puts in its
// own.
SessionEnv default_session_env() {
  SessionEnv env;
  env.pooled_address = [](int64_t sid) {
    return devtools_address(ensure_chrome_for_account(sid).port);
  };
  env.shared_address = [] { return config::config().chrome_cdp_url; };
  env.primary_user_id = [] { return link::get_local_primary_user_id(); };
  env.sleep = core::real_sleep();
  return env;
}

BrowserSession::BrowserSession(std::optional<int64_t> sid, SessionEnv env)
    : sid_(sid), env_(std::move(env)) {
  // An environment built by hand may leave this empty, and bootstrap() calls it without checking.
  if (!env_.sleep) env_.sleep = core::real_sleep();
  if (sid_) {
    // Stays null for the legacy session; lock() and keepalive_loop() tell the two kinds apart by
    // that.
    account_lock_ = std::make_unique<LoopBoundLock>("sid=" + std::to_string(*sid_), env_.lock_clock,
                                                    env_.lock_sleep);
  }
}

BrowserSession::~BrowserSession() {
  // The keep-alive thread works on this object, so it has to end before the members go. It also
  // takes state_mu_, so joining it with that mutex held could deadlock. The dialog handler
  // captures `this` too, hence the dropped subscription.
  stop_keepalive();
  std::lock_guard g(state_mu_);
  dialog_sub_.reset();
}

LoopBoundLock& BrowserSession::lock() {
  return account_lock_ ? *account_lock_ : global_browser_lock();
}

std::string BrowserSession::lookup_address() {
  return sid_ ? env_.pooled_address(*sid_) : env_.shared_address();
}

bool BrowserSession::is_active() const {
  std::lock_guard g(state_mu_);
  return page_.has_value();
}

std::string BrowserSession::connected_address() const {
  std::lock_guard g(state_mu_);
  return address_;
}

bool BrowserSession::healthy(const std::string& label) {
  std::optional<cdp::Page> page;
  std::shared_ptr<BrowserCookieContext> ctx;
  {
    // Copied out so that the pings below, which may take 10 s together, do not hold state_mu_
    // against other readers.
    std::lock_guard g(state_mu_);
    page = page_;
    ctx = context_;
  }
  try {
    if (!page || !ctx || page->is_closed() || session_blank_address(page->url()) ||
        !ctx->browser().connected())
      return false;
  } catch (const std::exception&) {
    // A page that cannot even report its state counts as unhealthy rather than as an error for
    // acquire().
    return false;
  }
  // A page that is only slow gets a second, longer chance. Any answer to the ping counts; a hung
  // page costs about 2 s + 8 s before acquire() rebuilds the connection.
  for (auto limit : {std::chrono::milliseconds(2000), std::chrono::milliseconds(8000)}) {
    try {
      page->evaluate("1", Json::array(), core::Deadline::after(limit));
      return true;
    } catch (const std::exception& e) {
      if (limit.count() == 8000) {
        session_log()->warn("[session] evaluate ping 两次(2s+8s)均超时/失败 ({})，强制重 bootstrap",
                            e.what());
      }
    }
  }
  (void)label;
  return false;
}

void BrowserSession::reset_connection(const std::string& reason) {
  // Stopped before the state is cleared, because the loop may be pinging the page that is about to
  // go.
  stop_keepalive();
  std::shared_ptr<BrowserCookieContext> ctx;
  std::string address;
  {
    std::lock_guard g(state_mu_);
    dialog_sub_.reset();
    // Moved out under the mutex and destroyed after it is released, so that readers of the state
    // do not wait while the connection closes.
    ctx = std::move(context_);
    context_.reset();
    page_.reset();
    address = std::move(address_);
    address_.clear();
  }
  // Dropping the last handle closes the connection on this thread and joins
  // its threads; pages handed out earlier fail with "Target closed".
  ctx.reset();
  // The address is empty on a session that has not connected yet, and then there is nothing to
  // invalidate.
  if (!address.empty()) invalidate(address, reason);
}

BrowserSession::Lease BrowserSession::acquire(const std::string& label,
                                              const core::CancelToken& cancel) {
  // Held in a local first: when bootstrap() throws, unwinding frees the lock. On success the guard
  // moves into the lease, which then keeps the lock until it ends.
  LoopBoundLock::Guard guard(lock(), label, cancel);
  if (!healthy(label)) {
    reset_connection("session.acquire.rebootstrap");
    bootstrap();
  }
  std::lock_guard g(state_mu_);
  return Lease(std::move(guard), *page_, address_);
}

// Runs with the session's lock held and the old connection already dropped. The members are set
// only near the end, so a throw while attaching, listing pages or navigating leaves the session
// without a page and the next acquire() starts over.
void BrowserSession::bootstrap() {
  const std::string address = lookup_address();
  cdp::Browser browser = attach_session_browser(address);
  auto ctx = std::make_shared<BrowserCookieContext>(browser);
  // One deadline shared by listing the pages, closing blank tabs and opening a new one; time spent
  // on the first is gone for the others.
  const core::Deadline limit = core::Deadline::after(std::chrono::seconds(15));

  std::vector<cdp::Page> pages = attach_open_pages(browser, limit);
  std::optional<cdp::Page> chosen;
  // The first chat page wins and ends the scan; failing that, the first page on the site is taken.
  // With a job page, a blank tab and a chat page open, the chat page is chosen, the blank tab is
  // closed and the job page stays.
  for (const auto& p : pages) {
    if (p.url().find(site_domain()) == std::string::npos) continue;
    if (p.url().find("chat/index") != std::string::npos) {
      chosen = p;
      break;
    }
    if (!chosen) chosen = p;
  }
  if (chosen) {
    for (const auto& p : pages) {
      if (p.target_id() == chosen->target_id() || !session_blank_address(p.url())) continue;
      try {
        session_log()->info("[session] 关掉游离空白 tab({})", p.url());
        p.close(limit);
      } catch (const std::exception&) {
        // A tab that will not close stays; it does no harm.
      }
    }
  } else {
    session_log()->warn("[session] 没有 BOSS 页面，新开一个 tab");
    chosen = browser.new_page("about:blank", limit);
    goto_boss(*chosen, site_url("/web/chat/index"), "session.bootstrap.new_page");
  }

  if (auto owner = env_.primary_user_id ? env_.primary_user_id() : std::nullopt) {
    // A mismatch or a failed login step is logged and the bootstrap goes on, so a lease alone does
    // not prove whose login the Chrome holds. Callers that depend on the owner use
    // require_account().
    try {
      EnsureOptions o;
      o.page = chosen;
      o.reason = "session.acquire.bootstrap";
      o.cdp_url = address;
      o.server_account_id = sid_;
      // Set for account sessions and clear for the legacy one; ensure_account() leaves it at its
      // default.
      o.discover_only = sid_.has_value();
      ensure(*ctx, *owner, o);
    } catch (const OwnerMismatchError& e) {
      session_log()->warn(
          "[session.acquire.bootstrap] cookie owner mismatch chrome={} caller={}; 保留 Chrome "
          "现状, "
          "等上层 ensure_account 显式决策",
          e.chrome_owner, e.caller_target);
    } catch (const std::exception& e) {
      session_log()->warn("[session.acquire.bootstrap] login step failed: {}", e.what());
    }
  } else {
    session_log()->warn("[session.acquire.bootstrap] 本机用户未知，不动 Chrome 登录态 cdp={}",
                        address);
  }

  try {
    sweep_promotions(*ctx, "即时", "[session]");
    // The second sweep reaches overlays that appear after the first. This wait does not follow the
    // caller's cancel token, so a cancelled acquire() still sits it out.
    env_.sleep(std::chrono::milliseconds(2500), core::CancelToken::none());
    sweep_promotions(*ctx, "延迟", "[session]");
  } catch (const std::exception& e) {
    session_log()->warn("[session] overlay killer 注入失败（不致命）：{}", e.what());
  }

  // The handler captures `this`, so the subscription must be dropped before the session dies;
  // reset_connection() and the destructor do that. It takes none of the session's mutexes.
  cdp::Subscription sub = chosen->on_dialog([this](cdp::Dialog& d) { handle_dialog(d); });
  {
    // Set together under one lock, so that a reader sees the page, context and address of the same
    // connection.
    std::lock_guard g(state_mu_);
    context_ = ctx;
    page_ = chosen;
    address_ = address;
    dialog_sub_ = std::move(sub);
  }
  session_log()->info("[session] BOSS session 初始化完成: {}", address);
  // Comes last because the loop ends at once when it finds no page_.
  start_keepalive();
}

void BrowserSession::handle_dialog(cdp::Dialog& dialog) {
  const std::string message = dialog.message();
  session_log()->warn("[dialog] BOSS 弹 {}: '{}' → 自动 dismiss", dialog.type(),
                      core::utf8_prefix(message, 200));
  try {
    // Answered before any alerting, since an open JavaScript dialog blocks the page's scripts. The
    // text was read beforehand, and a failed dismiss does not stop the alert.
    dialog.dismiss();
  } catch (const std::exception& e) {
    session_log()->warn("[dialog] dismiss 失败: {}", e.what());
  }
  try {
    // The placeholder is only for the alert's reader; the keyword check below gets the raw
    // message.
    const std::string shown = message.empty() ? "(空)" : message;
    // A matching keyword pauses the automation before the critical alert goes out; any other
    // dialog only brings a warning and work continues.
    if (auto hit = link::check_risk_in_message(message)) {
      link::pause(link::kDefaultPauseSeconds, "BOSS dialog: " + core::utf8_prefix(message, 80));
      link::push_alert("critical", "BOSS 风控触发 - RPA 已暂停",
                       "匹配关键词「" + *hit + "」: " + shown +
                           "\n请扫码登录 BOSS 过验证，然后在 SPA 点「✓ 恢复 RPA」",
                       "rpa_paused");
    } else {
      link::push_alert("warning", "BOSS 弹出风控提示", shown, "dialog");
    }
  } catch (const std::exception&) {
    // The dialog is gone either way; a failed pause or alert is not retried.
  }
}

InjectResult BrowserSession::ensure_account(int64_t owner, bool force_swap) {
  std::shared_ptr<BrowserCookieContext> ctx;
  std::optional<cdp::Page> page;
  std::string address;
  {
    std::lock_guard g(state_mu_);
    ctx = context_;
    page = page_;
    address = address_;
  }
  // Answers "failed" instead of bootstrapping, because connecting is left to acquire(), which
  // holds the lock for it.
  if (!ctx || !page) {
    session_log()->warn("[session.ensure_account] session 尚未 bootstrap，无法确认 owner={} 的登录",
                        owner);
    return {"failed", owner, 0, "session_not_bootstrapped"};
  }
  // With 7 recorded for this address and 9 wanted, the server lock of 7 is released before the
  // switch. When the recorded owner is already the wanted one, its lock stays.
  if (auto previous = current_owner(address); previous && *previous != owner) {
    release_owner_lock(*previous);
  }
  EnsureOptions o;
  o.page = page;
  o.reason = "session.ensure_account";
  o.cdp_url = address;
  o.server_account_id = sid_;
  o.force_swap = force_swap;
  return ensure(*ctx, owner, o);
}

// Two things lead to the forced attempt: a thrown mismatch and an outcome that owner_ensured()
// rejects. Other exceptions leave at once. The forced call stands outside the try, so whatever it
// throws reaches the caller.
InjectResult BrowserSession::require_account(int64_t owner, const std::string& tag) {
  std::string first;
  try {
    InjectResult r = ensure_account(owner);
    if (owner_ensured(r)) return r;
    first = r.reason;
  } catch (const OwnerMismatchError& e) {
    first = e.what();
  }
  session_log()->warn("[{}] ensure_account(owner={}) mismatch,force_swap 强切：{}", tag, owner,
                      core::utf8_prefix(first, 80));
  InjectResult r = ensure_account(owner, true);
  if (owner_ensured(r)) return r;
  session_log()->error("[{}] force_swap 仍失败,中止(拒绝用错账号)：{}", tag, r.reason);
  throw OwnerNotEnsured(owner, r.reason);
}

void release_owner_server_lock(int64_t owner) {
  try {
    auto lock = account_lock();
    auto row = domains::hr::repo::get_active_boss_account(owner);
    // Without an active account, or with one that has no server id, there is no server lock to
    // name.
    if (!row || !(*row)["server_account_id"].is_number_integer()) return;
    const int64_t sid = (*row)["server_account_id"].get<int64_t>();
    try {
      // The heartbeat ends before the release, so that it does not go on renewing a lock that is
      // being given up.
      lock->stop_heartbeat(sid);
      lock->clear_lock_lost(sid);
    } catch (const std::exception&) {
      // A heartbeat that cannot be stopped lapses with its lease.
    }
    auto device = link::get_local_device_id();
    // release() must name the device; without an id only the heartbeat has been stopped.
    if (!device) return;
    lock->release(sid, *device);
  } catch (const std::exception& e) {
    session_log()->warn("[session] cloud lock release 异常 owner={}: {}", owner, e.what());
  }
}

void BrowserSession::release_owner_lock(int64_t owner) { release_owner_server_lock(owner); }

void BrowserSession::writeback_cookies() {
  if (!sid_) return;
  std::shared_ptr<BrowserCookieContext> ctx;
  std::string address;
  {
    std::lock_guard g(state_mu_);
    ctx = context_;
    address = address_;
  }
  if (!ctx || address.empty()) return;
  auto owner = current_owner(address);
  if (!owner) return;
  try {
    // A login adopted from a browser of unknown owner is never stored
    // under the recorded owner.
    if (!outbound_allowed(address, *owner)) {
      session_log()->warn("[session] cookie 回写跳过: owner={} 身份未确认 sid={}", *owner, *sid_);
      return;
    }
    Json site = site_cookies_of(ctx->cookies(core::Deadline::after(kSessionCookieLimit)));
    // Without this check a logged-out browser would overwrite the stored login with cookies that
    // hold none.
    if (!has_login_cookie(site)) return;
    // Shown in the log when the owner has no active account. The push to the server still happens
    // then, but an exception while storing skips it.
    std::string account = "None";
    if (auto row = domains::hr::repo::get_active_boss_account(*owner)) {
      int64_t id = (*row)["id"].get<int64_t>();
      account = std::to_string(id);
      domains::hr::repo::update_boss_account_cookies(id, site, *owner, true, "session_writeback");
    }
    if (auto device = link::get_local_device_id()) {
      account_lock()->push_cookies(*sid_, *device, site);
    }
    session_log()->info("[session] cookie 回写+推云端 sid={} ba={} ({} 条)", *sid_, account,
                        site.size());
  } catch (const std::exception& e) {
    session_log()->warn("[session] cookie 回写/推云端失败（不致命）: {}", e.what());
  }
}

void BrowserSession::close() {
  // Serialises concurrent closes. The session's own lock is not taken, so a lease holder can close
  // without waiting on itself.
  std::lock_guard close_guard(close_mu_);
  stop_keepalive();
  const std::string address = connected_address();
  // Read before reset_connection() clears the address it is looked up by. The cookies go out next,
  // while the connection and the owner's server lock still exist; only then are those two given
  // up.
  std::optional<int64_t> owner = address.empty() ? std::nullopt : current_owner(address);
  writeback_cookies();
  if (owner) release_owner_lock(*owner);
  reset_connection("session.close");
  session_log()->info("[session] 已释放");
}

void BrowserSession::start_keepalive() {
  std::lock_guard g(keepalive_mu_);
  // A loop that ended by itself stays joinable until stop_keepalive() collects it, and blocks a
  // new start until then. acquire() meets this by calling reset_connection() before bootstrap().
  if (keepalive_.joinable()) return;
  // A cancelled token cannot serve the next thread. The loop gets its own copy, so replacing the
  // member later does not affect it.
  keepalive_stop_ = core::CancelToken();
  keepalive_ = context::spawn([this, stop = keepalive_stop_] { keepalive_loop(stop); });
}

void BrowserSession::stop_keepalive() {
  std::thread t;
  {
    std::lock_guard g(keepalive_mu_);
    keepalive_stop_.cancel();
    // Moved out so that the join runs without keepalive_mu_; a second caller finds nothing to
    // join.
    t = std::move(keepalive_);
  }
  // A thread cannot join itself, so a stop that runs on the keep-alive thread falls through to the
  // detach.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
}

void BrowserSession::keepalive_loop(core::CancelToken stop) {
  session_name_thread("keepalive" + (sid_ ? std::to_string(*sid_) : std::string()));
  try {
    while (!stop.cancelled()) {
      std::optional<cdp::Page> page;
      {
        std::lock_guard g(state_mu_);
        page = page_;
      }
      // Ending here is final for this thread; the next bootstrap starts another.
      if (!page || page->is_closed()) return;
      if (!account_lock_) return;  // the legacy session is kept by its users
      // A busy lock means that someone is using the page, so this round is skipped instead of
      // queueing against real work.
      if (account_lock_->try_acquire("session_keepalive_sid" + std::to_string(*sid_))) {
        try {
          // Passing `stop` lets a cancel cut the ping short, so stop_keepalive() need not wait out
          // the 3 s.
          page->evaluate("Date.now()", Json::array(),
                         core::Deadline::after(std::chrono::milliseconds(3000)), stop);
        } catch (const core::Cancelled& e) {
          account_lock_->release();  // stopped mid-ping: the lock goes back first
          session_log()->debug("[session] keepalive ping failed, keep-alive ends: {}", e.what());
          return;
        } catch (const std::exception& e) {
          // try_acquire() gives no guard, so every way out of the ping has to release by hand; a
          // missed one would block acquire() for good.
          account_lock_->release();
          session_log()->debug("[session] keepalive ping failed, keep-alive ends: {}", e.what());
          return;
        }
        account_lock_->release();
      }
      // Waits with the lock free, so users can take the page between pings.
      core::sleep_for(env_.keepalive_interval, stop);
    }
  } catch (const core::Cancelled&) {
    // Stopped by the session.
  }
}

SessionPool::SessionPool(std::function<SessionEnv()> env) : env_(std::move(env)) {}

std::shared_ptr<BrowserSession> SessionPool::get_for_account(std::optional<int64_t> sid) {
  // Held across lookup and creation, so two callers asking for one id get the same session. That
  // stays short because constructing a session does not connect.
  std::lock_guard g(mu_);
  if (!sid || *sid == 0) {
    if (!legacy_) legacy_ = std::make_shared<BrowserSession>(std::nullopt, env_());
    return legacy_;
  }
  auto it = sessions_.find(*sid);
  if (it != sessions_.end()) return it->second;
  auto s = std::make_shared<BrowserSession>(*sid, env_());
  sessions_.emplace(*sid, s);
  session_log()->info("[session_pool] new _BrowserSession sid={}", *sid);
  return s;
}

void SessionPool::close_for_account(int64_t sid) {
  std::shared_ptr<BrowserSession> s;
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    // Taken out of the map before closing, since close() talks to the browser and the server and
    // would otherwise hold up every other request to the pool. A request for this id meanwhile
    // creates a new session.
    s = std::move(it->second);
    sessions_.erase(it);
  }
  try {
    s->close();
  } catch (const std::exception&) {
    // A close that fails leaves nothing the pool still refers to.
  }
}

// A snapshot in ascending order of id; the legacy session is not listed.
std::vector<int64_t> SessionPool::list_sids() const {
  std::lock_guard g(mu_);
  std::vector<int64_t> out;
  for (const auto& [sid, s] : sessions_) out.push_back(sid);
  return out;
}

SessionPool& session_pool() {
  static SessionPool pool;
  return pool;
}

}  // namespace korvana::browser
