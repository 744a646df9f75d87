// The recruiting site's two errors and the guards every piece of browser
// work runs before and between its steps: recognise a login, verification
// or risk page, a mid-action redirect to the login page, and whether the
// chat list shows.
//
//   if (auto kind = detect_risk_in_body(text, url)) throw_site_error(*kind, "...");
//   check_for_bticket_redirect(page);          // between two steps
//   if (!is_logged_in(page)) { ... }           // before a job scope
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::browser::cdp {
class Page;
}

namespace korvana::browser {

// The site sent the browser to a login, ticket-login or verification page:
// the injected login no longer works. Callers pause the automation, raise an
// alert and mark the site account "expired".
class BossCookieExpired : public std::runtime_error {
 public:
  explicit BossCookieExpired(const std::string& msg) : std::runtime_error(msg) {}
};

// The page shows an inline human-verification or risk prompt; the login
// still holds and a person must pass the check.
class BossRiskTriggered : public std::runtime_error {
 public:
  explicit BossRiskTriggered(const std::string& msg) : std::runtime_error(msg) {}
};

enum class SiteErrorKind { kCookieExpired, kRiskTriggered };

// Throws the error of `kind` with `msg`.
[[noreturn]] void throw_site_error(SiteErrorKind kind, const std::string& msg);

// The inline risk phrases, in the order they are tested.
const std::vector<std::string>& risk_inline_phrases();

// Which site error a page with this text and address calls for, or nothing.
// A lost login (login or verification address, or the login page's three
// texts together) wins over a risk phrase. Both arguments may be empty.
std::optional<SiteErrorKind> detect_risk_in_body(std::string_view body_text, std::string_view url);

// Throws BossCookieExpired when the page's current address is the site's
// login page ("/user/?ka=bticket", "/web/user/login"). Reads only the
// address; a verification address does not count here.
void check_for_bticket_redirect(const cdp::Page& page);

// True when, after waiting up to 8 s for a chat-list row or the login
// button, a chat-list row (".geek-item") exists. False on time-out or any
// failure; never throws.
bool is_logged_in(const cdp::Page& page);

}  // namespace korvana::browser
