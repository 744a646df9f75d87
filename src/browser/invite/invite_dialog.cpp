/*
 * Drives the site's interview invitation dialog, either filling a new invitation or finishing one
 * prepared earlier. A request is checked first, then the selected chat row is compared with the
 * candidate, the dialog is opened and filled, and the date and time are read back. Both paths
 * repeat the row check and look for new questions just before sending, then send through
 * guarded_send, which watches for a change of chat around the click. InviteFlow holds the page
 * helpers for one call, and an InviteResult gathers the outcome, including details set before a
 * failure.
 */
#include "src/browser/invite/invite_dialog.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/chat/conversation.hpp"
#include "src/browser/invite/dialog_page.hpp"
#include "src/browser/invite/invite_state.hpp"
#include "src/browser/invite/pickers.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/write_hold.hpp"

namespace korvana::browser::invite {

namespace {

auto invite_log() { return core::logger("src.browser.invite.invite_dialog"); }

// The waits in C++ use these constants, but the page scripts below spell out the same dialog
// selectors themselves. A changed class name has to be updated in both places.
constexpr const char* kDialogSel = ".interview-invite-dialog-ui";
constexpr const char* kDetailSel = ".interview-detail-dialog-ui";
constexpr const char* kTriggerSel = ".operate-btn .interview";

const char* const kPreparedMissingError =
    "prepare_only 模式：BOSS 上没找到「待发送」邀请卡片。可能原因：① 取消按钮没真点到 ② BOSS UI "
    "改了卡片选择器 ③ 弹窗状态异常。请 HR 到 BOSS 现场核对，必要时手工发起邀面。";
const char* const kStillOpenError = "发送后弹窗未关闭，可能字段缺失或被风控";

// Shared by the scripts: displayed = rendered and not hidden.
#define KORVANA_INVITE_SHOWN                                                                     \
  "const shown = (el) => { if (!el) return false; const cs = getComputedStyle(el);"              \
  " return cs.display !== 'none' && cs.visibility !== 'hidden' && el.getClientRects().length > " \
  "0; };"

// With needBoth the detail must show both texts, which is asked of a dialog found open before
// anything was clicked. Without it one text is enough, for a dialog that the trigger has just
// opened. 'no_button' is kept apart from 'no_detail' because the first ends the invitation, while
// the second means the ordinary path goes on.
constexpr const char* kDetailReinviteJs = "(needBoth) => {" KORVANA_INVITE_SHOWN R"JS(
  const d = document.querySelector('.interview-detail-dialog-ui');
  if (!shown(d)) return 'no_detail';
  const t = d.innerText || '';
  const a = t.includes('对方已拒绝'), b = t.includes('重新邀约');
  if (needBoth ? !(a && b) : !(a || b)) return 'no_detail';
  for (const el of d.querySelectorAll('button, .btn, span[class*="btn"], a')) {
    if ((el.textContent || '').trim() === '重新邀约') { el.click(); return 'clicked'; }
  }
  return 'no_button';
})JS";

// True says that the toolbar or the trigger exists, not that it can be clicked; the wait for the
// loading mask follows. False sends invite() to the reschedule path. The class is removed and an
// inline display is set, so the box shows even if another rule would hide it.
constexpr const char* kUnhideTriggerJs = R"JS(() => {
  const el = document.querySelector('.operate-btn.mini-hide, .operate-btn .interview');
  if (!el) return false;
  const box = el.classList.contains('operate-btn') ? el : el.closest('.operate-btn');
  if (box && box.classList.contains('mini-hide')) {
    box.classList.remove('mini-hide');
    box.style.display = 'inline-block';
  }
  return true;
})JS";

// Clicks the first message in document order that reports a declined invitation, on its inner card
// when it has one. 邀请对方面试 alone is not enough: 拒绝 must stand in the same element, or an invitation
// that was not declined would be opened.
constexpr const char* kRescheduleCardJs = R"JS(() => {
  const scope = document.querySelector('.conversation-main, .chat-conversation, .message-list') || document;
  for (const el of scope.querySelectorAll('.message-item, .chat-card, .invite-card, [class*="invite"]')) {
    const t = el.innerText || '';
    if (!(t.includes('拒绝了面试邀请') || (t.includes('邀请对方面试') && t.includes('拒绝')))) continue;
    const inner = el.querySelector('.card, .clickable, [class*="card"]') || el;
    inner.click();
    return true;
  }
  return false;
})JS";

// A dialog that carries one of the texts but no button labelled exactly 重新邀约 does not end the
// search; the next dialog is tried. The text test keeps a button of the same name in an unrelated
// dialog from being clicked.
constexpr const char* kRescheduleReinviteJs = "() => {" KORVANA_INVITE_SHOWN R"JS(
  for (const d of document.querySelectorAll('div[class*="dialog"], div[class*="modal"], .dialog-wrap, [role="dialog"]')) {
    if (!shown(d)) continue;
    const t = d.innerText || '';
    if (!(t.includes('对方已拒绝') || t.includes('重新邀约'))) continue;
    for (const el of d.querySelectorAll('button, .btn, span[class*="btn"], a')) {
      if ((el.textContent || '').trim() === '重新邀约') { el.click(); return true; }
    }
  }
  return false;
})JS";

// The first element of `sel` inside the dialog whose trimmed text is one of
// `texts`.
constexpr const char* kDialogButtonJs = R"JS(({sel, texts}) => {
  const d = document.querySelector('.interview-invite-dialog-ui');
  if (!d) return null;
  for (const el of d.querySelectorAll(sel)) {
    if (texts.includes((el.textContent || '').trim())) return el;
  }
  return null;
})JS";

// Looks for 线上 anywhere in the label, so an option with more words around it is still found.
constexpr const char* kOnlineRadioJs = R"JS(() => {
  const d = document.querySelector('.interview-invite-dialog-ui');
  if (!d) return null;
  for (const el of d.querySelectorAll('.radio-group .radio-item')) {
    if ((el.textContent || '').includes('线上')) return el;
  }
  return null;
})JS";

// A missing dropdown and a blank one both give an empty string. select_job treats that as "nothing
// chosen yet" and goes on to look for the dropdown itself.
constexpr const char* kJobCurrentJs = R"JS(() => {
  const el = document.querySelector('.interview-invite-dialog-ui .selectjob .ui-select-selection');
  return el ? (el.textContent || '').trim() : '';
})JS";

constexpr const char* kJobDropdownJs =
    "() => document.querySelector('.interview-invite-dialog-ui .selectjob .ui-select-selection')";

// Options may hang off the page body, outside the dialog.
constexpr const char* kJobOptionJs = "(title) => {" KORVANA_INVITE_SHOWN R"JS(
  const norm = (s) => String(s || '').replace(/\s+/g, '').replace(/（/g, '(').replace(/）/g, ')').toLowerCase();
  const want = norm(title);
  const items = Array.from(document.querySelectorAll('.ui-select-dropdown .ui-select-item, .ui-select-item')).filter(shown);
  const exact = items.find(el => norm(el.textContent) === want);
  if (exact) return exact;
  return items.find(el => { const t = norm(el.textContent); return t && (t.includes(want) || want.includes(t)); }) || null;
})JS";

constexpr const char* kSetValueJs = R"JS((el, value) => {
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})JS";

