/*
 * Works out from a chat's list of messages where the conversation stands: which steps were taken,
 * whether a resume came, who wrote last and what became of an interview. The list runs oldest
 * first, and the last job-change notice in it starts the current epoch. The step and resume checks
 * expect that epoch already cut out, while the interview check takes the full list and cuts it
 * itself. build_state_bundle runs them together and fills the snapshot that to_json writes out.
 * Matching is by plain substring, over phrases held here or fetched through StepKeywords.
 */
#include "src/browser/chat/conversation.hpp"

#include <utf8.h>

#include "src/browser/rpa/selectors.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::chat {

namespace text {

namespace {

// Tests whole code points, so the no-break space U+00A0 and the full-width space U+3000 count as
// blanks; the zero-width space U+200B does not.
bool conv_is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 ||
         c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

std::u32string conv_decode(std::string_view s) {
  // utf8to32 throws on malformed input, so bad sequences are replaced before decoding and page
  // text with broken bytes still gets through.
  std::string clean = utf8::replace_invalid(std::string(s));
  return utf8::utf8to32(clean);
}

std::string conv_encode(const std::u32string& s) { return utf8::utf32to8(s); }

}  // namespace

std::string trim(std::string_view s) {
  std::u32string u = conv_decode(s);
  // For text made only of blanks b reaches e, the second loop stops at once and the result is
  // empty.
  size_t b = 0, e = u.size();
  while (b < e && conv_is_space(u[b])) ++b;
  while (e > b && conv_is_space(u[e - 1])) --e;
  return conv_encode(u.substr(b, e - b));
}

std::string remove_blanks(std::string_view s) {
  std::u32string out;
  for (char32_t c : conv_decode(s))
    if (!conv_is_space(c)) out.push_back(c);
  return conv_encode(out);
}

std::string squash(std::string_view s) {
  std::u32string out;
  bool blank = false;
  for (char32_t c : conv_decode(s)) {
    if (conv_is_space(c)) {
      // A blank is only remembered here and written when a further character follows, so leading
      // and trailing runs vanish: "  a \n b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(U' ');
    blank = false;
    out.push_back(c);
  }
  return conv_encode(out);
}

}  // namespace text

namespace {

bool conv_contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Empty phrases are skipped because find("") succeeds on every text, so one empty entry in a list
// would match everything.
bool conv_contains_any(std::string_view hay, const std::vector<std::string>& needles) {
  for (const auto& n : needles)
    if (!n.empty() && conv_contains(hay, n)) return true;
  return false;
}

struct StatePhrases {
  const char* state;
  std::vector<std::string> phrases;
};

// The order matters: the first entry with a matching phrase wins, so a text holding both "对方已拒绝"
// and "已确认面试" gives "declined".
const std::vector<StatePhrases>& interview_state_keywords() {
  static const std::vector<StatePhrases> k = {
      {"arrived", {"已到达面试现场", "到达面试现场", "已到场", "到达现场"}},
      {"declined", {"拒绝了面试邀请", "拒绝面试邀请", "已拒绝面试", "对方已拒绝"}},
      {"cancelled",
       {"面试已取消", "该面试已取消", "面试邀请已取消", "取消了面试邀请", "已取消面试"}},
      {"accepted",
       {"同意了面试邀请", "接受了面试邀请", "接受面试邀请", "已接受面试", "已确认面试"}},
  };
  return k;
}

// Offers still waiting for our consent never count as a received resume.
bool conv_is_resume_file(const std::string& t) {
  if (conv_contains(t, "想发送加密附件简历") || conv_contains(t, "您是否同意")) return false;
  // Lowercased so that "CV.PDF" matches as well; the extension may stand anywhere in the text.
  std::string low = core::lower(t);
  return conv_contains(low, ".pdf") || conv_contains(low, ".docx") || conv_contains(low, ".doc") ||
         conv_contains(t, "点击预览附件简历");
}

}  // namespace

const std::vector<std::string>& job_change_keywords() {
  static const std::vector<std::string> k = {"该牛人更换了与您沟通的职位", "更换了与您沟通的职位",
                                             "沟通的职位已更换", "沟通职位已更换"};
  return k;
}

bool is_job_change_boundary(std::string_view t) {
  return conv_contains_any(text::trim(t), job_change_keywords());
}

// Later boundaries overwrite earlier ones: with five messages and boundaries at 1 and 3, the index
// is 3 and only message 4 is kept. A boundary in last place leaves an empty epoch.
EpochInfo current_conversation_epoch_info(const Messages& messages) {
  EpochInfo info;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (is_job_change_boundary(messages[i].text)) {
      info.boundary_index = static_cast<int>(i);
      info.boundary_text = core::utf8_prefix(messages[i].text, 200);
    }
  }
  // Relies on boundary_index being -1 when nothing was found, so that +1 gives the start and the
  // whole list is kept.
  info.messages.assign(messages.begin() + (info.boundary_index + 1), messages.end());
  return info;
}

