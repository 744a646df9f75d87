/*
 * Keeps an in-memory map from a browser's DevTools address to the owner whose login it holds, and
 * decides from it whether cookies must be swapped. A decision starts from the record; where that
 * does not settle it, the browser's cookies are read and matched against the tenant's stored
 * accounts, and a swap comes last. The outcome is written back with a flag telling a proven
 * identity from an assumed one, and the outbound gate reads that flag. The helpers lock the map
 * one access at a time, so a decision made of several accesses is not atomic. Navigation to the
 * site uses the same login test but does not touch the map.
 */
#include "src/browser/cookies/cookie_owner.hpp"

#include <map>
#include <mutex>

#include "src/browser/cookies/cookie_sources.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"

namespace korvana::browser {
namespace {

auto owner_log() { return core::logger("src.browser.cookies.cookie_owner"); }

// The log texts and the LoginStateUnknown message spell out ">5s" by hand, so a change here has to
// be made there too.
constexpr std::chrono::milliseconds kCookieReadLimit{5000};

// The two fields are read as a pair: {7, false} means the browser is treated as owner 7's for
// reading while outbound actions for 7 stay refused.
struct OwnerRecord {
  int64_t owner = 0;
  bool established = false;
};

// Guards the map below. It is not recursive, so code already holding it must not call the record
// helpers, which lock it themselves.
std::mutex owner_records_mu;
// Hands out a bare reference, so a caller must hold the mutex for as long as it uses the map or an
// iterator into it.
std::map<std::string, OwnerRecord>& owner_records() {
  static std::map<std::string, OwnerRecord> records;
  return records;
}

// Returns a copy, which stays usable after the lock is gone but may be out of date if another
// thread changes the record meanwhile.
std::optional<OwnerRecord> owner_record_of(const std::string& key) {
  std::lock_guard g(owner_records_mu);
  auto it = owner_records().find(key);
  if (it == owner_records().end()) return std::nullopt;
  return it->second;
}

// Replaces the whole record, so passing false also withdraws an identity that was established
// before.
void owner_put_record(const std::string& key, int64_t owner, bool established) {
  std::lock_guard g(owner_records_mu);
  owner_records()[key] = OwnerRecord{owner, established};
}

std::optional<int64_t> owner_drop_record(const std::string& key) {
  std::lock_guard g(owner_records_mu);
  auto it = owner_records().find(key);
  if (it == owner_records().end()) return std::nullopt;
  int64_t old = it->second.owner;
  owner_records().erase(it);
  return old;
}

std::string owner_text_of(std::optional<int64_t> owner) {
  return owner ? std::to_string(*owner) : "None";
}

// Picks the map key: the caller's address, else the context's endpoint, else "default". Contexts
// without either share the single "default" record. Keys are compared as exact text, so two
// spellings of one address would give two records.
std::string owner_record_key(CookieContext& context, const std::string& cdp_url) {
  if (!cdp_url.empty()) return cdp_url;
  std::string endpoint;
  try {
    endpoint = context.endpoint();
  } catch (const std::exception&) {
    // An unreadable endpoint falls back to the shared key below.
  }
  if (!endpoint.empty()) return endpoint;
  owner_log()->warn("[cookie_state] no cdp_url and the context's endpoint is unknown; key=default");
  return "default";
}

// Values of the key cookies in a list, by name.
std::map<std::string, std::string> owner_login_tokens(const Json& cookies) {
  // If a name occurs more than once, the later value in the list wins.
  std::map<std::string, std::string> out;
  if (!cookies.is_array()) return out;
  for (const auto& c : cookies) {
    if (!c.is_object()) continue;
    std::string name = json_str(c, "name");
    std::string value = json_str(c, "value");
    // An empty value proves nothing; left in, two empty cookies of the same name would count as a
    // shared login.
    if (value.empty()) continue;
    for (const auto& key : key_cookies()) {
      if (name == key) out[name] = value;
    }
  }
  return out;
}

// One equal name and value is enough, and differing others do not veto it: browser {wt2=A, wbg=B}
// against stored {wt2=A, wbg=C} is a match.
bool owner_shares_token(const std::map<std::string, std::string>& browser_tokens,
                        const Json& stored) {
  for (const auto& [name, value] : owner_login_tokens(stored)) {
    auto it = browser_tokens.find(name);
    if (it != browser_tokens.end() && it->second == value) return true;
  }
  return false;
}

// The owner of the current tenant's row with this server account id.
std::optional<int64_t> owner_by_server_account(int64_t server_account_id) {
  try {
    auto row = domains::hr::repo::find_boss_account_by_server_id(server_account_id,
                                                                 context::current_tenant());
    if (row && (*row)["owner_user_id"].is_number_integer())
      return (*row)["owner_user_id"].get<int64_t>();
  } catch (const std::exception& e) {
    // A failed read ends in the same empty answer as a missing row, so discovery goes on to
    // compare login tokens.
    owner_log()->warn("[cookie_state] discover: site-account read failed: {}", e.what());
  }
  return std::nullopt;
}

// The owner of the current tenant's row (active rows first) whose stored
// copy carries one of the browser's login tokens.
std::optional<int64_t> owner_by_login_token(const Json& browser_cookies) {
  // Filtering by site first keeps a cookie of the same name from another domain out of the
  // comparison.
  auto tokens = owner_login_tokens(site_cookies_of(browser_cookies));
  if (tokens.empty()) return std::nullopt;
  try {
    for (const auto& row : domains::hr::repo::list_boss_accounts()) {
      if (!row["owner_user_id"].is_number_integer()) continue;
      // Stored text that does not parse becomes a null value, which yields no tokens and so cannot
      // match.
      Json stored = parse_json_or(json_str(row, "cookie_json"), Json());
      if (owner_shares_token(tokens, stored)) return row["owner_user_id"].get<int64_t>();
    }
  } catch (const std::exception& e) {
    owner_log()->warn("[cookie_state] discover: site-account read failed: {}", e.what());
  }
  return std::nullopt;
}

// Callers see failure and "no match" alike as an empty answer, which does not equal any target.
std::optional<int64_t> owner_infer(CookieContext& context,
                                   std::optional<int64_t> server_account_id) {
  try {
    return discover_owner_from_chrome(context, server_account_id);
  } catch (const std::exception&) {
    return std::nullopt;  // an inference that fails counts as no answer
  }
}

bool owner_on_site(const std::string& url) { return url.find(site_domain()) != std::string::npos; }

}  // namespace

const std::vector<std::string>& key_cookies() {
  static const std::vector<std::string> keys = {"wbg", "wt2", "zp_at"};
  return keys;
}

bool is_site_domain(std::string_view domain) {
  const std::string site = site_domain();
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  // An empty site or domain must match nothing; an empty site would otherwise pass the suffix test
  // for any domain ending in a dot.
  if (site.empty() || domain.empty()) return false;
  if (domain == site) return true;
  return domain.size() > site.size() && domain.substr(domain.size() - site.size()) == site &&
         domain[domain.size() - site.size() - 1] == '.';
}

bool is_site_cookie(const Json& cookie) {
  return cookie.is_object() && is_site_domain(json_str(cookie, "domain"));
}

Json site_cookies_of(const Json& cookies) {
  Json out = Json::array();
  if (!cookies.is_array()) return out;
  for (const auto& c : cookies) {
    if (is_site_cookie(c)) out.push_back(c);
  }
  return out;
}

// Looks at names only, so a key cookie with an empty value still counts as a login. Token matching
// skips such a value, so a browser can be logged in while its owner cannot be inferred.
bool has_login_cookie(const Json& cookies) {
  for (const auto& c : site_cookies_of(cookies)) {
    for (const auto& key : key_cookies()) {
      if (json_str(c, "name") == key) return true;
    }
  }
  return false;
}

// The base class is built first and copies `url` into the message; only then is the string moved
// into the member.
OwnerMismatchError::OwnerMismatchError(std::string url, int64_t chrome, int64_t target)
    : std::runtime_error("cookie owner mismatch at cdp=" + url + ": Chrome 持 owner=" +
                         std::to_string(chrome) + " but caller 要 owner=" + std::to_string(target) +
                         ". Use ensure(ctx, target, force_swap=True) to override."),
      cdp_url(std::move(url)),
      chrome_owner(chrome),
      caller_target(target) {}

// Compares the exact texts that ensure returns, so renaming either there means changing it here.
bool owner_ensured(const InjectResult& r) {
  return r.action != "failed" && r.reason != "login_state_unknown_fail_closed";
}

// Only the message is shortened; `reason` keeps the full text.
OwnerNotEnsured::OwnerNotEnsured(int64_t who, const std::string& why)
    : std::runtime_error("无法切到指定 BOSS 账号(owner=" + std::to_string(who) +
                         "),已中止以避免用错账号: " + core::utf8_prefix(why, 80)),
      owner(who),
      reason(why) {}

bool chrome_has_login(CookieContext& context) {
  Json cookies;
  try {
    cookies = context.cookies(core::Deadline::after(kCookieReadLimit));
  } catch (const core::DeadlineExceeded&) {
    // A timeout must not come back as false: ensure would take the browser for logged out and go
    // on to swap its cookies.
    owner_log()->warn("[cookie_state] ctx.cookies() 超时(>5s)，登录态未知");
    throw LoginStateUnknown();
  } catch (const std::exception&) {
    return false;
  }
  return has_login_cookie(cookies);
}

std::optional<int64_t> discover_owner_from_chrome(CookieContext& context,
                                                  std::optional<int64_t> server_account_id) {
  Json cookies;
  try {
    cookies = context.cookies(core::Deadline::after(kCookieReadLimit));
  } catch (const core::DeadlineExceeded&) {
    owner_log()->warn("[cookie_state] discover: ctx.cookies() 超时(>5s)");
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Without a login there is no owner to name, even when a server account id was passed.
  if (!has_login_cookie(cookies)) return std::nullopt;
  // Once some login is present, the id's row decides and tokens are not compared; they are the
  // fallback when there is no id or its row gives no owner.
  if (server_account_id) {
    if (auto owner = owner_by_server_account(*server_account_id)) return owner;
  }
  return owner_by_login_token(cookies);
}

InjectResult ensure(CookieContext& context, int64_t target, const EnsureOptions& o) {
  const std::string key = owner_record_key(context, o.cdp_url);
  const bool forced = o.force || o.force_swap;
  const std::string& reason = o.reason;

  // The mismatch check runs only while nothing is recorded. With 7 recorded and target 9, it is
  // skipped and the call goes on towards a swap.
  if (!owner_record_of(key) && !forced) {
    if (auto inferred = owner_infer(context, o.server_account_id)) {
      if (*inferred != target) {
        owner_log()->warn(
            "[cookie_state] OwnerMismatchError cdp={} chrome_owner={} caller_target={} reason={}",
            key, *inferred, target, reason);
        // Nothing is recorded before the throw, so the next unforced call infers the owner again.
        throw OwnerMismatchError(key, *inferred, target);
      }
      owner_put_record(key, target, true);
      owner_log()->info("[cookie_state] discover claim cdp={} owner={} (Chrome 已登录, 跳过 swap)",
                        key, target);
    }
  }

  // Read again because the block above may have just added the record; in that case the call ends
  // below as "same_owner_cache_hit".
  auto recorded = owner_record_of(key);
  if (o.discover_only && !recorded && !forced) {
    return {"noop", std::nullopt, 0, "discover_only_no_login"};
  }
  // An established record for the target is answered without reading the browser, so a login
  // changed behind it goes unnoticed until the record is dropped or a call is forced.
  if (recorded && recorded->owner == target && !forced) {
    // An adopted login may have become provable since (a re-scan or a
    // cloud sync stored the Chrome's token for this owner): infer once
    // more before the outbound gate refuses.
    if (!recorded->established && owner_infer(context, o.server_account_id) == target) {
      owner_put_record(key, target, true);
      owner_log()->info("[cookie_state] re-inferred cdp={} owner={} → established reason={}", key,
                        target, reason);
      return {"noop", target, 0, "same_owner_reverified"};
    }
    return {"noop", target, 0, "same_owner_cache_hit"};
  }

  bool logged_in = false;
  try {
    logged_in = chrome_has_login(context);
  } catch (const LoginStateUnknown&) {
    // Leaves before any write, so both the browser and the record stay as they were.
    return {"noop", target, 0, "login_state_unknown_fail_closed"};
  }
  SwapOptions swap;
  if (logged_in) {
    auto inferred = owner_infer(context, o.server_account_id);
    // A swap is reached with this set only when another owner is logged in; left empty, it means
    // the browser showed no login.
    swap.browser_owner = inferred;
    // Holds for forced calls too: a login that is the target's, or that cannot be attributed, is
    // kept. In the second case the record names the target with established=false, so
    // outbound_allowed still refuses.
    if (!inferred || *inferred == target) {
      owner_put_record(key, target, inferred.has_value());
      owner_log()->info(
          "[cookie_state] ⛔ Chrome 已登录 owner={} (target={}, force={}/{}) → 沿用不 "
          "clear+inject+goto (防「请勿重复登录」挤号) cdp={} reason={}",
          owner_text_of(inferred), target, o.force, o.force_swap, key, reason);
      return {"noop", target, 0, "already_logged_in_reuse"};
    }
  }

  std::optional<int64_t> old_owner =
      recorded ? std::optional<int64_t>(recorded->owner) : std::nullopt;
  int count = 0;
  try {
    count = swap_boss_account(context, o.page, target, swap);
  } catch (const std::exception& e) {
    owner_log()->error("[cookie_state] swap failed cdp={} owner={}→{} err={} reason={}", key,
                       owner_text_of(old_owner), target, e.what(), reason);
    // The failure is returned, not thrown, and the earlier record stays in place.
    return {"failed", target, 0, std::string("swap_exception: ") + e.what()};
  }
  // Cookies we put in establish the identity; a swap that left the browser
  // alone establishes it only when the browser shows the target's login.
  bool established = count > 0 || owner_infer(context, o.server_account_id) == target;
  // With count above 0 the extra inference, and its browser read, is skipped. With count 0 and no
  // provable login, the target is recorded as unestablished.
  owner_put_record(key, target, established);
  owner_log()->info("[cookie_state] swap cdp={} owner={}→{} count={} reason={}", key,
                    owner_text_of(old_owner), target, count, reason);
  // Here `reason` is the caller's own text, unlike the fixed codes of the other outcomes.
  return {"swap", target, count, reason};
}

void clear(CookieContext& context, const std::string& reason, const std::string& cdp_url) {
  const std::string key = owner_record_key(context, cdp_url);
  try {
    context.clear_cookies(core::Deadline::after(kCookieReadLimit));
  } catch (const std::exception& e) {
    owner_log()->warn("[cookie_state] clear failed: {}", e.what());
  }
  // Dropped even if clearing failed, so the next ensure looks at the browser instead of relying on
  // the old record.
  auto old = owner_drop_record(key);
  owner_log()->info("[cookie_state] clear cdp={} old_owner={} reason={}", key, owner_text_of(old),
                    reason);
}

// Takes the key as given: an empty address is not resolved to an endpoint or to "default" as in
// clear.
void invalidate(const std::string& cdp_url, const std::string& reason) {
  auto old = owner_drop_record(cdp_url);
  owner_log()->info("[cookie_state] invalidate cdp={} old_owner={} reason={}", cdp_url,
                    owner_text_of(old), reason);
}

std::optional<int64_t> current_owner(const std::string& cdp_url) {
  auto r = owner_record_of(cdp_url);
  if (!r) return std::nullopt;
  return r->owner;
}

// An address without a record is refused, as is a record for another owner or one merely adopted.
bool outbound_allowed(const std::string& cdp_url, int64_t owner) {
  auto r = owner_record_of(cdp_url);
  return r && r->owner == owner && r->established;
}

Json unverified_logins() {
  std::vector<std::pair<std::string, OwnerRecord>> held;
  {
    // Copies the entries out under the lock and builds the messages after it is released, so other
    // threads wait only for the copy.
    std::lock_guard g(owner_records_mu);
    for (const auto& [key, r] : owner_records())
      if (!r.established) held.emplace_back(key, r);
  }
  Json out = Json::array();
  for (const auto& [key, r] : held)
    out.push_back({{"cdp_url", key},
                   {"owner_user_id", r.owner},
                   {"msg", "Chrome(" + key + ") 里的 BOSS 登录未确认属于 owner " + std::to_string(r.owner) +
                               "，发消息、求简历、发布职位都会被拒绝（owner_unverified）。请在「账号」里对该账号"
                               "点「刷新 cookies」或重新扫码登录，使保存的登录与这个 Chrome 一致。"}});
  return out;
}

// True does not promise that the page shows `url`: a logged-in page on the site stays where it is
// unless one of the routing cases below applies.
bool goto_boss(const cdp::Page& page, const std::string& url_in, const std::string& reason) {
  const std::string url = url_in.empty() ? site_url("/web/chat/index") : url_in;
  std::string cur;
  try {
    cur = page.url();
  } catch (const std::exception&) {
    // An unreadable address counts as off the site.
  }
  bool logged_in = false;
  try {
    logged_in = has_login_cookie(page.cookies(core::Deadline::after(kCookieReadLimit)));
  } catch (const core::DeadlineExceeded&) {
    // On the site, an unknown login is treated as logged in, since a needless reload could cost
    // it. Off the site there is no page to protect, so navigation goes ahead.
    if (owner_on_site(cur)) {
      owner_log()->info(
          "[cookie_state.goto_boss] ctx.cookies() 超时(>5s)，cur 在 "
          "zhipin({})，登录态未知按已登录处理 "
          "→ noop 不重载(治挤号) reason={}",
          core::utf8_prefix(cur, 80), reason);
      return true;
    }
    owner_log()->warn("[cookie_state.goto_boss] ctx.cookies() 超时(>5s)，按未登录处理 reason={}",
                      reason);
  } catch (const std::exception&) {
    logged_in = false;
  }

  if (logged_in && owner_on_site(cur)) {
    const bool to_chat_index = url.find("chat/index") != std::string::npos;
    // Another chat page while the index is wanted, such as /web/chat/recommend when `url` is
    // /web/chat/index.
    const bool wrong_chat = cur.find("/chat/") != std::string::npos &&
                            cur.find("/chat/index") == std::string::npos && to_chat_index;
    // The bare recommend frame has no "/chat/" in its path, so the test above does not catch it.
    const bool stuck_on_recommend =
        cur.find("/web/frame/recommend") != std::string::npos && to_chat_index;
    // True when the recommend page is wanted and the page is elsewhere, or shows the bare frame
    // while the chat version is wanted. From /web/chat/index to /web/chat/recommend it navigates;
    // already on /web/chat/recommend it does not.
    const bool recommend_needed = url.find("recommend") != std::string::npos &&
                                  (cur.find("recommend") == std::string::npos ||
                                   (cur.find("/web/frame/recommend") != std::string::npos &&
                                    url.find("/web/chat/recommend") != std::string::npos));
    if (!wrong_chat && !stuck_on_recommend && !recommend_needed) {
      owner_log()->info(
          "[cookie_state.goto_boss] 已登录且在 zhipin({}) → noop 不重载(防请勿重复登录) reason={}",
          core::utf8_prefix(cur, 80), reason);
      return true;
    }
    owner_log()->info("[cookie_state.goto_boss] 已登录但需 in-domain 路由({} → {}) reason={}",
                      core::utf8_prefix(cur, 60), core::utf8_prefix(url, 50), reason);
  }
  // Reached when logged out, off the site, or when in-site routing is needed. Success means the
  // DOM content loaded within 15 s, not that the page is logged in.
  try {
    page.go_to(url, core::Deadline::after(std::chrono::milliseconds(15000)),
               core::CancelToken::none(), cdp::LoadState::kDomContentLoaded);
    return true;
  } catch (const std::exception& e) {
    owner_log()->warn("[cookie_state.goto_boss] goto 失败 reason={}: {}", reason, e.what());
    return false;
  }
}

void set_owner_record_for_tests(const std::string& cdp_url, int64_t owner, bool established) {
  owner_put_record(cdp_url, owner, established);
}

void reset_owner_records_for_tests() {
  std::lock_guard g(owner_records_mu);
  owner_records().clear();
}

}  // namespace korvana::browser