// Calls the value setter of the element's prototype, because a page framework may have put its own
// value property on the element and would then miss the change. The bubbling input and change
// events tell the page's listeners about the new value.
constexpr const char* kSetValueBySelectorJs = R"JS(({sel, value}) => {
  const el = document.querySelector(sel);
  if (!el) return false;
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})JS";

// Hides open pickers through an inline display and leaves them in the document. The dialog itself
// is exempt by the comparison with d, in case it also matches one of the listed classes.
constexpr const char* kHidePickersJs = "() => {" KORVANA_INVITE_SHOWN R"JS(
  const d = document.querySelector('.interview-invite-dialog-ui');
  for (const el of document.querySelectorAll('.datepicker-popup, .time-picker-popup, .picker-popup, .dropdown-menu, .ui-select-dropdown, .scroll-list')) {
    if (el !== d && shown(el)) el.style.display = 'none';
  }
  return true;
})JS";

// Asks whether the dialog is in the document, visible or not. This agrees with wait_gone, which
// waits for removal rather than hiding.
constexpr const char* kDialogPresentJs =
    "() => !!document.querySelector('.interview-invite-dialog-ui')";

// Gathers what might explain a dialog that stayed open: toasts, field errors, other pop-ups and
// the final input values. The invitation dialog, its ancestors and its descendants are left out of
// confirms, since they would only repeat its own text. Texts are cut and confirms stops at five,
// which keeps the logged record short.
constexpr const char* kSendDiagnosticJs = "() => {" KORVANA_INVITE_SHOWN R"JS(
  const texts = (sel, n) => Array.from(document.querySelectorAll(sel)).filter(shown)
    .map(e => (e.innerText || '').trim().slice(0, n)).filter(Boolean);
  const d = document.querySelector('.interview-invite-dialog-ui');
  const confirms = Array.from(document.querySelectorAll('div[class*="dialog"], [class*="popup"]'))
    .filter(e => shown(e) && e !== d && !(d && (d.contains(e) || e.contains(d))) && (e.innerText || '').trim().length > 3)
    .slice(0, 5).map(e => ({class: String(e.className || ''), text: (e.innerText || '').trim().slice(0, 80)}));
  const final_inputs = d ? Array.from(d.querySelectorAll('input')).map(i => ({placeholder: i.placeholder || '', value: i.value || ''})) : [];
  return {toasts: texts('.boss-toast, .toast, [class*="toast"], [class*="message-tip"]', 100),
          errors: texts('.error-tip, .form-error, .input-error, [class*="error-tip"]', 100),
          confirms, final_inputs};
})JS";

// The invitation text must share an element with 待发送 or 编辑面试邀请; an invitation text by itself does
// not show that a prepared card is waiting.
constexpr const char* kPreparedCardJs = R"JS(() => {
  for (const el of document.querySelectorAll('.message-item, .conversation-main *')) {
    const t = el.innerText || '';
    if (t.includes('邀请对方面试') && (t.includes('待发送') || t.includes('编辑面试邀请'))) return true;
  }
  return false;
})JS";

// Acts only on a visible box containing 面试邀请已发出, so other dialogs stay as they are. The closers
// are tried in table order, then an element whose whole text is a cross, and as a last resort the
// box is removed from the document. `via` records which way was used. The baseVal branch is there
// because className on an SVG element is an object, not a string.
constexpr const char* kCloseNoticeJs = "({containers, closers, xs}) => {" KORVANA_INVITE_SHOWN R"JS(
  const box = Array.from(document.querySelectorAll(containers)).find(e => shown(e) && (e.innerText || '').includes('面试邀请已发出'));
  if (!box) return {ok: false, reason: 'no_dialog'};
  for (const sel of closers) {
    const c = Array.from(box.querySelectorAll(sel)).find(shown);
    if (c) { c.click(); return {ok: true, via: 'close-icon', cls: String(c.className && c.className.baseVal !== undefined ? c.className.baseVal : c.className || '')}; }
  }
  const x = Array.from(box.querySelectorAll(xs)).find(e => shown(e) && ['×', '✕', 'X', '✖'].includes((e.textContent || '').trim()));
  if (x) { x.click(); return {ok: true, via: 'x-text'}; }
  try { box.remove(); return {ok: true, via: 'force-remove'}; } catch (e) { return {ok: false, reason: 'remove_failed'}; }
})JS";

// Returns the button instead of clicking it, so confirm() can click it through the pacer and fall
// back to a forced click on the same handle.
constexpr const char* kEditPreparedJs = R"JS(() => {
  const scope = document.querySelector('.conversation-main, .chat-conversation, .message-list') || document;
  for (const el of scope.querySelectorAll('button, .btn, a, span[class*="btn"]')) {
    if ((el.textContent || '').trim() === '编辑面试邀请') return el;
  }
  return null;
})JS";

// The data-id of the chat list's selected row ("" when none).
constexpr const char* kSelectedRowIdJs = R"JS(() => {
  const s = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');
  return s ? (s.getAttribute('data-id') || '') : '';
})JS";

// textContent also includes text that is not displayed, so the visibility test is needed: a hidden
// copy of the notice would otherwise count as a finished send.
constexpr const char* kSuccessTextJs = "() => {" KORVANA_INVITE_SHOWN R"JS(
  for (const el of document.querySelectorAll('div, p, span, h1, h2, h3, h4')) {
    const t = (el.textContent || '').trim();
    if ((t === '面试邀请已发出' || t.includes('请您等待牛人接受面试邀请')) && shown(el)) return true;
  }
  return false;
})JS";

#undef KORVANA_INVITE_SHOWN

// The arguments for kCloseNoticeJs after a new invitation. The order of the closers matters,
// because the script clicks the first selector that has a visible match. Unlike the table for
// confirm(), this one also covers the boss-popup classes and allows a button as the cross.
const Json& invite_notice_after_send() {
  static const Json k = {
      {"containers",
       ".boss-popup__wrapper, div[class*=\"dialog\"], div[class*=\"modal\"], .dialog-wrap, "
       "[role=\"dialog\"]"},
      {"closers",
       {".boss-popup__close", ".boss-dialog__close", ".close", ".dialog-close", ".icon-close",
        ".icon-x", "i[class*=\"close\"]", "svg[class*=\"close\"]", "div[class*=\"popup__close\"]",
        "div[class*=\"dialog__close\"]", "[aria-label=\"关闭\"]", "[aria-label=\"Close\"]",
        "button[class*=\"close\"]"}},
      {"xs", "span, div, i, button"}};
  return k;
}

const Json& invite_notice_after_confirm() {
  static const Json k = {
      {"containers",
       "div[class*=\"dialog\"], div[class*=\"modal\"], .dialog-wrap, [role=\"dialog\"]"},
      {"closers",
       {".dialog-close", ".close", ".icon-close", ".icon-x", "i[class*=\"close\"]",
        "svg[class*=\"close\"]", "[aria-label=\"关闭\"]", "[aria-label=\"Close\"]",
        "button[class*=\"close\"]"}},
      {"xs", "span, div, i"}};
  return k;
}

// Checks the characters by hand before converting, so stoi sees exactly two digits and cannot
// throw. "09:30" passes, "9:30" fails on its length, and "24:00" and "12:60" fail on their values.
bool invite_hhmm_ok(const std::string& s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return false;
  return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60;
}

// Expects text that invite_hhmm_ok has accepted. "09:30" gives 9 * 60 + 30 = 570.
int invite_minutes(const std::string& hhmm) {
  return std::stoi(hhmm.substr(0, 2)) * 60 + std::stoi(hhmm.substr(3, 2));
}

