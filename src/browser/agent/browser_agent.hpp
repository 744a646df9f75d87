// The one interface through which the system works the recruiting site's
// chat page for one candidate at a time. Only plain data crosses it, so
// another implementation can carry the same operations out elsewhere.
//
// Calling order every caller keeps: switch_job_filter, switch_chat_filter;
// fetch_unread_list; open_candidate; assert_on_candidate before a sensitive
// operation; force_refresh_unread after working through several candidates.
// The current candidate is the one opened last; it lives in the page.
//
// Failures: only open_candidate and send_message raise for an action that
// did not happen (request_resume and accept_encrypted_resume also raise
// MisdirectedWriteError, and the local implementation WrongChatError); the others answer false, empty, absent or a failed
// ResumeDownloadResult. Page-connection errors (RpaEvaluateTimeout, a raw
// evaluation that failed three times) may pass through any read.
// One instance serves one candidate at a time; callers hold the account's
// page lock around the calls and bound each one with `call`.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/browser/agent/records.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

// A writing click (a send, a resume request, a consent) whose outcome
// could not be tied to the opened candidate: another chat was open during
// or after the click, and the write was not found in the opened
// candidate's chat, opened again to look. It may have reached the other
// chat (`other_id`, the list row's id, and `other_name`); a person checks
// both. what() names both. Where the page is driven, both candidates are
// held for a person before this is raised (repo::hold_misdirected_write);
// `hold` is what that hold did (null: nobody held yet, the catcher holds).
class MisdirectedWriteError : public std::runtime_error {
 public:
  MisdirectedWriteError(const std::string& what, std::string other_id, std::string other_name,
                        std::string intended_id = {}, std::string intended_name = {}, Json hold = nullptr)
      : std::runtime_error(what),
        other_id(std::move(other_id)),
        other_name(std::move(other_name)),
        intended_id(std::move(intended_id)),
        intended_name(std::move(intended_name)),
        hold(std::move(hold)) {}
  std::string other_id;
  std::string other_name;
  std::string intended_id;
  std::string intended_name;
  Json hold;
};

// A writing click that was not made because the candidate is held for a
// person (the hold check read right before the click's guard was armed):
// nothing of the write reached the page. `held_data_id` is the held record
// ("" when the server's stage holds it), `held_by` "local" or "server".
class HeldForReviewError : public std::runtime_error {
 public:
  HeldForReviewError(const std::string& what, std::string held_data_id, std::string held_by)
      : std::runtime_error(what), held_data_id(std::move(held_data_id)), held_by(std::move(held_by)) {}
  std::string held_data_id;
  std::string held_by;
};

// The caller's limit for one operation.
struct AgentCall {
  core::Deadline deadline = core::Deadline::never();
  core::CancelToken cancel = core::CancelToken::none();
};

class BrowserAgent {
 public:
  virtual ~BrowserAgent() = default;

