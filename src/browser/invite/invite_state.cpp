/*
 * Turns the text and button labels of the open conversation into an invitation status with a
 * recommendation, and separately finds the newest interview reaction in a list of messages. The
 * status path runs one page script and then compares where the last phrase of each class starts,
 * so a phrase further down the page stands for the newer event. The message path walks the current
 * epoch from its end and uses keyword lists of its own. Reading and classifying are separate
 * calls, so a caller can handle the read's exceptions in its own way.
 */
#include "src/browser/invite/invite_state.hpp"

#include <utf8.h>

#include <algorithm>
#include <map>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/conversation.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::invite {

namespace {

auto state_log() { return core::logger("src.browser.invite.invite_state"); }

// `name` is the key under which classify_invite_state looks up the class position. Renaming one
// here without changing the lookup makes the map's operator[] create a 0, which reads as "found at
// the very start".
struct StatePhraseClass {
  const char* name;
  std::vector<std::string> phrases;
};

const std::vector<StatePhraseClass>& state_phrase_classes() {
  // Phrases of one class may overlap, and the latest start wins: with 该面试已取消 at 10, 面试已取消 is found
  // at 11 and the class position is 11.
  static const std::vector<StatePhraseClass> k = {
      {"sent", {"发送了面试邀请", "面试邀请已发出", "已发送面试邀请"}},
      {"prepared", {"待发送", "编辑面试邀请"}},
      {"accepted", {"同意了面试邀请", "接受了面试邀请", "接受面试邀请", "已确认面试"}},
      {"arrived", {"已到达面试现场", "到达面试现场", "已到场", "到达现场"}},
      {"declined", {"拒绝了面试邀请", "拒绝面试邀请", "对方已拒绝"}},
      {"cancelled",
       {"取消了面试", "取消面试邀请", "取消了面试邀请", "面试已取消", "该面试已取消",
        "面试邀请已取消", "已取消面试"}},
      {"invite_text", {"已为您安排了", "安排了", "面试，期待您"}},
      {"job_changed",
       {"该牛人更换了与您沟通的职位", "更换了与您沟通的职位", "沟通的职位已更换",
        "沟通职位已更换"}},
  };
  return k;
}

const std::vector<std::string>& state_evidence_phrases() {
  // These phrases choose excerpts for a human reader and have no influence on the status. An
  // acceptance found through 接受了面试邀请, for example, adds no excerpt of its own.
  static const std::vector<std::string> k = {
      "发送了面试邀请", "取消了面试",     "面试已取消", "该面试已取消", "同意了面试邀请",
      "拒绝了面试邀请", "已到达面试现场", "待发送",     "编辑面试邀请", "已为您安排了"};
  return k;
}

std::u32string state_u32(const std::string& s) {
  std::u32string out;
  // utf8to32 throws on malformed input, so conversion ends at the first invalid byte and whatever
  // follows it is not searched.
  utf8::utf8to32(s.begin(), utf8::find_invalid(s.begin(), s.end()), std::back_inserter(out));
  return out;
}

std::string state_u8(const std::u32string& s) {
  std::string out;
  utf8::utf32to8(s.begin(), s.end(), std::back_inserter(out));
  return out;
}

// Start of the last occurrence, in code points; -1 when absent.
long state_last_pos(const std::u32string& text, const std::string& phrase) {
  // Positions count code points, not bytes, so the evidence excerpts can be cut at them without
  // splitting a character.
  auto p = text.rfind(state_u32(phrase));
  return p == std::u32string::npos ? -1 : static_cast<long>(p);
}

bool state_contains_any(std::string_view text, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const std::string& p) { return text.find(p) != std::string_view::npos; });
}

// The page script: the right-hand conversation area only (the chat list's
// previews belong to other candidates), its text and its invitation buttons.
constexpr const char* kInviteStateJs = R"JS(() => {
  const vis = (el) => {
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none' && el.getClientRects().length > 0;
  };
  let root = null;
  for (const el of document.querySelectorAll('.chat-conversation, .conversation, .conversation-main, .message-list, .chat-message, .chat-record, .chat-content')) {
    if (!vis(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 300 || r.height < 250) continue;
    if (el.closest('.chat-user,.user-list,.user-container')) continue;
    root = el;
    break;
  }
  if (!root) return {found: false, root_class: '', text: '', buttons: []};
  const pattern = /取消面试|编辑面试邀请|发送邀请|重新邀约|约面试/;
  const buttons = [];
  for (const el of root.querySelectorAll('button, .btn, a, span, div')) {
    if (buttons.length >= 20) break;
    if (!vis(el)) continue;
    const t = (el.innerText || '').replace(/\s+/g, ' ').trim();
    if (!t || t.length > 40 || !pattern.test(t)) continue;
    if (!buttons.includes(t)) buttons.push(t);
  }
  return {found: true, root_class: String(root.className || ''), text: root.innerText || '', buttons};
})JS";

}  // namespace