// Text made safe to stand inside a file name.
std::string invite_file_token(const std::string& s) {
  // Works byte by byte, so a Chinese character of three UTF-8 bytes becomes three underscores. The
  // result is plain ASCII, which is why the cut at 80 cannot split a character.
  std::string out;
  for (char c : s) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    out.push_back(safe ? c : '_');
  }
  return out.empty() ? "unknown" : out.substr(0, 80);
}

// The chat row an invitation for `data_id` must go to: the row the open
// reached, else the site id itself; empty for an id from another source
// without that row.
std::string invite_expected_row(const std::string& data_id, const std::string& expected_row) {
  if (!expected_row.empty()) return expected_row;
  return chat::is_cross_source_id(data_id) ? std::string() : data_id;
}

// The steps of one invitation on one page.
class InviteFlow {
 public:
  // The pacer is borrowed through a pointer, so one given in the options must outlive the flow.
  // Without one the shared default pacer is used.
  InviteFlow(const cdp::Page& page, const InviteOptions& o)
      : dp_{page, o.pacer ? o.pacer : &default_pacer(), o.cancel}, reopen_(o.reopen) {}

  InviteResult invite(const InviteRequest& req);
  InviteResult confirm(const std::string& data_id, const std::string& expected_row);

 private:
  // Only running out of time gives false. Other errors leave the method, so a broken page is not
  // mistaken for a dialog that did not open.
  bool wait_visible(const std::string& sel, double s) const {
    try {
      return dp_.page
          .wait_for_selector(sel, cdp::WaitState::kVisible, core::Deadline::after_seconds(s),
                             dp_.cancel)
          .has_value();
    } catch (const core::DeadlineExceeded&) {
      return false;
    }
  }
  // Waits for the element to leave the document; one that is merely hidden still counts as
  // present. As in wait_visible, only a time-out becomes false.
  bool wait_gone(const std::string& sel, double s) const {
    try {
      dp_.page.wait_for_selector(sel, cdp::WaitState::kDetached, core::Deadline::after_seconds(s),
                                 dp_.cancel);
      return true;
    } catch (const core::DeadlineExceeded&) {
      return false;
    }
  }
  bool dialog_present() const {
    return dp_.eval(kDialogPresentJs, Json::array(), "invite_dialog_present") == true;
  }
  std::optional<cdp::ElementHandle> dialog_button(const std::string& sel, const Json& texts) const {
    return dp_.find(kDialogButtonJs, Json::array({{{"sel", sel}, {"texts", texts}}}));
  }
  void click_cancel() const;
  // The send gate's question row asked again over the live conversation:
  // the candidate wrote after us and the newest message is not a resume.
  // A reading that fails counts as a question.
  bool candidate_asked_meanwhile() const;
  bool try_open_via_reschedule() const;
  bool select_job(const std::string& title) const;
  void fill_text_field(const std::string& sel, const std::string& value, const char* what,
                       std::array<Range, 4> pauses) const;
  void hide_pickers() const;
  // Human click, then a forced click (`force_s`), then a click in the page;
  // the error of the last one, empty when a click took.
  std::string click_send(const cdp::ElementHandle& h, double force_s, chat::ArmedClick& armed) const;
  // The dialog's send under the click guard for the chat row `row`: an
  // error text when the click failed, the guard refused it (nothing sent;
  // the dialog is cancelled) or another row is selected afterwards (the
  // invitation may have gone there: needs_human_review). Empty when the
  // click went through in the opened chat. `click_failed`: no click took.
  std::string guarded_send(const cdp::ElementHandle& h, const std::string& data_id, const std::string& row,
                           InviteResult& res, bool& click_failed) const;
  Json close_notice(const Json& table) const;
  std::string selected_row() const;
  // After the send's click another chat (`other`) was open: opens the
  // candidate again and looks for an invitation newer than `before` there.
  // Empty when found (the result says so); else what was seen, for the
  // error text.
  std::string look_after_reopen(const std::string& row, const std::string& who, const std::string& other,
                                const std::string& before, InviteResult& res) const;

  DialogPage dp_;
  // Opens the candidate's chat again, when the caller supplied a way to do so. When it is empty, a
  // chat that changed around the send cannot be checked and goes to a person.
  std::function<void(const core::CancelToken&)> reopen_;
};

// The statuses accepted as proof that an invitation reached the chat. Any other status, including
// one added later, counts as not sent.
bool invite_state_went_out(const std::string& status) {
  return status == "sent" || status == "accepted" || status == "arrived";
}

std::string InviteFlow::selected_row() const {
  Json got = dp_.page.evaluate(kSelectedRowIdJs, Json::array(), core::Deadline::after_seconds(8), dp_.cancel);
  return got.is_string() ? got.get<std::string>() : "";
}

std::string InviteFlow::look_after_reopen(const std::string& row, const std::string& who, const std::string& other,
                                          const std::string& before, InviteResult& res) const {
  // An empty text here does not mean that the invitation was found. guarded_send relies on
  // confirmed_after_reopen, which stays unset on this path.
  if (!reopen_) return "";
  // The dialog closes after a send the site took; one still open means the
  // site held it, and opening another chat under it proves nothing.
  wait_gone(kDialogSel, 5);
  if (dialog_present()) return "；点击后邀面弹窗仍开着，未重新打开候选人 " + who + " 核对";
  try {
    // A cancel must stop the whole flow and is passed on. Any other failure becomes text for the
    // review message, because the send click has already been made and still has to be reported.
    reopen_(dp_.cancel);
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return "；重新打开候选人 " + who + " 失败: " + e.what();
  }
  // The reopen returning without an error is not enough. The state is read from whichever chat is
  // open, so another selected row could lend its own invitation to this candidate.
  if (selected_row() != row) return "；重新打开后选中的仍不是候选人 " + who;
  InviteStateReading st = perceive_interview_invite_state(dp_.page, 8, dp_.cancel);
  // The change of state is the proof, not the state alone. If `before` was already "sent", a
  // "sent" now may be the old invitation and confirms nothing; if `before` was outside the three
  // statuses, "sent" now must be new.
  if (invite_state_went_out(st.status) && !invite_state_went_out(before)) {
    invite_log()->info("[invite] 发送点击后聊天换成 {}，重新打开 {} 后在其聊天里看到邀请 status={}", other, row,
                       st.status);
    res.confirmed_after_reopen = true;
    res.verify_status = st.status;
    res.note = "点击「发送」前后打开的聊天换成了聊天行 " + other + "；重新打开候选人 " + who +
               " 后，在其聊天里看到了这份面试邀请（status=" + st.status + "）";
    return "";
  }
  return "；重新打开候选人 " + who + " 后，其聊天里没有看到这份邀请（status=" + st.status + "）";
}

bool InviteFlow::candidate_asked_meanwhile() const {
  chat::ChatPageOptions o;
  o.pacer = dp_.pacer;
  o.cancel = dp_.cancel;
  // The reader is given an empty keyword list, as this check only asks who wrote last and whether
  // the newest message is a resume.
  o.keywords = {[](const std::string&) { return std::vector<std::string>{}; }};
  chat::ChatPage reader(dp_.page, o);
  try {
    auto epoch = chat::current_conversation_epoch(reader.read_conversation(8, "invite_recheck_conversation"));
    return chat::candidate_has_new_msg_after_me(epoch) && !chat::candidate_last_msg_is_resume(epoch);
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] 发送前复读会话失败，按有新问题处理: {}", e.what());
    // Failing towards a question costs an unsent invitation and a look by a person; the other way
    // round could send over an unanswered message.
    return true;
  }
}

