// The writing side of the chat-page driver: the element-directed send with
// read-back and delivery check, the resume request and consent, the
// not-fit layer and the pause between candidates.
#include <algorithm>

#include <utf8.h>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/name_match_js.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::browser::chat {

namespace {

auto actions_log() { return core::logger("src.browser.chat.chat_actions"); }

constexpr const char* kChatEditorSel = ".boss-chat-editor-input";

constexpr const char* kFocusJs = R"JS((sel) => {
  const ed = document.querySelector(sel);
  if (!ed) return {ok: false, reason: 'editor_not_found'};
  if (ed.offsetParent === null && getComputedStyle(ed).position !== 'fixed') return {ok: false, reason: 'editor_not_visible'};
  const a = document.activeElement;
  const ok = !!a && (a === ed || (a.closest && a.closest(sel)) || ed.contains(a));
  if (ok) return {ok: true};
  const desc = a ? a.tagName.toLowerCase() + '.' + String(a.className || '') + '#' + (a.id || '') : 'null';
  return {ok: false, reason: 'focus_elsewhere', active: desc};
})JS";

constexpr const char* kWriteJs = R"JS(({sel, text}) => {
  const ed = document.querySelector(sel);
  if (!ed) return {ok: false, reason: 'editor_not_found', got: ''};
  ed.focus();
  const range = document.createRange();
  range.selectNodeContents(ed);
  const s = window.getSelection();
  s.removeAllRanges();
  s.addRange(range);
  document.execCommand('insertText', false, text);
  let got = ed.innerText || '';
  if (got.trim() !== text.trim()) {
    ed.textContent = text;
    ed.dispatchEvent(new InputEvent('input', {bubbles: true, data: text, inputType: 'insertText'}));
    got = ed.innerText || '';
  }
  return {ok: true, got};
})JS";

constexpr const char* kOwnCountJs = R"JS(() =>
  Array.from(document.querySelectorAll('.message-item')).filter(el => (el.innerHTML || '').includes('item-myself')).length)JS";

// After "发送": the editor is empty and a new message of ours holds the text.
constexpr const char* kConfirmSentJs = R"JS(async ({sel, text, before}) => {
  const norm = (s) => (s || '').replace(/\s+/g, '');
  const want = norm(text);
  let last = {};
  for (let i = 0; i < 25; i++) {
    const ed = document.querySelector(sel);
    const empty = !ed || !(ed.innerText || '').trim();
    const mine = Array.from(document.querySelectorAll('.message-item')).filter(el => (el.innerHTML || '').includes('item-myself'));
    const newest = mine.length ? norm(mine[mine.length - 1].innerText) : '';
    last = {editor_empty: empty, own_count: mine.length, newest_holds_text: newest.includes(want)};
    if (empty && mine.length > before && newest.includes(want)) return {ok: true};
    await new Promise(r => setTimeout(r, 200));
  }
  return Object.assign({ok: false}, last);
})JS";

constexpr const char* kFocusEditorJs = R"JS((sel) => {
  const ed = document.querySelector(sel);
  if (!ed) return false;
  ed.focus();
  const range = document.createRange();
  range.selectNodeContents(ed);
  const s = window.getSelection();
  s.removeAllRanges();
  s.addRange(range);
  return true;
})JS";

constexpr const char* kEditorEmptyJs = R"JS((sel) => {
  const ed = document.querySelector(sel);
  return !ed || !(ed.innerText || '').trim();
})JS";

