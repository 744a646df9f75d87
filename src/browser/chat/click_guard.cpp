/*
 * Guards a click on the chat page so that it reaches the page only while the intended candidate's
 * chat is open, and reports which other chats were selected around it. A script in each document
 * hears pointer, mouse and key events at the window's capture phase and cancels those that fail
 * the check while a target is armed. ArmedClick arms it under a random token, allows one press
 * after reading the hold records and the arming once more, then disarms and ends the row watch.
 * Disarming stops the refusing; row changes are still recorded until the watch ends.
 */
#include "src/browser/chat/click_guard.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "src/browser/chat/name_match_js.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/domains/hr/repository/write_hold.hpp"

namespace korvana::browser::chat {

namespace {

auto guard_log() { return core::logger("src.browser.chat.click_guard"); }

// Installs the guard once per document (a second run answers what the
// first installed). `late` marks an install into a loaded document. The
// guard's state lives in this script world only: the page cannot read,
// arm or disarm it.
constexpr const char* kGuardFn = "(late) => {" KORVANA_CHAT_NAME_MATCH KORVANA_CHAT_OPENED_CHECK KORVANA_CHAT_PANE R"JS(
  const have = window.__korvanaClickGuard;
  if (have) return {present: true, late: have.late};
  const TYPES = ['pointermove', 'mousemove', 'pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click',
                 'auxclick', 'dblclick', 'contextmenu', 'keydown', 'keypress', 'keyup'];
  const KEEP = 40;
  const ROW = '.geek-item';
  const SELECTED = /(^|\s)(selected|active|geek-item-active)(\s|$)/;
  let armed = null, last = null;
  // Every row selected from arming until the flow's look after the click,
  // other than the intended one: a chat change, even one switched back
  // inside a single handler (the class records keep the old value).
  const note = (w, el) => {
    if (!el || el.nodeType !== 1) return;
    const id = el.getAttribute('data-id') || '';
    if (!id || id === w.want.row || w.rows.some(r => r.id === id) || w.rows.length >= KEEP) return;
    const n = el.querySelector('.geek-name');
    w.rows.push({id, name: n ? fold(n.textContent) : ''});
  };
  const rowsIn = (node) => node.nodeType !== 1 ? [] :
    (node.matches(ROW) ? [node] : Array.from(node.querySelectorAll(ROW)));
  const take = (w, records) => {
    for (const m of records) {
      if (m.type === 'attributes') {
        if (m.target.nodeType === 1 && m.target.matches(ROW) &&
            (SELECTED.test(m.oldValue || '') || SELECTED.test(m.target.className || ''))) note(w, m.target);
      } else {
        for (const n of [...m.addedNodes, ...m.removedNodes])
          for (const r of rowsIn(n)) if (SELECTED.test(r.className || '')) note(w, r);
      }
    }
    const r = openedCheck(w.want);
    if (r.selected_id && r.selected_id !== w.want.row)
      note(w, document.querySelector(ROW + '[data-id="' + CSS.escape(r.selected_id) + '"]'));
  };
  const watch = (w) => new MutationObserver((records) => take(w, records));
  const drain = (w) => { if (w.observer) take(w, w.observer.takeRecords()); else take(w, []); };
  const onEvent = (e) => {
    const a = armed;
    if (!a) return;
    // The arming lapses only when the program's gesture went quiet (a lost
    // connection): never while a press it let through is held, and each
    // event of the gesture renews it.
    if (!a.down && performance.now() > a.until) { armed = null; a.lapsed = true; return; }
    a.until = performance.now() + a.ttl;
    if (e.type === 'pointerdown' || e.type === 'mousedown') a.down = true;
    if (e.type === 'pointerup' || e.type === 'mouseup') a.down = false;
    if (!a.refused) {
      const r = openedCheck(a.want);
      let reason = r.ok ? '' : r.reason;
      // A control of the conversation pane is aimed at: an event that lands
      // on anything else (a list row's own button, a re-rendered layout)
      // is not the flow's. A page whose pane cannot be told (no message
      // list yet) is left to the chat check.
      // (The pointer's approach may cross anything: moves get the chat check only.)
      if (!reason && a.want.inPane && !e.type.endsWith('move') && e.target && e.target.nodeType === 1) {
        const pane = paneOf();
        if (pane && !pane.contains(e.target)) reason = 'outside_pane';
      }
      if (!reason) { if (!e.type.endsWith('move') && a.passed.length < KEEP) a.passed.push(e.type); return; }
      a.refused = {event: e.type, reason, selected_id: r.selected_id, selected_name: r.selected_name};
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    if (a.cancelled.length < KEEP) a.cancelled.push(e.type);
  };
  for (const t of TYPES) window.addEventListener(t, onEvent, true);
  const guard = Object.freeze({
    late: !!late,
    arm(want, token, ttl) {
      if (last && last.observer) last.observer.disconnect();
      armed = last = {want, token, ttl, until: performance.now() + ttl, down: false, lapsed: false, refused: null,
                      passed: [], cancelled: [], rows: []};
      last.observer = watch(last);
      last.observer.observe(document.documentElement, {subtree: true, childList: true, attributes: true,
                                                       attributeFilter: ['class'], attributeOldValue: true});
      return {late: !!late};
    },
    // Stops refusing; the watch of the selected row goes on until unwatch.
    disarm(token) {
      const a = last;
      if (!a || a.token !== token) return {armed: false, late: !!late};
      const held = armed === a;
      if (held) armed = null;
      drain(a);
      return Object.assign({armed: held, lapsed: a.lapsed, refused: !!a.refused, late: !!late, passed: a.passed,
                            cancelled: a.cancelled, rows: a.rows.slice()}, a.refused || {});
    },
    // Asked right before the program presses: does the arming of `token`
    // still hold in this document? Each check renews it like an event.
    live(token) {
      const a = armed;
      if (!a || a.token !== token)
        return {live: false, why: last && last.token === token ? (last.lapsed ? 'lapsed' : 'disarmed') : 'gone'};
      if (!a.down && performance.now() > a.until) { armed = null; a.lapsed = true; return {live: false, why: 'lapsed'}; }
      a.until = performance.now() + a.ttl;
      return {live: true};
    },
    unwatch(token) {
      const a = last;
      if (!a || a.token !== token) return {rows: []};
      drain(a);
      if (a.observer) a.observer.disconnect();
      a.observer = null;
      return {rows: a.rows.slice()};
    },
  });
  Object.defineProperty(window, '__korvanaClickGuard', {value: guard});
  return {present: false, late: !!late};
})JS";

constexpr const char* kGuardStateJs = R"JS(() => {
  const g = window.__korvanaClickGuard;
  return g ? {present: true, late: g.late} : {present: false};
})JS";