Messages current_conversation_epoch(const Messages& messages) {
  return current_conversation_epoch_info(messages).messages;
}

// Role and source are filled in even when the text is blank or matches nothing; status then keeps
// its default, which the caller below compares with "none".
InterviewState detect_interview_state_from_text(std::string_view t, std::string role,
                                                std::string source) {
  InterviewState s;
  s.role = std::move(role);
  s.source = std::move(source);
  std::string trimmed = text::trim(t);
  if (trimmed.empty()) return s;
  for (const auto& st : interview_state_keywords()) {
    if (conv_contains_any(trimmed, st.phrases)) {
      s.status = st.state;
      s.evidence = core::utf8_prefix(trimmed, 300);
      return s;
    }
  }
  return s;
}

// Walks the current epoch from newest to oldest, so the latest notice that names a state decides.
// Notices that name none are passed over.
InterviewState detect_interview_state_in_messages(const Messages& messages, std::string source) {
  EpochInfo info = current_conversation_epoch_info(messages);
  // Only the site's own notices are facts; a candidate's words ("请问明天几点
  // 来面试？") never end or change an interview.
  for (auto it = info.messages.rbegin(); it != info.messages.rend(); ++it) {
    if (it->role != "system") continue;
    InterviewState s = detect_interview_state_from_text(it->text, it->role, source);
    if (s.status != "none") {
      s.epoch_boundary_ignored = info.boundary_index >= 0;
      s.epoch_boundary_text = info.boundary_text;
      return s;
    }
  }
  InterviewState none;
  none.source = std::move(source);
  none.epoch_boundary_ignored = info.boundary_index >= 0;
  none.epoch_boundary_text = info.boundary_text;
  return none;
}

// Needs "1." or "1、", then a 2 or 3 marked the same way, and either both "是" and "否" or "回复".
// "1.是否在职 3、期望薪资" passes, since "是否" holds both characters; "1.你好 2.谢谢" does not.
bool is_screening(std::string_view t) {
  auto numbered = [&](const char* digits) {
    for (const char* d = digits; *d; ++d) {
      for (const char* mark : {".", "、"}) {
        if (conv_contains(t, std::string(1, *d) + mark)) return true;
      }
    }
    return false;
  };
  if (!numbered("1") || !numbered("23")) return false;
  return (conv_contains(t, "是") && conv_contains(t, "否")) || conv_contains(t, "回复");
}

StepKeywords StepKeywords::from_selectors() {
  return {[](const std::string& name) { return selectors::step_keywords(name); }};
}

// One message of ours sets at most one step, tested in the order rejection, screening, invitation,
// greeting; a rejection that also greets counts as a rejection only.
StepsDone detect_steps(const Messages& epoch, const StepKeywords& keywords) {
  StepsDone s;
  std::optional<std::vector<std::string>> rejection, invite, greeting;
  auto list = [&](std::optional<std::vector<std::string>> & slot, const char* name) -> const auto& {
    // Each keyword list is fetched on first need and kept for the rest of this call, so an epoch
    // without messages of ours fetches none.
    if (!slot) slot = keywords.fetch(name);
    return *slot;
  };
  for (const auto& m : epoch) {
    if (m.role == "system") {
      if (conv_contains(m.text, "简历请求已发送")) s.request_resume = true;
      continue;
    }
    if (m.role != "self") continue;
    if (conv_contains_any(m.text, list(rejection, "rejection_keywords"))) {
      s.rejection = true;
    } else if (is_screening(m.text)) {
      s.screening = true;
    } else if (conv_contains_any(m.text, list(invite, "invite_interview_keywords"))) {
      s.invite_interview = true;
    } else if (conv_contains_any(m.text, list(greeting, "greeting_keywords"))) {
      s.greeting = true;
    }
  }
  return s;
}

