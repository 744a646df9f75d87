// The writing side of the chat-page driver: the element-directed send with
// read-back and delivery check, the resume request and consent, the
// not-fit layer and the pause between candidates.
#include <algorithm>

#include <utf8.h>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/chat/name_match_js.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/repository/write_hold.hpp"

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

// After a guarded click: while the opened chat stays open, waits (up to
// 5 s) for the editor to empty and a new message of ours to hold the text;
// once another chat is open it answers at once what that chat shows.
constexpr const char* kAfterSendJs = "({sel, text, before, want}) => {" KORVANA_CHAT_NAME_MATCH KORVANA_CHAT_OPENED_CHECK R"JS(
  const norm = (s) => (s || '').replace(/\s+/g, '');
  const wantText = norm(text);
  const look = () => {
    const ed = document.querySelector(sel);
    const mine = Array.from(document.querySelectorAll('.message-item')).filter(el => (el.innerHTML || '').includes('item-myself'));
    const newest = mine.length ? norm(mine[mine.length - 1].innerText) : '';
    return {editor_empty: !ed || !(ed.innerText || '').trim(), own_count: mine.length, newest_holds_text: !!wantText && newest.includes(wantText)};
  };
  return (async () => {
    let last = {};
    for (let i = 0; i < 25; i++) {
      const at = openedCheck(want);
      last = look();
      if (!at.ok) return Object.assign({ok: false, moved: true}, last, at, {ok: false});
      if (last.editor_empty && last.own_count > before && last.newest_holds_text) return Object.assign({ok: true, moved: false}, last);
      await new Promise(r => setTimeout(r, 200));
    }
    return Object.assign({ok: false, moved: false}, last);
  })();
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
// Whether the chat open now is `want` and shows `text` in our newest message.
constexpr const char* kNewestOwnJs = "({text, want}) => {" KORVANA_CHAT_NAME_MATCH KORVANA_CHAT_OPENED_CHECK R"JS(
  const norm = (s) => (s || '').replace(/\s+/g, '');
  const at = openedCheck(want);
  if (!at.ok) return {opened: false};
  const mine = Array.from(document.querySelectorAll('.message-item')).filter(el => (el.innerHTML || '').includes('item-myself'));
  const newest = mine.length ? norm(mine[mine.length - 1].innerText) : '';
  return {opened: true, newest_holds_text: !!norm(text) && newest.includes(norm(text))};
})JS";

constexpr const char* kOpenedChatJs = "({row, name, cross}) => {" KORVANA_CHAT_NAME_MATCH KORVANA_CHAT_OPENED_CHECK R"JS(
  return openedCheck({row, name, cross, needName: true});
})JS";

// The send control of the editor's own container: going up from the
// editor, the first ancestor that holds rendered send controls outside the
// editor decides; exactly one there is the editor's, several are refused
// (a quick-reply phrase has its own "发送").
constexpr const char* kFindEditorSendJs = "(sel) => {" KORVANA_CHAT_PANE R"JS(
  const ed = document.querySelector(sel);
  if (!ed) return null;
  const shown = (el) => el.getClientRects().length > 0 && !el.classList.contains('disabled') && !el.hasAttribute('disabled');
  const isSend = (el) => (el.textContent || '').trim() === '发送' || el.matches('.btn-send, .submit-btn, .send-btn');
  // Up to the conversation pane the click guard knows (any depth), never
  // beyond it; a page whose pane cannot be told: four levels.
  const pane = paneOf();
  let node = ed.parentElement;
  for (let depth = 0; node && (pane ? pane.contains(node) : depth < 4); depth++, node = node.parentElement) {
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



// Before the "求简历" click, in the program's own script world: the
// controls whose own text is `label` that stand now.
constexpr const char* kMarkConfirmsJs = R"JS((label) => {
  window.__korvanaBeforeAsk = new WeakSet(Array.from(document.querySelectorAll('*'))
    .filter(el => (el.textContent || '').trim() === label));
  return true;
})JS";