// Answers null when the document holds no guard, which the ArmedClick constructor turns into an
// error before anything is clicked.
constexpr const char* kArmJs = R"JS((want, token, ttl) => {
  const g = window.__korvanaClickGuard;
  return g ? g.arm(want, token, ttl) : null;
})JS";

// With no guard in the document the answer has neither "passed" nor "rows", so the reader of this
// result must cope with both being absent.
constexpr const char* kDisarmJs = R"JS((token) => {
  const g = window.__korvanaClickGuard;
  return g ? g.disarm(token) : {armed: false};
})JS";

// 'gone' is also what the guard itself answers for a token it never armed. Either way the arming
// made under this token is not in the current document, as after a reload.
constexpr const char* kLiveJs = R"JS((token) => {
  const g = window.__korvanaClickGuard;
  return g ? g.live(token) : {live: false, why: 'gone'};
})JS";

constexpr const char* kUnwatchJs = R"JS((token) => {
  const g = window.__korvanaClickGuard;
  return g ? g.unwatch(token) : {rows: []};
})JS";

// Reads the answers of both disarm and unwatch. Anything that is not an object with a "rows" array
// yields an empty list instead of an error.
std::vector<SeenRow> rows_of(const Json& r) {
  std::vector<SeenRow> out;
  if (r.is_object() && r.contains("rows") && r["rows"].is_array())
    for (const auto& row : r["rows"]) out.push_back({json_str(row, "id"), json_str(row, "name")});
  return out;
}

// The limit starts at the call, so each evaluation gets its own. A first arming in a document
// makes four of them in a row (state, registration, install, arm), so it can take about four times
// the 8 s passed here.
core::Deadline guard_after(double s) { return core::Deadline::after_seconds(s); }

}  // namespace

