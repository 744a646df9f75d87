/*
 * Acts on one DOM element that Chrome knows by a remote object id: short page scripts judge its
 * state, DevTools DOM commands give its geometry, and the page's mouse and keyboard deliver the
 * input. Script calls on the element go through evaluate(), which turns the loss of the object
 * into one fixed "not attached" error. click() joins these parts in a loop that tests state,
 * stillness, box and hit point until they pass and then sends mouse events in page coordinates.
 * Methods of several steps first turn the caller's deadline into one limit with page_->limit() and
 * hand that to each step, so the steps share it.
 */
#include <cmath>

#include "src/browser/cdp/page/page_impl.hpp"
#include "src/browser/cdp/page/script_util.hpp"

namespace korvana::browser::cdp {

using detail::PageImpl;
using detail::World;

namespace {

// The verdict is a string: 'notconnected' ends a click at once, 'ok' lets it go on, and anything
// else is kept by click() as the reason shown if time runs out. Computed visibility is inherited,
// so a hidden ancestor counts, and display:none shows up as an empty box. A box of 0 by 20 is not
// visible either, while opacity is not looked at.
constexpr const char* kState = R"JS(function(el) {
  if (!el.isConnected) return 'notconnected';
  if (el.nodeType !== 1) return 'notelement';
  const st = getComputedStyle(el);
  const r = el.getBoundingClientRect();
  if (st.visibility !== 'visible' || r.width <= 0 || r.height <= 0) return 'element is not visible';
  if (('disabled' in el && el.disabled) || el.getAttribute('aria-disabled') === 'true') return 'element is disabled';
  return 'ok';
})JS";

// ox and oy count from the left top corner of the element's own box, so the test stays within the
// frame's viewport and needs no page offset. A document's elementFromPoint() stops at a shadow
// host, hence the walk down through the shadow roots to the innermost hit. A hit on a child, such
// as a span in a button, is accepted, since its events bubble up to the element. A covering div
// with id "mask" and class "dark wide" is reported as <div#mask.dark.wide>.
constexpr const char* kHit = R"JS(function(el, ox, oy) {
  if (!el.isConnected) return 'notconnected';
  const r = el.getBoundingClientRect();
  const x = r.left + ox, y = r.top + oy;
  let hit = el.ownerDocument.elementFromPoint(x, y);
  while (hit && hit.shadowRoot) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  if (!hit) return 'nothing receives the pointer at the click point';
  if (hit === el || el.contains(hit)) return 'ok';
  let d = hit.nodeName.toLowerCase();
  if (hit.id) d += '#' + hit.id;
  if (typeof hit.className === 'string' && hit.className.trim()) d += '.' + hit.className.trim().split(/\s+/).join('.');
  return '<' + d + '> intercepts pointer events';
})JS";

// Whether the element stands still: no animation of a finite length runs
// (or waits to start) on it or around it, and it keeps its box across two
// animation frames. A click on something that slides in (an opening dialog,
// a drawer) lands where the element was, not where it is by the time the
// press arrives; on a busy machine an animation may wait several frames for
// its start, so the box alone does not tell. A hidden page paints no frames,
// and there nothing moves.
constexpr const char* kStable = R"JS(async function(el) {
  if (!el.isConnected) return 'notconnected';
  const doc = el.ownerDocument;
  const win = doc.defaultView;
  if (!win || doc.visibilityState === 'hidden') return 'ok';
  const animating = doc.getAnimations().some((a) => {
    const t = a.effect && a.effect.target;
    if (!t || !(t === el || t.contains(el))) return false;
    if (a.playState !== 'running' && !a.pending) return false;
    return Number.isFinite(a.effect.getComputedTiming().endTime);
  });
  if (animating) return 'element is animating';
  const frame = () => new Promise((resolve) => win.requestAnimationFrame(() => resolve()));
  await frame();
  const a = el.getBoundingClientRect();
  await frame();
  if (!el.isConnected) return 'notconnected';
  const b = el.getBoundingClientRect();
  if (a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height) return 'ok';
  return 'element is moving';
})JS";

// Applies the visibility tests of kState without the disabled test, and answers false for a
// detached node where kState leads to an error.
constexpr const char* kVisible = R"JS(function(el) {
  if (!el.isConnected || el.nodeType !== 1) return false;
  const st = getComputedStyle(el);
  if (st.visibility !== 'visible') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
})JS";