// Is the open chat the expected one? The selected row (any of the site's
// selected forms) must carry the row id, its name must equal the name for
// a candidate found by name, and the detail area must show the name as a
// whole token.
constexpr const char* kOpenedChatJs = "({row, name, cross}) => {" KORVANA_CHAT_NAME_MATCH R"JS(
  const sel = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');
  const selId = sel ? (sel.getAttribute('data-id') || '') : '';
  const nameEl = sel ? sel.querySelector('.geek-name') : null;
  const selName = nameEl ? fold(nameEl.textContent) : '';
  const b = document.querySelector('.base-info-content');
  const header = b ? fold(b.textContent) : '';
  let reason = '';
  if (!fold(name)) reason = 'no_expected_name';
  else if (!sel) reason = 'no_selected_row';
  else if (!row || selId !== row) reason = 'selected_row_is_another';
  else if (cross && selName !== fold(name)) reason = 'row_name_differs';
  else if (!holdsName(header, name)) reason = 'detail_name_differs';
  return {ok: !reason, reason, selected_id: selId, selected_name: selName, detail: Array.from(header).slice(0, 30).join('')};
})JS";

// The send control of the editor's own container: going up from the
// editor, the first ancestor that holds rendered send controls outside the
// editor decides; exactly one there is the editor's, several are refused
// (a quick-reply phrase has its own "发送").
constexpr const char* kFindEditorSendJs = R"JS((sel) => {
  const ed = document.querySelector(sel);
  if (!ed) return null;
  const shown = (el) => el.getClientRects().length > 0 && !el.classList.contains('disabled') && !el.hasAttribute('disabled');
  const isSend = (el) => (el.textContent || '').trim() === '发送' || el.matches('.btn-send, .submit-btn, .send-btn');
  let node = ed.parentElement;
  for (let depth = 0; node && depth < 4; depth++, node = node.parentElement) {
    const found = Array.from(node.querySelectorAll('button, a, span, div, i'))
      .filter(el => !ed.contains(el) && isSend(el) && shown(el))
      .filter((el, _, all) => !all.some(o => o !== el && el.contains(o)));
    if (found.length === 1) return found[0];
    if (found.length > 1) return null;
  }
  return null;
})JS";

constexpr const char* kNotFitPresentJs = R"JS(() => {
  const e = document.querySelector('.not-fit-wrap');
  return !!e && e.offsetParent !== null;
})JS";

constexpr const char* kNotFitHideJs = R"JS(() => {
  document.querySelectorAll('.not-fit-wrap').forEach(e => { e.style.display = 'none'; });
  return true;
})JS";

// The conversation pane, found by structure rather than by class names: the
// smallest element that holds both the chat's message list and its editor.
// A control is seen only when a person could see it: a box, no
// `visibility: hidden`, and no opacity 0 on it or on any ancestor (a
// hover-revealed button of a list row is not there for the flow).
#define KORVANA_CHAT_PANE                                                             \
  "const paneOf = () => {"                                                            \
  "  const ed = document.querySelector('.boss-chat-editor-input');"                   \
  "  const items = document.querySelectorAll('.message-item');"                       \
  "  const list = items.length ? items[items.length - 1].parentElement"               \
  "                            : document.querySelector('.chat-conversation');"       \
  "  if (!ed || !list) return null;"                                                  \
  "  let pane = ed.parentElement;"                                                    \
  "  while (pane && !pane.contains(list)) pane = pane.parentElement;"                 \
  "  return pane && pane !== document.body && pane !== document.documentElement ? pane : null;" \
  "};"                                                                                \
  "const seen = (el) => {"                                                            \
  "  const r = el.getBoundingClientRect();"                                           \
  "  if (!(r.width > 0 && r.height > 0)) return false;"                               \
  "  if (getComputedStyle(el).visibility === 'hidden') return false;"                 \
  "  for (let n = el; n && n.nodeType === 1; n = n.parentElement)"                    \
  "    if (Number(getComputedStyle(n).opacity) === 0) return false;"                  \
  "  return !el.classList.contains('disabled') && !el.hasAttribute('disabled');"      \
  "};"

// The one seen control in the conversation pane whose own text is `label`
// (the innermost element holding it); none, or several, answer null.
constexpr const char* kFindPaneControlJs = "(label) => {" KORVANA_CHAT_PANE R"JS(
  const pane = paneOf();
  if (!pane) return null;
  const hits = Array.from(pane.querySelectorAll('*'))
    .filter(el => (el.textContent || '').trim() === label)
    .filter((el, _, all) => !all.some(o => o !== el && el.contains(o)))
    .filter(seen);
  return hits.length === 1 ? hits[0] : null;
})JS";