// The one seen control whose own text is `label` that the click brought
// (not marked before it): the conversation pane's when it has one, else the
// only one wherever its dialog stands; several: none.
constexpr const char* kFindNewConfirmJs = "(label) => {" KORVANA_CHAT_PANE R"JS(
  const before = window.__korvanaBeforeAsk || new WeakSet();
  const hits = Array.from(document.querySelectorAll('*'))
    .filter(el => (el.textContent || '').trim() === label)
    .filter((el, _, all) => !all.some(o => o !== el && el.contains(o)))
    .filter(seen)
    .filter(el => !before.has(el));
  const pane = paneOf();
  const inPane = pane ? hits.filter(el => pane.contains(el)) : [];
  if (inPane.length) return inPane.length === 1 ? inPane[0] : null;
  return hits.length === 1 ? hits[0] : null;
})JS";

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

struct ChatPage::GuardedClickOutcome {
  GuardReport seen;
  std::optional<std::string> click_error;
  std::exception_ptr click_exception;
  // Still watching the selected row until the flow's look after the click.
  std::shared_ptr<ArmedClick> armed;
};

namespace {

// The rows other than the intended one selected from the click's arming
// until now (the flow's look after it); the watch ends here.
std::vector<SeenRow> rows_seen_since_arming(const std::shared_ptr<ArmedClick>& armed, const GuardReport& seen) {
  if (!armed) return seen.rows_seen;
  try {
    return armed->end_watch();
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    actions_log()->warn("[click_guard] 读取点击前后选中过的聊天失败: {}", e.what());
    return seen.rows_seen;
  }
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
  guard_added_late_ = false;
  other_chat_ = nullptr;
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
  auto refuse = [&](const std::string& why) { return why + clear_editor_note(clear_editor()); };
  auto button = guarded_evaluate(page_, kFindEditorSendJs, Json::array({kChatEditorSel}), 8,
                                 "find_editor_send", "evaluate_handle", options_.cancel);
  if (!button.handle) {
    actions_log()->warn("[send_message] no single send control in the editor's container");
    throw std::runtime_error(
        refuse("[send_message] 聊天编辑框所在区域没有唯一的发送按钮, 拒绝发送(防误点其他「发送」)"));
  }
  // The last barrier before the click: the chat may have changed since the
  // checks before. The guard then holds it at the click itself.
  try {
    verify_opened_chat("send_message");
  } catch (const WrongChatError& e) {
    throw WrongChatError(refuse(e.what()));
  }
  const OpenedChat want = *opened();
  GuardedClickOutcome click;
  try {
    click = guarded_click("send_message", *button.handle, true);
  } catch (const core::Cancelled&) {
    throw;
  } catch (const HeldForReviewError& e) {
    throw HeldForReviewError(refuse(e.what()), e.held_data_id, e.held_by);
  } catch (const WrongChatError& e) {
    // The arming was gone before the press: nothing was pressed.
    throw WrongChatError(refuse(e.what()));
  } catch (const std::exception& e) {
    // The guard could not be armed: no click was made.
    throw std::runtime_error(refuse(std::string("[send_message] ") + e.what()));
  }
  fast ? pacer().human_sleep(0.8, 1.4, options_.cancel)
       : pacer().human_sleep(1.8, 2.5, options_.cancel);
  // A click the page swallowed must not count as sent, nor a message that
  // went to whichever chat is open now.
  const Json target = {{"row", want.row_id}, {"name", want.name},
                       {"cross", is_cross_source_id(want.data_id)}, {"needName", true}};
  auto look = [&] {
    return guarded_evaluate(page_, kAfterSendJs,
                            Json::array({{{"sel", kChatEditorSel}, {"text", text}, {"before", before},
                                          {"want", target}}}),
                            8, "send_confirm", "evaluate", options_.cancel)
        .value;
  };
  Json r = look();
  // Every chat selected from arming to this look counts, also one the page
  // switched back from before anything could read the end state.
  const std::vector<SeenRow> seen_rows = rows_seen_since_arming(click.armed, click.seen);
  if (json_bool(r, "ok")) {
    if (!seen_rows.empty()) {
      actions_log()->warn("[send_message] confirmed in {}'s chat; {} was selected for a moment around the click",
                          want.data_id, seen_rows.front().id);
      hold_seen_chats_showing(want, text, seen_rows);
    }
    return;
  }
  const std::string who = name_and_id(want.name, want.data_id);
  const bool moved = json_bool(r, "moved");
  if (!moved && seen_rows.empty() && click.seen.refused && click.seen.passed == 0) {
    // Refused at its first event: nothing of the press reached the page.
    const std::string editor_note = clear_editor_note(clear_editor());
    throw WrongChatError(refused_click_text("send_message", click.seen) + "，未发送" + editor_note);
  }
  if (!moved && seen_rows.empty()) {
    actions_log()->warn("[send_message] send not confirmed: {}", dump_http(r));
    // A text left in the editor could be sent by hand by whoever sits at
    // the Chrome: it goes.
    const bool cleared = clear_editor();
    const std::string held = click.seen.refused ? "；点击已被拦下（" + click.seen.reason + "）" : "";
    const std::string failed = click.click_error ? "；点击失败: " + *click.click_error : "";
    throw std::runtime_error(
        "[send_message] 发送未确认: 编辑框未清空或会话里没有这条新消息 " + dump_http(r) + held + failed +
        (cleared ? std::string("；编辑框里的这条文案已删除")
                 : clear_note_.empty() ? std::string("；删除编辑框里的文案失败，请人工检查编辑框") : "；" + clear_note_) +
        "；候选人可能已收到另一条消息，请人工核对该候选人的聊天");
  }
  // Another chat is open now, or was for a moment. Our text must not wait
  // in its editor.
  const std::string other_id = moved ? json_str(r, "selected_id") : seen_rows.front().id;
  const std::string other_name = moved ? json_str(r, "selected_name") : seen_rows.front().name;
  const std::string other = describe_selected(other_id, other_name);
  const bool other_shows_text = moved && json_bool(r, "newest_holds_text");
  const std::string editor_note = clear_editor_note(clear_editor());
  actions_log()->warn("[send_message] another chat is open after the click: want={} {} refused={} other_shows_text={}",
                      want.data_id, other, click.seen.refused, other_shows_text);
  if (click.seen.refused && !other_shows_text)
    throw WrongChatError("[send_message] 点击时打开的聊天已不是候选人 " + who + "，" +
                         describe_selected(click.seen.selected_id, click.seen.selected_name) +
                         "，点击已被拦下，未发送" + editor_note);
  if (click.seen.armed && click.seen.passed == 0 && !other_shows_text)
    throw WrongChatError("[send_message] 点击没有落到页面上（" + click.click_error.value_or("?") +
                         "），之后打开的聊天已不是候选人 " + who + "，" + other + "，未发送" + editor_note);
  // The click went through: the text is looked for in the opened
  // candidate's own chat.
  std::string reopen_error;
  try {
    open_candidate(want.data_id, want.name);
    Json again = look();
    if (json_bool(again, "ok")) {
      actions_log()->info("[send_message] confirmed in {}'s chat, opened again after the chat changed to {}",
                          want.data_id, other_id);
      if (other_shows_text && !other_id.empty()) {
        // The other chat shows the same text as our newest message: it
        // may have gone there too. That candidate waits for a person.
        const auto hold = domains::hr::repo::hold_misdirected_write(
            {.action = "send_message", .data_id = want.data_id, .row_id = want.row_id, .name = want.name,
             .other_id = other_id, .other_name = other_name,
             .detail = "已在候选人 " + who + " 的聊天里确认，另一聊天也显示这条为我方最新消息",
             .intended_reached = true});
        other_chat_ = Json{{"other_row_id", other_id}, {"other_name", other_name}, {"hold", hold.to_json()}};
      }
      return;
    }
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    reopen_error = std::string("；重新打开候选人失败: ") + e.what();
  }
  const std::string other_who = name_and_id(other_name, other_id);
  raise_misdirected("send_message", want,
                    "[send_message] 文案可能已发到 " + other_who + "：点击前后打开的聊天换了，在候选人 " + who +
                        " 的聊天里没有找到这条消息" + reopen_error + editor_note + "；请人工核对两位候选人的聊天",
                    other_id, other_name);
}

// A send confirmed in its own chat while other chats were selected around
// the click: each of those is looked at, and one whose newest message of
// ours is this text (or that cannot be looked at) may have got it too, so
// that candidate waits for a person and the answer names it. The page ends
// on the intended chat again.
void ChatPage::hold_seen_chats_showing(const OpenedChat& want, const std::string& text,
                                       const std::vector<SeenRow>& seen_rows) {
  const std::string who = name_and_id(want.name, want.data_id);
  for (const SeenRow& s : seen_rows) {
    if (s.id.empty() || s.id == want.row_id || s.id == want.data_id) continue;
    bool shows = true;  // what cannot be looked at counts as reached
    try {
      open_candidate(s.id, s.name.empty() ? std::nullopt : std::optional<std::string>(s.name));
      const Json o = guarded_evaluate(page_, kNewestOwnJs,
                                      Json::array({{{"text", text},
                                                    {"want", {{"row", s.id},
                                                              {"name", s.name},
                                                              {"cross", false},
                                                              {"needName", !s.name.empty()}}}}}),
                                      8, "send_other_look", "evaluate", options_.cancel)
                         .value;
      shows = !json_bool(o, "opened") || json_bool(o, "newest_holds_text");
    } catch (const core::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      actions_log()->warn("[send_message] could not look at {}'s chat: {}", s.id, e.what());
    }
    if (!shows) continue;
    const auto hold = domains::hr::repo::hold_misdirected_write(
        {.action = "send_message", .data_id = want.data_id, .row_id = want.row_id, .name = want.name,
         .other_id = s.id, .other_name = s.name,
         .detail = "已在候选人 " + who + " 的聊天里确认，点击前后选中过的另一聊天也显示这条为我方最新消息",
         .intended_reached = true});
    if (other_chat_.is_null())
      other_chat_ = Json{{"other_row_id", s.id}, {"other_name", s.name}, {"hold", hold.to_json()}};
  }
  try {
    open_candidate(want.data_id, want.name.empty() ? std::nullopt : std::optional<std::string>(want.name));
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    actions_log()->warn("[send_message] could not open {}'s chat again: {}", want.data_id, e.what());
  }
}

void ChatPage::raise_misdirected(const std::string& what, const OpenedChat& want, const std::string& message,
                                 const std::string& other_id, const std::string& other_name) {
  const auto hold = domains::hr::repo::hold_misdirected_write({.action = what,
                                                               .data_id = want.data_id,
                                                               .row_id = want.row_id,
                                                               .name = want.name,
                                                               .other_id = other_id,
                                                               .other_name = other_name,
                                                               .detail = message});
  std::string note;
  if (hold.complete()) {
    note = other_id.empty() ? "；已将候选人 " + name_and_id(want.name, want.data_id) + " 标记为待人工核对"
                            : "；已将两位候选人都标记为待人工核对";
  } else {
    std::string ids;
    for (const auto& id : hold.failed) ids += (ids.empty() ? "" : "、") + id;
    note = "；标记待人工核对失败（" + ids + "），请人工处理";
  }
  throw MisdirectedWriteError(message + note, other_id, other_name, want.data_id, want.name, hold.to_json());
}

ChatPage::GuardedClickOutcome ChatPage::guarded_click(const std::string& what,
                                                      const cdp::ElementHandle& handle, bool in_pane) {
  auto want = opened();
  if (!want) throw WrongChatError("[" + what + "] 没有打开任何候选人的聊天，未点击");
  GuardedClickOutcome out;
  GuardTarget target;
  target.row = want->row_id;
  target.name = want->name;
  target.cross = is_cross_source_id(want->data_id);
  target.in_pane = in_pane;
  target.data_id = want->data_id;
  {
    std::lock_guard g(mu_);
    if (server_stage_.first == want->data_id) target.server_stage = server_stage_.second;
  }
  auto armed = std::make_shared<ArmedClick>(page_, target, options_.cancel);
  try {
    armed->press(pacer(), handle);
  } catch (const core::Cancelled&) {
    throw;
  } catch (const HeldForReviewError&) {
    // Held since arming: nothing was pressed (the arming ends with `armed`).
    throw;
  } catch (const std::exception& e) {
    out.click_error = e.what();
    out.click_exception = std::current_exception();
  }
  out.seen = armed->disarm();
  out.armed = armed;
  if (out.seen.late) guard_added_late_ = true;
  // Nothing of ours went down and the arming is no longer there (lapsed,
  // or gone with a reload of the page): nothing was sent.
  if (!out.seen.pressed && (!out.seen.gone.empty() || !out.seen.armed)) {
    actions_log()->warn("[{}] 按下前点击保护已失效（{}），未点击", what,
                        out.seen.gone.empty() ? std::string("gone") : out.seen.gone);
    throw WrongChatError("[" + what + "] " + arming_gone_text(out.seen.gone.empty() ? "gone" : out.seen.gone) +
                         "，未发送");
  }
  return out;
}

std::string ChatPage::refused_click_text(const std::string& what, const GuardReport& seen) const {
  auto want = opened();
  const std::string who = want ? name_and_id(want->name, want->data_id) : std::string("?");
  if (seen.reason == "outside_pane")
    return "[" + what + "] 点击落在了聊天区之外（" + seen.event +
           "），已被拦下，未发出；若页面另有处理，可能问到了另一位候选人，请人工核对候选人 " + who + " 和其他聊天";
  return "[" + what + "] 点击时打开的聊天已不是候选人 " + who + "，" +
         describe_selected(seen.selected_id, seen.selected_name) + "（" + seen.reason +
         "），点击已被拦下，未发出";
}

std::optional<std::pair<std::string, std::string>> ChatPage::reopen_if_moved(const std::string& what) {
  auto want = opened();
  if (!want) throw WrongChatError("[" + what + "] 没有打开任何候选人的聊天");
  Json arg = {{"row", want->row_id}, {"name", want->name}, {"cross", is_cross_source_id(want->data_id)}};
  Json r = guarded_evaluate(page_, kOpenedChatJs, Json::array({arg}), 8, "after_click_chat", "evaluate",
                            options_.cancel)
               .value;
  if (json_bool(r, "ok")) return std::nullopt;
  std::pair<std::string, std::string> other{json_str(r, "selected_id"), json_str(r, "selected_name")};
  actions_log()->warn("[{}] another chat is open after the click: want={} {}", what, want->data_id,
                      describe_selected(other.first, other.second));
  const OpenedChat keep = *want;
  try {
    open_candidate(keep.data_id, keep.name);
  } catch (const core::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    raise_misdirected(what, keep,
                      "[" + what + "] 点击后打开的聊天换成了 " + describe_selected(other.first, other.second) +
                          "，重新打开候选人 " + name_and_id(keep.name, keep.data_id) + "失败: " + e.what() +
                          "；请人工核对两位候选人的聊天",
                      other.first, other.second);
  }
  return other;
}

void ChatPage::note_server_stage(const std::string& data_id, const std::string& stage) {
  std::lock_guard g(mu_);
  server_stage_ = {data_id, stage};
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
  clear_note_.clear();
  // Only the intended candidate's editor is cleared: another chat's editor
  // may hold a recruiter's own draft.
  if (auto want = opened()) {
    Json arg = {{"row", want->row_id}, {"name", want->name}, {"cross", is_cross_source_id(want->data_id)}};
    auto on_intended = [&] {
      return json_bool(guarded_evaluate(page_, kOpenedChatJs, Json::array({arg}), 8, "clear_editor_chat",
                                        "evaluate", options_.cancel)
                           .value,
                       "ok");
    };
    const std::string draft_note = "文案可能仍作为候选人 " + name_and_id(want->name, want->data_id) +
                                   " 的草稿留在其编辑框里，请人工检查该候选人的编辑框";
    try {
      if (!on_intended()) {
        actions_log()->warn("[send_message] 清空前打开的聊天已不是 {}，重新打开后再清空", want->data_id);
        const OpenedChat keep = *want;
        open_candidate(keep.data_id, keep.name);
        if (!on_intended()) {
          clear_note_ = "重新打开后仍不是该候选人的聊天，未清空任何编辑框；" + draft_note;
          return false;
        }
      }
    } catch (const core::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      actions_log()->warn("[send_message] 清空前重新打开候选人失败: {}", e.what());
      clear_note_ = "打开的聊天已换了，重新打开该候选人失败，未清空任何编辑框；" + draft_note;
      return false;
    }
  }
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

std::string ChatPage::clear_editor_note(bool cleared) const {
  if (cleared) return "；编辑框已清空";
  return clear_note_.empty() ? std::string("；清空编辑框失败，请人工检查编辑框") : "；" + clear_note_;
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

// Clicks "求简历" of the conversation pane (never a same-named control
// elsewhere on the page, such as a list row's hover button), then the
// "确定" that click opened; each click is checked after itself. True only
// when a new "简历请求已发送" notice stands in the opened candidate's
// current epoch afterwards (an earlier one proves nothing); a site that
// asks at once needs no "确定".
bool ChatPage::request_resume_attempt(int notices_before) {
  auto notices_now = [&] { return resume_request_notices(current_conversation_epoch(fetch_conversation())); };
  // One guarded click of `label`; false (with the note set) when the
  // guard refused it off the pane or the click missed.
  GuardedClickOutcome out;
  auto click = [&](const std::string& label, const cdp::ElementHandle& handle, bool in_pane) {
    try {
      out = guarded_click("request_resume", handle, in_pane);
    } catch (const WrongChatError& e) {
      // "确定" not pressed: the request's first click stands.
      if (label == "求简历") throw;
      throw WrongChatError(std::string(e.what()) + "；「求简历」已点击，它打开的确认框可能仍开着，请人工核对该候选人的聊天");
    } catch (const HeldForReviewError& e) {
      if (label == "求简历") throw;
      throw HeldForReviewError(std::string(e.what()) + "；「求简历」已点击，它打开的确认框可能仍开着",
                               e.held_data_id, e.held_by);
    }
    if (out.seen.refused) {
      const std::string why = refused_click_text("request_resume " + label, out.seen);
      if (out.seen.reason != "outside_pane") throw WrongChatError(why);
      actions_log()->warn("{}", why);
      last_write_note_ = why;
      return false;
    }
    if (out.click_exception) {
      try {
        std::rethrow_exception(out.click_exception);
      } catch (const std::exception& e) {
        if (!actions_click_missed(e)) throw;
        actions_log()->info("[request_resume] {} not clicked: {}", label, e.what());
        return false;
      }
    }
    return true;
  };
  // After a click: the opened chat must still be open (opened again when
  // not); a new notice there is the answer. Another chat seen and no new
  // notice here: the click may have asked that other candidate.
  auto look_after = [&](const std::string& label, const std::string& left_open) -> std::optional<bool> {
    const std::vector<SeenRow> seen_rows = rows_seen_since_arming(out.armed, out.seen);
    auto other = reopen_if_moved("request_resume");
    if (!other && !seen_rows.empty()) other = std::make_pair(seen_rows.front().id, seen_rows.front().name);
    if (notices_now() > notices_before) return true;
    if (other) {
      const OpenedChat want = opened().value_or(OpenedChat{});
      raise_misdirected("request_resume", want,
                        "[request_resume] 求简历请求可能已发到 " + name_and_id(other->second, other->first) +
                            "：点击「" + label + "」前后打开的聊天换了，候选人 " + name_and_id(want.name, want.data_id) +
                            " 的聊天里没有新的「简历请求已发送」" + left_open + "；请人工核对两位候选人的聊天",
                        other->first, other->second);
    }
    return std::nullopt;
  };

  verify_opened_chat("request_resume");
  auto ask = guarded_evaluate(page_, kFindPaneControlJs, Json::array({"求简历"}), 8, "find_pane_control",
                              "evaluate_handle", options_.cancel);
  if (!ask.handle) {
    actions_log()->info("[request_resume] 求简历 not found once in the conversation pane");
    return false;
  }
  // The "确定" controls standing now are not the request's: only one its
  // click brings counts.
  page_.main_frame().evaluate_isolated(kMarkConfirmsJs, Json::array({"确定"}), actions_after(8), options_.cancel);
  if (!click("求简历", *ask.handle, true)) return false;
  pacer().human_sleep(1.5, 2.5, options_.cancel);
  if (look_after("求简历", "（它打开的确认框可能仍开着）")) return true;

  verify_opened_chat("request_resume");
  auto ok = page_.main_frame().evaluate_isolated_handle(kFindNewConfirmJs, Json::array({"确定"}), actions_after(8),
                                                        options_.cancel);
  if (!ok) {
    // A site that asks at once may post its notice a moment late.
    if (notices_now() > notices_before) return true;
    actions_log()->info("[request_resume] no 确定 appeared after 求简历");
    ask_note_ = "「求简历」已点击，没有找到它打开的「确定」，确认框可能仍开着，请人工核对该候选人的聊天";
    return false;
  }
  const bool ok_in_pane =
      ok->evaluate("(e) => {" KORVANA_CHAT_PANE " const p = paneOf(); return !!p && p.contains(e); }", Json::array(),
                   actions_after(8), options_.cancel) == true;
  if (!click("确定", *ok, ok_in_pane)) return false;
  pacer().human_sleep(2.2, 3.2, options_.cancel);
  if (look_after("确定", "")) return true;
  if (notices_before > 0)
    actions_log()->warn(
        "[request_resume] 本次确认后没有新的「简历请求已发送」；此前已有 {} 条请求记录（本次未发出，不是从未求过）",
        notices_before);
  return false;
}

bool ChatPage::request_resume() {
  last_write_note_.clear();
  ask_note_.clear();
  other_chat_ = nullptr;
  guard_added_late_ = false;
  // Counted before the first click: only a notice beyond these is this
  // attempt's.
  const int before = resume_request_notices(current_conversation_epoch(fetch_conversation()));
  if (before > 0) actions_log()->info("[request_resume] 当前会话已有 {} 条「简历请求已发送」", before);
  dismiss_not_fit_popup();
  bool done = request_resume_attempt(before);
  if (!done && last_write_note_.empty() && dismiss_not_fit_popup()) {
    actions_log()->info("[request_resume] 检测到不合适浮层干扰，关闭后重试");
    ask_note_.clear();
    done = request_resume_attempt(before);
  }
  if (!done && last_write_note_.empty()) last_write_note_ = ask_note_;
  return done;
}

std::string ChatPage::last_write_note() const { return last_write_note_; }

bool ChatPage::click_guard_added_late() const { return guard_added_late_; }

Json ChatPage::last_write_other_chat() const { return other_chat_; }

bool ChatPage::accept_attempt() {
  auto found = guarded_evaluate(page_, kFindAcceptBtnJs, Json::array(), 8, "find_accept_btn",
                                "evaluate_handle", options_.cancel);
  if (!found.handle) return false;
  verify_opened_chat("accept_encrypted_resume");
  GuardedClickOutcome click = guarded_click("accept_encrypted_resume", *found.handle, true);
  if (click.seen.refused) {
    const std::string why = refused_click_text("accept_encrypted_resume", click.seen);
    if (click.seen.reason != "outside_pane") throw WrongChatError(why);
    actions_log()->warn("{}", why);
    last_write_note_ = why;
    return false;
  }
  if (click.click_error) {
    actions_log()->info("[accept_encrypted_resume] click failed: {}", *click.click_error);
    return false;
  }
  pacer().human_sleep(2.0, 3.5, options_.cancel);
  const std::vector<SeenRow> seen_rows = rows_seen_since_arming(click.armed, click.seen);
  auto other = reopen_if_moved("accept_encrypted_resume");
  if (!other && !seen_rows.empty()) other = std::make_pair(seen_rows.front().id, seen_rows.front().name);
  const bool done = !has_pending_encrypted_resume();
  if (!done && other) {
    const OpenedChat want = opened().value_or(OpenedChat{});
    raise_misdirected("accept_encrypted_resume", want,
                      "[accept_encrypted_resume] 「同意」可能点在了 " + name_and_id(other->second, other->first) +
                          " 的聊天里：点击前后打开的聊天换了，候选人 " + name_and_id(want.name, want.data_id) +
                          " 的附件简历仍待同意；请人工核对两位候选人的聊天",
                      other->first, other->second);
  }
  return done;
}

bool ChatPage::accept_encrypted_resume() {
  last_write_note_.clear();
  other_chat_ = nullptr;
  guard_added_late_ = false;
  dismiss_not_fit_popup();
  if (accept_attempt()) return true;
  if (!last_write_note_.empty()) return false;
  if (dismiss_not_fit_popup())
    actions_log()->info("[accept_encrypted_resume] 首次点击未生效，清干扰后重试");
  if (accept_attempt()) return true;
  actions_log()->warn("[accept_encrypted_resume] 两次点击均未生效，同意按钮仍在");
  return false;
}

}  // namespace korvana::browser::chat
