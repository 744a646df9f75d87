// The conversation side of the chat-page driver: reads of the chat and
// detail areas, the snapshot and the chat assertion.
#include "src/browser/chat/chat_page.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::chat {

namespace {

// Runs scripts in the chat page and turns their JSON answers into message records, candidate
// details, step flags and yes/no answers. Conversation reads go through messages_from_json. The
// question methods then cut the result to the current epoch and hand it to the free function that
// holds the rule. Those methods keep no copy of the messages, so each call reads the page again
// and two calls in a row may see different conversations. scan_state_bundle is the one to use when
// messages and resume-card flags must come from the same moment.
auto reader_log() { return core::logger("src.browser.chat.conversation_reader"); }

// Blank items give null, which the scripts drop. Array.from splits the text by code point, so the
// cut at 1000 cannot halve a surrogate pair. The role comes from class names in the inner markup,
// with 'item-myself' tested first; what carries neither mark counts as 'system'. The pieces join
// into one line without newlines, so a "//" comment inside them would swallow the rest of the
// script.
#define KORVANA_CHAT_MESSAGE_MAP                                                           \
  "const messageMap = (el) => {"                                                           \
  "  const text = Array.from((el.innerText || '').trim()).slice(0, 1000).join('');"        \
  "  if (!text) return null;"                                                              \
  "  const html = el.innerHTML || '';"                                                     \
  "  const role = html.includes('item-myself') ? 'self' : html.includes('item-friend') ? " \
  "'candidate' : 'system';"                                                                \
  "  return {text, role, isSelf: role === 'self', isSystem: role === 'system',"            \
  "          class: String(el.className || '').slice(0, 60)};"                             \
  "};"

// A card counts as an offer only when both phrases occur in its text. A button counts only when
// its whole trimmed label equals one of the three words and it is visible, so a longer sentence
// containing "同意" is not taken for a button.
#define KORVANA_CHAT_CONSENT                                                                      \
  "const isOfferCard = (t) => t.includes('想发送') && t.includes('附件简历');"             \
  "const consentButtons = (el) => Array.from(el.querySelectorAll('a.btn, span.card-btn, button, " \
  "a, span'))"                                                                                    \
  "  .filter(b => ['同意', '接受', '同意接收'].includes((b.textContent || '').trim()))"   \
  "  .filter(b => b.getClientRects().length > 0 && getComputedStyle(b).visibility !== 'hidden');" \
  "const isDisabled = (b) => b.classList.contains('disabled') || b.hasAttribute('disabled');"

constexpr const char* kConversationJs = "() => {" KORVANA_CHAT_MESSAGE_MAP R"JS(
  return Array.from(document.querySelectorAll('.message-item')).map(messageMap).filter(Boolean);
})JS";

// One synchronous pass, so messages and flags describe the same page state. The offer test uses
// the full text, not the 1000-character cut. Both flags can be true when different cards are in
// different states; an offer card without a visible consent button sets neither.
constexpr const char* kSnapshotJs = "() => {" KORVANA_CHAT_MESSAGE_MAP KORVANA_CHAT_CONSENT R"JS(
  const messages = [];
  let pending = false, handled = false;
  for (const el of document.querySelectorAll('.message-item')) {
    const m = messageMap(el);
    if (m) messages.push(m);
    if (!isOfferCard(el.innerText || '')) continue;
    for (const b of consentButtons(el)) {
      if (isDisabled(b)) handled = true; else pending = true;
    }
  }
  return {messages, pending, handled};
})JS";

constexpr const char* kHasPendingJs = "() => {" KORVANA_CHAT_CONSENT R"JS(
  for (const el of document.querySelectorAll('.message-item')) {
    if (!isOfferCard(el.innerText || '')) continue;
    if (consentButtons(el).some(b => !isDisabled(b))) return true;
  }
  return false;
})JS";

// The second lookup for work items runs only when the list selectors give nothing: it splits the
// container's text into lines, one item per non-blank line.
constexpr const char* kDetailJs = R"JS(() => {
  const b = document.querySelector('.base-info-content, .base-info-single-container, .base-info-single-top-detail');
  const base_text = b ? (b.innerText || '').trim() : '';
  let work = Array.from(document.querySelectorAll(
      '.work-content li, .experience-content.detail-list li, .experience-content.detail-list .detail-list-item'))
    .map(e => (e.innerText || '').trim()).filter(Boolean);
  if (!work.length) {
    const c = document.querySelector('.experience-content.detail-list, .base-info-single-main .experience-content');
    if (c) work = (c.innerText || '').split('\n').map(s => s.trim()).filter(Boolean);
  }
  return {base_text, work_items: work};
})JS";

