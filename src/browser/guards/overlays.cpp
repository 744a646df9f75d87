/*
 * Builds two JavaScript snippets that close promotional pop-ups and runs one of them on a page.
 * Both share one vocabulary of signatures, container selectors and close buttons, so they agree on
 * what a promotion looks like. The first installs an observer that keeps working in its window;
 * the second makes one pass and returns what it closed. dismiss_overlays runs the second in the
 * page's frames, prints the results and then presses Escape.
 */
#include "src/browser/guards/overlays.hpp"

#include <fmt/format.h>

#include "src/browser/cdp/page/page.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser {

namespace {

auto overlays_log() { return core::logger("src.browser.guards.overlays"); }

// The vocabulary both scripts share, as JavaScript declarations.
std::string overlay_vocabulary_js() {
  Json text_sigs = {"BOSS直聘Mac客户端", "BOSS直聘Windows客户端", "BOSS直聘客户端下载",
                    "内测名额限量发放",  "客户端 内测名额",       "会员限时优惠",
                    "VIP限时优惠",       "解锁VIP特权",           "高级版限时优惠"};
  // Class signatures are tested before text, so a box that matches both is reported as, for
  // example, "class:dialog-vip-promote".
  Json class_sigs = {"dialog-bosszp-download", "dialog-vip-promote", "dialog-app-down",
                     "mac-client-promote"};
  // These substrings match ordinary dialogs too, so a container is only a candidate; it is closed
  // only after matchBox finds a signature in it.
  std::string container =
      "[class*=\"dialog\"], [class*=\"modal\"], [class*=\"popup\"], [class*=\"layer\"], "
      "[class*=\"overlay\"], [class*=\"mask\"], [class*=\"promote\"], [class*=\"recommend\"], "
      "[class*=\"client-tip\"], [class*=\"app-down\"], [class*=\"bossapp\"], "
      "[class*=\"mac-client\"], "
      "[class*=\"vip-tip\"], [class*=\"upgrade-tip\"], [class*=\"limit-time\"], "
      "div[role=\"dialog\"]";
  // Tried in order until one visible button has been clicked. The :not part keeps a class such as
  // "is-closed" from being taken for a close button.
  Json close_sels = {"[class*=\"close\"]:not([class*=\"closed\"])",
                     "[aria-label*=\"关闭\"]",
                     "[aria-label=\"Close\"]",
                     ".icon-close",
                     ".modal-close",
                     ".dialog-close"};
  // dump() turns each list into a JSON literal with its quotes escaped, which JavaScript reads as
  // it stands.
  return "const TEXT_SIGS = " + text_sigs.dump() + ";\n" +
         "const CLASS_SIGS = " + class_sigs.dump() + ";\n" +
         "const CONTAINER_SEL = " + Json(container).dump() + ";\n" +
         "const CLOSE_SELS = " + close_sels.dump() + ";\n" + R"JS(
const classText = (el) => (typeof el.className === 'string' ? el.className : '');
const matchBox = (el) => {
  const cls = classText(el);
  if (cls) {
    for (const c of CLASS_SIGS) if (cls.includes(c)) return 'class:' + c;
  }
  const text = (el.innerText || '').trim();
  if (text) {
    for (const t of TEXT_SIGS) if (text.includes(t)) return t;
  }
  return null;
};
const clickClose = (el) => {
  for (const sel of CLOSE_SELS) {
    let found = [];
    try { found = el.querySelectorAll(sel); } catch (e) { continue; }
    for (const btn of found) {
      const r = btn.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) {
        try { btn.click(); return true; } catch (e) { break; }
      }
    }
  }
  return false;
};
)JS";
}