// False is not a failure: the guard is in place, but it was added to a loaded document. A failed
// evaluation throws instead.
bool ensure_click_guard(const cdp::Page& page, const core::CancelToken& cancel) {
  const cdp::Frame frame = page.main_frame();
  Json st = frame.evaluate_isolated(kGuardStateJs, Json::array(), guard_after(8), cancel);
  // The mark made at install time stays for the life of the document, so an adopted tab keeps
  // answering false until it loads a new document, where the registered script installs the guard
  // with late = false.
  if (json_bool(st, "present")) return !json_bool(st, "late");
  // Every later document has it from its start; this one gets it now.
  page.add_isolated_script(std::string("(") + kGuardFn + ")(false);", guard_after(8), cancel);
  // Registration comes first so that a navigation between the two steps leaves no unguarded
  // document: the new one already has the guard, and this call then merely reads it.
  Json r = frame.evaluate_isolated(kGuardFn, Json::array({true}), guard_after(8), cancel);
  // A fresh install answers present = false, so this is true only when the document already got a
  // guard with late = false after the state was read above.
  const bool from_start = json_bool(r, "present") && !json_bool(r, "late");
  if (!from_start)
    guard_log()->warn("[click_guard] 点击保护在页面加载后才装上（页面在 window 捕获阶段先装的监听器会先收到事件），以点击后的核对为准");
  return from_start;
}

// Time the arming survives without an event, not the length of the whole click, since each event
// and each live check renews it. The setting is in seconds and held to 0.05 to 3600: 0 becomes 50
// ms, 7200 becomes 3600000 ms.
std::chrono::milliseconds click_guard_fallback() {
  const double s = env::get_double("CLICK_GUARD_FALLBACK_S", 60);
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(s, 0.05, 3600.0) * 1000));
}

namespace {

// Builds the error and leaves the throwing to the caller. The id shown is the hold's own when it
// has one, then the target's data id, then its row id; `when` goes to the log only.
HeldForReviewError held_error(const GuardTarget& target, const domains::hr::repo::WriteHold& held,
                              const char* when) {
  const std::string who = held.data_id.empty() ? (target.data_id.empty() ? target.row : target.data_id)
                                               : held.data_id;
  guard_log()->warn("[click_guard] {} 待人工核对（{}，{}），未点击", who, held.held_by, when);
  return HeldForReviewError("[click_guard] 候选人 " + who + " 待人工核对，HR 解除前不再发送，未点击",
                            held.data_id, held.held_by);
}

// The check the runner of this thread's queued write installed.
thread_local PressHoldCheck tl_press_hold_check;

}  // namespace

// Scopes may nest: the check in force before is kept here and put back by the destructor, so they
// must end in reverse order and on the thread that created them. Other threads' presses are not
// affected.
ScopedPressHoldCheck::ScopedPressHoldCheck(PressHoldCheck check)
    : previous_(std::exchange(tl_press_hold_check, std::move(check))) {}

ScopedPressHoldCheck::~ScopedPressHoldCheck() { tl_press_hold_check = std::move(previous_); }

// Returns normally only if neither source reports a hold: first the local records, then the check
// installed for this thread, if there is one. A source that cannot be read stops the press just as
// a hold does, but as ArmingGoneError with "hold_unknown".
void check_hold_before_press(const GuardTarget& target) {
  std::optional<domains::hr::repo::WriteHold> held;
  try {
    // The candidate's id and the list row's id can differ, so a hold under either one counts.
    held = domains::hr::repo::find_write_hold({target.data_id, target.row}, target.server_stage);
  } catch (const std::exception& e) {
    guard_log()->warn("[click_guard] 按下前读取候选人是否待人工核对失败，不按下: {}", e.what());
    throw ArmingGoneError(arming_gone_text("hold_unknown"), "hold_unknown");
  }
  if (held) throw held_error(target, *held, "按下前");
  if (!tl_press_hold_check) return;
  try {
    tl_press_hold_check(target);
  } catch (const HeldForReviewError& e) {
    guard_log()->warn("[click_guard] 按下前得知候选人待人工核对，未点击: {}", e.what());
    throw;
  } catch (const core::Cancelled&) {
    // Passed on unchanged, so that a cancelled run is not reported as a hold that could not be
    // read.
    throw;
  } catch (const std::exception& e) {
    guard_log()->warn("[click_guard] 按下前无法确认候选人是否待人工核对，不按下: {}", e.what());
    throw ArmingGoneError(arming_gone_text("hold_unknown"), "hold_unknown");
  }
}