// A site id must be the selected row's; a cross-source id accepts any
// selected row (the name search matched it). Only with no row selected does
// the detail area decide, and only by the expected name.
// A site id: the selected row carries it (with no row selected, the
// header shows the expected name). A cross-source id has no row of its
// own: the open conversation's header must show the expected name.
constexpr const char* kAssertOnCandidateJs = R"JS(({id, cross, name}) => {
  const headerShows = () => {
    if (!name) return false;
    const b = document.querySelector('.base-info-content');
    return !!b && (b.textContent || '').includes(name);
  };
  if (cross) return headerShows();
  const sel = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');
  if (sel) return sel.getAttribute('data-id') === id;
  return headerShows();
})JS";

#undef KORVANA_CHAT_MESSAGE_MAP
#undef KORVANA_CHAT_CONSENT

}  // namespace

// Tries the direct evaluation for 3 seconds and, when that throws, runs the same script through
// guarded_evaluate with its own limit. An empty answer is a success and starts no second read.
// Both ways pass no arguments, so only scripts without parameters fit here.
Json ChatPage::read_with_fallback(const std::string& script, const std::string& label,
                                  double fallback_s) {
  try {
    return cdp_eval(script, nullptr, 3);
  } catch (const std::exception& e) {
    reader_log()->warn("[{}] raw read failed, library fallback: {}", label, e.what());
  }
  return guarded_evaluate(page_, script, Json::array(), fallback_s, label, "evaluate",
                          options_.cancel)
      .value;
}

CandidateDetail ChatPage::fetch_detail() {
  Json j = read_with_fallback(kDetailJs, "fetch_detail_fallback", 8);
  CandidateDetail d;
  d.base_text = json_str(j, "base_text");
  if (j.is_object() && j.contains("work_items") && j["work_items"].is_array()) {
    for (const auto& w : j["work_items"])
      if (w.is_string()) d.work_items.push_back(w.get<std::string>());
  }
  return d;
}

Messages ChatPage::fetch_conversation() {
  return messages_from_json(read_with_fallback(kConversationJs, "fetch_conversation_fallback", 8));
}

// Skips the direct read and lets the caller choose the time limit and the log label.
Messages ChatPage::read_conversation(double timeout_s, const std::string& label) {
  return messages_from_json(
      guarded_evaluate(page_, kConversationJs, Json::array(), timeout_s, label, "evaluate",
                       options_.cancel)
          .value);
}

// Has no second attempt: an exception from the evaluation reaches the caller. The object test
// comes before j.value, which throws on anything but an object.
StateBundle ChatPage::scan_state_bundle() {
  Json j = cdp_eval(kSnapshotJs, nullptr, 3);
  return build_state_bundle(
      messages_from_json(j.is_object() ? j.value("messages", Json::array()) : Json()),
      json_bool(j, "pending"), json_bool(j, "handled"), options_.keywords);
}

StepsDone ChatPage::detect_steps_done() {
  return detect_steps(current_conversation_epoch(fetch_conversation()), options_.keywords);
}

// The "chat::" prefix is needed here: inside the member, the bare name would find the member
// itself and hide the free function.
bool ChatPage::candidate_has_sent_resume() {
  return chat::candidate_has_sent_resume(current_conversation_epoch(fetch_conversation()));
}

bool ChatPage::candidate_last_msg_is_resume() {
  return chat::candidate_last_msg_is_resume(current_conversation_epoch(fetch_conversation()));
}

bool ChatPage::candidate_has_new_msg_after_me() {
  return chat::candidate_has_new_msg_after_me(current_conversation_epoch(fetch_conversation()));
}

std::optional<std::string> ChatPage::get_last_candidate_message() {
  return last_candidate_message(current_conversation_epoch(fetch_conversation()));
}

std::vector<std::string> ChatPage::get_candidate_messages(int max_count) {
  return candidate_messages(current_conversation_epoch(fetch_conversation()), max_count);
}

bool ChatPage::i_have_sent_containing(const std::string& keyword) {
  return chat::i_have_sent_containing(current_conversation_epoch(fetch_conversation()), keyword);
}

// Comparing the JSON value with true makes null or any other non-boolean answer count as false.
bool ChatPage::has_pending_encrypted_resume() {
  return guarded_evaluate(page_, kHasPendingJs, Json::array(), 8, "has_pending_encrypted_resume",
                          "evaluate", options_.cancel)
             .value == true;
}

bool ChatPage::assert_on_candidate(const std::string& data_id,
                                   const std::optional<std::string>& expected_name) {
  // An absent name becomes "", for which the script's header test answers false. So a cross-source
  // id without a name always fails, while a site id without a name can still pass through its
  // selected row.
  Json arg = {{"id", data_id},
              {"cross", is_cross_source_id(data_id)},
              {"name", expected_name.value_or("")}};
  bool ok = guarded_evaluate(page_, kAssertOnCandidateJs, Json::array({arg}), 8,
                             "assert_on_candidate", "evaluate", options_.cancel)
                .value == true;
  if (!ok) reader_log()->warn("[assert_on_candidate] chat on screen is not {}", data_id);
  return ok;
}

}  // namespace korvana::browser::chat
