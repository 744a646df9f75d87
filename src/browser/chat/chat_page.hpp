// The chat-page driver: everything the system does on the recruiting
// site's chat page, on one attached page of the recruiter's Chrome.
//
// List side: a raw page evaluator over the page target's own DevTools
// socket (cdp_eval), the full scan of the virtual candidate list, the tabs,
// the unread refresh, clearing an unread dot and opening one chat.
// Conversation side: readers of the chat and detail areas and the chat
// assertion. Writing side: the element-directed, read-back send, the
// resume request and consent, the not-fit layer and the pause between
// candidates. The job filter switch with its LLM-guided repair.
//
// Contract: the caller holds the account's page lock around every call
// (except natural_pause_delay). Only open_candidate and send_message raise
// for an action that did not happen; the others answer false or empty.
// Page-connection errors pass through any read: RpaEvaluateTimeout (the
// guarded evaluations) and std::runtime_error from a raw evaluation that
// failed three times. Pauses and retry waits go through the Pacer, so a
// test injects a seeded one that records instead of sleeping.
//
//   chat::ChatPage chat(page, {.cdp_url = "http://127.0.0.1:9222"});
//   for (auto& row : chat.fetch_candidates()) { chat.open_candidate(row.data_id, row.name); ... }
//   if (chat.assert_on_candidate(id, name)) chat.send_message("您好");
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/agent/records.hpp"
#include "src/browser/cdp/page/page.hpp"
#include "src/browser/chat/conversation.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::chat {

struct SeenRow;

// Asks the LLM for the next job-filter step: the chat messages in, the raw
// reply text out; throws on a failed call.
using JobFilterDecider = std::function<std::string(const Json& messages)>;
// The production decider: task "selector_repair", temperature 0.1, at most
// 700 tokens.
JobFilterDecider llm_job_filter_decider();

struct ChatPageOptions {
  // The page's DevTools address; empty: the CHROME_CDP_URL setting.
  std::string cdp_url;
  // Null: default_pacer().
  Pacer* pacer = nullptr;
  // Empty: llm_job_filter_decider().
  JobFilterDecider decider;
  // Empty fetch: the selector configuration's step_keywords.
  StepKeywords keywords;
  core::CancelToken cancel = core::CancelToken::none();
  // The full scan's own time budget in the page, in ms; 0: 15000 (below
  // the scan's 18 s evaluation limit).
  int full_scan_budget_ms = 0;
};

// An id that did not come from the site's list ("mail:…", "exam:…"): it
// holds ":" or, without "-", is not all decimal digits.
bool is_cross_source_id(std::string_view id);

// Job filter texts: trimmed, cut at the first "_" with the blanks around it
// (the " _ city salary" tail of the site's options), lower-cased.
std::string job_filter_key(std::string_view text);
// Two jobs are the same only when their keys are non-empty and equal; a
// prefix is another job ("Java" is not "Java开发").
bool job_filter_matches(std::string_view current, std::string_view target);

// A readable name of an error's type for messages ("TimeoutError",
// "RuntimeError", or the C++ name).
std::string error_type(const std::exception& e);

// List-side settings, read at every call.
int list_max_items();    // BOSS_LIST_MAX_ITEMS, 1000
int list_max_scrolls();  // BOSS_LIST_MAX_SCROLLS, 300

// Candidate pacing settings (CANDIDATE_*), read at every use.
struct CandidatePacing {
  double interval_min = 1.5, interval_max = 4.0;
  double long_prob = 0.15, long_min = 8, long_max = 20;
  double break_prob = 0.10, break_min = 15, break_max = 45;
  static CandidatePacing from_env();
};
// RPA_FAST_MODE: "true", "1", "yes" or "on".
bool rpa_fast_mode();
// The pause between two candidates; pure waiting, no page.
void natural_pause_delay(Pacer& pacer = default_pacer(),
                         const core::CancelToken& cancel = core::CancelToken::none());

// What the driver did, counted: raw evaluations and their wall time (the
// page's own work and waits plus the round trip), the raw evaluator's
// sockets opened afresh or the kept one used again; full list scans run.
struct ChatPageStats {
  long long raw_evals = 0;
  double raw_eval_ms = 0;
  long long raw_opened = 0;
  long long raw_reused = 0;
  long long full_scans = 0;
};

struct RawLink;
struct GuardReport;

// The chat the last successful open_candidate reached: the wanted id, the
// name it was opened with and the list row's id the open selected (the
// wanted id itself for a site id; the row found by name for a cross-source
// id). Every click that writes to the candidate checks the page against
// it immediately before the click.
struct OpenedChat {
  std::string data_id;
  std::string name;
  std::string row_id;
};

// The open chat is not the expected candidate's (or none is selected): the
// writing click was not made. what() names both candidates.
class WrongChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MisdirectedWriteError (browser_agent.hpp): a write that may have reached
// another chat.
using browser::MisdirectedWriteError;