// Tries the 取消 button first and presses Escape only when the button is missing or its click fails.
// Failures of either are logged and not passed on, so callers can go on to return the error that
// made them cancel.
void InviteFlow::click_cancel() const {
  try {
    auto h = dialog_button("button, .btn, span[class*=\"btn\"]", Json::array({"取消"}));
    if (h) {
      dp_.human_click(*h);
      dp_.pause(0.4, 0.8);
      return;
    }
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] 点击取消失败: {}", e.what());
  }
  try {
    dp_.press("Escape");
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] Escape 失败: {}", e.what());
  }
  dp_.pause(0.3, 0.6);
}

// Opens the dialog in two clicks: the declined card in the chat, then 重新邀约 in the detail it brings
// up. The fixed waits of 1.5 s let each dialog appear. True means that both clicks were made;
// invite() still waits for the invitation dialog afterwards.
bool InviteFlow::try_open_via_reschedule() const {
  if (dp_.eval(kRescheduleCardJs, Json::array(), "reschedule_card") != true) {
    invite_log()->info("[reschedule] 聊天框找不到「拒绝邀请」卡片");
    return false;
  }
  dp_.wait(1.5);
  if (dp_.eval(kRescheduleReinviteJs, Json::array(), "reschedule_reinvite") != true) {
    invite_log()->info("[reschedule] 详情弹窗里找不到「重新邀约」");
    return false;
  }
  dp_.wait(1.5);
  return true;
}

bool InviteFlow::select_job(const std::string& title) const {
  // Brings both names to one form, as the option script does in the page: blanks dropped,
  // full-width parentheses made plain, letters lowered. "Java 开发（上海）" becomes "java开发(上海)". The
  // two versions must stay alike, or a job could match here and not in the dropdown.
  auto norm = [](const std::string& s) {
    std::string t = chat::text::remove_blanks(s);
    t = core::replace_all(t, "（", "(");
    t = core::replace_all(t, "）", ")");
    return core::lower(t);
  };
  Json cur = dp_.eval(kJobCurrentJs, Json::array(), "invite_job_current");
  std::string current = norm(cur.is_string() ? cur.get<std::string>() : "");
  std::string want = norm(title);
  // Has to come before the containment tests below, because an empty string is found in every
  // string and would accept whatever job is selected.
  if (want.empty()) {
    invite_log()->warn("[invite] 岗位名为空，无法选择");
    return false;
  }
  // Either name may contain the other. With "java开发(上海)" selected and "java开发" wanted, the
  // selection is kept and the dropdown is not opened.
  if (!current.empty() && (current == want || current.find(want) != std::string::npos ||
                           want.find(current) != std::string::npos))
    return true;
  auto dropdown = dp_.find(kJobDropdownJs);
  if (!dropdown) {
    invite_log()->warn("[invite] 邀面弹窗里没有岗位下拉");
    return false;
  }
  dp_.human_click(*dropdown);
  dp_.pause(0.6, 1.2);
  // Looked up only after the click and the pause, since the script considers visible options
  // alone. It prefers an exact match and falls back to a name that contains the other.
  auto option = dp_.find(kJobOptionJs, Json::array({title}));
  if (!option) {
    // The site's prefilled job is not taken for another job's invitation.
    invite_log()->warn("[invite] 岗位下拉里没有 '{}'（当前='{}'）", title,
                       cur.is_string() ? cur.get<std::string>() : "");
    return false;
  }
  dp_.human_click(*option);
  return true;
}

// Types the value by keyboard after clearing the field, and sets it by script if any of those
// steps throws. The four pauses follow the click, the select-all, the Delete and the typing, in
// that order. A failure of both ways is only logged, so an address or note that cannot be entered
// does not stop the invitation.
void InviteFlow::fill_text_field(const std::string& sel, const std::string& value, const char* what,
                                 std::array<Range, 4> pauses) const {
  try {
    auto h =
        dp_.page.query_selector(sel, core::Deadline::after(std::chrono::seconds(5)), dp_.cancel);
    if (!h) throw std::runtime_error("未找到元素：" + sel);
    dp_.human_click(*h);
    dp_.pause(pauses[0].first, pauses[0].second);
#ifdef __APPLE__
    // Select-all is Command+A on macOS. The choice is made when this program is built, so the
    // browser is taken to run on the same kind of system.
    dp_.press("Meta+a");
#else
    dp_.press("Control+a");
#endif
    dp_.pause(pauses[1].first, pauses[1].second);
    dp_.press("Delete");
    dp_.pause(pauses[2].first, pauses[2].second);
    dp_.pacer->human_type(dp_.page, value, dp_.cancel);
    dp_.pause(pauses[3].first, pauses[3].second);
    // Leaves the field, so that page code which reacts to the loss of focus sees the finished
    // text.
    dp_.press("Tab");
    return;
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] {}输入失败，改为直接设值: {}", what, e.what());
  }
  try {
    dp_.eval(kSetValueBySelectorJs, Json::array({{{"sel", sel}, {"value", value}}}),
             "invite_set_value");
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] {}直接设值失败: {}", what, e.what());
  }
}

void InviteFlow::hide_pickers() const {
  try {
    dp_.eval(kHidePickersJs, Json::array(), "invite_hide_pickers");
    dp_.press("Escape");
    dp_.pause(0.3, 0.6);
  } catch (const std::exception&) {
    // Pickers left open do not stop the send button; ignored on purpose.
  }
}

// Every way of clicking checks the arming and the hold right before it
// presses; an arming found gone (ArmingGoneError) or a candidate held since
// arming (HeldForReviewError) ends the tries. A fallback presses
// only when the way before it provably pressed nothing (its check before
// the press never passed): a press that may have gone down is taken as
// made, and what it did is read after it (the dialog closing, the chat).
std::string InviteFlow::click_send(const cdp::ElementHandle& h, double force_s, chat::ArmedClick& armed) const {
  try {
    armed.press(*dp_.pacer, h);
    return "";
  } catch (const chat::ArmingGoneError&) {
    throw;
  } catch (const HeldForReviewError&) {
    throw;
  } catch (const std::exception& e) {
    // The press may have reached the page before the error came. Falling through to the forced
    // click could then send a second time, so this counts as clicked and the caller reads the
    // outcome from the page.
    if (armed.pressed()) {
      invite_log()->warn("[invite] 人手点击发送在按下后出错（不再按，以点击后的结果为准）: {}", e.what());
      return "";
    }
    invite_log()->warn("[invite] 人手点击发送失败: {}", e.what());
  }
  try {
    // The guard's check goes along as before_press, so it runs right before the press and not
    // merely before the click starts. A forced click skips the actionability checks, which makes
    // this the remaining test that the arming still holds.
    dp_.force_click(h, force_s, armed.press_check());
    return "";
  } catch (const chat::ArmingGoneError&) {
    throw;
  } catch (const HeldForReviewError&) {
    throw;
  } catch (const std::exception& e) {
    if (armed.pressed()) {
      invite_log()->warn("[invite] 强制点击发送在按下后出错（不再按，以点击后的结果为准）: {}", e.what());
      return "";
    }
    invite_log()->warn("[invite] 强制点击发送失败: {}", e.what());
  }
  try {
    // A click made by script has no before_press hook, so the check is made explicitly as the last
    // step before it.
    armed.require_live();
    h.evaluate("(e) => { e.click(); return true; }", Json::array(),
               core::Deadline::after_seconds(5), dp_.cancel);
    return "";
  } catch (const chat::ArmingGoneError&) {
    throw;
  } catch (const HeldForReviewError&) {
    throw;
  } catch (const std::exception& e) {
    if (armed.pressed()) {
      invite_log()->warn("[invite] 脚本点击发送出错（可能已点下，以点击后的结果为准）: {}", e.what());
      return "";
    }
    // An empty text means success to guarded_send, so an exception without a message is given one.
    return std::string(e.what()).empty() ? "click failed" : e.what();
  }
}