constexpr const char* kFindAcceptBtnJs = "() => {" KORVANA_CHAT_PANE R"JS(
  const pane = paneOf();
  if (!pane) return null;
  const items = Array.from(pane.querySelectorAll('.message-item')).reverse();
  for (const el of items) {
    const t = el.innerText || '';
    if (!(t.includes('想发送') && t.includes('附件简历'))) continue;
    const btn = Array.from(el.querySelectorAll('a.btn, span.card-btn, button, a, span'))
      .filter(b => ['同意', '接受', '同意接收'].includes((b.textContent || '').trim()))
      .find(seen);
    if (btn) return btn;
  }
  return null;
})JS";

core::Deadline actions_after(double s) { return core::Deadline::after_seconds(s); }

// Errors of a text click that mean "did not take effect" rather than a
// broken page.
bool actions_click_missed(const std::exception& e) {
  std::string w = e.what();
  return dynamic_cast<const core::DeadlineExceeded*>(&e) || w.rfind("未找到可点击的文本", 0) == 0 ||
         w.rfind("点击文本超时", 0) == 0;
}

}  // namespace

bool rpa_fast_mode() { return env::flag("RPA_FAST_MODE", false); }

CandidatePacing CandidatePacing::from_env() {
  CandidatePacing p;
  p.interval_min = env::get_double("CANDIDATE_INTERVAL_MIN", 1.5);
  p.interval_max = env::get_double("CANDIDATE_INTERVAL_MAX", 4.0);
  p.long_prob = env::get_double("CANDIDATE_LONG_PROB", 0.15);
  p.long_min = env::get_double("CANDIDATE_LONG_MIN", 8);
  p.long_max = env::get_double("CANDIDATE_LONG_MAX", 20);
  p.break_prob = env::get_double("CANDIDATE_BREAK_PROB", 0.10);
  p.break_min = env::get_double("CANDIDATE_BREAK_MIN", 15);
  p.break_max = env::get_double("CANDIDATE_BREAK_MAX", 45);
  return p;
}

void natural_pause_delay(Pacer& pacer, const core::CancelToken& cancel) {
  CandidatePacing p = CandidatePacing::from_env();
  pacer.human_sleep(p.interval_min, std::max(p.interval_max, p.interval_min), cancel);
  if (pacer.rnd(0, 1) < p.long_prob) pacer.human_sleep(p.long_min, p.long_max, cancel);
  if (pacer.rnd(0, 1) < p.break_prob) pacer.human_sleep(p.break_min, p.break_max, cancel);
}

void ChatPage::natural_pause() { natural_pause_delay(pacer(), options_.cancel); }

void ChatPage::assert_focus_on_editor(const std::string& stage) {
  Json r;
  try {
    r = guarded_evaluate(page_, kFocusJs, Json::array({kChatEditorSel}), 8,
                         "assert_focus_on_editor", "evaluate", options_.cancel)
            .value;
  } catch (const RpaEvaluateTimeout&) {
    actions_log()->warn(
        "[send_message] focus assertion TIMEOUT(>8s) stage={} 疑似 CDP/IPC 卡死, fail-closed",
        stage);
    throw std::runtime_error("[send_message] 焦点断言超时(疑似卡死), 拒绝打字 stage=" + stage);
  }
  if (json_bool(r, "ok")) return;
  std::string reason = json_str(r, "reason", "unknown");
  actions_log()->warn("[send_message] focus assertion FAILED stage={} reason={} active={}", stage,
                      reason, json_str(r, "active"));
  throw std::runtime_error(
      "[send_message] 焦点不在候选人聊天输入框, 拒绝打字(防乱输筛选框) stage=" + stage +
      " reason=" + reason);
}

