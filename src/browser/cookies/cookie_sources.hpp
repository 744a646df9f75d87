// Where an owner's site login cookies come from, and the account swap that
// puts them into a browser.
//
// Sources, in order: the server's cookie store through the account lock
// (when the owner's active site account has a server id), the local copy on
// that account, and the file `cookie.md` in the project root (only for an
// owner without a server account). A claim that the server refuses (the
// lock is held elsewhere, or any other 4xx) never falls back to the local
// copy, so two devices never drive one site account; only an unreachable
// server, a 5xx, or an unregistered device degrade to the local copy, with
// one alert per account.
//
// `swap_boss_account` is reached only through `ensure` (cookie_owner.hpp);
// it never clears a browser before it holds the cookies to inject, and never
// replaces a login that is the target owner's or of an unknown owner unless
// the user explicitly logs in again (`allow_relogin`). Cookie values are
// never logged.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/cookies/cookie_context.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

// The owner's active site account in the current tenant. All absent when
// there is none or the read fails; `cookies` absent when the row holds no
// non-empty list.
struct LocalAccountCookies {
  std::optional<Json> cookies;
  std::optional<int64_t> account_id;
  std::optional<int64_t> server_account_id;
};
LocalAccountCookies load_active_account_cookies(int64_t owner_user_id);

// A cloud claim's outcome: the cookies, or an error code ("locked",
// "http_error", "network_error", "no_device_id") with the HTTP status when
// the server answered. A successful claim starts the lock heartbeat.
struct ClaimOutcome {
  std::optional<Json> cookies;
  std::optional<std::string> error;
  int status = 0;
};
ClaimOutcome claim_from_cloud(int64_t server_account_id, int64_t owner_user_id);

// `cookie.md` in the project root.
std::filesystem::path default_cookie_file();
// The JSON array inside the file (which may wrap it in other text). Throws
// std::runtime_error "cookie.md 里没找到 JSON 数组: <path>" or the parse error.
Json read_cookie_file(const std::filesystem::path& path);

// The cookie list to inject for the owner, or nothing. Never touches a
// browser.
std::optional<Json> resolve_boss_cookies(int64_t owner_user_id,
                                         const std::filesystem::path& cookie_file = {});

// Stored records (exported `expirationDate` or browser `expires` shape) as
// browser cookies: name, value, domain (required), path ("/"), httpOnly,
// secure, sameSite "Lax", and a whole-second `expires` only for a cookie
// that expires. Throws std::invalid_argument for a record without name,
// value or domain.
Json to_browser_cookies(const Json& stored);
// Adds them in one call; answers the count. A browser that refuses cookie
// injection over DevTools answers 0 (its current login is relied on).
int add_cookies_to_context(CookieContext& context, const Json& stored);

// Resolves and adds (clearing first when asked); 0 when nothing was found.
// No ownership check.
int inject_boss_cookies(CookieContext& context, int64_t owner_user_id,
                        const std::filesystem::path& cookie_file = {}, bool clear_first = false);

struct SwapOptions {
  bool navigate = true;
  bool allow_relogin = false;
  // The owner the caller already told from the browser (with the account's
  // server id); when it is another owner than the target the guard lets
  // the swap go on.
  std::optional<int64_t> browser_owner;
};
// The full swap: guard, resolve, clear cookies and page storage, add, open
// the chat index, sweep promotions. Answers the count (0 when the guard
// left the browser alone). Throws std::runtime_error
// "未拿到 owner_user_id=<owner> 的 BOSS cookies，拒绝清空当前浏览器态"
// before anything is cleared when no cookies are found.
int swap_boss_account(CookieContext& context, const std::optional<cdp::Page>& page,
                      int64_t owner_user_id, const SwapOptions& options = {});

// One pass of the one-shot promotion script over every open page (3 s per
// page, failures ignored); logs each page that closed something under
// `tag`, with `when` ("即时" or "延迟"). Answers the number closed.
int sweep_promotions(CookieContext& context, const std::string& when, const std::string& tag);

// The wait between two promotion sweeps (2.5 s), through the sleep that
// tests replace with set_swap_sleep_for_tests.
core::SleepFn swap_sleep();
void set_swap_sleep_for_tests(core::SleepFn sleep);

}  // namespace korvana::browser