std::string InviteFlow::guarded_send(const cdp::ElementHandle& h, const std::string& data_id,
                                     const std::string& row, InviteResult& res, bool& click_failed) const {
  click_failed = false;
  chat::GuardReport seen;
  std::string err;
  // The state before the click: only an invitation beyond it counts when
  // the candidate's chat has to be opened again to look.
  const std::string before = reopen_ ? perceive_interview_invite_state(dp_.page, 8, dp_.cancel).status : "";
  // Optional because arming can throw, while the object has to outlive the try block: the click,
  // the disarming and the watch for switched rows all use it.
  std::optional<chat::ArmedClick> armed;
  try {
    chat::GuardTarget target;
    target.row = row;
    target.data_id = data_id;
    armed.emplace(dp_.page, target, dp_.cancel);
  } catch (const core::Cancelled&) {
    throw;
  } catch (const HeldForReviewError&) {
    // Held for a person: the dialog closes unsent and the caller answers
    // the skip.
    click_cancel();
    throw;
  } catch (const std::exception& e) {
    // Without the guard nothing would tie the click to the candidate's chat, so the dialog is
    // cancelled and no click is tried. click_failed stays false, which makes the callers pass this
    // text on unchanged.
    click_cancel();
    return std::string("点击保护未能启用，面试邀请未发送: ") + e.what();
  }
  try {
    err = click_send(h, 3, *armed);
  } catch (const chat::ArmingGoneError& e) {
    // The text is kept only for the case where the report below does not explain the failure.
    // Normally the `gone` branch answers first, with a message saying that nothing was sent.
    err = e.what();
  } catch (const HeldForReviewError&) {
    // Held since arming: nothing was pressed; the dialog closes unsent and
    // the caller answers the skip.
    try {
      armed->end_watch();
    } catch (const std::exception& e) {
      invite_log()->warn("[invite] 解除点击保护失败（保护到时自行失效）: {}", e.what());
    }
    click_cancel();
    throw;
  }
  // Disarming comes before any verdict, because its report tells whether a press reached the page,
  // whether it was refused and which rows were seen. Watching for switched rows goes on until
  // end_watch.
  seen = armed->disarm();
  if (seen.late || armed->late()) res.click_guard_added_late = true;
  if (!seen.pressed && (!seen.gone.empty() || !seen.armed)) {
    // Nothing of ours went down and the arming is no longer there.
    invite_log()->warn("[invite] 按下前点击保护已失效（{}），未点击发送", seen.gone.empty() ? "gone" : seen.gone);
    click_cancel();
    return "点击「发送」前" + chat::arming_gone_text(seen.gone.empty() ? "gone" : seen.gone) + "，面试邀请未发送";
  }
  const std::string who = row == data_id ? data_id : data_id + "（聊天行 " + row + "）";
  // Tested before `err`, so a click that the guard stopped is reported as refused and not sent,
  // even if the click call also failed. The dialog is cancelled here, and the callers need not do
  // it.
  if (seen.refused) {
    invite_log()->warn("[invite] 发送点击被拦下: event={} reason={} selected={}", seen.event, seen.reason,
                       seen.selected_id);
    click_cancel();
    return "点击「发送」时打开的聊天已不是候选人 " + who + "（" +
           chat::describe_selected(seen.selected_id, seen.selected_name) + "），点击已被拦下，面试邀请未发送";
  }
  // Only this exit sets click_failed. It tells the callers that every way of clicking was tried
  // and none took, so they answer with their own message about failed clicks.
  if (!err.empty()) {
    click_failed = true;
    return err;
  }
  // Every row selected from arming to this look counts, also one the page
  // switched back from at once.
  std::vector<chat::SeenRow> seen_rows;
  try {
    seen_rows = armed->end_watch();
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] 读取点击前后选中过的聊天失败: {}", e.what());
    // The rows in the disarm report cover a shorter time than the watch, but they are still
    // evidence of a switch and are better than assuming there was none.
    seen_rows = seen.rows_seen;
  }
  const std::string now_selected = selected_row();
  // Both conditions are needed. If the chat went from row A to B and back to A, A is selected
  // again, yet the press may have fallen while B was open; the recorded B sends this to the checks
  // below.
  if (now_selected == row && seen_rows.empty()) return "";
  // The row selected now is named when it is the wrong one; otherwise the first row seen in
  // between is named. In the A, B, A case that is B.
  const std::string selected = now_selected != row ? now_selected : seen_rows.front().id;
  invite_log()->warn("[invite] 发送点击后打开的聊天换了 want={} row={} selected={}", data_id, row,
                     selected.empty() ? "(无)" : selected);
  const std::string other = selected.empty() ? std::string("（无选中行）") : selected;
  // Stays in the result even when the invitation is later confirmed, so the record still shows
  // that another chat was open.
  res.other_row_id = selected;
  // Found in the candidate's own chat: the invitation went where it should.
  const std::string seen_there = look_after_reopen(row, who, other, before, res);
  if (res.confirmed_after_reopen) return "";
  res.needs_human_review = true;
  res.reason = "chat_changed_at_send";
  std::string message = "面试邀请可能已发到聊天行 " + other + "：点击「发送」前后打开的聊天换了，没能确认邀请发给了候选人 " +
                        who + seen_there + "；请人工核对两位候选人的聊天";
  // Both candidates wait for a person before anything is answered.
  const auto hold = domains::hr::repo::hold_misdirected_write(
      {.action = "interview_invite", .data_id = data_id, .row_id = row, .name = "", .other_id = selected,
       .other_name = "", .detail = message});
  res.hold = hold.to_json();
  if (hold.complete())
    return message + (selected.empty() ? "；已将该候选人标记为待人工核对" : "；已将两位候选人都标记为待人工核对");
  // Lists the ids that could not be marked, so that a person knows which candidates are not held
  // and need to be handled by hand.
  std::string ids;
  for (const auto& id : hold.failed) ids += (ids.empty() ? "" : "、") + id;
  return message + "；标记待人工核对失败（" + ids + "），请人工处理";
}

Json InviteFlow::close_notice(const Json& table) const {
  return dp_.eval(kCloseNoticeJs, Json::array({table}), "invite_close_notice");
}