void ChatPage::write_into_editor(const std::string& text) {
  assert_focus_on_editor("before_write");
  Json r;
  try {
    r = guarded_evaluate(page_, kWriteJs, Json::array({{{"sel", kChatEditorSel}, {"text", text}}}),
                         10, "write_into_editor", "evaluate", options_.cancel)
            .value;
  } catch (const RpaEvaluateTimeout&) {
    actions_log()->warn(
        "[send_message] element-directed write TIMEOUT(>10s) 疑似 CDP/IPC 卡死, fail-closed "
        "拒绝发送");
    throw std::runtime_error("[send_message] 写入编辑框超时(疑似卡死), 拒绝发送(防乱输筛选框)");
  }
  if (!json_bool(r, "ok")) {
    std::string reason = json_str(r, "reason", "not_a_record");
    actions_log()->warn("[send_message] element-directed write FAILED reason={}", reason);
    throw std::runtime_error("[send_message] 聊天编辑框不在, 拒绝发送(防乱输筛选框) reason=" +
                             reason);
  }
  std::string got = text::trim(json_str(r, "got"));
  std::string want = text::trim(text);
  if (got != want) {
    actions_log()->warn("[send_message] readback MISMATCH editor got {} chars, want {} chars",
                        core::utf8_length(got), core::utf8_length(want));
    throw std::runtime_error(
        "[send_message] 回读校验失败: 文案没落进候选人聊天编辑框, 拒绝发送(防乱输筛选框)");
  }
  pacer().sleep_ms(std::chrono::milliseconds(core::utf8_length(text) > 100 ? 450 : 300),
                   options_.cancel);
}

void ChatPage::send_message(const std::string& text) {
  const bool fast = rpa_fast_mode();
  if (!opened()) throw WrongChatError("[send_message] 没有打开任何候选人的聊天，拒绝发送");
  pacer().human_click_selector(page_, kChatEditorSel, {0.3, 0.7}, {0.3, 0.7}, 5000,
                               options_.cancel);
  fast ? pacer().human_sleep(0.12, 0.25, options_.cancel)
       : pacer().human_sleep(0.2, 0.4, options_.cancel);
  write_into_editor(text);
  Json before = guarded_evaluate(page_, kOwnCountJs, Json::array(), 8, "send_own_count", "evaluate",
                                 options_.cancel)
                    .value;
  fast ? pacer().human_sleep(0.2, 0.45, options_.cancel)
       : pacer().human_sleep(0.4, 0.8, options_.cancel);
  // Nothing written may stay behind a refused send: whoever sits at the
  // Chrome could send it by hand.
  auto refuse = [&](const std::string& why) {
    const bool cleared = clear_editor();
    return why + (cleared ? "；编辑框已清空" : "；清空编辑框失败，请人工检查编辑框");
  };
  auto button = guarded_evaluate(page_, kFindEditorSendJs, Json::array({kChatEditorSel}), 8,
                                 "find_editor_send", "evaluate_handle", options_.cancel);
  if (!button.handle) {
    actions_log()->warn("[send_message] no single send control in the editor's container");
    throw std::runtime_error(
        refuse("[send_message] 聊天编辑框所在区域没有唯一的发送按钮, 拒绝发送(防误点其他「发送」)"));
  }
  // The last barrier: the chat may have changed since the checks before.
  try {
    verify_opened_chat("send_message");
  } catch (const WrongChatError& e) {
    throw WrongChatError(refuse(e.what()));
  }
  pacer().human_click_handle(page_, *button.handle, {0.3, 0.7}, {0.3, 0.7}, 5000, options_.cancel);
  fast ? pacer().human_sleep(0.8, 1.4, options_.cancel)
       : pacer().human_sleep(1.8, 2.5, options_.cancel);
  // A click the page swallowed must not count as sent.
  Json r =
      guarded_evaluate(page_, kConfirmSentJs,
                       Json::array({{{"sel", kChatEditorSel}, {"text", text}, {"before", before}}}),
                       8, "send_confirm", "evaluate", options_.cancel)
          .value;
  if (!json_bool(r, "ok")) {
    actions_log()->warn("[send_message] send not confirmed: {}", dump_http(r));
    // A text left in the editor could be sent by hand by whoever sits at
    // the Chrome: it goes.
    const bool cleared = clear_editor();
    throw std::runtime_error(
        "[send_message] 发送未确认: 编辑框未清空或会话里没有这条新消息 " + dump_http(r) +
        (cleared ? "；编辑框里的这条文案已删除" : "；删除编辑框里的文案失败，请人工检查编辑框") +
        "；候选人可能已收到另一条消息，请人工核对该候选人的聊天");
  }
}