// core::fold_name: format characters dropped, full-width forms folded to
// ASCII, the ideographic space to a blank, trimmed. How names from two
// sources are compared, counted and typed (the page scripts fold alike).
std::string fold_name(std::string_view s);

class ChatPage {
 public:
  explicit ChatPage(cdp::Page page, ChatPageOptions options = {});
  ~ChatPage();

  const cdp::Page& page() const { return page_; }
  // Replaces the token every wait of the driver observes, answering the
  // previous one; for one bounded call at a time, by the page lock's holder.
  core::CancelToken swap_cancel(core::CancelToken token);
  // The DevTools address the raw evaluator uses.
  std::string cdp_url() const;
  // Meta record of the last full scan (total, scroll_top, scroll_height,
  // client_height, max_items_hit, time_budget_hit, max_items); null before
  // any.
  Json last_fetch_meta() const;

  // Runs (fn_js)(arg) in the page through a DevTools socket of its own to
  // the page target (kept for the driver's page and reused while it stays
  // open; a socket that closes under a call is replaced once at once), at
  // most 3 attempts (waits 0.6 s and 1.2 s between). Throws
  // std::runtime_error after the third failure.
  Json cdp_eval(const std::string& fn_js, const Json& arg = nullptr, double timeout_s = 5) const;
  ChatPageStats stats() const;

  // ---- list -------------------------------------------------------------
  // Rows of the current filter and tab: the whole virtual list (full_scan,
  // read afresh at every call) or the visible rows, de-duplicated by id. A
  // full scan that runs out of its time budget answers the rows read so far
  // (meta time_budget_hit) and is not repeated.
  std::vector<UnreadItem> fetch_candidates(bool full_scan = true, std::optional<int> max_items = {},
                                           std::optional<int> max_scrolls = {});
  // "全部" or "未读"; true only when a tab was clicked.
  bool switch_chat_filter(const std::string& label);
  // A top tab ("沟通中", "新招呼", ...); true when selected or already so.
  bool switch_chat_top_label(const std::string& label);
  bool force_refresh_unread();
  bool dismiss_unread(const std::string& data_id);
  // Throws "CDP 打开候选人失败：…", "CDP 点击候选人未生效：…" or
  // "未找到元素：…"; the page's default time limit is 30 s afterwards.
  void open_candidate(const std::string& data_id, const std::optional<std::string>& name);

  // The chat the last successful open_candidate reached; a failed or
  // started open forgets it. set_opened is for callers that select the
  // chat by other means.
  std::optional<OpenedChat> opened() const;
  void set_opened(std::optional<OpenedChat> chat);

  // ---- conversation -----------------------------------------------------
  CandidateDetail fetch_detail();
  // Every message, oldest first, including those before a job change.
  Messages fetch_conversation();
  StateBundle scan_state_bundle();
  StepsDone detect_steps_done();
  bool candidate_has_sent_resume();
  bool has_pending_encrypted_resume();
  bool candidate_has_new_msg_after_me();
  bool candidate_last_msg_is_resume();
  std::optional<std::string> get_last_candidate_message();
  std::vector<std::string> get_candidate_messages(int max_count = 20);
  bool i_have_sent_containing(const std::string& keyword);
  // One read of every message through the page's own connection, bounded
  // by `timeout_s` (RpaEvaluateTimeout carrying `label`); for callers that
  // give each reading its own limit.
  Messages read_conversation(double timeout_s, const std::string& label);
  // The keyword source of step detection this driver uses.
  const StepKeywords& step_keywords() const { return options_.keywords; }
  // Site id: the selected row carries this id; with no row selected, the
  // conversation's header shows `expected_name`. Cross-source id: the
  // header shows `expected_name`. Never true without a name where one is
  // needed.
  bool assert_on_candidate(const std::string& data_id,
                           const std::optional<std::string>& expected_name);