  // 1. Absent or empty `job_title` means "全部职位". True when the filter
  // shows the job (also when it already did).
  virtual bool switch_job_filter(const std::optional<std::string>& job_title,
                                 const AgentCall& call = {}) = 0;
  // 2. `label` "全部" or "未读"; true only when a tab was clicked.
  virtual bool switch_chat_filter(const std::string& label, const AgentCall& call = {}) = 0;
  // 3. Clicks "全部" then "未读" so the site drops read rows.
  virtual bool force_refresh_unread(const AgentCall& call = {}) = 0;
  // 4. All rows of the current filter and tab, no duplicate ids.
  virtual std::vector<UnreadItem> fetch_unread_list(const AgentCall& call = {}) = 0;
  // 5. Clears a row's unread dot; opens, reads and sends nothing.
  virtual bool dismiss_unread(const std::string& data_id, const AgentCall& call = {}) = 0;
  // 6. Opens the candidate's chat; throws when the row cannot be found or
  // selected.
  virtual void open_candidate(const std::string& data_id, const std::optional<std::string>& name,
                              const AgentCall& call = {}) = 0;
  // 7. The chat on screen belongs to this candidate.
  virtual bool assert_on_candidate(const std::string& data_id, const AgentCall& call = {}) = 0;
  // 8.
  virtual CandidateDetail fetch_detail(const AgentCall& call = {}) = 0;
  // 9. Every message in page order, oldest first.
  virtual std::vector<ConversationMessage> fetch_conversation(const AgentCall& call = {}) = 0;
  // 10. All state of the opened candidate from one read.
  virtual CandidateSnapshot scan_state_bundle(const AgentCall& call = {}) = 0;
  // 11.
  virtual StepsDone detect_steps_done(const AgentCall& call = {}) = 0;
  // 12.
  virtual bool candidate_has_sent_resume(const AgentCall& call = {}) = 0;
  // 13.
  virtual bool has_pending_encrypted_resume(const AgentCall& call = {}) = 0;
  // 14.
  virtual bool candidate_has_new_msg_after_me(const AgentCall& call = {}) = 0;
  // 15. The candidate's newest message; system notices do not count.
  virtual std::optional<std::string> get_last_candidate_message(const AgentCall& call = {}) = 0;
  // 16. The candidate's last `max_count` messages, oldest first.
  virtual std::vector<std::string> get_candidate_messages(int max_count = 20,
                                                          const AgentCall& call = {}) = 0;
  // 17. Our side sent a message containing the keyword's first 12
  // characters, spaces ignored.
  virtual bool i_have_sent_containing(const std::string& keyword, const AgentCall& call = {}) = 0;
  // 18. Writes, verifies and sends; throws on any failure.
  virtual void send_message(const std::string& text, const AgentCall& call = {}) = 0;
  // 19. True when "简历请求已发送" shows afterwards.
  virtual bool request_resume(const AgentCall& call = {}) = 0;
  // 20. True only when no enabled consent button is left afterwards.
  virtual bool accept_encrypted_resume(const AgentCall& call = {}) = 0;
  // 21. Never raises for a failed download.
  virtual ResumeDownloadResult try_download_resume(const std::string& data_id,
                                                   const AgentCall& call = {}) = 0;
  // 22. The pause between two candidates.
  virtual void natural_pause(const AgentCall& call = {}) = 0;
  // 23. True when a not-fit hover layer was found and closed.
  virtual bool dismiss_not_fit_popup(const AgentCall& call = {}) = 0;
  // 24. Administrative tools only; `args` is a JSON array.
  virtual Json evaluate(const std::string& js, const Json& args = Json::array(),
                        const AgentCall& call = {}) = 0;
  // 25. Empty when it cannot be read.
  virtual std::string current_url(const AgentCall& call = {}) = 0;
  // 26. False on failure.
  virtual bool take_screenshot(const std::string& path, bool full_page = false,
                               int timeout_ms = 5000, const AgentCall& call = {}) = 0;
  // 27. Record with ok, boss_job_url, boss_part_time_job_id, error and more.
  virtual Json publish_job(const Json& job, const AgentCall& call = {}) = 0;
  // 28. The chat-list row the last open selected: the site id itself, or
  // for a candidate found by name the row the search reached. Absent when
  // nothing was opened or the implementation cannot tell; a write that
  // checks the row then refuses.
  virtual std::optional<std::string> opened_row_id() const { return std::nullopt; }
  // 29. Why the last request_resume or accept_encrypted_resume answered
  // false when the page told more than "not done" (a click refused for
  // landing outside the conversation pane); empty otherwise.
  virtual std::string last_write_note() const { return ""; }
  // 30. The last send, resume request or consent was clicked with the
  // click guard added only after the page had loaded (an adopted tab): the
  // check after the click carries the proof alone against the page's own
  // earliest listeners.
  virtual bool click_guard_added_late() const { return false; }
  // 31. The last send reached the opened candidate and was also seen as
  // our newest message in another chat, which is now held for a person:
  // {other_row_id, other_name, hold}. Null otherwise.
  virtual Json last_write_other_chat() const { return nullptr; }
  // 32. The server's stage of a candidate as the caller read it (the
  // pass's snapshot): the guard of every writing click for that candidate
  // reads it beside the local records, so a hold the server knows stops
  // the click. Empty: none known.
  virtual void note_server_stage(const std::string& data_id, const std::string& stage) {
    (void)data_id, (void)stage;
  }
};

}  // namespace korvana::browser