// With an error set, the keys reason, signals and evidence are left out altogether, so a consumer
// must not expect them on an "unknown" reading.
Json InviteStateReading::to_json() const {
  Json j = {{"status", status}, {"recommendation", recommendation}};
  if (!error.empty()) {
    j["error"] = error;
    return j;
  }
  j["reason"] = reason;
  j["signals"] = signals;
  j["evidence"] = evidence;
  return j;
}

// Example: 发送了面试邀请 at 40 and 同意了面试邀请 at 90 give S=40 and C=90, so "accepted". A later 取消了面试 at 130
// gives X=130, which beats both and turns the status into "cancelled".
InviteStateReading classify_invite_state(const InviteStatePage& page) {
  InviteStateReading r;
  std::string text = chat::text::squash(page.text);
  // A visible conversation area may still show 未选中联系人 (no contact selected). Returning here keeps
  // that from reaching "none", which would recommend continuing the invitation.
  if (!page.root_found || text.find("未选中联系人") != std::string::npos) {
    r.status = "no_candidate_selected";
    r.recommendation = "open_candidate_first";
    r.reason = "right_conversation_empty";
    r.signals = {{"root_class", page.root_class}, {"buttons", Json::array()}};
    return r;
  }
  std::u32string u = state_u32(text);
  std::map<std::string, long> pos;
  // Every class gets an entry, -1 when absent, because the lookups below treat any value from 0 up
  // as found.
  for (const auto& c : state_phrase_classes()) {
    long best = -1;
    for (const auto& p : c.phrases) best = std::max(best, state_last_pos(u, p));
    pos[c.name] = best;
  }
  long jc = pos["job_changed"];
  // Everything at or before the job-change notice belongs to the earlier job and is dropped. With
  // the notice at 100, a sent phrase at 40 becomes -1 while one at 150 stays. Buttons have no
  // position and are not affected by this cut.
  if (jc >= 0) {
    for (auto& [name, p] : pos)
      if (name != "job_changed" && p <= jc) p = -1;
  }
  bool active_cancel = false;
  // A cancel button implies an invitation that can still be cancelled. The script also collects
  // span and div texts, so a label containing 取消了面试, which reports a past cancellation, is kept
  // from counting.
  for (const auto& b : page.buttons) {
    if (b == "取消面试" ||
        (b.find("取消面试") != std::string::npos && b.find("取消了面试") == std::string::npos))
      active_cancel = true;
  }
  long A = pos["arrived"], C = pos["accepted"], D = pos["declined"], X = pos["cancelled"],
       S = pos["sent"], P = pos["prepared"], T = pos["invite_text"];
  auto mx = [](std::initializer_list<long> v) { return std::max(v); };
  // Each terminal class wins only if no competing phrase comes later; the else-if order settles
  // equal positions. An invitation sent after an old acceptance (C=40, S=90) therefore falls
  // through to "sent".
  if (A >= 0 && A >= mx({C, D, X, S, P})) {
    r.status = "arrived", r.recommendation = "no_action_sync_db", r.reason = "candidate_arrived";
  } else if (C >= 0 && C >= mx({D, X, S, P})) {
    r.status = "accepted", r.recommendation = "no_action_sync_db", r.reason = "candidate_accepted";
  } else if (D >= 0 && D >= mx({C, X, S, P})) {
    r.status = "declined", r.recommendation = "human_review", r.reason = "candidate_declined";
  } else if (X >= 0 && X >= mx({C, D, S, P}) && T > X) {
    r.status = "needs_review", r.recommendation = "human_review",
    r.reason = "cancelled_then_text_invite";
  } else if (X >= 0 && X >= mx({C, D, S, P})) {
    r.status = "cancelled", r.recommendation = "human_review", r.reason = "boss_invite_cancelled";
  } else if (active_cancel || S >= 0) {
    r.status = "sent", r.recommendation = "no_action_sync_db",
    r.reason = "boss_invite_already_sent";
  } else if (P >= 0) {
    r.status = "prepared", r.recommendation = "no_action_sync_db",
    r.reason = "boss_invite_prepared";
  } else {
    r.status = "none", r.recommendation = "continue_invite", r.reason = "no_invite_signal";
  }
  Json buttons = Json::array();
  for (const auto& b : page.buttons) buttons.push_back(b);
  // The indices are those left after the job-change cut, so -1 can mean either absent or dropped;
  // job_changed_index tells whether a cut took place.
  r.signals = {{"sent_index", S},
               {"prepared_index", P},
               {"accepted_index", C},
               {"arrived_index", A},
               {"declined_index", D},
               {"cancelled_index", X},
               {"invite_text_index", T},
               {"job_changed_index", jc},
               {"latest_terminal_index", mx({A, C, D, X})},
               {"latest_invite_index", mx({S, P})},
               {"active_cancel_button", active_cancel},
               {"buttons", buttons}};
  // This searches the full text again, so excerpts can include phrases from before a job change.
  // The window is clamped to the text: p=30 in 100 code points gives 0 to 100, while p=200 in a
  // long text gives 80 before and 120 after.
  for (const auto& phrase : state_evidence_phrases()) {
    long p = state_last_pos(u, phrase);
    if (p < 0) continue;
    long from = std::max(0L, p - 80);
    long to = std::min(static_cast<long>(u.size()), p + 120);
    r.evidence.push_back(state_u8(u.substr(from, to - from)));
  }
  return r;
}

