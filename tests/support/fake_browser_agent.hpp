// A scripted BrowserAgent for the candidate pipeline's tests: answers each
// operation from a queue of scripted results (JSON forms of the records),
// records every call with its arguments, and keeps the current candidate.
//
//   FakeBrowserAgent agent;
//   agent.script("fetch_unread_list", Json::array({{{"data_id", "a1"}, ...}}));
//   agent.fail_next("send_message", "editor not found");
//   run_pass(agent);
//   EXPECT_EQ(agent.count("send_message"), 1u);
#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/browser/agent/browser_agent.hpp"

namespace korvana::testing {

class FakeBrowserAgent : public browser::BrowserAgent {
 public:
  struct Call {
    std::string op;
    Json args;  // object of the named arguments
  };

  // Answers for `op`, in order; the last one repeats. Unscripted operations
  // answer: true for the switches, clicks and screenshots; the opened
  // candidate for assert_on_candidate; a search of the sent messages for
  // i_have_sent_containing; empty or false otherwise; a failed download with
  // reason "other"; publish_job {"ok": false, "error": "not scripted"}.
  void script(const std::string& op, std::vector<Json> answers);
  void script_one(const std::string& op, Json answer) { script(op, {std::move(answer)}); }
  // The next call of `op` throws std::runtime_error(message), once.
  void fail_next(const std::string& op, const std::string& message);
  // The next call of `op` throws MisdirectedWriteError naming `other_id`, once.
  void misdirect_next(const std::string& op, const std::string& message, const std::string& other_id);

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& op) const;
  size_t count(const std::string& op) const;
  // Texts passed to send_message that did not fail, in order.
  std::vector<std::string> sent_messages() const;
  std::optional<std::string> current_candidate() const;
  // The row an open of `data_id` reaches (default: the id itself).
  void set_row_of(const std::string& data_id, const std::string& row_id);
  std::optional<std::string> opened_row_id() const override;
  // What click_guard_added_late answers (default false).
  void set_click_guard_late(bool late) { guard_late_ = late; }
  bool click_guard_added_late() const override { return guard_late_; }
  // What last_write_note answers (default empty).
  void set_last_write_note(std::string note) { write_note_ = std::move(note); }
  std::string last_write_note() const override { return write_note_; }

  bool switch_job_filter(const std::optional<std::string>& job_title,
                         const browser::AgentCall& call = {}) override;
  bool switch_chat_filter(const std::string& label, const browser::AgentCall& call = {}) override;
  bool force_refresh_unread(const browser::AgentCall& call = {}) override;
  std::vector<browser::UnreadItem> fetch_unread_list(const browser::AgentCall& call = {}) override;
  bool dismiss_unread(const std::string& data_id, const browser::AgentCall& call = {}) override;
  void open_candidate(const std::string& data_id, const std::optional<std::string>& name,
                      const browser::AgentCall& call = {}) override;
  bool assert_on_candidate(const std::string& data_id, const browser::AgentCall& call = {}) override;
  browser::CandidateDetail fetch_detail(const browser::AgentCall& call = {}) override;
  std::vector<browser::ConversationMessage> fetch_conversation(
      const browser::AgentCall& call = {}) override;
  browser::CandidateSnapshot scan_state_bundle(const browser::AgentCall& call = {}) override;
  browser::StepsDone detect_steps_done(const browser::AgentCall& call = {}) override;
  bool candidate_has_sent_resume(const browser::AgentCall& call = {}) override;
  bool has_pending_encrypted_resume(const browser::AgentCall& call = {}) override;
  bool candidate_has_new_msg_after_me(const browser::AgentCall& call = {}) override;
  std::optional<std::string> get_last_candidate_message(const browser::AgentCall& call = {}) override;
  std::vector<std::string> get_candidate_messages(int max_count = 20,
                                                  const browser::AgentCall& call = {}) override;
  bool i_have_sent_containing(const std::string& keyword, const browser::AgentCall& call = {}) override;
  void send_message(const std::string& text, const browser::AgentCall& call = {}) override;
  bool request_resume(const browser::AgentCall& call = {}) override;
  bool accept_encrypted_resume(const browser::AgentCall& call = {}) override;
  browser::ResumeDownloadResult try_download_resume(const std::string& data_id,
                                                    const browser::AgentCall& call = {}) override;
  void natural_pause(const browser::AgentCall& call = {}) override;
  bool dismiss_not_fit_popup(const browser::AgentCall& call = {}) override;
  Json evaluate(const std::string& js, const Json& args = Json::array(),
                const browser::AgentCall& call = {}) override;
  std::string current_url(const browser::AgentCall& call = {}) override;
  bool take_screenshot(const std::string& path, bool full_page = false, int timeout_ms = 5000,
                       const browser::AgentCall& call = {}) override;
  Json publish_job(const Json& job, const browser::AgentCall& call = {}) override;

 private:
  // Records the call, throws a pending failure, and answers the next
  // scripted value (absent when none).
  std::optional<Json> enter(const std::string& op, Json args);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Json>> scripts_;
  std::map<std::string, std::string> failures_;
  bool guard_late_ = false;
  std::string write_note_;
  std::map<std::string, std::pair<std::string, std::string>> misdirected_;
  std::vector<std::string> sent_;
  std::optional<std::string> current_;
  std::map<std::string, std::string> row_of_;
};

}  // namespace korvana::testing