std::optional<OpenedChat> ChatPage::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}

void ChatPage::set_opened(std::optional<OpenedChat> chat) {
  std::lock_guard g(mu_);
  opened_ = std::move(chat);
}

void ChatPage::verify_opened_chat(const std::string& what) {
  auto want = opened();
  if (!want) throw WrongChatError("[" + what + "] 没有打开任何候选人的聊天，未点击");
  Json arg = {{"row", want->row_id}, {"name", want->name}, {"cross", is_cross_source_id(want->data_id)}};
  Json r = guarded_evaluate(page_, kOpenedChatJs, Json::array({arg}), 8, "verify_opened_chat",
                            "evaluate", options_.cancel)
               .value;
  if (json_bool(r, "ok")) return;
  const std::string reason = json_str(r, "reason", "unknown");
  const std::string sel_id = json_str(r, "selected_id");
  const std::string sel_name = json_str(r, "selected_name");
  const std::string detail = json_str(r, "detail");
  actions_log()->warn("[{}] open chat is not the expected candidate: want={} row={} reason={} selected={}",
                      what, want->data_id, want->row_id, reason, sel_id.empty() ? "(none)" : sel_id);
  std::string shown = sel_id.empty() ? std::string("没有选中的聊天行")
                                     : "选中的是 " + (sel_name.empty() ? std::string("?") : sel_name) +
                                           "（" + sel_id + "）";
  throw WrongChatError("[" + what + "] 当前打开的聊天不是候选人 " +
                       (want->name.empty() ? std::string("?") : want->name) + "（" + want->data_id +
                       "），" + shown + "，详情区显示「" + detail + "」（" + reason +
                       "），未点击，请人工核对");
}

std::string fold_name(std::string_view s) { return core::fold_name(s); }

bool ChatPage::clear_editor() {
  try {
    page_.evaluate(kFocusEditorJs, Json::array({kChatEditorSel}), actions_after(3), options_.cancel);
#ifdef __APPLE__
    page_.press("Meta+a", {}, actions_after(3), options_.cancel);
#else
    page_.press("Control+a", {}, actions_after(3), options_.cancel);
#endif
    pacer().human_sleep(0.05, 0.12, options_.cancel);
    page_.press("Delete", {}, actions_after(3), options_.cancel);
    pacer().human_sleep(0.08, 0.18, options_.cancel);
    const bool empty =
        page_.evaluate(kEditorEmptyJs, Json::array({kChatEditorSel}), actions_after(3), options_.cancel) == true;
    if (!empty) actions_log()->warn("[send_message] 编辑框清除后仍有文字");
    return empty;
  } catch (const std::exception& e) {
    actions_log()->warn("[send_message] 清除编辑框失败: {}", e.what());
    return false;
  }
}

bool ChatPage::dismiss_not_fit_popup() {
  auto present = [&]() -> std::optional<bool> {
    try {
      return page_.evaluate(kNotFitPresentJs, Json::array(), actions_after(3), options_.cancel) ==
             true;
    } catch (const core::DeadlineExceeded&) {
      return std::nullopt;
    }
  };
  auto first = present();
  if (!first) {
    actions_log()->warn("[dismiss_not_fit_popup] presence check timed out");
    return false;
  }
  if (!*first) return false;
  try {
    cdp::Point vp = page_.viewport_size(actions_after(3), options_.cancel);
    page_.mouse_move(vp.x * 0.35, vp.y * 0.40, 8, actions_after(3), options_.cancel);
    pacer().human_sleep(0.3, 0.5, options_.cancel);
  } catch (const std::exception&) {
    // Moving away is only the gentle way; hiding below is the sure one.
  }
  auto second = present();
  if (!second) {
    actions_log()->warn("[dismiss_not_fit_popup] second presence check timed out");
    return true;
  }
  if (*second) {
    try {
      page_.evaluate(kNotFitHideJs, Json::array(), actions_after(3), options_.cancel);
    } catch (const core::DeadlineExceeded&) {
      actions_log()->warn("[dismiss_not_fit_popup] hiding timed out");
    }
  }
  return true;
}

