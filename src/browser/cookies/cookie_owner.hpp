// Which owner's site login each Chrome holds, and the one place that decides
// whether a Chrome's cookies must be replaced for an owner (`ensure`).
//
// The site punishes needless logins: a logged-in page that is reloaded,
// navigated afresh or given the same account's cookies again may be sent to
// the ticket-login page and lose its login. So `ensure` never clears a
// browser that already holds the target owner's login (or a login whose
// owner cannot be told), and `goto_boss` is the single navigation gate to
// the site's work pages.
//
// The owner record maps a DevTools address (the exact text every caller
// passes for one Chrome) to the owner whose login it holds, and whether that
// identity was established (cookies we injected, the account's server id, or
// the login token matching the owner's stored copy) or merely adopted from a
// logged-in browser of unknown owner. Only an established identity lets
// outbound actions run (`outbound_allowed`); an adopted one is for reading.
//
// Owner inference reads the browser and the current tenant's site-account
// rows only; it never guesses (no "first active row", no device user).
//
// Thread-safety: each read or change of the record is atomic; decisions on
// one Chrome rely on its caller holding that Chrome's page lock.
//
//   InjectResult r = ensure(ctx, owner, {.page = page, .cdp_url = addr, .reason = "scope"});
//   if (!outbound_allowed(addr, owner)) return skipped("owner_unverified");
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/cookies/cookie_context.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

// The cookies whose presence on the site's domain means "logged in".
const std::vector<std::string>& key_cookies();

// True when `domain` (a leading "." ignored) is the site's domain or one of
// its subdomains: "zhipin.com", ".zhipin.com", "www.zhipin.com", but never
// "evilzhipin.com" or "zhipin.com.evil.net".
bool is_site_domain(std::string_view domain);
// True for a cookie record whose domain passes is_site_domain.
bool is_site_cookie(const Json& cookie);
// The site cookies of a cookie list, in order.
Json site_cookies_of(const Json& cookies);
// True when `cookies` holds a site cookie with a key-cookie name.
bool has_login_cookie(const Json& cookies);

struct InjectResult {
  std::string action;  // "noop", "swap" or "failed"
  std::optional<int64_t> owner_user_id;
  int count = 0;
  std::string reason;
};

// Whether an outcome leaves the Chrome holding the target's login as far as
// can be told: a failed swap and an unreadable login state do not.
bool owner_ensured(const InjectResult& result);

// The Chrome could not be made to hold the owner's login; the message is
// the one shown to the recruiter ("无法切到指定 BOSS 账号(owner=…),已中止…").
class OwnerNotEnsured : public std::runtime_error {
 public:
  OwnerNotEnsured(int64_t owner, const std::string& reason);
  int64_t owner;
  std::string reason;
};

// The Chrome holds another owner's login and the caller did not force.
class OwnerMismatchError : public std::runtime_error {
 public:
  OwnerMismatchError(std::string cdp_url, int64_t chrome_owner, int64_t caller_target);
  std::string cdp_url;
  int64_t chrome_owner;
  int64_t caller_target;
};

// The cookie store did not answer within 5 s: the login state is unknown,
// which is not the same as logged out. Used by the login code only.
class LoginStateUnknown : public std::runtime_error {
 public:
  LoginStateUnknown() : std::runtime_error("ctx.cookies() 超时(>5s)，登录态未知") {}
};

struct EnsureOptions {
  std::optional<cdp::Page> page;
  bool force = false;
  bool force_swap = false;  // acts as `force`
  std::string reason;
  std::string cdp_url;  // empty: the context's own endpoint
  std::optional<int64_t> server_account_id;
  bool discover_only = false;
};

// Makes the Chrome hold `target`'s login when it must, and records it.
// Outcomes: noop "same_owner_cache_hit", "same_owner_reverified" (an
// adopted record whose owner the browser now proves), "discover_only_no_login",
// "login_state_unknown_fail_closed", "already_logged_in_reuse"; swap with
// the count; failed "swap_exception: <error>". Throws OwnerMismatchError
// only (not forced, nothing recorded, browser inferred as another owner).
InjectResult ensure(CookieContext& context, int64_t target, const EnsureOptions& options = {});

// Removes every cookie of the context and forgets the address's record.
void clear(CookieContext& context, const std::string& reason = "", const std::string& cdp_url = "");
// Forgets the address's record without touching the browser.
void invalidate(const std::string& cdp_url, const std::string& reason = "");
// The recorded owner, or nothing.
std::optional<int64_t> current_owner(const std::string& cdp_url);
// True when the address's record names `owner` with an established
// identity: the gate for every outbound action on that Chrome.
bool outbound_allowed(const std::string& cdp_url, int64_t owner);

// Every Chrome whose login is recorded for an owner without proof
// (adopted): outbound actions there are refused "owner_unverified". Each
// {cdp_url, owner_user_id, msg}, the message saying what to do.
Json unverified_logins();

// The owner whose login the browser holds: the current tenant's row of the
// server account id when given, else the tenant's row whose stored copy
// carries the same login token; nothing without a login or a match.
// Reads the browser (5 s) and the database only; never throws.
std::optional<int64_t> discover_owner_from_chrome(
    CookieContext& context, std::optional<int64_t> server_account_id = std::nullopt);

// The login test: true when a key cookie is on the site's domain; false on
// a read failure; throws LoginStateUnknown when the read takes over 5 s.
bool chrome_has_login(CookieContext& context);

// Brings the page to `url` (default: the chat index) unless it is logged in
// and already on the site where no in-site routing is needed. True when the
// page is or got on the site; false when a needed navigation failed. Never
// throws.
bool goto_boss(const cdp::Page& page, const std::string& url = "", const std::string& reason = "");

// Test seam: forgets every record.
void reset_owner_records_for_tests();
// Test seam: records `owner` for the address as established or adopted.
void set_owner_record_for_tests(const std::string& cdp_url, int64_t owner, bool established);

}  // namespace korvana::browser
