// The guard at a writing click: a listener in the program's own script
// world of the chat page, on `window` in the capture phase, so that it
// hears every pointer, mouse and key event before any listener of the
// page. It is idle until a flow arms it just before a click that writes to
// a candidate (the send, "求简历" and its "确定", consent, an invitation's
// send). While armed, every such event first checks that the open chat is
// still the intended one (the selected row carries the row id; for a
// candidate found by name the row bears the name; the detail area shows
// the name as a whole token); once a check fails, that event and every
// later one until the flow disarms are cancelled (`preventDefault` and
// `stopImmediatePropagation`: cancelling a mousedown alone does not stop
// its click), and what was seen is kept for the flow.
//
// The guard proves only that no click of ours landed on another chat; a
// site handler may still act late. Every flow therefore checks the chat
// after the click as well.
//
// The flow presses only while its arming holds: right before the button
// goes down the arming is read again in the guard's world; gone (lapsed,
// disarmed, or lost with a reload of the page), nothing is pressed.
//
//   bool from_start = ensure_click_guard(page, cancel);
//   ArmedClick armed(page, {.row = "1001", .name = "张三"}, cancel);
//   armed.press(pacer, button);   // ArmingGoneError: nothing pressed
//   GuardReport seen = armed.disarm();
//   if (seen.refused) ...  // nothing of ours reached the page's handlers
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::chat {

// Makes sure the guard listens in the page's current document and in every
// document the page loads later. True when it has listened since the
// document's start; false when it was added to an already loaded document
// (listeners the page put on `window` in the capture phase before then
// hear events first).
bool ensure_click_guard(const cdp::Page& page, const core::CancelToken& cancel);

// The chat a guarded click is meant for. An empty name checks the row only.
struct GuardTarget {
  std::string row;
  std::string name;
  bool cross = false;
  // The click aims at a control of the conversation pane (the smallest
  // element holding the chat's messages and its editor): an event landing
  // outside it is refused too (reason "outside_pane"). Where the pane
  // cannot be told, the chat check alone decides.
  bool in_pane = false;
  // The requested candidate's id (a `mail:` id, or the row's own): with
  // `row` the records the hold check reads. Empty: the row's only.
  std::string data_id{};
  // The server's stage of the candidate where the caller has one.
  std::string server_stage{};
};

// A chat-list row the guard saw selected.
struct SeenRow {
  std::string id;
  std::string name;
};

// What the guard saw while armed: `refused` when it cancelled events, with
// the first refused event's type, the check's reason and the chat that was
// selected then; every other row selected since arming.
struct GuardReport {
  bool armed = false;  // the guard held this arming when disarmed
  bool refused = false;
  std::string event;
  std::string reason;
  std::string selected_id;
  std::string selected_name;
  bool late = false;  // the guard was added after the document loaded
  // Events that passed the guard to the page, moves aside (none: nothing
  // of the press reached the page's handlers).
  int passed = 0;
  // The arming lapsed before the disarm (the gesture went quiet for the
  // fallback limit).
  bool lapsed = false;
  // Rows other than the intended one selected at any moment since arming
  // (also switched back at once), first seen first.
  std::vector<SeenRow> rows_seen;
  // The check right before the press passed: the button may have gone
  // down. False: nothing of ours was pressed.
  bool pressed = false;
  // Why the arming was found gone right before the press ("lapsed",
  // "disarmed", "gone": the document that held it is no more; "unreadable";
  // "held": the candidate was held since arming; "hold_unknown": whether
  // it is held could not be told), empty when it held.
  std::string gone;
};

// The arming was gone right before the press: nothing was pressed.
class ArmingGoneError : public std::runtime_error {
 public:
  ArmingGoneError(const std::string& what, std::string why) : std::runtime_error(what), why(std::move(why)) {}
  std::string why;
};

// "点击保护在按下前已失效（页面已重新加载或保护已重置），未按下": what a
// report whose arming was gone before the press says ("held": the
// candidate was held since arming; "hold_unknown": whether it is held
// could not be told).
std::string arming_gone_text(const std::string& why);

// A check that the runner of a queued write adds to every guarded press
// made on its thread while the action runs: the server's word on the
// candidate, which another computer may hold after this client's claim.
// Called with the press's target right before the button goes down;
// throws HeldForReviewError when held, anything else when it cannot tell.
using PressHoldCheck = std::function<void(const GuardTarget&)>;

// Installs `check` for this thread until the scope ends (the one installed
// before comes back then).
class ScopedPressHoldCheck {
 public:
  explicit ScopedPressHoldCheck(PressHoldCheck check);
  ~ScopedPressHoldCheck();
  ScopedPressHoldCheck(const ScopedPressHoldCheck&) = delete;
  ScopedPressHoldCheck& operator=(const ScopedPressHoldCheck&) = delete;

 private:
  PressHoldCheck previous_;
};

// The hold checks of a press, right before the button goes down: the
// target's records read again (repo::find_write_hold on `data_id` and
// `row`, with `server_stage`), then the check this thread's runner
// installed. Held: HeldForReviewError. Could not tell (a failed read, no
// answer from the server): ArmingGoneError with why "hold_unknown". Either
// way nothing is to be pressed.
void check_hold_before_press(const GuardTarget& target);

// CLICK_GUARD_FALLBACK_S (default 60 s): how long an arming outlives the
// last event of its gesture when the flow never disarms it (a lost
// connection). It never lapses while a press it let through is held.
std::chrono::milliseconds click_guard_fallback();

// Armed on construction (installing the guard first when needed), disarmed
// by disarm() or on destruction. The arming lasts until the flow disarms
// it; only when its gesture goes quiet for `ttl` (0: the fallback setting)
// does it lapse by itself, so a lost connection never leaves the guard
// refusing a person's clicks. From arming until end_watch() (called after
// the flow's look at the chat after the click) every other row selected is
// recorded.
// Before arming, the hold of the target's records is read
// (repo::find_write_hold on `data_id` and `row`, and `server_stage`): a held
// candidate throws HeldForReviewError and nothing is armed or clicked; a
// failed read throws std::runtime_error (nothing clicked either).
class ArmedClick {
 public:
  ArmedClick(cdp::Page page, GuardTarget target, core::CancelToken cancel,
             std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  ~ArmedClick();
  ArmedClick(const ArmedClick&) = delete;
  ArmedClick& operator=(const ArmedClick&) = delete;

  // Right before the press: the candidate is still not held
  // (check_hold_before_press over this arming's target: HeldForReviewError,
  // or ArmingGoneError "hold_unknown") and the arming still holds in the
  // page's guard world, renewed by this check. Otherwise (lapsed, disarmed,
  // gone with the document, or the read failed) throws ArmingGoneError and
  // nothing is to be pressed. A check that passes counts the press as made, and an
  // arming is pressed at most once: a second check throws ArmingGoneError
  // (why "pressed") whatever became of the first press.
  void require_live();
  // The guarded click's gesture: the pacer's approach and click with
  // require_live() right before the button goes down.
  void press(Pacer& pacer, const cdp::ElementHandle& handle, int click_timeout_ms = 5000);
  // require_live() as a click's hook (cdp::ClickOptions::before_press).
  std::function<void()> press_check() {
    return [this] { require_live(); };
  }
  bool pressed() const { return pressed_; }

  GuardReport disarm();
  // Ends the watch of the selected row (disarming first when needed): the
  // rows seen from arming until now.
  std::vector<SeenRow> end_watch();
  bool late() const { return late_; }

 private:
  cdp::Page page_;
  GuardTarget target_;
  core::CancelToken cancel_;
  std::string token_;
  bool late_ = false;
  bool done_ = false;
  bool watch_ended_ = false;
  bool pressed_ = false;
  GuardReport report_;
};

// The note a write's result carries when its click was guarded by a guard
// added after the page had loaded.
inline constexpr const char* kClickGuardLateNote =
    "点击保护在页面加载后才装上，本次以点击后在该候选人聊天里的核对为准";

// "选中的是 李四（2002）" or "没有选中的聊天行": the chat a report saw.
std::string describe_selected(const std::string& id, const std::string& name);
// "李四（2002）"; without an id "另一位候选人", without a name "?（2002）".
std::string name_and_id(const std::string& name, const std::string& id);

}  // namespace korvana::browser::chat