// Either ends with the guard armed or throws with nothing clicked. The destructor does not run
// after a throw here, so an arming whose answer was lost is dropped by the page at the first event
// or live check after `ttl`.
ArmedClick::ArmedClick(cdp::Page page, GuardTarget target, core::CancelToken cancel,
                       std::chrono::milliseconds ttl)
    : page_(std::move(page)), target_(std::move(target)), cancel_(std::move(cancel)) {
  if (ttl.count() <= 0) ttl = click_guard_fallback();
  const GuardTarget& t = target_;
  // The hold is read right before arming: a hold set a moment ago counts.
  // It is read again right before the press (require_live).
  std::optional<domains::hr::repo::WriteHold> held;
  try {
    held = domains::hr::repo::find_write_hold({t.data_id, t.row}, t.server_stage);
  } catch (const std::exception& e) {
    // A plain runtime_error, unlike the ArmingGoneError of the check before the press, because no
    // arming exists yet that could be gone.
    throw std::runtime_error(std::string("[click_guard] 读取候选人是否待人工核对失败，未点击: ") + e.what());
  }
  if (held) throw held_error(t, *held, "启用保护前");
  late_ = !ensure_click_guard(page_, cancel_);
  // Ties the later live, disarm and unwatch calls to this arming. If another click has armed the
  // same document since, they no longer match, so an old object's destructor cannot switch off a
  // newer click's guard.
  token_ = std::to_string(core::random_bits());
  Json want = {{"row", t.row},       {"name", t.name},        {"cross", t.cross},
               {"needName", false}, {"inPane", t.in_pane}};
  Json r = page_.main_frame().evaluate_isolated(
      kArmJs, Json::array({want, token_, static_cast<long long>(ttl.count())}), guard_after(8), cancel_);
  if (!r.is_object()) throw std::runtime_error("[click_guard] 点击保护未能启用，未点击");
}

// The first three reasons return a sentence of their own because the arming itself need not have
// failed. The others are fitted into a common sentence as its cause; a word not listed, such as
// "unreadable", ends up as a failed read of the guard's state.
std::string arming_gone_text(const std::string& why) {
  if (why == "pressed") return "本次点击保护已按下过一次（可能已生效），不再按下";
  if (why == "held") return "候选人在按下前已标为待人工核对，未按下";
  if (why == "hold_unknown") return "按下前无法确认候选人是否待人工核对，未按下";
  std::string cause = why == "lapsed"     ? "手势停顿超过保护时限"
                      : why == "disarmed" ? "保护已解除"
                      : why == "gone"     ? "页面已重新加载或保护已重置"
                                          : "读取保护状态失败";
  return "点击保护在按下前已失效（" + cause + "），未按下";
}

// Permission for one press, given by returning normally. The page is asked last, after the slower
// hold checks, so its answer is as fresh as possible when the press follows.
void ArmedClick::require_live() {
  // One press per arming: a press that may have gone down is never made
  // again under the same arming (a fallback after it could send twice).
  if (pressed_) {
    guard_log()->warn("[click_guard] 本次保护已按下过一次，不再按下");
    throw ArmingGoneError(arming_gone_text("pressed"), "pressed");
  }
  // A hold written since arming (here, by HR, or on the server by another
  // computer) stops the press as one read before arming does.
  try {
    check_hold_before_press(target_);
  } catch (const HeldForReviewError&) {
    report_.gone = "held";
    throw;
  } catch (const ArmingGoneError& e) {
    report_.gone = e.why;
    throw;
  }
  std::string why;
  try {
    Json r = page_.main_frame().evaluate_isolated(kLiveJs, Json::array({token_}), guard_after(8), cancel_);
    if (json_bool(r, "live")) {
      // Set when permission is given, not when the press succeeds: a click that fails halfway has
      // still used up this arming.
      pressed_ = true;
      return;
    }
    why = json_str(r, "why", "gone");
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    guard_log()->warn("[click_guard] 按下前读取保护状态失败: {}", e.what());
    // An unknown state is treated as a lost arming. The word is kept apart from the page's own
    // reasons so that the report shows the read failed.
    why = "unreadable";
  }
  report_.gone = why;
  guard_log()->warn("[click_guard] 按下前保护已失效（{}），不按下", why);
  throw ArmingGoneError(arming_gone_text(why), why);
}

