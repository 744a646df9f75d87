// A BrowserAgent straight over the chat-page driver, for the pass on the
// chat fixture in headless chromium: every read and write really happens on
// the page, without the production agent's site-login ownership check (the
// fixture has no login) and its in-page API rollout.
#pragma once
#include <optional>
#include <string>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "tests/support/wait.hpp"

namespace korvana::site_pipeline::test {

// Holds the page by reference and does not own it, so the ChatPage must outlive the agent. The
// AgentCall argument is ignored in every method, so nothing a caller sets there reaches the
// driver.
class ChatPageAgent : public browser::BrowserAgent {
 public:
  explicit ChatPageAgent(browser::chat::ChatPage& chat) : chat_(chat) {}
  // Not an override: it is reachable only through this type, not through a BrowserAgent reference.
  Json last_fetch_meta() const { return chat_.last_fetch_meta(); }

  bool switch_job_filter(const std::optional<std::string>& t, const browser::AgentCall& = {}) override {
    return chat_.switch_job_filter(t);
  }
  bool switch_chat_filter(const std::string& l, const browser::AgentCall& = {}) override {
    return chat_.switch_chat_filter(l);
  }
  bool force_refresh_unread(const browser::AgentCall& = {}) override { return chat_.force_refresh_unread(); }
  std::vector<browser::UnreadItem> fetch_unread_list(const browser::AgentCall& = {}) override {
    return chat_.fetch_candidates();
  }
  bool dismiss_unread(const std::string& id, const browser::AgentCall& = {}) override {
    return chat_.dismiss_unread(id);
  }
  void open_candidate(const std::string& id, const std::optional<std::string>& name,
                      const browser::AgentCall& = {}) override {
    // Cleared before the open and set only after it succeeds. If the open throws,
    // assert_on_candidate then checks by id alone and not with the name of the previous candidate.
    name_.reset();
    chat_.open_candidate(id, name);
    name_ = name;
  }
  bool assert_on_candidate(const std::string& id, const browser::AgentCall& = {}) override {
    // Passes the name from the last successful open as well, because a candidate found by name may
    // sit in a row whose id differs.
    return chat_.assert_on_candidate(id, name_);
  }
  browser::CandidateDetail fetch_detail(const browser::AgentCall& = {}) override { return chat_.fetch_detail(); }
  std::vector<browser::ConversationMessage> fetch_conversation(const browser::AgentCall& = {}) override {
    return chat_.fetch_conversation();
  }
  browser::CandidateSnapshot scan_state_bundle(const browser::AgentCall& = {}) override {
    // Only the snapshot part of the driver's answer is used. Where the driver left the interview
    // state or the conversation epoch unset, a default value is filled in, so callers find both
    // present.
    auto s = chat_.scan_state_bundle().snapshot;
    if (!s.interview_state) s.interview_state = browser::InterviewState{};
    if (!s.conversation_epoch) s.conversation_epoch = browser::ConversationEpoch{};
    return s;
  }
  browser::StepsDone detect_steps_done(const browser::AgentCall& = {}) override { return chat_.detect_steps_done(); }
  bool candidate_has_sent_resume(const browser::AgentCall& = {}) override { return chat_.candidate_has_sent_resume(); }
  bool has_pending_encrypted_resume(const browser::AgentCall& = {}) override {
    return chat_.has_pending_encrypted_resume();
  }
  bool candidate_has_new_msg_after_me(const browser::AgentCall& = {}) override {
    return chat_.candidate_has_new_msg_after_me();
  }
  std::optional<std::string> get_last_candidate_message(const browser::AgentCall& = {}) override {
    return chat_.get_last_candidate_message();
  }
  std::vector<std::string> get_candidate_messages(int n = 20, const browser::AgentCall& = {}) override {
    return chat_.get_candidate_messages(n);
  }
  bool i_have_sent_containing(const std::string& k, const browser::AgentCall& = {}) override {
    return chat_.i_have_sent_containing(k);
  }
  void send_message(const std::string& t, const browser::AgentCall& = {}) override { chat_.send_message(t); }
  bool request_resume(const browser::AgentCall& = {}) override { return chat_.request_resume(); }
  bool accept_encrypted_resume(const browser::AgentCall& = {}) override { return chat_.accept_encrypted_resume(); }
  // Never touches the page. It returns a failed result instead of throwing, so a caller can carry
  // on with its handling of a missing file.
  browser::ResumeDownloadResult try_download_resume(const std::string&, const browser::AgentCall& = {}) override {
    return browser::ResumeDownloadResult{.success = false, .path = std::nullopt, .reason = "other",
                                         .bytes_size = std::nullopt};
  }
  void natural_pause(const browser::AgentCall& = {}) override { chat_.natural_pause(); }
  bool dismiss_not_fit_popup(const browser::AgentCall& = {}) override { return chat_.dismiss_not_fit_popup(); }
  Json evaluate(const std::string& js, const Json& args = Json::array(), const browser::AgentCall& = {}) override {
    // The script runs under the test suite's own page guard, so a hanging page ends the call and
    // does not block the whole pass.
    return chat_.page().evaluate(js, args, core::Deadline::after(testing::kPageGuard));
  }
  // A fixed empty string; code run through this agent cannot use the address to tell where it is.
  std::string current_url(const browser::AgentCall& = {}) override { return {}; }
  bool take_screenshot(const std::string&, bool = false, int = 5000, const browser::AgentCall& = {}) override {
    return false;
  }
  // Answers with an error object instead of throwing, in the ok/error form that callers can read.
  Json publish_job(const Json&, const browser::AgentCall& = {}) override {
    return Json{{"ok", false}, {"error", "not on the chat fixture"}};
  }
  // Gives the row the open actually reached, which can differ from the id asked for, or nothing
  // while no chat is open.
  std::optional<std::string> opened_row_id() const override {
    auto o = chat_.opened();
    return o ? std::optional<std::string>(o->row_id) : std::nullopt;
  }
  // This and the two methods below keep no copy: they return what the driver holds at that moment,
  // so read them before starting another write.
  std::string last_write_note() const override { return chat_.last_write_note(); }
  bool click_guard_added_late() const override { return chat_.click_guard_added_late(); }
  Json last_write_other_chat() const override { return chat_.last_write_other_chat(); }
  void note_server_stage(const std::string& data_id, const std::string& stage) override {
    chat_.note_server_stage(data_id, stage);
  }

 private:
  browser::chat::ChatPage& chat_;
  // Empty until a named candidate has been opened, and empty again after an open without a name.
  std::optional<std::string> name_;
};

}  // namespace korvana::site_pipeline::test
