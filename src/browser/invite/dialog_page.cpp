/*
 * Gives the invitation drivers their basic page steps: guarded script runs, element lookup, waits,
 * clicks and key presses. Scripts go through guarded_evaluate with a limit in seconds, and the
 * page, pacer and cancel token held in DialogPage are passed on to the calls that need them.
 * Element lookup turns errors into an absent handle, while eval lets them through to the caller.
 * The wait for the loading mask polls inside the page and collects a diagnosis only after it has
 * run out of time.
 */
#include "src/browser/invite/dialog_page.hpp"

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/log.hpp"

namespace korvana::browser::invite {

namespace {

auto dialog_page_log() { return core::logger("src.browser.invite.dialog_page"); }

// Tests what lies at the trigger's centre point, so a mask elsewhere on the page does not count.
// Each round resumes on the next animation frame or after 50 ms, whichever comes first, because a
// browser may withhold frames from a background tab. The test comes before the time check, so even
// a zero timeout gets one look.
constexpr const char* kTriggerUnblockedJs = R"JS(async (timeoutMs) => {
  const visible = (el) => {
    if (!el) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none' && cs.opacity !== '0' && el.getClientRects().length > 0;
  };
  const free = () => {
    const t = document.querySelector('.operate-btn .interview');
    if (!visible(t)) return true;
    const r = t.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !(top && top.closest('.chat-wrap-mask'));
  };
  const start = performance.now();
  for (;;) {
    if (free()) return true;
    if (performance.now() - start >= timeoutMs) return false;
    await new Promise(res => { requestAnimationFrame(() => res()); setTimeout(res, 50); });
  }
})JS";

constexpr const char* kTriggerDiagnosticJs = R"JS(() => {
  const visible = (el) => {
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none' && cs.opacity !== '0' && el.getClientRects().length > 0;
  };
  const t = document.querySelector('.operate-btn .interview');
  let blocker = null;
  if (t && visible(t)) {
    const r = t.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (top) blocker = {tag: top.tagName.toLowerCase(), class: String(top.className || ''),
                        text: (top.innerText || '').trim().slice(0, 80), in_mask: !!top.closest('.chat-wrap-mask')};
  }
  const masks = Array.from(document.querySelectorAll('.chat-wrap-mask')).filter(visible).map(m => {
    const r = m.getBoundingClientRect();
    return {class: String(m.className || ''), rect: [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]};
  });
  const buttonTexts = Array.from(document.querySelectorAll('.operate-btn, .operate-btn *')).filter(visible)
    .map(e => (e.innerText || '').trim()).filter(Boolean).slice(0, 12);
  return {blocker, masks, buttonTexts};
})JS";

}  // namespace

// The script has 8 s and the element check after it a further 5 s, so one lookup can take about 13
// s. A caller cannot tell "not there" from "failed"; only the debug log keeps the difference.
std::optional<cdp::ElementHandle> find_handle(const cdp::Page& page, const std::string& script,
                                              const Json& args, const core::CancelToken& cancel) {
  try {
    auto h =
        guarded_evaluate(page, script, args, 8, "find_handle", "evaluate_handle", cancel).handle;
    if (!h) return std::nullopt;
    if (h->evaluate("(e) => e instanceof Element", Json::array(),
                    core::Deadline::after(std::chrono::seconds(5)), cancel) != true)
      return std::nullopt;  // not an element: the handle is dropped
    return h;
  } catch (const std::exception& e) {
    dialog_page_log()->debug("[invite] find_handle failed: {}", e.what());
    return std::nullopt;
  }
}

Json wait_invite_trigger_unblocked(const cdp::Page& page, int timeout_ms,
                                   const core::CancelToken& cancel) {
  // The evaluation gets 5 s more than the loop in the page: 8000 ms gives a limit of 13 s. Without
  // that margin the guard could cut the script off before it answers false, and the diagnosis
  // would not be reached.
  Json free =
      guarded_evaluate(page, kTriggerUnblockedJs, Json::array({timeout_ms}),
                       timeout_ms / 1000.0 + 5, "wait_invite_trigger_unblocked", "evaluate", cancel)
          .value;
  if (free == true) return {{"ok", true}};
  Json diagnostic;
  try {
    diagnostic = guarded_evaluate(page, kTriggerDiagnosticJs, Json::array(), 5,
                                  "invite_trigger_diagnostic", "evaluate", cancel)
                     .value;
  } catch (const std::exception& e) {
    // A failed diagnosis becomes part of the answer, so the caller still learns that the trigger
    // is blocked.
    diagnostic = {{"error", "diagnostic_failed:" + chat::error_type(e) + ": " + e.what()}};
  }
  dialog_page_log()->warn("[invite] 邀面按钮仍被遮罩阻挡: {}", dump_http(diagnostic));
  return {{"ok", false}, {"diagnostic", diagnostic}};
}

Json DialogPage::eval(const std::string& js, const Json& args, const std::string& label,
                      double limit_s) const {
  return guarded_evaluate(page, js, args, limit_s, label, "evaluate", cancel).value;
}

void DialogPage::wait(double s) const {
  // Seconds become whole milliseconds with the rest cut off: 1.5 gives 1500.
  pacer->sleep_ms(std::chrono::milliseconds(static_cast<long long>(s * 1000)), cancel);
}

void DialogPage::human_click(const cdp::ElementHandle& h) const {
  pacer->human_click_handle(page, h, {0.3, 0.7}, {0.3, 0.7}, 5000, cancel);
}

void DialogPage::force_click(const cdp::ElementHandle& h, double limit_s,
                             const std::function<void()>& before_press) const {
  cdp::ClickOptions o;
  o.force = true;
  o.before_press = before_press;
  h.click(o, core::Deadline::after_seconds(limit_s), cancel);
}

void DialogPage::press(const std::string& key) const {
  page.press(key, {}, core::Deadline::after(std::chrono::seconds(5)), cancel);
}

}  // namespace korvana::browser::invite