// Focuses the element and selects all it holds, so that the input fill() sends next replaces the
// old content instead of adding to it. Where select() throws, the value is emptied instead, to the
// same end. Any answer but 'ok' and 'notconnected' becomes the exception text in fill().
constexpr const char* kSelectForFill = R"JS(function(el) {
  if (!el.isConnected) return 'notconnected';
  const tag = el.nodeName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    el.focus();
    try { el.select(); } catch (e) { el.value = ''; }
    return 'ok';
  }
  if (el.isContentEditable) {
    el.focus();
    const range = el.ownerDocument.createRange();
    range.selectNodeContents(el);
    const sel = el.ownerDocument.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    return 'ok';
  }
  return 'Element is not an <input>, <textarea> or editable element';
})JS";

// Frame::click() hands the text of this error to is_detached_error() to decide whether to look the
// element up again, so a new wording has to be checked against that test.
[[noreturn]] void throw_detached() { throw std::runtime_error("Element is not attached to the DOM"); }

// The browser's refusals that mean the handle's element is gone: removed,
// or its document replaced (a handle taken before a navigation names a
// script world that no longer exists).
bool element_gone_error(const std::string& what) {
  // Plain, case-sensitive substrings of the error text; the short last entry also matches the
  // longer first one.
  for (const char* t : {"Could not find object with given id",
                        "Cannot find context with specified id", "detached", "Could not find"}) {
    if (what.find(t) != std::string::npos) return true;
  }
  return false;
}

// Offset of a frame's viewport inside the page's viewport (out-of-process
// frames report boxes relative to themselves).
Point frame_offset(const std::shared_ptr<PageImpl>& page, const std::string& frame_id, Deadline d,
                   const CancelToken& cancel) {
  std::shared_ptr<Session> s;
  std::string parent;
  std::shared_ptr<Session> parent_session;
  {
    // The lock covers only the copying of ids and sessions. The calls below wait on Chrome, and
    // holding it that long would stall everyone else who reads the frame table.
    std::lock_guard g(page->mu);
    auto it = page->frames.find(frame_id);
    // A frame served by the page's own session already reports page coordinates. This is also
    // where the recursion through the parents ends.
    if (it == page->frames.end() || it->second.session == page->session) return {};
    s = it->second.session;
    parent = it->second.parent_id;
    auto p = page->frames.find(parent);
    if (p == page->frames.end()) return {};
    parent_session = p->second.session;
  }
  // The <iframe> element belongs to the parent's document, so the parent's session has to be asked
  // for it, not the frame's own.
  Json owner = parent_session->call("DOM.getFrameOwner", {{"frameId", frame_id}}, d, cancel);
  Json model = parent_session->call("DOM.getBoxModel", {{"backendNodeId", json_int(owner, "backendNodeId")}},
                                    d, cancel);
  const Json& content = model.value("model", Json::object()).value("content", Json::array());
  Point base = frame_offset(page, parent, d, cancel);
  // The content quad lists its corners from the top left, so the first two numbers are where the
  // frame's viewport starts, inside border and padding. With a parent offset of (10, 20) and a
  // quad starting at (100, 50) the result is (110, 70).
  if (content.size() >= 2) {
    base.x += content[0].get<double>();
    base.y += content[1].get<double>();
  }
  return base;
}

}  // namespace

Frame ElementHandle::frame() const { return Frame(page_, frame_id_); }

Json ElementHandle::evaluate(const std::string& fn, const Json& args, Deadline deadline,
                             const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  try {
    // The element goes in as the first argument, followed by args, and `true` asks for the result
    // as a plain value rather than an object handle. Protocol errors that do not mean a lost
    // element pass through unchanged.
    return detail::remote_value(PageImpl::call_on_object(session_, object_id_, fn, args, true, d, cancel));
  } catch (const ProtocolError& e) {
    if (element_gone_error(e.what())) throw_detached();
    throw;
  }
}

// Answers the smallest upright rectangle around all the element's quads, in page coordinates, or
// nothing when the element is not rendered. A link wrapped over two lines, with quads
// (200,10)-(300,30) and (0,30)-(80,50), gives x 0, y 10, width 300 and height 40.
std::optional<Box> ElementHandle::bounding_box(Deadline deadline, const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  Json r;
  try {
    r = session_->call("DOM.getContentQuads", {{"objectId", object_id_}}, d, cancel);
  } catch (const ProtocolError& e) {
    if (element_gone_error(e.what())) throw_detached();
    return std::nullopt;  // not rendered
  }
  const Json& quads = r.value("quads", Json::array());
  if (quads.empty()) return std::nullopt;
  // The start values lie beyond any real coordinate, so the first corner replaces all four.
  double minx = 1e18, miny = 1e18, maxx = -1e18, maxy = -1e18;
  for (const auto& q : quads) {
    // A quad is a flat list x1, y1, x2, y2 and so on; the bound i + 1 keeps the y read inside it.
    for (size_t i = 0; i + 1 < q.size(); i += 2) {
      double x = q[i].get<double>(), y = q[i + 1].get<double>();
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
    }
  }
  Point off = frame_offset(page_, frame_id_, d, cancel);
  return Box{minx + off.x, miny + off.y, maxx - minx, maxy - miny};
}