InviteResult InviteFlow::invite(const InviteRequest& req) {
  InviteResult res;
  res.data_id = req.data_id;
  res.dry_run = req.dry_run;
  // Works on `res` by reference and returns a copy, so whatever was recorded before the failure,
  // such as the screenshot path or a diagnosis, is part of the failed answer.
  auto fail = [&res](std::string error) {
    res.ok = false;
    res.error = std::move(error);
    return res;
  };
  if (auto bad = invite_request_error(req)) return fail(*bad);
  // Cannot be empty here, because invite_request_error has already turned away requests for which
  // no end can be found within the day. The pickers and the read-back check both use this value,
  // not the one in the request.
  const std::string end = invite_end_time(req.start_time, req.end_time);
  // The invitation goes to whichever chat is open: it must be this one.
  if (auto wrong = invite_selected_row_mismatch(dp_.page, req.data_id, dp_.cancel, req.expected_row_id)) return fail(*wrong);

  // 1. A decline detail already open: re-invite over it.
  bool reinvite = false;
  // The stricter form of the script, since nothing has been clicked yet and a visible detail could
  // be there for another reason. If the dialog does not follow within 5 s, the ordinary entry
  // below is tried instead of failing.
  if (dp_.eval(kDetailReinviteJs, Json::array({true}), "invite_detail_open") == "clicked") {
    if (wait_visible(kDialogSel, 5)) {
      reinvite = true;
    } else {
      invite_log()->warn("[invite] 点击「重新邀约」后 5s 内邀面弹窗未出现，走常规入口");
    }
  }
  if (reinvite) {
    dp_.pause(1.0, 2.0);
  } else {
    // 2. The toolbar trigger (unhidden in narrow windows) or the reschedule path.
    if (dp_.eval(kUnhideTriggerJs, Json::array(), "invite_trigger_find") != true) {
      if (!try_open_via_reschedule())
        return fail("邀面按钮不存在（no_btn）+ 重新邀约 fallback 失败");
      dp_.pause(0.4, 0.8);
    } else {
      dp_.pause(0.3, 0.7);
      // A click while the loading mask lies over the trigger would land on the mask. The wait
      // avoids that, and when it gives up, its diagnosis is handed to the caller with the error.
      Json free = wait_invite_trigger_unblocked(dp_.page, 8000, dp_.cancel);
      if (free.value("ok", false) != true) {
        res.diagnostic = free.value("diagnostic", Json());
        return fail("邀面按钮被 BOSS 对话区加载遮罩阻挡");
      }
      try {
        dp_.pacer->human_click_selector(dp_.page, kTriggerSel, {0.3, 0.7}, {0.3, 0.7}, 5000,
                                        dp_.cancel);
      } catch (const std::exception& e) {
        return fail(std::string("点击邀面按钮失败: ") + e.what());
      }
    }
    // Either dialog ends the wait, because the site may answer the trigger with the decline detail
    // instead of the invitation form. The script that follows tells which one came.
    if (!wait_visible(std::string(kDialogSel) + ", " + kDetailSel, 5))
      return fail("邀面弹窗未出现");
    dp_.pause(0.6, 1.0);
    // 3. The site answered with the decline detail.
    Json detail = dp_.eval(kDetailReinviteJs, Json::array({false}), "invite_detail_after_open");
    if (detail == "no_button") return fail("弹出「对方已拒绝」详情但找不到「重新邀约」按钮");
    // 'no_detail' matches neither test and is the usual case: the invitation form opened directly
    // and all its fields are to be filled.
    if (detail == "clicked") {
      if (!wait_visible(kDialogSel, 5)) return fail("点击「重新邀约」后邀面弹窗仍未出现");
      reinvite = true;
    }
    dp_.pause(1.0, 2.0);
  }

  // 4-6. Filling.
  if (reinvite) {
    // For a declined candidate the request's job, address, note and online choice are not applied;
    // the dialog keeps what it holds. Only the date and time come from the request.
    invite_log()->info("[invite] 重新邀约场景：跳过岗位/地址/备注，仅重选日期+时间");
  } else {
    if (req.online) {
      // A failed switch to online is logged and the filling goes on, unlike a job that cannot be
      // selected, which cancels the dialog.
      try {
        auto radio = dp_.find(kOnlineRadioJs);
        if (!radio) throw std::runtime_error("未找到「线上」选项");
        dp_.human_click(*radio);
      } catch (const std::exception& e) {
        invite_log()->warn("[invite] 切换线上面试失败: {}", e.what());
      }
      dp_.pause(0.4, 0.9);
    }
    // Going on without the right job would invite the candidate for whichever one the site had
    // filled in, so this ends the attempt.
    if (!select_job(req.job_title)) {
      click_cancel();
      return fail("找不到岗位 '" + req.job_title + "' 在邀面弹窗的下拉里");
    }
    dp_.pause(0.4, 0.8);
    if (!req.location.empty()) {
      fill_text_field(".interview-invite-dialog-ui .interview-address input", req.location, "地址",
                      {Range{0.2, 0.5}, Range{0.08, 0.18}, Range{0.15, 0.35}, Range{0.2, 0.4}});
      dp_.pause(0.3, 0.7);
    }
    if (!req.note.empty()) {
      fill_text_field(".interview-invite-dialog-ui textarea", req.note, "备注",
                      {Range{0.2, 0.5}, Range{0.06, 0.14}, Range{0.15, 0.3}, Range{0.2, 0.4}});
      dp_.pause(0.4, 0.9);
    }
  }
  fill_date_time(dp_, req.date_str, req.start_time, end);
  dp_.pause(0.5, 1.0);
  // The site may take a date or time other than the one asked for (a
  // disabled day, a picker that changed): never go on with it.
  auto mismatch = date_time_mismatch(read_back_date_time(dp_), req.date_str, req.start_time, end);
  if (mismatch) {
    invite_log()->warn("[invite] 日期/时间回读不符: {}", *mismatch);
    click_cancel();
    return fail("邀面弹窗的日期/时间未按要求填上（" + *mismatch + "）");
  }

  // 7. Screenshot of the filled dialog.
  {
    std::filesystem::path dir =
        req.screenshot_dir.empty() ? invite_screenshot_dir() : req.screenshot_dir;
    auto secs = static_cast<long long>(core::epoch_seconds());
    auto path =
        dir / ("invite_" + invite_file_token(req.data_id) + "_" + std::to_string(secs) + ".png");
    // A screenshot that cannot be taken (the folder included) is only
    // logged: the filled dialog must still reach its finish below, which
    // cancels it in a dry run.
    try {
      // Owner-only: the folder we make, and always the default one; a
      // folder the caller names and that exists already keeps its
      // permissions.
      bool made = std::filesystem::create_directories(dir);
      if (made || req.screenshot_dir.empty())
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
      dp_.page.screenshot_to(path.string(), {}, core::Deadline::after(std::chrono::seconds(5)),
                             dp_.cancel);
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace);
      // Set last, so the result names a screenshot only after it was written and its permissions
      // were narrowed.
      res.screenshot_path = path.string();
    } catch (const std::exception& e) {
      invite_log()->warn("[invite] 截图失败: {}", e.what());
    }
  }

  // 8-10. Finishing without a send.
  if (req.dry_run) {
    // The dry run is tested first and wins over the two other modes when several are set. By now
    // the dialog has been filled and photographed, so a dry run exercises everything up to the
    // finish.
    invite_log()->info("[invite] dry_run, 截图后取消");
    click_cancel();
    res.ok = true;
    return res;
  }
  // Leaves the dialog open on purpose. Here ok means that the fields are filled, not that anything
  // was sent, and sent_at stays absent.
  if (req.keep_open_for_manual) {
    res.ok = true;
    res.mode = "keep_open_for_manual";
    res.note = "字段已填，请 HR 在 BOSS 弹窗里手动点「发送」按钮";
    return res;
  }
  if (req.prepare_only) {
    // Relies on the site keeping a cancelled but filled invitation as a pending card in the chat.
    // The card is looked for afterwards, because the cancel by itself does not show that one was
    // stored.
    click_cancel();
    dp_.pause(1.0, 2.0);
    bool card = dp_.eval(kPreparedCardJs, Json::array(), "invite_prepared_card") == true;
    res.mode = "prepared";
    res.has_prepared_card = card;
    if (!card) return fail(kPreparedMissingError);
    res.ok = true;
    res.note = "邀请已预填到 BOSS（待发送状态），请 HR 在 BOSS 聊天框点「编辑面试邀请」→ 发送";
    return res;
  }

  // 11-16. Sending.
  dp_.pause(2.0, 4.0);
  // Comes before the last checks, so that little happens between them and the send.
  hide_pickers();
  // The last line before the send: the chat may have changed under the dialog.
  if (auto wrong = invite_selected_row_mismatch(dp_.page, req.data_id, dp_.cancel, req.expected_row_id)) {
    click_cancel();
    return fail(*wrong);
  }
  // A question that came in while the dialog was filled is answered by a
  // person before any invitation (a resume arriving does not stop it).
  if (candidate_asked_meanwhile()) {
    invite_log()->warn("[invite] 填写邀请期间候选人发来新消息，取消邀请转人工 data_id={}", req.data_id);
    click_cancel();
    res.reason = "candidate_new_question_before_invite";
    res.needs_human_review = true;
    return fail("candidate_new_question_before_invite：填写面试邀请期间候选人发来新消息，已取消邀请，请人工回复");
  }
  // Takes the first element in the dialog whose whole text is 发送 or 确定. The handle is fetched once
  // and shared by all ways of clicking.
  auto send = dialog_button("button, .btn, span[class*=\"btn\"], a", Json::array({"发送", "确定"}));
  if (!send) {
    click_cancel();
    return fail("找不到「发送」按钮");
  }
  // Not empty at this point: the mismatch check above refuses a candidate whose row is unknown.
  const std::string row = invite_expected_row(req.data_id, req.expected_row_id);
  bool click_failed = false;
  if (std::string err = guarded_send(*send, req.data_id, row, res, click_failed); !err.empty()) {
    // When no click failed, guarded_send has already dealt with the dialog or the invitation may
    // be out, so its text goes back as it is. Only a failed click leaves an untouched dialog to
    // cancel here.
    if (!click_failed) return fail(err);
    invite_log()->warn("[invite] 所有点击方式都失败: {}", err);
    click_cancel();
    return fail("所有 click 策略都失败");
  }
  dp_.pause(1.0, 1.5);
  // A time-out is only logged. The fresh look on the next line decides, so a dialog that closes
  // just after the 10 s is not reported as stuck.
  if (!wait_gone(kDialogSel, 10)) invite_log()->warn("[invite] 发送后 10s 弹窗仍在");
  if (dialog_present()) {
    // Read before cancelling, because closing the dialog takes its input values and error texts
    // away.
    Json diag = dp_.eval(kSendDiagnosticJs, Json::array(), "invite_send_diagnostic");
    invite_log()->warn("[invite] 发送后弹窗未关闭: {}", dump_http(diag));
    res.diagnostic = diag;
    click_cancel();
    dp_.pause(0.5, 1.0);
    if (dialog_present()) dp_.press("Escape");
    dp_.pause(0.3, 0.6);
    return fail(kStillOpenError);
  }
  // Set before the notice is closed. The dialog's disappearance is what counts as sent, and
  // trouble with tidying up afterwards must not turn that into a failure that invites a second
  // send.
  res.ok = true;
  res.sent_at = core::to_iso(core::now_utc());
  try {
    dp_.pause(0.5, 1.0);
    Json closed = close_notice(invite_notice_after_send());
    invite_log()->info("[invite] 成功提示关闭: {}", dump_http(closed));
    dp_.press("Escape");
    dp_.pause(0.3, 0.6);
  } catch (const std::exception& e) {
    invite_log()->warn("[invite] 关闭成功提示失败: {}", e.what());
  }
  return res;
}