int resume_request_notices(const Messages& epoch) {
  int n = 0;
  for (const auto& m : epoch)
    if (m.role == "system" && conv_contains(m.text, "简历请求已发送")) ++n;
  return n;
}

bool candidate_has_sent_resume(const Messages& epoch) {
  for (const auto& m : epoch)
    if (m.role == "candidate" && conv_is_resume_file(m.text)) return true;
  return false;
}

// Only the candidate's latest message counts: a resume followed by "你好" from the candidate gives
// false, while later messages of other roles change nothing.
bool candidate_last_msg_is_resume(const Messages& epoch) {
  for (auto it = epoch.rbegin(); it != epoch.rend(); ++it)
    if (it->role == "candidate") return conv_is_resume_file(it->text);
  return false;
}

bool candidate_has_new_msg_after_me(const Messages& epoch) {
  // Starting at -1 settles the missing cases: no candidate message gives false, and a candidate
  // message with none of ours gives true. System notices don't count.
  int last_candidate = -1, last_self = -1;
  for (size_t i = 0; i < epoch.size(); ++i) {
    if (epoch[i].role == "candidate") last_candidate = static_cast<int>(i);
    if (epoch[i].role == "self") last_self = static_cast<int>(i);
  }
  return last_candidate > last_self;
}

std::optional<std::string> last_candidate_message(const Messages& epoch) {
  for (auto it = epoch.rbegin(); it != epoch.rend(); ++it)
    if (it->role == "candidate") return it->text;
  return std::nullopt;
}

std::vector<std::string> candidate_messages(const Messages& epoch, int max_count) {
  std::vector<std::string> all;
  for (const auto& m : epoch)
    if (m.role == "candidate") all.push_back(m.text);
  if (max_count < 0) max_count = 0;
  // Drops from the front, keeping the newest in order: of five messages with max_count 2, the
  // first three go. The size check keeps end() - max_count from pointing before begin().
  if (all.size() > static_cast<size_t>(max_count)) all.erase(all.begin(), all.end() - max_count);
  return all;
}

bool i_have_sent_containing(const Messages& epoch, std::string_view keyword) {
  // Only the start of the keyword is compared, with blanks removed on both sides so that spacing
  // and line breaks don't matter. Texts that share this start count as the same.
  std::string key = text::remove_blanks(core::utf8_prefix(text::trim(keyword), 12));
  // An empty key would be found in every message of ours and report a send that never happened.
  if (key.empty()) return false;
  for (const auto& m : epoch)
    if (m.role == "self" && conv_contains(text::remove_blanks(m.text), key)) return true;
  return false;
}

StateBundle build_state_bundle(const Messages& messages, bool pending, bool handled,
                               const StepKeywords& keywords) {
  StateBundle b;
  EpochInfo info = current_conversation_epoch_info(messages);
  CandidateSnapshot& s = b.snapshot;
  s.has_pending_encrypted = pending;
  s.encrypted_card_handled = handled;
  s.steps = detect_steps(info.messages, keywords);
  s.has_resume = candidate_has_sent_resume(info.messages);
  s.has_new_msg = candidate_has_new_msg_after_me(info.messages);
  // Gets the full list, not the epoch: the cut is made inside, and the boundary fields of the
  // result would be lost if it had been made before.
  s.interview_state = detect_interview_state_in_messages(messages, "boss_detail_conversation");
  s.conversation_epoch = ConversationEpoch{info.boundary_index, info.boundary_text};
  for (const auto& m : info.messages)
    if (!text::trim(m.text).empty())
      b.messages.push_back(ConversationMessage::make(m.text, m.role));
  return b;
}

Json StateBundle::to_json() const {
  Json j = snapshot;
  Json list = Json::array();
  for (const auto& m : messages) list.push_back({{"role", m.role}, {"text", m.text}});
  j["messages"] = std::move(list);
  return j;
}

// Anything but an array gives an empty list. Blank entries are dropped, so positions,
// boundary_index included, count in the result and not in the input.
Messages messages_from_json(const Json& list) {
  Messages out;
  if (!list.is_array()) return out;
  for (const auto& m : list) {
    std::string t = text::trim(json_str(m, "text"));
    if (t.empty()) continue;
    // The fallback role "system" has weight: detect_steps and the interview check read such
    // messages as the site's own notices.
    out.push_back(ConversationMessage::make(t, json_str(m, "role", "system")));
  }
  return out;
}

}  // namespace korvana::browser::chat