// Does no checking of its own; press_check() travels with the click to the pacer. A click made by
// other means under this arming needs the same check.
void ArmedClick::press(Pacer& pacer, const cdp::ElementHandle& handle, int click_timeout_ms) {
  pacer.human_click_handle(page_, handle, {0.3, 0.7}, {0.3, 0.7}, click_timeout_ms, cancel_, press_check());
}

GuardReport ArmedClick::disarm() {
  if (done_) return report_;
  // Set before the page is asked, so a failed evaluation is not repeated: a later call returns the
  // report as far as it was filled.
  done_ = true;
  report_.late = late_;
  // A cancelled caller still disarms: the guard must not outlive the click.
  Json r = page_.main_frame().evaluate_isolated(kDisarmJs, Json::array({token_}), guard_after(8),
                                                core::CancelToken::none());
  report_.armed = json_bool(r, "armed");
  report_.refused = json_bool(r, "refused");
  report_.event = json_str(r, "event");
  report_.reason = json_str(r, "reason");
  report_.selected_id = json_str(r, "selected_id");
  report_.selected_name = json_str(r, "selected_name");
  // Counts the events let through, without moves; the page keeps at most 40. An ordinary left
  // click gives 5: pointerdown, mousedown, pointerup, mouseup and click.
  report_.passed = r.contains("passed") && r["passed"].is_array() ? static_cast<int>(r["passed"].size()) : 0;
  report_.lapsed = json_bool(r, "lapsed");
  report_.rows_seen = rows_of(r);
  report_.pressed = pressed_;
  if (report_.refused)
    guard_log()->warn("[click_guard] 点击被拦下: event={} reason={} selected={}", report_.event,
                      report_.reason, report_.selected_id.empty() ? "(none)" : report_.selected_id);
  return report_;
}

// Ends the row watch and returns every other chat row seen since arming. Call it after the page
// has had time to react to the click, because a chat change after this is not recorded. Later
// calls return the stored list.
std::vector<SeenRow> ArmedClick::end_watch() {
  if (watch_ended_) return report_.rows_seen;
  // Unwatching stops only the observer. Without this step the guard would go on cancelling events
  // until the arming lapsed.
  if (!done_) disarm();
  watch_ended_ = true;
  Json r = page_.main_frame().evaluate_isolated(kUnwatchJs, Json::array({token_}), guard_after(8),
                                                core::CancelToken::none());
  // The page's list is cumulative and repeats what disarm already returned, so rows are merged by
  // id: A from disarm and then A, B from here give A, B.
  for (auto& row : rows_of(r)) {
    bool known = false;
    for (const auto& have : report_.rows_seen) known |= have.id == row.id;
    if (!known) report_.rows_seen.push_back(std::move(row));
  }
  if (!report_.rows_seen.empty())
    guard_log()->warn("[click_guard] 点击前后选中过别的聊天: {}", report_.rows_seen.front().id);
  return report_.rows_seen;
}

ArmedClick::~ArmedClick() {
  // Both flags are needed: after disarm alone the observer is still running in the page.
  if (done_ && watch_ended_) return;
  // An exception leaving a destructor would end the program, so a page that has gone away is only
  // logged.
  try {
    end_watch();
  } catch (const std::exception& e) {
    guard_log()->warn("[click_guard] disarm failed (the arming lapses by itself): {}", e.what());
  }
}

// An empty id means that no row is selected, whatever the name says; a missing name is shown as
// "?" beside the id.
std::string describe_selected(const std::string& id, const std::string& name) {
  if (id.empty()) return "没有选中的聊天行";
  return "选中的是 " + (name.empty() ? std::string("?") : name) + "（" + id + "）";
}

// Without an id the name is not used even if there is one, and the text speaks of another
// candidate in general.
std::string name_and_id(const std::string& name, const std::string& id) {
  if (id.empty()) return "另一位候选人";
  return (name.empty() ? std::string("?") : name) + "（" + id + "）";
}

}  // namespace korvana::browser::chat