// Clicks "求简历" and "确定" of the conversation pane (never a same-named
// control elsewhere on the page, such as a list row's hover button); true
// only when a new "简历请求已发送" notice stands in the current epoch
// afterwards (an earlier one proves nothing).
bool ChatPage::request_resume_attempt(int notices_before) {
  for (const char* label : {"求简历", "确定"}) {
    verify_opened_chat("request_resume");
    auto found = guarded_evaluate(page_, kFindPaneControlJs, Json::array({label}), 8, "find_pane_control",
                                  "evaluate_handle", options_.cancel);
    if (!found.handle) {
      actions_log()->info("[request_resume] {} not found once in the conversation pane", label);
      return false;
    }
    try {
      pacer().human_click_handle(page_, *found.handle, {0.3, 0.7}, {0.3, 0.7}, 5000, options_.cancel);
    } catch (const std::exception& e) {
      if (!actions_click_missed(e)) throw;
      actions_log()->info("[request_resume] {} not clicked: {}", label, e.what());
      return false;
    }
    std::string l = label;
    l == "求简历" ? pacer().human_sleep(1.5, 2.5, options_.cancel)
                  : pacer().human_sleep(2.2, 3.2, options_.cancel);
  }
  const int after = resume_request_notices(current_conversation_epoch(fetch_conversation()));
  if (after > notices_before) return true;
  if (notices_before > 0)
    actions_log()->warn(
        "[request_resume] 本次确认后没有新的「简历请求已发送」；此前已有 {} 条请求记录（本次未发出，不是从未求过）",
        notices_before);
  return false;
}

bool ChatPage::request_resume() {
  // Counted before the first click: only a notice beyond these is this
  // attempt's.
  const int before = resume_request_notices(current_conversation_epoch(fetch_conversation()));
  if (before > 0) actions_log()->info("[request_resume] 当前会话已有 {} 条「简历请求已发送」", before);
  dismiss_not_fit_popup();
  if (request_resume_attempt(before)) return true;
  if (!dismiss_not_fit_popup()) return false;
  actions_log()->info("[request_resume] 检测到不合适浮层干扰，关闭后重试");
  return request_resume_attempt(before);
}

bool ChatPage::accept_attempt() {
  auto found = guarded_evaluate(page_, kFindAcceptBtnJs, Json::array(), 8, "find_accept_btn",
                                "evaluate_handle", options_.cancel);
  if (!found.handle) return false;
  verify_opened_chat("accept_encrypted_resume");
  try {
    pacer().human_click_handle(page_, *found.handle, {0.3, 0.7}, {0.3, 0.7}, 5000, options_.cancel);
  } catch (const std::exception& e) {
    actions_log()->info("[accept_encrypted_resume] click failed: {}", e.what());
    return false;
  }
  pacer().human_sleep(2.0, 3.5, options_.cancel);
  return !has_pending_encrypted_resume();
}

bool ChatPage::accept_encrypted_resume() {
  dismiss_not_fit_popup();
  if (accept_attempt()) return true;
  if (dismiss_not_fit_popup())
    actions_log()->info("[accept_encrypted_resume] 首次点击未生效，清干扰后重试");
  if (accept_attempt()) return true;
  actions_log()->warn("[accept_encrypted_resume] 两次点击均未生效，同意按钮仍在");
  return false;
}

}  // namespace korvana::browser::chat
