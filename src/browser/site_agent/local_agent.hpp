// The browser agent bound to one page of a site account's Chrome: the chat
// driver's page functions, the resume download and the publishing flow as
// operations on plain records. Operations that the site's in-page API can
// also carry out go through a rollout that chooses the API or the page per
// call (BOSS_API_ROLLOUT_<operation>, percent) and falls back to the page;
// every routed call leaves a metric, and the writing operations run inside
// an action tag.
//
// The caller holds the account's page lock; one agent serves one candidate
// at a time and needs no closing.
//
//   LocalBrowserAgent agent(page);
//   for (auto& row : agent.fetch_unread_list()) ...
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "src/browser/site_agent/site_api.hpp"

namespace korvana::browser::publish {
struct PublishOptions;
}

namespace korvana::browser::site_agent {

struct LocalAgentOptions {
  chat::ChatPageOptions chat;
  // The site account's owner. The writing operations (send_message,
  // request_resume, accept_encrypted_resume, publish_job) run only when the
  // Chrome's login is established as this owner's (cookie ownership);
  // without an owner they never run.
  std::optional<int64_t> owner_user_id;
  // Uniform integer 1..100 for the rollout draw; empty: random.
  std::function<int()> draw;
  // Builds the API client; empty: BossApiClient on the bound page.
  std::function<std::shared_ptr<BossApiClient>(const cdp::Page&)> make_client;
  // The resume download; empty: try_download_resume_from_chat.
  std::function<std::optional<std::string>(const cdp::Page&, const std::string&)> download;
  // Adjusts the publishing flow's options (pacing, LLM, screenshot folder)
  // before each publication; empty: the defaults.
  std::function<void(publish::PublishOptions&)> publish_options;
};

// Consecutive counted API failures after which an operation stays on the page.
inline constexpr int kApiFailureLimit = 3;

class LocalBrowserAgent : public BrowserAgent {
 public:
  explicit LocalBrowserAgent(cdp::Page page, LocalAgentOptions options = {});

  bool switch_job_filter(const std::optional<std::string>& job_title, const AgentCall& call = {}) override;
  bool switch_chat_filter(const std::string& label, const AgentCall& call = {}) override;
  // A top tab of the chat page; not part of the interface.
  bool switch_chat_top_label(const std::string& label, const AgentCall& call = {});
  bool force_refresh_unread(const AgentCall& call = {}) override;
  std::vector<UnreadItem> fetch_unread_list(const AgentCall& call = {}) override;
  bool dismiss_unread(const std::string& data_id, const AgentCall& call = {}) override;
  void open_candidate(const std::string& data_id, const std::optional<std::string>& name,
                      const AgentCall& call = {}) override;
  bool assert_on_candidate(const std::string& data_id, const AgentCall& call = {}) override;
  // The same check with the name the detail area must show when no row is
  // selected; the interface form passes the name of the last open_candidate.
  bool assert_on_candidate(const std::string& data_id, const std::optional<std::string>& expected_name);
  CandidateDetail fetch_detail(const AgentCall& call = {}) override;
  std::vector<ConversationMessage> fetch_conversation(const AgentCall& call = {}) override;
  CandidateSnapshot scan_state_bundle(const AgentCall& call = {}) override;
  StepsDone detect_steps_done(const AgentCall& call = {}) override;
  bool candidate_has_sent_resume(const AgentCall& call = {}) override;
  bool has_pending_encrypted_resume(const AgentCall& call = {}) override;
  bool candidate_has_new_msg_after_me(const AgentCall& call = {}) override;
  std::optional<std::string> get_last_candidate_message(const AgentCall& call = {}) override;
  std::vector<std::string> get_candidate_messages(int max_count = 20, const AgentCall& call = {}) override;
  bool i_have_sent_containing(const std::string& keyword, const AgentCall& call = {}) override;
  void send_message(const std::string& text, const AgentCall& call = {}) override;
  bool request_resume(const AgentCall& call = {}) override;
  bool accept_encrypted_resume(const AgentCall& call = {}) override;
  ResumeDownloadResult try_download_resume(const std::string& data_id, const AgentCall& call = {}) override;
  void natural_pause(const AgentCall& call = {}) override;
  bool dismiss_not_fit_popup(const AgentCall& call = {}) override;
  Json evaluate(const std::string& js, const Json& args = Json::array(), const AgentCall& call = {}) override;
  std::string current_url(const AgentCall& call = {}) override;
  bool take_screenshot(const std::string& path, bool full_page = false, int timeout_ms = 5000,
                       const AgentCall& call = {}) override;
  // The job record's boolean "dry_run" is the caller's dry-run request.
  Json publish_job(const Json& job, const AgentCall& call = {}) override;
  // The publishing flow with the caller's dry-run request as an argument (a
  // stored DRY_RUN setting of the tenant decides over it).
  Json publish_job(const Json& job, bool dry_run, const AgentCall& call = {});
  // The edit flow of a job already published on the site: only the changed
  // fields are filled and saved ({ok, applied_updates, errors, error?}).
  Json edit_published_job(const std::string& boss_part_time_job_id, const Json& updates,
                          const AgentCall& call = {});

  // Meta record of the last full list scan; null before any.
  const Json& last_fetch_meta() const { return last_fetch_meta_; }

  // Runs one routed operation: the API path when drawn (share from
  // BOSS_API_ROLLOUT_<op>), else or after an API failure the page path.
  // Records a metric for every outcome; raises the page path's error.
  void rollout(const std::string& op, const std::function<void(const BossApiClient&)>& api_path,
               const std::function<void()>& page_path);
  int consecutive_api_failures(const std::string& op) const;
  // The chat driver the agent works through (the chat it opened, the
  // editor it writes into).
  chat::ChatPage& chat_page() { return chat_; }
  std::optional<std::string> opened_row_id() const override;
  std::string last_write_note() const override;
  bool click_guard_added_late() const override;
  Json last_write_other_chat() const override;
  void note_server_stage(const std::string& data_id, const std::string& stage) override;

 private:
  std::shared_ptr<BossApiClient> api_client();
  // Empty when the owner may act on this Chrome, else the refusal text.
  std::string outbound_refusal() const;
  int rollout_share(const std::string& op) const;

  cdp::Page page_;
  LocalAgentOptions options_;
  chat::ChatPage chat_;
  std::shared_ptr<BossApiClient> client_;
  bool client_failed_ = false;
  std::map<std::string, int> api_failures_;
  Json last_fetch_meta_;
  std::optional<std::string> opened_name_;
};

// The share (0..100 or more) an environment value gives: a whole number,
// blanks around allowed; anything else 0.
int rollout_share_value(const std::optional<std::string>& value);

}  // namespace korvana::browser::site_agent