std::string build_overlay_killer_js() {
  // The window flag makes a second run return at once, so one window does not get two observers.
  // Each observed DOM change restarts a 100 ms timer, so a burst of changes ends in one pass. When
  // no close button can be clicked, the box is removed from the document.
  return "(() => {\n"
         "if (window.__boss_overlay_killer__) return {ok: true, already: true};\n"
         "window.__boss_overlay_killer__ = true;\n" +
         overlay_vocabulary_js() + R"JS(
const killIn = (doc) => {
  let boxes = [];
  try { boxes = doc.querySelectorAll(CONTAINER_SEL); } catch (e) { return; }
  for (const el of boxes) {
    if (!el.isConnected) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 280 || r.height < 180) continue;
    const kw = matchBox(el);
    if (!kw) continue;
    if (!clickClose(el)) { try { el.remove(); } catch (e) {} }
    try { console.debug('[boss-killer] dismissed promo', kw); } catch (e) {}
  }
};
let pending = null;
const pass = () => {
  pending = null;
  killIn(document);
  for (let i = 0; i < window.frames.length; i++) {
    try { killIn(window.frames[i].document); } catch (e) { /* another origin */ }
  }
};
const request = () => {
  if (pending !== null) clearTimeout(pending);
  pending = setTimeout(pass, 100);
};
request();
const watch = () => {
  new MutationObserver(request).observe(document.body, {childList: true, subtree: true});
};
if (document.body) watch();
else document.addEventListener('DOMContentLoaded', watch, {once: true});
return {ok: true, installed: true};
})())JS";
}

std::string build_dismiss_overlays_js() {
  // The wrapping function keeps the shared `const` names local, so the script can run again in the
  // same page without redeclaration errors. Its size limit is larger than the observer's: a 290 x
  // 190 promotion is left alone here but closed there. The isConnected test skips boxes that went
  // away with an outer one.
  return "(() => {\n" + overlay_vocabulary_js() + R"JS(
const out = [];
let boxes = [];
try { boxes = document.querySelectorAll(CONTAINER_SEL); } catch (e) { return out; }
for (const el of boxes) {
  if (!el.isConnected) continue;
  const r = el.getBoundingClientRect();
  if (r.width < 300 || r.height < 200) continue;
  const kw = matchBox(el);
  if (!kw) continue;
  let closed = clickClose(el);
  if (!closed) {
    try { el.remove(); closed = true; } catch (e) {}
  }
  if (closed) {
    out.push({kw: kw, cls: classText(el).slice(0, 80), w: Math.round(r.width), h: Math.round(r.height)});
  }
}
return out;
})())JS";
}

}  // namespace

const std::string& overlay_killer_js() {
  // Built on the first call, which C++ lets only one thread do; later calls return the same
  // string.
  static const std::string js = build_overlay_killer_js();
  return js;
}

const std::string& dismiss_overlays_js() {
  static const std::string js = build_dismiss_overlays_js();
  return js;
}

int dismiss_overlays(const cdp::Page& page) {
  int total = 0;
  try {
    auto frames = page.frames();
    for (const auto& frame : frames) {
      try {
        Json closed = frame.evaluate(dismiss_overlays_js(), Json::array(),
                                     core::Deadline::after(std::chrono::seconds(5)));
        if (!closed.is_array()) continue;
        std::string where = core::utf8_prefix(frame.url(), 60);
        for (const auto& box : closed) {
          core::print_line(fmt::format("[chrome] ✓ 关闭浮层 ({}x{}, kw='{}') @ {}",
                                       json_int(box, "w"), json_int(box, "h"), json_str(box, "kw"),
                                       where));
          ++total;
        }
      } catch (const std::exception& e) {
        // A frame that navigates or belongs to another process is skipped.
        overlays_log()->debug("[chrome] dismiss_overlays frame skipped: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    overlays_log()->debug("[chrome] dismiss_overlays failed: {}", e.what());
  }
  try {
    // Sent even when no box was found or listing the frames failed, and not counted in the total.
    page.press("Escape", {}, core::Deadline::after(std::chrono::seconds(3)));
  } catch (const std::exception&) {
    // Nothing to close with Escape is no failure.
  }
  return total;
}

}  // namespace korvana::browser
