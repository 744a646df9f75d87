/*
 * Finds the login cookies stored for an account owner and puts them into a browser context.
 * resolve_boss_cookies reads the owner's database row, may claim the account's cookies from the
 * server under a lock, and otherwise chooses between the row's own copy, the cookie file and
 * nothing. The result keeps its stored form until to_browser_cookies reshapes it for
 * add_cookies_to_context. inject_boss_cookies joins these steps directly, while swap_boss_account
 * puts a login guard before them and a clean-up of cookies, page storage and promotions around
 * them. The mutex-guarded sleep function is the only state kept here between calls.
 */
#include "src/browser/cookies/cookie_sources.hpp"

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/overlays.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"

namespace korvana::browser {
namespace {

auto loader_log() { return core::logger("src.browser.cookies.cookie_loader"); }
auto swap_log() { return core::logger("src.browser.cookies.swap_account"); }

// Each browser call gets a fresh deadline of this length, so the limits add up: clearing cookies,
// clearing two storages and adding cookies in swap_boss_account may take 4 x 5 = 20 s before
// navigation starts.
constexpr std::chrono::milliseconds kCookieCallLimit{5000};

std::mutex swap_sleep_mu;
core::SleepFn& swap_sleep_slot() {
  static core::SleepFn sleep = core::real_sleep();
  return sleep;
}

}  // namespace

// Returns a copy made under the lock, so the caller sleeps with the mutex already released and a
// replacement need not wait for a running sleep.
core::SleepFn swap_sleep() {
  std::lock_guard g(swap_sleep_mu);
  return swap_sleep_slot();
}

namespace {

// Null, text and fractional values count as absent. For `server_account_id` that means no claim is
// made for the owner.
std::optional<int64_t> sources_int_column(const Json& row, const char* name) {
  if (row.contains(name) && row[name].is_number_integer()) return row[name].get<int64_t>();
  return std::nullopt;
}

// A claim refused by the server itself: the lock is held elsewhere, or any
// other 4xx (an authorisation refusal among them). Such a refusal never
// degrades to the local copy.
bool sources_claim_refused(const ClaimOutcome& claim) {
  if (claim.error == "locked") return true;
  return claim.error == "http_error" && claim.status >= 400 && claim.status < 500;
}

// A number of a stored record's field, when present and numeric.
std::optional<double> sources_number_field(const Json& record, const char* name) {
  if (!record.contains(name)) return std::nullopt;
  const Json& v = record[name];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::parse_double(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool sources_flag_field(const Json& record, const char* name) {
  if (!record.contains(name)) return false;
  const Json& v = record[name];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return false;
}

// A value that is not a string is kept as its JSON text, so the number 12 becomes "12". An empty
// string passes; only a missing or null field throws.
std::string sources_required_text(const Json& record, const char* name) {
  if (!record.contains(name) || record[name].is_null())
    throw std::invalid_argument(std::string("cookie record without ") + name);
  const Json& v = record[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

LocalAccountCookies load_active_account_cookies(int64_t owner_user_id) {
  LocalAccountCookies out;
  try {
    auto row = domains::hr::repo::get_active_boss_account(owner_user_id);
    if (!row) return out;
    out.account_id = sources_int_column(*row, "id");
    out.server_account_id = sources_int_column(*row, "server_account_id");
    std::string text = json_str(*row, "cookie_json");
    // The ids are returned even without cookies, because a server id alone is enough for
    // resolve_boss_cookies to try a claim.
    if (text.empty()) return out;
    Json parsed = Json::parse(text);
    if (parsed.is_array() && !parsed.empty()) out.cookies = std::move(parsed);
    return out;
  } catch (const std::exception& e) {
    loader_log()->warn("[cookie_loader] DB 读 active 账号失败（fallback cookie.md）: {}", e.what());
    // A fresh value drops ids that were already read, so a row whose cookie text does not parse
    // looks like no account at all, and resolve_boss_cookies goes on to the cookie file.
    return {};
  }
}

ClaimOutcome claim_from_cloud(int64_t server_account_id, int64_t owner_user_id) {
  auto device_id = link::get_local_device_id();
  // Without a device id no claim is sent. This code is not a refusal, so the local copy may still
  // be used.
  if (!device_id) {
    loader_log()->warn("[cookie_loader] device 未注册（无 device_id）");
    return {std::nullopt, "no_device_id", 0};
  }
  auto lock = account_lock();
  try {
    auto cookies = lock->claim(server_account_id, *device_id, false, owner_user_id);
    if (cookies && cookies->is_array() && !cookies->empty()) {
      loader_log()->info(
          "[cookie_loader] cloud claim OK server_account_id={} device_id={} count={}",
          server_account_id, *device_id, cookies->size());
      // The heartbeat has its own handler because the claim has already succeeded: without it, a
      // failed start would fall to the outer handlers and the claimed cookies would be thrown
      // away.
      try {
        lock->start_heartbeat(server_account_id, *device_id);
      } catch (const std::exception& e) {
        loader_log()->warn("[cookie_loader] start_heartbeat 失败（锁会 60s 后过期）：{}", e.what());
      }
      return {std::move(cookies), std::nullopt, 0};
    }
    return {std::move(cookies), std::nullopt, 0};
  } catch (const BossAccountLockError& e) {
    loader_log()->warn("[cookie_loader] cloud claim 被拒: code={} msg={} detail={}", e.code,
                       core::utf8_prefix(e.what(), 200), dump_http(e.detail));
    // Handling the lock error apart from other exceptions keeps the server's code and status,
    // which decide between refusal and degradation. A lock error without a code is taken as
    // "locked", the strictest outcome.
    return {std::nullopt, e.code.empty() ? "locked" : e.code, e.status};
  } catch (const std::exception& e) {
    loader_log()->warn("[cookie_loader] cloud claim 异常: {}: {}", "error", e.what());
    return {std::nullopt, "network_error", 0};
  }
}

std::filesystem::path default_cookie_file() { return config::root() / "cookie.md"; }

Json read_cookie_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // First "[" followed (after blanks) by "{", last "}" followed by "]".
  size_t open = std::string::npos;
  // Requiring "{" after "[" skips brackets in surrounding prose such as "[note]". For `x [{"a":1}]
  // y` this loop stops at 2, the backward one finds 10, and the 9 characters from 2 to 10 are
  // parsed.
  for (size_t i = 0; i < text.size() && open == std::string::npos; ++i) {
    if (text[i] != '[') continue;
    size_t j = i + 1;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j < text.size() && text[j] == '{') open = i;
  }
  size_t close = std::string::npos;
  for (size_t i = text.size(); i-- > 0 && close == std::string::npos;) {
    if (text[i] != ']') continue;
    size_t j = i;
    while (j > 0 && is_space(text[j - 1])) --j;
    if (j > 0 && text[j - 1] == '}') close = i;
  }
  // An empty array `[]` has no braces next to its brackets, so it ends here as not found rather
  // than as an empty list.
  if (open == std::string::npos || close == std::string::npos || close < open)
    throw std::runtime_error("cookie.md 里没找到 JSON 数组: " + path.string());
  return Json::parse(text.substr(open, close - open + 1));
}

// The server id decides the branch: once the loaded row gives one, the cookie file is not
// consulted, whatever the claim returns. Errors from reading that file pass through to the caller.
std::optional<Json> resolve_boss_cookies(int64_t owner, const std::filesystem::path& file_in) {
  const std::filesystem::path cookie_file = file_in.empty() ? default_cookie_file() : file_in;
  LocalAccountCookies local = load_active_account_cookies(owner);
  const std::string local_id = local.account_id ? std::to_string(*local.account_id) : "None";

  if (local.server_account_id) {
    const int64_t sid = *local.server_account_id;
    ClaimOutcome claim = claim_from_cloud(sid, owner);
    if (claim.cookies && claim.cookies->is_array() && !claim.cookies->empty()) {
      loader_log()->info("[cookie_loader] cloud 模式注入 BOSS account #{} server#{} ({} 条)",
                         local_id, sid, claim.cookies->size());
      return claim.cookies;
    }
    const std::string code = claim.error.value_or("unknown");
    try {
      link::push_alert(
          "warning", "BOSS cookie 云同步失败",
          "server BossAccount#" + std::to_string(sid) + " (owner=" + std::to_string(owner) +
              ") claim 失败：" + code +
              "。RPA 暂时使用本机最后一次缓存，建议尽快到 SPA「BOSS 账号中心」查看锁状态。",
          "cloud_claim_degraded", "cloud_claim_degraded_" + std::to_string(sid));
    } catch (const std::exception&) {
      // An alert that cannot be queued does not change the resolution.
    }
    // sources_claim_refused would also stop a locked claim; testing for it first gives the
    // conflict its own log message.
    if (claim.error == "locked") {
      loader_log()->error(
          "[cookie_loader] ⛔ cloud claim 被锁（别的设备持锁 server#{} owner={}）→ 硬拒注入，不 "
          "fallback legacy（防双设备同操一个 BOSS 号）。需正规接管锁后再用。",
          sid, owner);
      return std::nullopt;
    }
    if (sources_claim_refused(claim)) {
      loader_log()->error(
          "[cookie_loader] ⛔ cloud claim 被服务端拒绝 (HTTP {}) server#{} owner={} → 硬拒注入，不 "
          "fallback legacy",
          claim.status, sid, owner);
      return std::nullopt;
    }
    // From here on the failure is not a refusal, for example HTTP 503 or "no_device_id", so the
    // row's copy is used if there is one.
    if (!local.cookies) {
      loader_log()->error("[cookie_loader] cloud 失败 + 本机无 cookie 缓存 → owner={} 无法注入",
                          owner);
      return std::nullopt;
    }
    loader_log()->warn(
        "[cookie_loader] ⚠️ 降级：cloud claim 失败 ({}, 非锁冲突)，用本机 legacy cookies (#{}, "
        "{} 条)",
        code, local_id, local.cookies->size());
    return local.cookies;
  }

  if (local.cookies) {
    loader_log()->info("[cookie_loader] 本机模式注入 BOSS account #{} cookies ({} 条)", local_id,
                       local.cookies->size());
    return local.cookies;
  }
  // A missing file is a normal "nothing to inject" result, while an existing file without a usable
  // array throws from read_cookie_file.
  if (!std::filesystem::exists(cookie_file)) {
    loader_log()->info("[cookie_loader] DB 无激活账号且 cookie.md 不存在，跳过注入");
    return std::nullopt;
  }
  Json cookies = read_cookie_file(cookie_file);
  loader_log()->info("[cookie_loader] 走 cookie.md fallback ({} 条)", cookies.size());
  return cookies;
}

// One bad record rejects the whole list, since the exception leaves before anything is returned.
// swap_boss_account relies on this to check a list without touching the browser.
Json to_browser_cookies(const Json& stored) {
  Json out = Json::array();
  if (!stored.is_array()) throw std::invalid_argument("cookie list is not a JSON array");
  for (const auto& record : stored) {
    if (!record.is_object()) throw std::invalid_argument("cookie record is not an object");
    Json c{{"name", sources_required_text(record, "name")},
           {"value", sources_required_text(record, "value")},
           {"domain", sources_required_text(record, "domain")},
           {"path", json_str(record, "path").empty() ? "/" : json_str(record, "path")},
           {"httpOnly", sources_flag_field(record, "httpOnly")},
           {"secure", sources_flag_field(record, "secure")},
           {"sameSite", "Lax"}};
    auto exported = sources_number_field(record, "expirationDate");
    auto browser = sources_number_field(record, "expires");
    // A non-zero `expirationDate` wins over `expires`, and fractions are cut: 1767225600.75
    // becomes 1767225600. A browser value of -1 or 0 sets no `expires`, which leaves a session
    // cookie.
    if (exported && *exported != 0) {
      c["expires"] = static_cast<int64_t>(std::trunc(*exported));
    } else if (browser && *browser > 0) {
      c["expires"] = static_cast<int64_t>(std::trunc(*browser));
    }
    out.push_back(std::move(c));
  }
  return out;
}

int add_cookies_to_context(CookieContext& context, const Json& stored) {
  Json cookies = to_browser_cookies(stored);
  try {
    context.add_cookies(cookies, core::Deadline::after(kCookieCallLimit));
  } catch (const std::exception& e) {
    std::string what = e.what();
    // The refusal is recognised only by its message text, so a change in that wording turns the
    // quiet 0 into an exception for the caller.
    if (what.find("Browser context management is not supported") != std::string::npos ||
        what.find("Storage.setCookies") != std::string::npos ||
        core::lower(what).find("setcookie") != std::string::npos) {
      loader_log()->warn(
          "[cookie_loader] 浏览器不支持通过 DevTools 注入 cookie，沿用浏览器当前登录态: {}", what);
      return 0;
    }
    throw;
  }
  return static_cast<int>(cookies.size());
}

int inject_boss_cookies(CookieContext& context, int64_t owner,
                        const std::filesystem::path& cookie_file, bool clear_first) {
  auto cookies = resolve_boss_cookies(owner, cookie_file);
  // Returning before the optional clear keeps the browser's cookies when there is nothing to
  // replace them with.
  if (!cookies || !cookies->is_array() || cookies->empty()) return 0;
  if (clear_first) {
    try {
      context.clear_cookies(core::Deadline::after(kCookieCallLimit));
    } catch (const std::exception& e) {
      loader_log()->warn("[cookie_loader] clear_cookies 失败（继续注入）：{}", e.what());
    }
  }
  return add_cookies_to_context(context, *cookies);
}

// The order of steps matters: the guard, the lookup and the format check can all end the swap
// before the first clear. After that, failures in clearing, navigating and sweeping are only
// logged, whereas an add failure that is not a recognised refusal is thrown.
int swap_boss_account(CookieContext& context, const std::optional<cdp::Page>& page, int64_t owner,
                      const SwapOptions& options) {
  if (!options.allow_relogin) {
    try {
      if (chrome_has_login(context)) {
        auto cur =
            options.browser_owner ? options.browser_owner : discover_owner_from_chrome(context);
        // An owner that cannot be told is treated like the target. With target 7, a current owner
        // of 7 or unknown leaves the browser alone, and 9 lets the swap go on.
        if (!cur || *cur == owner) {
          swap_log()->info(
              "[swap_account] ⛔ Chrome 已登录同 owner={}（cur={}）→ 跳过 clear+inject+goto "
              "(P0-B 防请勿重复登录挤号)",
              owner, cur ? std::to_string(*cur) : "None");
          return 0;
        }
      }
    } catch (const LoginStateUnknown&) {
      // This case is kept apart from the general handler below because it must stop the swap,
      // whereas another guard error only skips the guard.
      swap_log()->warn(
          "[swap_account] ⛔ 登录态未知(ctx.cookies() 超时) → fail-closed 跳过 clear+inject+goto "
          "owner={}(防误判未登录去 swap 掉号)",
          owner);
      return 0;
    } catch (const std::exception& e) {
      swap_log()->debug("[swap_account] guard failed, swap goes on: {}", e.what());
    }
  }

  auto cookies = resolve_boss_cookies(owner);
  if (!cookies || !cookies->is_array() || cookies->empty()) {
    throw std::runtime_error("未拿到 owner_user_id=" + std::to_string(owner) +
                             " 的 BOSS cookies，拒绝清空当前浏览器态");
  }
  // Convert before clearing, so that a malformed list leaves the browser as
  // it was.
  to_browser_cookies(*cookies);

  try {
    context.clear_cookies(core::Deadline::after(kCookieCallLimit));
  } catch (const std::exception& e) {
    swap_log()->warn("[swap_account] clear_cookies 失败：{}", e.what());
  }
  if (page) {
    // Web storage belongs to an origin, so this clears it just for the site the page shows now. It
    // runs before the navigation so that the chat page does not load with values left by the
    // former account there. The inner JavaScript catch covers documents that deny access to
    // storage.
    for (const char* storage : {"localStorage", "sessionStorage"}) {
      try {
        page->evaluate(std::string("() => { try { window.") + storage +
                           ".clear(); return true; } catch (e) { return false; } }",
                       Json::array(), core::Deadline::after(kCookieCallLimit));
      } catch (const std::exception& e) {
        swap_log()->debug("[swap_account] clear {} failed: {}", storage, e.what());
      }
    }
  }
  int count = add_cookies_to_context(context, *cookies);
  if (options.navigate && page) {
    // The cookies are already in place, so a failed or redirected load does not undo the swap and
    // the count is still returned.
    try {
      page->go_to(site_url("/web/chat/index"), core::Deadline::after(std::chrono::seconds(15)),
                  core::CancelToken::none(), cdp::LoadState::kDomContentLoaded);
    } catch (const std::exception& e) {
      swap_log()->debug("[swap_account] goto chat index failed (the site redirects): {}", e.what());
    }
  }
  // The sweeps cover the context's open pages and so run even when no page was passed in. The
  // second pass catches promotions that appear during the wait.
  if (options.navigate) {
    sweep_promotions(context, "即时", "[swap_account]");
    swap_sleep()(std::chrono::milliseconds(2500), core::CancelToken::none());
    sweep_promotions(context, "延迟", "[swap_account]");
  }
  swap_log()->info("[swap_account] 已切换到 owner_user_id={}（注入 {} cookies）", owner, count);
  return count;
}

// One pass of the one-shot promotion script over every open page.
int sweep_promotions(CookieContext& context, const std::string& when, const std::string& tag) {
  std::vector<cdp::Page> pages;
  try {
    pages = context.pages(core::Deadline::after(kCookieCallLimit));
  } catch (const std::exception& e) {
    swap_log()->debug("{} list pages failed: {}", tag, e.what());
    return 0;
  }
  int total = 0;
  for (const auto& page : pages) {
    try {
      Json closed = page.evaluate(dismiss_overlays_js(), Json::array(),
                                  core::Deadline::after(std::chrono::milliseconds(3000)));
      if (closed.is_array() && !closed.empty()) {
        std::vector<std::string> kws;
        for (const auto& c : closed) kws.push_back(json_str(c, "kw"));
        total += static_cast<int>(closed.size());
        swap_log()->info("{} {} 关 {} 个 promo：{}", tag, when, closed.size(),
                         core::join(kws, ", "));
      }
    } catch (const std::exception& e) {
      swap_log()->debug("{} promo sweep failed: {}", tag, e.what());
    }
  }
  return total;
}

// An empty function restores the real sleep, which lets a test undo its replacement.
void set_swap_sleep_for_tests(core::SleepFn sleep) {
  std::lock_guard g(swap_sleep_mu);
  swap_sleep_slot() = sleep ? std::move(sleep) : core::real_sleep();
}

}  // namespace korvana::browser