  // ---- actions ----------------------------------------------------------
  // Writes into the chat editor, reads back, checks that the open chat is
  // still the opened candidate's (WrongChatError, editor cleared), clicks
  // the send control of the editor's own container under the click guard
  // (click_guard.hpp) and waits for the editor to empty and our newest
  // message to hold the text. Throws on any failure; nothing is sent when
  // a check before the click fails or the guard refused the click and the
  // chat then open shows no such message (WrongChatError). When another
  // chat is open after the click, the opened candidate is opened again and
  // the text looked for there; not found: MisdirectedWriteError. When the
  // send is not confirmed the editor is cleared and the error says another
  // text may have gone out.
  void send_message(const std::string& text);
  // True only when this call posted a new "简历请求已发送" notice in the
  // opened candidate's chat; an earlier one standing in the conversation
  // does not count. Two writes, each under the click guard and checked
  // after itself: "求简历" (a site that asks at once needs nothing more),
  // then the "确定" that click brought (in the pane, or in a dialog that
  // appeared wherever it stands; one that stood before is never clicked).
  // Raises WrongChatError when the open chat is not the opened candidate's
  // before a click or the guard refused one; MisdirectedWriteError (both
  // candidates held) when another chat was open after either click and the
  // opened candidate's chat, opened again, has no new notice. After a false
  // answer last_write_note() says why when a click landed off the pane or
  // "求简历" was clicked and no "确定" of its own appeared.
  bool request_resume();
  bool accept_encrypted_resume();
  // Why the last resume request or consent answered false, when a click
  // was refused for landing outside the conversation pane; empty otherwise.
  std::string last_write_note() const;
  // The last send, resume request or consent clicked with the click guard
  // added to an already loaded document (an adopted tab): a listener the
  // page put on `window` earlier hears the click first, and the check
  // after the click carries the proof.
  bool click_guard_added_late() const;
  // The last send was confirmed in the opened candidate's chat and another
  // chat open after its click shows the text as our newest message too:
  // that chat's {other_row_id, other_name, hold} (it is held for a
  // person). Null otherwise.
  Json last_write_other_chat() const;
  // The server's stage of a candidate as the caller read it (the pass's
  // snapshot); every writing click for that candidate reads it beside the
  // local records right before arming. Empty: none. Only the last noted
  // candidate's is kept.
  void note_server_stage(const std::string& data_id, const std::string& stage);
  // Throws WrongChatError unless the selected row carries the opened
  // candidate's row id and the detail area shows its name as a whole token
  // (a cross-source candidate's row must also bear the name exactly).
  // `what` names the click for the log and the error.
  void verify_opened_chat(const std::string& what);
  // Select-all and Delete in the opened candidate's chat editor; true when
  // it is empty after. When another chat is open, the opened candidate is
  // opened again first; when that fails, no editor is touched (another
  // candidate's editor may hold a recruiter's draft) and the answer is
  // false, clear_editor_note saying the text may remain as the opened
  // candidate's draft.
  bool clear_editor();
  // "；编辑框已清空", or why the last clear_editor did not clear.
  std::string clear_editor_note(bool cleared) const;
  bool dismiss_not_fit_popup();
  void natural_pause();

  // ---- job filter -------------------------------------------------------
  // Absent or empty: "全部职位". True only when the filter shows the job,
  // verified against the list. Never raises.
  bool switch_job_filter(const std::optional<std::string>& job_title);
  // The LLM-guided repair, bounded to the target and the job filter.
  bool agentic_switch_job_filter(const std::string& target, const std::string& reason);

 private:
  Pacer& pacer() const;
  std::optional<cdp::ElementHandle> query(const std::string& selector, double timeout_s) const;
  Json read_with_fallback(const std::string& script, const std::string& label, double fallback_s);
  std::optional<std::string> search_candidate_by_name(const std::string& name,
                                                      const std::string& data_id);
  void assert_focus_on_editor(const std::string& stage);
  void write_into_editor(const std::string& text);
  bool request_resume_attempt(int notices_before);
  bool accept_attempt();
  // One click of `what` on `handle` under the click guard; the guard's
  // report, with `click_error` set when the click itself failed.
  struct GuardedClickOutcome;
  GuardedClickOutcome guarded_click(const std::string& what, const cdp::ElementHandle& handle,
                                    bool in_pane);
  // The failure text of a click the guard refused.
  std::string refused_click_text(const std::string& what, const GuardReport& seen) const;
  // After a guarded click that went through: is the opened chat still
  // open? When not, reopens it (the other chat's id and name answered).
  std::optional<std::pair<std::string, std::string>> reopen_if_moved(const std::string& what);
  // A write that may have reached another chat: both candidates are held
  // for a person (repo::hold_misdirected_write), then
  // MisdirectedWriteError is raised with `message` and what the hold did.
  void hold_seen_chats_showing(const OpenedChat& want, const std::string& text,
                               const std::vector<SeenRow>& seen_rows);
  [[noreturn]] void raise_misdirected(const std::string& what, const OpenedChat& want,
                                      const std::string& message, const std::string& other_id,
                                      const std::string& other_name);
  Json observe_job_filter(int step);
  Json raw_attempt(const std::string& endpoint, const std::string& expression,
                   double timeout_s) const;
  std::shared_ptr<RawLink> raw_link(const std::string& endpoint, bool* reused,
                                    core::Deadline deadline) const;
  void drop_raw_link(const std::shared_ptr<RawLink>& link) const;

  cdp::Page page_;
  ChatPageOptions options_;
  mutable std::mutex mu_;
  Json last_fetch_meta_;
  mutable std::mutex raw_mu_;
  mutable std::shared_ptr<RawLink> raw_link_;
  mutable ChatPageStats stats_;
  std::optional<OpenedChat> opened_;
  std::string last_write_note_;
  std::string ask_note_;
  std::string clear_note_;
  bool guard_added_late_ = false;
  Json other_chat_;
  std::pair<std::string, std::string> server_stage_;  // data id, stage
};

}  // namespace korvana::browser::chat