// Sends an invitation that prepare_only left as a pending card. Nothing is filled in or read back
// here; the dialog is opened through the card's edit button and goes through the same last checks
// and the same guarded click as invite().
InviteResult InviteFlow::confirm(const std::string& data_id, const std::string& expected_row) {
  InviteResult res;
  res.data_id = data_id;
  res.mode = "confirm_prepared";
  auto fail = [&res](std::string error) {
    res.ok = false;
    res.error = std::move(error);
    return res;
  };
  if (auto wrong = invite_selected_row_mismatch(dp_.page, data_id, dp_.cancel, expected_row)) return fail(*wrong);
  auto edit = dp_.find(kEditPreparedJs);
  if (!edit)
    return fail("聊天框找不到「编辑面试邀请」按钮 — 待发送邀请卡可能不存在或已被发送/取消");
  try {
    dp_.human_click(*edit);
  } catch (const std::exception& first) {
    try {
      // A second try on the same handle without the actionability checks. If this fails too, the
      // first error is the one reported, as it describes why the normal click did not work.
      dp_.force_click(*edit, 5);
    } catch (const std::exception&) {
      return fail(std::string("点击「编辑面试邀请」失败: ") + first.what());
    }
  }
  dp_.pause(1.0, 1.8);
  if (!wait_visible(kDialogSel, 5)) return fail("点击「编辑面试邀请」后弹窗未出现");
  dp_.pause(0.8, 1.5);
  hide_pickers();
  // The same last lines as a new invitation's: the chat may have changed
  // under the dialog, and a question that came in meanwhile is answered by
  // a person first.
  if (auto wrong = invite_selected_row_mismatch(dp_.page, data_id, dp_.cancel, expected_row)) {
    click_cancel();
    return fail(*wrong);
  }
  if (candidate_asked_meanwhile()) {
    invite_log()->warn("[invite] 确认待发送邀请期间候选人发来新消息，取消发送转人工 data_id={}", data_id);
    click_cancel();
    res.reason = "candidate_new_question_before_invite";
    res.needs_human_review = true;
    return fail("candidate_new_question_before_invite：确认待发送面试邀请时候选人发来新消息，已取消发送，请人工回复");
  }
  auto send = dialog_button("button, .btn, span[class*=\"btn\"], a", Json::array({"发送", "确定"}));
  if (!send) {
    click_cancel();
    return fail("弹窗里找不到「发送」按钮");
  }
  const std::string row = invite_expected_row(data_id, expected_row);
  bool click_failed = false;
  if (std::string err = guarded_send(*send, data_id, row, res, click_failed); !err.empty()) {
    if (!click_failed) return fail(err);
    return fail("所有 click 策略失败: " + err);
  }
  dp_.pause(1.5, 2.5);
  // The site's own success notice is the strongest sign and is looked for first. When it is
  // missing, the dialog and then the chat itself are consulted below.
  if (dp_.eval(kSuccessTextJs, Json::array(), "confirm_success_text") == true) {
    res.sent_at = core::to_iso(core::now_utc());
    dp_.pause(0.5, 1.0);
    Json closed = close_notice(invite_notice_after_confirm());
    // `found` tells whether the notice was closed, and `via` is copied only when the script
    // reported a way. Neither affects `ok`, which rests on the notice having been seen.
    Json dc = {{"found", json_bool(closed, "ok")}};
    if (closed.contains("via")) dc["via"] = closed["via"];
    res.dialog_closed = dc;
    dp_.press("Escape");
    dp_.pause(0.3, 0.6);
    res.ok = true;
    res.signal = "boss_success_dialog";
    return res;
  }
  // The answer is not used; this only gives the dialog up to 5 s to go before the look that
  // decides.
  wait_gone(kDialogSel, 5);
  if (dialog_present()) {
    click_cancel();
    return fail(kStillOpenError);
  }
  // With the dialog gone but no notice seen, the chat has to show the invitation. The status is
  // stored before it is judged, so a failed answer also carries what was read.
  InviteStateReading st = perceive_interview_invite_state(dp_.page, 8, dp_.cancel);
  res.signal = "dialog_closed_verify";
  res.verify_status = st.status;
  // The same three statuses as in invite_state_went_out, and the two lists must be kept in step.
  // Anything else is a failure, which leaves a doubtful send to be checked instead of recording it
  // as made.
  if (st.status == "sent" || st.status == "accepted" || st.status == "arrived") {
    res.ok = true;
    res.sent_at = core::to_iso(core::now_utc());
    return res;
  }
  return fail("confirm 后弹窗关闭但现场未感知到已发出（status=" + st.status +
              "），转复核避免误判已发");
}

}  // namespace

