// Page helpers shared by the invitation drivers: scripts with a limit, the
// element-handle finder, human and fixed waits through the Pacer, and the
// wait for the chat area's loading mask over the invitation trigger.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::invite {

// The handle of the element `script`(...args) returns in the page; absent
// when it returns null, something that is no element, or anything fails.
std::optional<cdp::ElementHandle> find_handle(
    const cdp::Page& page, const std::string& script, const Json& args = Json::array(),
    const core::CancelToken& cancel = core::CancelToken::none());

// Waits (every animation frame, up to `timeout_ms`) until the invitation
// trigger `.operate-btn .interview` is not visible or its centre is not
// under `.chat-wrap-mask`. {"ok": true}, or {"ok": false, "diagnostic"}
// with blocker, masks and buttonTexts (or {"error": "diagnostic_failed:…"}).
Json wait_invite_trigger_unblocked(const cdp::Page& page, int timeout_ms = 8000,
                                   const core::CancelToken& cancel = core::CancelToken::none());

// One page, its pacer and cancel token, for the drivers' steps.
struct DialogPage {
  cdp::Page page;
  Pacer* pacer;
  core::CancelToken cancel;

  // Runs a page script (guarded, `limit_s`); failures pass through.
  Json eval(const std::string& js, const Json& args, const std::string& label,
            double limit_s = 5) const;
  std::optional<cdp::ElementHandle> find(const std::string& js,
                                         const Json& args = Json::array()) const {
    return find_handle(page, js, args, cancel);
  }
  // A fixed wait of `s` seconds.
  void wait(double s) const;
  // A random human pause between `a` and `b` seconds.
  void pause(double a, double b) const { pacer->human_sleep(a, b, cancel); }
  void human_click(const cdp::ElementHandle& h) const;
  // A click that skips the actionability checks, within `limit_s`.
  // `before_press`: as cdp::ClickOptions::before_press.
  void force_click(const cdp::ElementHandle& h, double limit_s,
                   const std::function<void()>& before_press = {}) const;
  void press(const std::string& key) const;
};

}  // namespace korvana::browser::invite
