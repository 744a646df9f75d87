/*
 * Attaches to a running Chrome over its debugging address, puts the owner's site cookies in place,
 * picks a page to work on and stores the cookies again at the end. The ChromeTakeOver constructor
 * runs these steps in order through attach_chrome and ensure_cookie_with_mismatch_retry, and its
 * destructor calls write_back before it lets go of the connection. account_id_ links the two ends:
 * it is set after a cookie step that did not fail, and without it nothing is written back.
 * ensure_boss_chat works separately on a given page, opening the chat and turning login or
 * verification pages into typed errors.
 */
#include "src/browser/takeover/chrome_takeover.hpp"

#include <algorithm>

#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_context.hpp"
#include "src/browser/cookies/cookie_sources.hpp"
#include "src/browser/guards/overlays.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/guards/ws_endpoint.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"

namespace korvana::browser {
namespace {

auto takeover_log() { return core::logger("src.browser.takeover.chrome"); }

constexpr std::chrono::seconds kTakeoverAttachLimit{60};

// Marks the errors that another connection attempt cannot cure: an expired login or a risk check.
// The pointer form of dynamic_cast yields null instead of throwing and also matches derived
// classes.
bool takeover_is_site_error(const std::exception& e) {
  return dynamic_cast<const BossCookieExpired*>(&e) || dynamic_cast<const BossRiskTriggered*>(&e);
}

double takeover_elapsed(core::SteadyClock::time_point start) {
  return std::chrono::duration<double>(core::SteadyClock::now() - start).count();
}

// Attach once: the address, then the browser's own WebSocket.
cdp::Browser takeover_attach_once(const std::string& target, core::Deadline attempt) {
  try {
    // The connect may take 60 seconds or what is left of the attempt, whichever ends first. The
    // fallback below shares the same attempt deadline: if 12 of 20 seconds are spent here, it has
    // at most 8 left, less the time of the endpoint lookup.
    return cdp::Browser::connect(target, attempt.min(core::Deadline::after(kTakeoverAttachLimit)));
  } catch (const std::exception& e) {
    if (takeover_is_site_error(e)) throw;
    takeover_log()->warn(
        "[take_over_chrome] connect_over_cdp({}) 失败: {}，改走 WebSocket fallback", target,
        e.what());
  }
  std::string ws = resolve_ws_endpoint(target);
  return cdp::Browser::connect(ws, attempt.min(core::Deadline::after(kTakeoverAttachLimit)));
}

const char* const kLoginAddressMarkers[] = {"/user/?ka=bticket", "/web/user/login"};

// Matches a marker anywhere in the address, so host and further query parameters do not matter.
bool takeover_login_address(const std::string& url) {
  for (const char* m : kLoginAddressMarkers) {
    if (url.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The base class is initialised first, so the message is built from t before t is moved into
// target.
CdpRetriesExhausted::CdpRetriesExhausted(std::string t, int n)
    : std::runtime_error("CDP 连接重试 " + std::to_string(n) + " 次仍失败: " + t),
      target(std::move(t)),
      attempts(n) {}

// Leaves by returning a browser or by throwing. retries counts the attempts after the first one,
// so retries = 2 allows three connects, and each attempt gets a fresh deadline.
cdp::Browser connect_cdp_with_retry(const std::function<cdp::Browser(core::Deadline)>& connect,
                                    const std::string& target, const RetryOptions& o) {
  for (int i = 0;; ++i) {
    try {
      return connect(core::Deadline::after(o.attempt_timeout));
    } catch (const std::exception& e) {
      // Rethrown as it is, so that callers still see the original type rather than
      // CdpRetriesExhausted.
      if (takeover_is_site_error(e) || (o.non_retryable && o.non_retryable(e))) throw;
      if (i >= o.retries) {
        takeover_log()->error("[take_over_chrome] CDP 连接 {} 次均失败: {} ({})", i + 1, target,
                              e.what());
        // Nesting keeps the last connection error reachable through std::rethrow_if_nested.
        std::throw_with_nested(CdpRetriesExhausted(target, i + 1));
      }
      // The last entry repeats once the list runs out: a backoff of 1 and 3 seconds waits 1, 3, 3
      // and so on. An empty list means no wait.
      std::chrono::seconds wait =
          o.backoff.empty()
              ? std::chrono::seconds(0)
              : o.backoff[std::min<size_t>(static_cast<size_t>(i), o.backoff.size() - 1)];
      takeover_log()->warn("[take_over_chrome] CDP 连接第 {} 次失败 ({})，{}s 后重试: {}", i + 1,
                           target, wait.count(), e.what());
      o.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait), o.cancel);
    }
  }
}

cdp::Browser attach_chrome(const std::string& target, int retries, core::SleepFn sleep) {
  // Without retries there is one attempt and no overall deadline, though its connects keep their
  // 60-second cap. A failure surfaces as the original error, not as CdpRetriesExhausted.
  if (retries <= 0) return takeover_attach_once(target, core::Deadline::never());
  RetryOptions o;
  o.retries = retries;
  // The setting is in seconds and may have a fraction: 2.5 becomes 2500 ms. Text that is not a
  // number falls back to 20.
  o.attempt_timeout = std::chrono::milliseconds(static_cast<long long>(
      core::parse_double(env::get_nonempty("CDP_RETRY_ATTEMPT_TIMEOUT", "20")).value_or(20) *
      1000));
  o.sleep = sleep ? std::move(sleep) : core::real_sleep();
  // Capturing target by reference is sound because the callback is used within this call.
  return connect_cdp_with_retry(
      [&target](core::Deadline attempt) { return takeover_attach_once(target, attempt); }, target,
      o);
}

// The first pass does not force anything, so a browser holding another owner's cookies shows up as
// OwnerMismatchError. That triggers an alert and one forced pass; an error from the second pass
// goes to the caller.
InjectResult ensure_cookie_with_mismatch_retry(CookieContext& context, int64_t owner,
                                               const std::optional<cdp::Page>& page,
                                               const std::string& reason,
                                               const std::string& cdp_url) {
  EnsureOptions o;
  o.page = page;
  o.reason = reason;
  o.cdp_url = cdp_url;
  try {
    return ensure(context, owner, o);
  } catch (const OwnerMismatchError& e) {
    takeover_log()->warn(
        "[cookie_state.mismatch_retry] cdp={} chrome={} caller={} reason={} → push_alert + "
        "force_swap retry",
        e.cdp_url, e.chrome_owner, e.caller_target, reason);
    // The alert has its own try because a failed notification must not stop the forced pass.
    try {
      link::push_alert("warning", "BOSS Chrome cookie owner 不匹配, 强切覆盖",
                       "Chrome 当前 owner=" + std::to_string(e.chrome_owner) +
                           ", 本次 RPA 需要 owner=" + std::to_string(e.caller_target) +
                           ". 已强切, 请确认是否预期 (多 HR 客户端同时跑 boss_poll 时可能正常).",
                       "cookie_owner_mismatch_force_swap");
    } catch (const std::exception& alert_error) {
      takeover_log()->debug("[cookie_state.mismatch_retry] alert failed: {}", alert_error.what());
    }
    o.force_swap = true;
    // The suffix tells the forced pass apart from the first one wherever the reason is recorded.
    o.reason = reason + ":after_mismatch";
    return ensure(context, owner, o);
  }
}

// The order matters: the cookie step needs the context built from the browser, and it runs before
// a page is chosen. If a step throws, the destructor does not run, so a half-built takeover writes
// no cookies back.
ChromeTakeOver::ChromeTakeOver(TakeOverOptions options) : options_(std::move(options)) {
  const auto start = core::SteadyClock::now();
  target_ = options_.cdp_url.empty() ? config::config().chrome_cdp_url : options_.cdp_url;
  cdp::Browser browser = attach_chrome(target_, options_.cdp_connect_retries, options_.retry_sleep);
  takeover_log()->info("[take_over_chrome] attached {} in {:.2f}s", target_,
                       takeover_elapsed(start));
  context_ = std::make_shared<BrowserCookieContext>(browser);

  // Cookies are touched only when injection is asked for and the owner is known. With an unknown
  // owner the takeover goes on without them, and may_send stays false.
  if (options_.inject_cookies && options_.owner_user_id) {
    const int64_t owner = *options_.owner_user_id;
    InjectResult r = ensure_cookie_with_mismatch_retry(*context_, owner, std::nullopt,
                                                       "take_over_chrome", target_);
    owner_switch_ = r;
    // After a failed step account_id_ stays empty, which keeps the destructor from storing this
    // browser's cookies under the owner's account.
    if (r.action != "failed") {
      LocalAccountCookies local = load_active_account_cookies(owner);
      account_id_ = local.account_id;
      server_account_id_ = local.server_account_id;
    }
    takeover_log()->info("[take_over_chrome] cookie ensure {} ({}) in {:.2f}s", r.action, r.reason,
                         takeover_elapsed(start));
  } else if (options_.inject_cookies) {
    takeover_log()->warn("[take_over_chrome] owner 未知 → 只读接管，不注入 cookie、不发送 cdp={}",
                         target_);
  }

  // One 15-second budget is shared by listing the open pages and, if needed, opening a new one.
  const core::Deadline limit = core::Deadline::after(std::chrono::seconds(15));
  std::vector<cdp::Page> pages = attach_open_pages(browser, limit);
  // The first page on the site's domain wins, then the first open page, then a new blank tab. From
  // here on page_ holds a value.
  for (const auto& p : pages) {
    if (p.url().find(site_domain()) != std::string::npos) {
      page_ = p;
      break;
    }
  }
  if (!page_ && !pages.empty()) page_ = pages.front();
  if (!page_) page_ = browser.new_page("about:blank", limit);
  try {
    page_->evaluate(overlay_killer_js(), Json::array(),
                    core::Deadline::after(std::chrono::milliseconds(2000)));
  } catch (const std::exception&) {
    // The killer is a courtesy; a page that refuses it is still usable.
  }
  takeover_log()->info("[take_over_chrome] ready in {:.2f}s", takeover_elapsed(start));
}

ChromeTakeOver::~ChromeTakeOver() {
  // Must run before the resets below, since it reads the address from page_ and the cookies from
  // context_.
  if (account_id_ && options_.inject_cookies) write_back();
  // Detaching is dropping the last handle of the connection on this thread:
  // its destructor closes the socket and joins the connection's threads.
  // (An explicit disconnect first would let the close race the release.)
  page_.reset();
  context_.reset();
}

// The reference belongs to the context and must not outlive this object.
cdp::Browser& ChromeTakeOver::browser() { return context_->browser(); }
CookieContext& ChromeTakeOver::context() { return *context_; }

// Asked anew on each call rather than remembered, so a change in what outbound_allowed answers
// takes effect at once. Without an owner the answer is no.
bool ChromeTakeOver::may_send() const {
  return options_.owner_user_id && outbound_allowed(target_, *options_.owner_user_id);
}

// Called from the destructor, where an escaping exception would end the process, so failures are
// logged instead. Three checks can stop it: the page shows a login address, the identity is not
// confirmed, or there are no site cookies.
void ChromeTakeOver::write_back() noexcept {
  // Holds a value here: the destructor calls this only with account_id_ set, and that happens only
  // in the branch that checked the owner.
  const int64_t owner = *options_.owner_user_id;
  try {
    std::string url;
    try {
      // An address that cannot be read becomes empty and does not count as a login page; the
      // identity check below still applies.
      url = page_->url();
    } catch (const std::exception&) {
      url.clear();
    }
    // On a login page the session is probably gone, and storing its cookies would overwrite the
    // account's saved login.
    if (url.find("/web/user") != std::string::npos ||
        core::lower(url).find("login") != std::string::npos ||
        core::lower(url).find("bticket") != std::string::npos) {
      takeover_log()->warn(
          "[take_over_chrome] skip cookie writeback BA#{}: current page is login url={}",
          *account_id_, url);
      return;
    }
    if (!outbound_allowed(target_, owner)) {
      takeover_log()->warn("[take_over_chrome] skip cookie writeback BA#{}: owner={} 身份未确认",
                           *account_id_, owner);
      return;
    }
    Json site = site_cookies_of(context_->cookies(core::Deadline::after(std::chrono::seconds(5))));
    // An empty set would otherwise replace the stored cookies with nothing.
    if (site.empty()) return;
    domains::hr::repo::update_boss_account_cookies(*account_id_, site, owner, true,
                                                   "rpa_writeback");
    takeover_log()->info("[take_over_chrome] cookie writeback BA#{} 写回 {} 条", *account_id_,
                         site.size());
    // The local store is already updated at this point, so a failed push costs only the remote
    // copy. It needs both a server account id and a local device id.
    if (server_account_id_) {
      try {
        if (auto device = link::get_local_device_id()) {
          bool ok = account_lock()->push_cookies(*server_account_id_, *device, site);
          takeover_log()->info("[take_over_chrome] push 云端 sid={} {}", *server_account_id_,
                               ok ? "ok" : "失败(非锁持有者/网络)");
        }
      } catch (const std::exception& e) {
        takeover_log()->warn("[take_over_chrome] push 云端异常（不致命）: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    takeover_log()->warn("[take_over_chrome] cookie writeback 失败（不致命）: {}", e.what());
  }
}

// A normal return means that the page is on the site's domain and that neither its address nor the
// text read from it looked like a login or risk page. Callers can rely on the exception type:
// BossCookieExpired for a login page or a suspicious address, BossRiskTriggered for a check shown
// inside the page.
void ensure_boss_chat(const cdp::Page& page, core::SleepFn sleep) {
  if (!sleep) sleep = core::real_sleep();
  const std::string chat_index = site_url("/web/chat/index");
  goto_boss(page, chat_index, "ensure_boss_chat");
  // The pause gives a redirect time to show in the address before it is judged.
  sleep(std::chrono::milliseconds(800), core::CancelToken::none());
  // An unreadable address becomes empty and so counts as off the site, which leads to the second
  // navigation instead of an immediate error.
  auto current = [&page] {
    try {
      return page.url();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  if (current().find(site_domain()) == std::string::npos) {
    sleep(std::chrono::milliseconds(2000), core::CancelToken::none());
    goto_boss(page, chat_index, "ensure_boss_chat.retry");
    if (current().find(site_domain()) == std::string::npos) {
      throw std::runtime_error("ensure_boss_chat 失败：page.url='" + current() + "'");
    }
  }
  std::string text;
  try {
    Json v = page.evaluate("() => (document.body ? document.body.innerText : '').slice(0, 800)",
                           Json::array(), core::Deadline::after(std::chrono::milliseconds(3000)));
    if (v.is_string()) text = core::utf8_prefix(v.get<std::string>(), 800);
  } catch (const std::exception&) {
    // With no text the verdict rests on the address alone.
    text.clear();
  }
  const std::string url = current();
  auto kind = detect_risk_in_body(text, url);
  if (!kind) return;
  // Running the check again without the text shows whether the address alone raised the alarm. If
  // so, the markers separate a login page from a verification page, which need different messages
  // but share one error type.
  if (detect_risk_in_body("", url)) {
    if (takeover_login_address(url)) {
      throw BossCookieExpired("BOSS web redirect 到登录页 url='" + url +
                              "'，cookie 已失效；HR 需到本机 /console 重新扫码");
    }
    throw BossCookieExpired("BOSS web redirect 到风控验证页 url='" + url +
                            "'，需人工验证；HR 需到本机 /console 处理");
  }
  if (*kind == SiteErrorKind::kCookieExpired) {
    throw BossCookieExpired("BOSS page body 是登录页 url='" + url + "'，cookie 已失效");
  }
  // Looks up the phrase for the message only; the verdict is already made, and hit stays empty if
  // no listed phrase is found.
  std::string hit;
  for (const auto& phrase : risk_inline_phrases()) {
    if (text.find(phrase) != std::string::npos) {
      hit = phrase;
      break;
    }
  }
  throw BossRiskTriggered("BOSS inline 风控验证（关键词「" + hit + "」）url='" + url +
                          "'；HR 需到 BOSS 完成验证");
}

}  // namespace korvana::browser