void ElementHandle::scroll_into_view(Deadline deadline, const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  try {
    session_->call("DOM.scrollIntoViewIfNeeded", {{"objectId", object_id_}}, d, cancel);
  } catch (const ProtocolError& e) {
    std::string w = e.what();
    if (element_gone_error(w)) throw_detached();
    // Returning normally here leaves it to click() to find that there is no box and to try again.
    if (w.find("layout object") == std::string::npos) throw;
    // Not rendered: nothing to scroll to.
  }
}

void ElementHandle::click(const ClickOptions& options, Deadline deadline,
                          const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // Taken before the first attempt, so that the error names the whole time allowed and not what
  // was left at the end.
  long long ms = PageImpl::ms_left(d);
  // Waits in milliseconds by attempt number: the second attempt comes after 20, the next after 50,
  // 100 and 100, and later ones after 500 each, because the index stops at the last entry. Entry 0
  // stands for the first attempt, which does not sleep.
  static const int kBackoff[] = {0, 20, 50, 100, 100, 500};
  // Holds the verdict of the latest failed check, for the timeout message.
  std::string reason = "element is not ready";
  Page page(page_);
  try {
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) {
        int wait = kBackoff[std::min<size_t>(attempt, std::size(kBackoff) - 1)];
        core::sleep_for(std::chrono::milliseconds(wait), cancel, d);
      }
      // The first attempt does not sleep, so cancellation and expiry need a check of their own
      // here.
      core::check(cancel, d);
      std::string state = evaluate(kState, Json::array(), d, cancel).get<std::string>();
      // Tested before `force` is looked at: a detached element cannot come back, so no option
      // makes it worth retrying.
      if (state == "notconnected") throw_detached();
      if (!options.force && state != "ok") {
        reason = state;
        continue;
      }
      // Scrolling comes before the stillness and hit tests because it moves the element, and
      // because elementFromPoint() finds nothing outside the viewport.
      scroll_into_view(d, cancel);
      if (!options.force) {
        std::string stable = evaluate(kStable, Json::array(), d, cancel).get<std::string>();
        if (stable == "notconnected") throw_detached();
        if (stable != "ok") {
          reason = stable;
          continue;
        }
      }
      // Measured only after the element stood still, and needed even with `force`, as the click
      // point is derived from it.
      auto box = bounding_box(d, cancel);
      if (!box) {
        reason = "element has no box";
        continue;
      }
      // The position counts from the top left corner of the box; without one the centre is used,
      // which for a box of 80 by 30 is (40, 15).
      Point pos = options.position.value_or(Point{box->width / 2, box->height / 2});
      if (!options.force) {
        std::string hit = evaluate(kHit, Json::array({pos.x, pos.y}), d, cancel).get<std::string>();
        if (hit == "notconnected") throw_detached();
        if (hit != "ok") {
          reason = hit;
          continue;
        }
      }
      // bounding_box() has already added the frame offset, so these are page coordinates, as the
      // mouse calls need.
      double x = box->x + pos.x, y = box->y + pos.y;
      // At least one move is sent even if steps is 0 or negative, so the pointer is on the element
      // before the press.
      page.mouse_move(x, y, std::max(1, options.steps), d, cancel);
      if (options.before_press) options.before_press();
      // From the press on nothing leads back into the loop, so one call never presses twice; a
      // failure here leaves as an exception.
      page.mouse_down(options.button, options.click_count, d, cancel);
      page_->pause(options.press, cancel);
      page.mouse_up(options.button, options.click_count, d, cancel);
      return;
    }
  } catch (const TimeoutError&) {
    // Both kinds of expiry end in the same message, such as "Timeout 5000ms exceeded clicking
    // element: element is disabled". Cancellation is not caught here.
    throw TimeoutError("Timeout " + std::to_string(ms) + "ms exceeded clicking element: " + reason);
  } catch (const core::DeadlineExceeded&) {
    throw TimeoutError("Timeout " + std::to_string(ms) + "ms exceeded clicking element: " + reason);
  }
}