Json InviteResult::to_json() const {
  // These two keys are always written. The optional ones appear only when set, so a reader must
  // take a missing key as "not determined", not as false.
  Json j = {{"ok", ok}, {"data_id", data_id}};
  if (dry_run) j["dry_run"] = *dry_run;
  if (mode) j["mode"] = *mode;
  if (error) j["error"] = *error;
  if (note) j["note"] = *note;
  if (screenshot_path) j["screenshot_path"] = *screenshot_path;
  if (has_prepared_card) j["has_prepared_card"] = *has_prepared_card;
  if (diagnostic) j["diagnostic"] = *diagnostic;
  if (sent_at) j["sent_at"] = *sent_at;
  if (signal) j["signal"] = *signal;
  if (dialog_closed) j["dialog_closed"] = *dialog_closed;
  if (verify_status) j["verify_status"] = *verify_status;
  if (reason) j["reason"] = *reason;
  if (needs_human_review) j["needs_human_review"] = *needs_human_review;
  // The flag itself is not written; it becomes a fixed word and an explaining note.
  if (click_guard_added_late) {
    j["click_guard"] = "added_late";
    j["click_guard_note"] = chat::kClickGuardLateNote;
  }
  if (other_row_id) j["other_row_id"] = *other_row_id;
  if (confirmed_after_reopen) j["confirmed_in"] = "reopened_chat";
  if (hold) j["hold"] = *hold;
  return j;
}

std::string invite_screenshot_dir() {
  return (config::user_data_root() / "invite_screenshots").string();
}

// Gives the end to fill in. A valid end at or after the start is kept, even one equal to it.
// Otherwise the start plus an hour is used: "09:30" with no end gives 570 + 60 = 630, so "10:30",
// and "14:00" with "13:00" gives "15:00". A malformed start returns the end untouched, as there is
// nothing to count from.
std::string invite_end_time(const std::string& start, const std::string& end) {
  if (!invite_hhmm_ok(start)) return end;
  if (invite_hhmm_ok(end) && invite_minutes(end) >= invite_minutes(start)) return end;
  int m = invite_minutes(start) + 60;
  // Past midnight there is no end the day's pickers can show.
  if (m > 23 * 60 + 59) return "";
  if (!end.empty())
    invite_log()->warn("[invite] 结束时间 {} 早于开始 {}，改为开始后一小时", end, start);
  return fmt::format("{:02d}:{:02d}", m / 60, m % 60);
}

// Absent when the selected row is the wanted one, otherwise the text of the refusal. It reads the
// page at the moment of the call, so it is repeated right before sending and its earlier answer is
// not reused.
std::optional<std::string> invite_selected_row_mismatch(const cdp::Page& page,
                                                        const std::string& data_id,
                                                        const core::CancelToken& cancel,
                                                        const std::string& expected_row) {
  // An id from another source (mail, exam) is not a row id: the row its
  // open reached stands for it, and without that row nothing is compared
  // and nothing is sent.
  const std::string want = invite_expected_row(data_id, expected_row);
  if (want.empty()) {
    invite_log()->warn("[invite] 候选人 {} 不是站内 id，且不知道打开的是哪一行聊天，拒绝发送", data_id);
    return "当前打开的聊天无法确认是候选人 " + data_id +
           " 的（按姓名找到的候选人缺少打开时的聊天行），已拒绝发送面试邀请以免发错人";
  }
  Json got = page.evaluate(kSelectedRowIdJs, Json::array(), core::Deadline::after_seconds(8), cancel);
  std::string selected = got.is_string() ? got.get<std::string>() : "";
  // With no row selected the text is empty and can never equal `want`, which is not empty here, so
  // an unselected list is refused as well.
  if (selected == want) return std::nullopt;
  invite_log()->warn("[invite] 打开的聊天不是目标候选人 want={} row={} selected={}", data_id, want,
                     selected.empty() ? "(无)" : selected);
  const std::string who = want == data_id ? data_id : data_id + "（聊天行 " + want + "）";
  return "当前打开的聊天不是候选人 " + who + "（选中的是 " + (selected.empty() ? "无" : selected) +
         "），已拒绝发送面试邀请以免发错人";
}

std::optional<std::string> invite_request_error(const InviteRequest& r) {
  auto parts = core::split(r.date_str, "-");
  // The length and the three part sizes fix the shape, and the number test after it turns away
  // letters. This is a check of form and not of the calendar.
  bool date_ok = r.date_str.size() == 10 && parts.size() == 3 && parts[0].size() == 4 &&
                 parts[1].size() == 2 && parts[2].size() == 2;
  for (const auto& p : parts)
    if (!core::parse_int(p)) date_ok = false;
  if (!date_ok) return "面试日期格式应为 YYYY-MM-DD: '" + r.date_str + "'";
  // Must come before the call to invite_end_time below. That function hands back the given end for
  // a malformed start, so a bad start with no end would be reported as too late in the day.
  if (!invite_hhmm_ok(r.start_time)) return "面试开始时间格式应为 HH:MM: '" + r.start_time + "'";
  if (!r.end_time.empty() && !invite_hhmm_ok(r.end_time))
    return "面试结束时间格式应为 HH:MM: '" + r.end_time + "'";
  // A start of "23:30" without an end is turned away, since an hour later is past midnight; with
  // an end of "23:50" it passes.
  if (invite_end_time(r.start_time, r.end_time).empty())
    return "面试开始时间 " + r.start_time +
           " 过晚：没有给出当天内的结束时间，开始后一小时已跨过午夜。请指定当天内的结束时间或提早开始时间";
  return std::nullopt;
}

InviteResult invite_interview(const cdp::Page& page, const InviteRequest& request,
                              const InviteOptions& options) {
  // A new InviteFlow is made for each call, so nothing carries over from one invitation to the
  // next.
  return InviteFlow(page, options).invite(request);
}

InviteResult confirm_prepared_invite(const cdp::Page& page, const std::string& data_id,
                                     const InviteOptions& options, const std::string& expected_row) {
  return InviteFlow(page, options).confirm(data_id, expected_row);
}

}  // namespace korvana::browser::invite
