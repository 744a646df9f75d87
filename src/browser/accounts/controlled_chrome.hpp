// The Chrome this program controls for site logins: start the default
// Chrome on port 9222 when it does not run, open the site's login page in
// it and bring it to the front, keep the site's promotion dialogs away with
// the overlay script, and read the site's cookies from any Chrome.
//
// Every operation blocks its caller (DevTools answers 10 s each, listings
// 5 s, Chrome's start-up 8 s). Results are records {ok, msg, ...} with a
// Chinese `msg`; only `get_current_cookies` throws.
//
//   Json r = open_login_page();            // default Chrome, started when needed
//   Json cookies = get_current_cookies();  // the site's cookies, DevTools form
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::browser {

// The site's login page: origin + "/web/user/?ka=header-login".
std::string login_page_url();

// Where the default Chrome's output goes: `chrome_cdp.log` under the user
// data root.
std::string chrome_cdp_log_path();

// The arguments the default Chrome is started with, after the program.
std::vector<std::string> default_chrome_arguments();

// {ok: true, msg: "CDP Chrome 已在线"} when online; otherwise starts the
// default Chrome (profile `chrome-profile` under the user data root) and
// waits up to 16 × 0.5 s: {ok: true, msg: "已自动启动 CDP Chrome"}, or
// {ok: false, msg} (no program: the server-side text with `remote` true when
// LOCAL_BROWSER_AVAILABLE is a false word, else "找不到 Chrome 浏览器…";
// a failed start; not ready in time, naming the log file).
Json ensure_cdp_chrome();

// Navigates a site tab (else a blank page, else the first page, else a new
// tab) to the login page, injects the overlay script into every site tab
// and raises Chrome's window. `base` empty: the default Chrome, started when
// needed. {ok, msg}.
Json open_login_page(const std::string& base = "");

// Raises Chrome's window (macOS, Windows); started and not waited for.
void activate_chrome_app();

// Page.enable, Page.addScriptToEvaluateOnNewDocument and Runtime.evaluate
// of the overlay script on one page; every failure ignored.
void inject_overlay_killer_via_cdp(const std::string& page_ws_url);
// Into every site tab: {ok: true, injected, total} or {ok: false, msg}.
Json inject_overlay_killer_to_all_zhipin_tabs(const std::string& base = "");
// Closes the default Chrome's site tabs and opens them again with the
// script injected: {ok, closed, opened, msg} or {ok: false, msg}.
Json reset_overlay_killer();

// The site's cookies of `base` (default Chrome when empty) in DevTools
// form, read through a page (a blank background page is created when the
// browser has none). Throws std::runtime_error on any failure.
Json get_current_cookies(const std::string& base = "");

// The cookies of the first Chrome holding a login: the default Chrome
// ({scope: "legacy", cdp_base}), then each live pooled Chrome ({scope:
// "chrome_pool", server_account_id, cdp_base}). (empty list, nothing)
// otherwise; reading failures skip that Chrome.
std::pair<Json, std::optional<Json>> read_logged_in_cookies_from_any_cdp();

}  // namespace korvana::browser