void ElementHandle::focus(Deadline deadline, const CancelToken& cancel) const {
  // focus() on a detached node does nothing and raises no error, so the script reports that case
  // itself.
  Json r = evaluate("function(el){ if (!el.isConnected) return false; el.focus(); return true; }",
                    Json::array(), deadline, cancel);
  if (!r.is_boolean() || !r.get<bool>()) throw_detached();
}

void ElementHandle::type(const std::string& text, std::chrono::milliseconds delay, Deadline deadline,
                         const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // Keys go to whatever has the focus in the page, so this must come first. Text already in the
  // field is not selected or cleared, unlike in fill().
  focus(d, cancel);
  Page(page_).keyboard_type(text, delay, d, cancel);
}

void ElementHandle::fill(const std::string& value, Deadline deadline, const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  std::string r = evaluate(kSelectForFill, Json::array(), d, cancel).get<std::string>();
  if (r == "notconnected") throw_detached();
  if (r != "ok") throw std::runtime_error(r);
  Page page(page_);
  // With nothing to insert, the Delete key removes the selection made above, which leaves the
  // field empty.
  if (value.empty()) {
    page.press("Delete", {}, d, cancel);
  } else {
    page.insert_text(value, d, cancel);
  }
}

std::string ElementHandle::text_content(Deadline deadline, const CancelToken& cancel) const {
  Json v = evaluate("function(el){ return el.textContent; }", Json::array(), deadline, cancel);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ElementHandle::inner_text(Deadline deadline, const CancelToken& cancel) const {
  // Elements without innerText, such as SVG ones, fall back to textContent.
  Json v = evaluate("function(el){ return el.innerText !== undefined ? el.innerText : el.textContent; }",
                    Json::array(), deadline, cancel);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> ElementHandle::attribute(const std::string& name, Deadline deadline,
                                                    const CancelToken& cancel) const {
  Json v = evaluate("function(el, n){ return el.getAttribute(n); }", Json::array({name}), deadline,
                    cancel);
  // A missing attribute comes back as null and gives nullopt, while one present without a value
  // gives an empty string.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool ElementHandle::is_visible(Deadline deadline, const CancelToken& cancel) const {
  Json v = evaluate(kVisible, Json::array(), deadline, cancel);
  return v.is_boolean() && v.get<bool>();
}

bool ElementHandle::is_enabled(Deadline deadline, const CancelToken& cancel) const {
  // Looks only at the disabled property and aria-disabled, so a hidden or detached element can
  // still count as enabled.
  Json v = evaluate(
      "function(el){ return !(('disabled' in el && el.disabled) || el.getAttribute('aria-disabled') === 'true'); }",
      Json::array(), deadline, cancel);
  return v.is_boolean() && v.get<bool>();
}

std::optional<ElementHandle> ElementHandle::query_selector(const std::string& selector,
                                                           Deadline deadline,
                                                           const CancelToken& cancel) const {
  // Makes handles for all matches and keeps the first, so the cost grows with the number of
  // matches.
  auto all = query_selector_all(selector, deadline, cancel);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<ElementHandle> ElementHandle::query_selector_all(const std::string& selector,
                                                             Deadline deadline,
                                                             const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // The selector engine __korvanaSel is used in the utility world, and an object id is valid only
  // in the world it came from. The element is therefore adopted there first, to serve as the root
  // of the search.
  auto util = page_->context(frame_id_, World::kUtility, d, cancel);
  std::string root = detail::adopt_object(session_, object_id_, util.id, d, cancel);
  Json r = PageImpl::call_on_object(
      session_, root, "function(root, sel){ return globalThis.__korvanaSel.queryAll(sel, root); }",
      Json::array({selector}), false, d, cancel);
  // The adopted reference served this one query; unreleased, it would keep the node alive in
  // Chrome.
  session_->post("Runtime.releaseObject", {{"objectId", root}});
  return detail::adopt_array(page_, frame_id_, r, d, cancel);
}

std::optional<Frame> ElementHandle::content_frame(Deadline deadline, const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  Json r = session_->call("DOM.describeNode", {{"objectId", object_id_}}, d, cancel);
  // Chrome gives frameId only for elements that own a frame, so an empty one means this is not an
  // iframe.
  std::string fid = json_str(r.value("node", Json::object()), "frameId");
  if (fid.empty()) return std::nullopt;
  return Frame(page_, fid);
}

}  // namespace korvana::browser::cdp