InviteStatePage read_invite_state_page(const cdp::Page& page, double timeout_s,
                                       const core::CancelToken& cancel) {
  Json j = guarded_evaluate(page, kInviteStateJs, Json::array(), timeout_s,
                            "perceive_interview_invite_state", "evaluate", cancel)
               .value;
  InviteStatePage p;
  p.root_found = json_bool(j, "found");
  p.root_class = json_str(j, "root_class");
  p.text = json_str(j, "text");
  // A buttons value of another shape leaves the list empty instead of failing the read; the status
  // then rests on the text alone.
  if (j.is_object() && j.contains("buttons") && j["buttons"].is_array())
    for (const auto& b : j["buttons"])
      if (b.is_string()) p.buttons.push_back(b.get<std::string>());
  return p;
}

// Only `error` is set, so the struct's defaults "unknown" and "human_review" form the answer.
InviteStateReading invite_state_failure(const std::exception& e) {
  state_log()->warn("[invite_state] perception failed: {}", e.what());
  InviteStateReading r;
  r.error = "perception_failed:" + chat::error_type(e) + ": " + e.what();
  return r;
}

InviteStateReading perceive_interview_invite_state(const cdp::Page& page, double timeout_s,
                                                   const core::CancelToken& cancel) {
  try {
    // Classification runs inside the try too, so an exception from the text conversion also
    // becomes an "unknown" reading. A caller that must tell a time-out from a failing script calls
    // the two steps itself, as the send gate does.
    return classify_invite_state(read_invite_state_page(page, timeout_s, cancel));
  } catch (const std::exception& e) {
    return invite_state_failure(e);
  }
}

// The four keyword lists below are matched against single messages and are independent of the
// phrase classes above; 接受您的面试邀请, for instance, is known only here. A new wording may have to go
// into both.
const std::vector<std::string>& invite_arrived_keywords() {
  static const std::vector<std::string> k = {"已到达面试现场", "到达面试现场", "已到场",
                                             "到达现场"};
  return k;
}
const std::vector<std::string>& invite_accept_keywords() {
  static const std::vector<std::string> k = {"同意了面试邀请",   "接受了面试邀请", "接受面试邀请",
                                             "接受您的面试邀请", "已接受面试",     "已确认面试"};
  return k;
}
const std::vector<std::string>& invite_decline_keywords() {
  static const std::vector<std::string> k = {"拒绝了面试邀请", "拒绝面试邀请", "拒绝您的面试邀请",
                                             "已拒绝面试"};
  return k;
}
// A withdrawn invitation is not the candidate turning it down.
const std::vector<std::string>& invite_cancel_keywords() {
  static const std::vector<std::string> k = {"取消了面试邀请"};
  return k;
}

Json InviteResponse::to_json() const {
  if (response == "none") return {{"response", "none"}};
  return {{"response", response}, {"text", text}, {"role", role}};
}

// Expects the messages oldest first, since the newest is taken from the end. An empty list, or one
// without a matching notice, gives the default "none".
InviteResponse detect_interview_response_in_messages(
    const std::vector<ConversationMessage>& messages) {
  InviteResponse out;
  if (messages.empty()) return out;
  auto epoch = chat::current_conversation_epoch(messages);
  // The order ranks the classes within one message: a notice matching both accepted and cancelled
  // answers "accepted". Across messages the newer one wins, whatever its class.
  const std::pair<const char*, const std::vector<std::string>*> classes[] = {
      {"arrived", &invite_arrived_keywords()},
      {"accepted", &invite_accept_keywords()},
      {"declined", &invite_decline_keywords()},
      {"cancelled", &invite_cancel_keywords()}};
  // The site's notices only: what a candidate writes is no interview fact.
  for (auto it = epoch.rbegin(); it != epoch.rend(); ++it) {
    if (it->role != "system") continue;
    if (it->text.empty()) continue;
    for (const auto& [name, phrases] : classes) {
      if (state_contains_any(it->text, *phrases)) {
        out.response = name;
        out.text = core::utf8_prefix(it->text, 200);
        out.role = it->role;
        return out;
      }
    }
  }
  return out;
}

InviteResponse detect_interview_response_in_messages(const Json& messages) {
  // A value that is not an array leaves the list empty and so answers "none" instead of throwing.
  std::vector<ConversationMessage> list;
  if (messages.is_array()) {
    for (const auto& m : messages)
      list.push_back(ConversationMessage::make(json_str(m, "text"), json_str(m, "role")));
  }
  return detect_interview_response_in_messages(list);
}

}  // namespace korvana::browser::invite
