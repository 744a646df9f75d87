#include "src/browser/site_agent/local_agent.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/context/tenant.hpp"
#include "src/browser/publish/publisher.hpp"
#include "src/browser/site_agent/resume_download.hpp"
#include "src/browser/site_agent/trace_hooks.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::site_agent {

namespace {

auto local_agent_log() { return core::logger("src.browser.site_agent.local_agent"); }

long long local_agent_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string local_agent_error_class(const std::exception& e) {
  if (auto* api = dynamic_cast<const BossApiError*>(&e)) return api->class_name();
  return chat::error_type(e);
}

void local_agent_metric(const std::string& op, const char* path, bool ok, long long ms,
                        std::optional<std::string> error_class = std::nullopt, bool fallback = false) {
  ApiMetric m;
  m.method = op;
  m.path_taken = path;
  m.succeeded = ok;
  m.latency_ms = ms;
  m.error_class = std::move(error_class);
  m.fallback_used = fallback;
  record_api_metric(m);
}

int local_agent_random_draw() {
  return std::uniform_int_distribution<int>(1, 100)(core::thread_random());
}

// Bounds one agent call: while alive, the chat driver waits on a token of
// its own that is cancelled when the driver's token or the call's is, or
// when the call's deadline passes (a watcher thread waits for it).
class AgentCallBound {
 public:
  AgentCallBound(chat::ChatPage& chat, const AgentCall& call) : chat_(chat), call_(call) {
    if (call.deadline.expired()) throw core::DeadlineExceeded("agent call deadline passed before it started");
    base_ = chat_.swap_cancel(token_);
    subs_.push_back(base_.on_cancel([t = token_]() mutable { t.cancel(); }));
    subs_.push_back(call.cancel.on_cancel([t = token_]() mutable { t.cancel(); }));
    if (!call.deadline.is_never())
      watcher_ = context::spawn([this] {
        std::unique_lock lk(mu_);
        if (!cv_.wait_until(lk, call_.deadline.at(), [this] { return done_; })) {
          fired_ = true;
          token_.cancel();
        }
      });
  }
  ~AgentCallBound() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    subs_.clear();
    chat_.swap_cancel(base_);
  }
  AgentCallBound(const AgentCallBound&) = delete;
  AgentCallBound& operator=(const AgentCallBound&) = delete;

  // The deadline, not a cancellation from outside, ended the call.
  bool timed_out() {
    std::lock_guard g(mu_);
    return fired_ && !base_.cancelled() && !call_.cancel.cancelled();
  }

 private:
  chat::ChatPage& chat_;
  const AgentCall& call_;
  core::CancelToken token_;
  core::CancelToken base_;
  std::vector<core::CancelToken::Subscription> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread watcher_;
};

// Runs `fn` on the chat driver within the call's deadline and cancel
// token; a call ended by its deadline raises core::DeadlineExceeded.
template <class F>
auto bounded_call(chat::ChatPage& chat, const AgentCall& call, const char* what, F&& fn) {
  AgentCallBound bound(chat, call);
  try {
    return fn();
  } catch (const core::Cancelled&) {
    if (bound.timed_out()) throw core::DeadlineExceeded(std::string(what) + " 超时");
    throw;
  } catch (const RpaEvaluateTimeout&) {
    throw;
  } catch (const core::DeadlineExceeded&) {
    throw;
  } catch (const std::exception&) {
    // A wait cut short by the deadline may surface as another error.
    if (bound.timed_out()) throw core::DeadlineExceeded(std::string(what) + " 超时");
    throw;
  }
}

}  // namespace

int rollout_share_value(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view s = *value;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

LocalBrowserAgent::LocalBrowserAgent(cdp::Page page, LocalAgentOptions options)
    : page_(page), options_(std::move(options)), chat_(page, options_.chat) {}

int LocalBrowserAgent::rollout_share(const std::string& op) const {
  if (consecutive_api_failures(op) >= kApiFailureLimit) return 0;
  return rollout_share_value(env::get("BOSS_API_ROLLOUT_" + op));
}

int LocalBrowserAgent::consecutive_api_failures(const std::string& op) const {
  auto it = api_failures_.find(op);
  return it == api_failures_.end() ? 0 : it->second;
}

std::shared_ptr<BossApiClient> LocalBrowserAgent::api_client() {
  if (client_ || client_failed_) return client_;
  try {
    client_ = options_.make_client ? options_.make_client(page_) : std::make_shared<BossApiClient>(page_);
    if (!client_) client_failed_ = true;
  } catch (const std::exception& e) {
    local_agent_log()->warn("[agent] BossApiClient 构造失败: {}", e.what());
    client_failed_ = true;
  }
  return client_;
}

void LocalBrowserAgent::rollout(const std::string& op,
                                const std::function<void(const BossApiClient&)>& api_path,
                                const std::function<void()>& page_path) {
  int share = rollout_share(op);
  std::shared_ptr<BossApiClient> client = share > 0 ? api_client() : nullptr;
  int draw = options_.draw ? options_.draw() : local_agent_random_draw();
  if (client && draw <= share) {
    auto start = std::chrono::steady_clock::now();
    try {
      api_path(*client);
      api_failures_[op] = 0;
      local_agent_metric(op, "api", true, local_agent_elapsed_ms(start));
      return;
    } catch (const BossApiNotImplemented&) {
      // A switched-off endpoint is a silent step to the page.
    } catch (const std::exception& e) {
      long long api_ms = local_agent_elapsed_ms(start);
      std::string cls = local_agent_error_class(e);
      if (dynamic_cast<const BossRateLimitError*>(&e) || dynamic_cast<const BossAuthError*>(&e) ||
          dynamic_cast<const Boss403Error*>(&e))
        ++api_failures_[op];
      local_agent_log()->warn("[agent] {} API 失败 ({}): {} → fallback RPA", op, cls, e.what());
      local_agent_metric(op, "api", false, api_ms, cls);
      auto page_start = std::chrono::steady_clock::now();
      try {
        page_path();
      } catch (const std::exception& pe) {
        local_agent_metric(op, "api_then_rpa", false, local_agent_elapsed_ms(page_start), local_agent_error_class(pe), true);
        throw;
      }
      local_agent_metric(op, "api_then_rpa", true, local_agent_elapsed_ms(page_start), std::nullopt, true);
      return;
    }
  }
  auto start = std::chrono::steady_clock::now();
  try {
    page_path();
  } catch (const std::exception& e) {
    local_agent_metric(op, "rpa", false, local_agent_elapsed_ms(start), local_agent_error_class(e));
    throw;
  }
  local_agent_metric(op, "rpa", true, local_agent_elapsed_ms(start));
}

bool LocalBrowserAgent::switch_job_filter(const std::optional<std::string>& job_title, const AgentCall&) {
  return chat_.switch_job_filter(job_title);
}

bool LocalBrowserAgent::switch_chat_filter(const std::string& label, const AgentCall&) {
  return chat_.switch_chat_filter(label);
}

bool LocalBrowserAgent::switch_chat_top_label(const std::string& label, const AgentCall&) {
  return chat_.switch_chat_top_label(label);
}

bool LocalBrowserAgent::force_refresh_unread(const AgentCall& call) {
  return bounded_call(chat_, call, "force_refresh_unread", [&] { return chat_.force_refresh_unread(); });
}

std::vector<UnreadItem> LocalBrowserAgent::fetch_unread_list(const AgentCall& call) {
  auto rows = bounded_call(chat_, call, "fetch_unread_list", [&] { return chat_.fetch_candidates(); });
  last_fetch_meta_ = chat_.last_fetch_meta();
  return rows;
}

bool LocalBrowserAgent::dismiss_unread(const std::string& data_id, const AgentCall&) {
  return chat_.dismiss_unread(data_id);
}

void LocalBrowserAgent::open_candidate(const std::string& data_id, const std::optional<std::string>& name,
                                       const AgentCall& call) {
  opened_name_.reset();
  bounded_call(chat_, call, "open_candidate", [&] { chat_.open_candidate(data_id, name); });
  opened_name_ = name;
}

bool LocalBrowserAgent::assert_on_candidate(const std::string& data_id, const AgentCall&) {
  return chat_.assert_on_candidate(data_id, opened_name_);
}

bool LocalBrowserAgent::assert_on_candidate(const std::string& data_id,
                                            const std::optional<std::string>& expected_name) {
  return chat_.assert_on_candidate(data_id, expected_name);
}

CandidateDetail LocalBrowserAgent::fetch_detail(const AgentCall& call) {
  return bounded_call(chat_, call, "fetch_detail", [&] { return chat_.fetch_detail(); });
}

std::vector<ConversationMessage> LocalBrowserAgent::fetch_conversation(const AgentCall& call) {
  std::vector<ConversationMessage> out;
  for (auto& m : bounded_call(chat_, call, "fetch_conversation", [&] { return chat_.fetch_conversation(); })) {
    ConversationMessage c = m;
    if (c.role.empty()) {
      c.role = "system";
      c.is_self = false;
      c.is_system = false;
    }
    out.push_back(std::move(c));
  }
  return out;
}

CandidateSnapshot LocalBrowserAgent::scan_state_bundle(const AgentCall& call) {
  CandidateSnapshot s =
      bounded_call(chat_, call, "scan_state_bundle", [&] { return chat_.scan_state_bundle(); }).snapshot;
  if (!s.interview_state || s.interview_state->status.empty()) s.interview_state = InterviewState{};
  if (!s.conversation_epoch) s.conversation_epoch = ConversationEpoch{};
  return s;
}

StepsDone LocalBrowserAgent::detect_steps_done(const AgentCall&) { return chat_.detect_steps_done(); }

bool LocalBrowserAgent::candidate_has_sent_resume(const AgentCall&) { return chat_.candidate_has_sent_resume(); }

bool LocalBrowserAgent::has_pending_encrypted_resume(const AgentCall&) {
  return chat_.has_pending_encrypted_resume();
}

bool LocalBrowserAgent::candidate_has_new_msg_after_me(const AgentCall&) {
  return chat_.candidate_has_new_msg_after_me();
}

std::optional<std::string> LocalBrowserAgent::get_last_candidate_message(const AgentCall&) {
  return chat_.get_last_candidate_message();
}

std::vector<std::string> LocalBrowserAgent::get_candidate_messages(int max_count, const AgentCall&) {
  return chat_.get_candidate_messages(max_count);
}

bool LocalBrowserAgent::i_have_sent_containing(const std::string& keyword, const AgentCall&) {
  return chat_.i_have_sent_containing(keyword);
}

std::string LocalBrowserAgent::outbound_refusal() const {
  if (!options_.owner_user_id) return "owner_unverified: no site-account owner given";
  if (!outbound_allowed(chat_.cdp_url(), *options_.owner_user_id))
    return "owner_unverified: this Chrome's login is not established for owner " +
           std::to_string(*options_.owner_user_id);
  return "";
}

void LocalBrowserAgent::send_message(const std::string& text, const AgentCall&) {
  if (auto refusal = outbound_refusal(); !refusal.empty()) throw std::runtime_error(refusal);
  ActionTag tag("send_message", Json{{"text_len", static_cast<long long>(core::utf8_length(text))}});
  rollout(
      "send_message", [&](const BossApiClient& client) { boss_api_send_message(client, "", text); },
      [&] { chat_.send_message(text); });
}

bool LocalBrowserAgent::request_resume(const AgentCall&) {
  if (auto refusal = outbound_refusal(); !refusal.empty()) {
    local_agent_log()->warn("[agent] request_resume skipped: {}", refusal);
    return false;
  }
  ActionTag tag("request_resume", Json::object());
  return chat_.request_resume();
}

bool LocalBrowserAgent::accept_encrypted_resume(const AgentCall&) {
  if (auto refusal = outbound_refusal(); !refusal.empty()) {
    local_agent_log()->warn("[agent] accept_encrypted_resume skipped: {}", refusal);
    return false;
  }
  ActionTag tag("accept_encrypted_resume", Json::object());
  return chat_.accept_encrypted_resume();
}

ResumeDownloadResult LocalBrowserAgent::try_download_resume(const std::string& data_id, const AgentCall&) {
  std::optional<std::string> path;
  {
    ActionTag tag("try_download_resume", Json{{"data_id", data_id}});
    path = options_.download ? options_.download(page_, data_id) : try_download_resume_from_chat(page_, data_id);
  }
  ResumeDownloadResult r;
  if (!path) {
    r.reason = RESUME_FAIL_OTHER;
    return r;
  }
  r.success = true;
  r.path = *path;
  std::error_code ec;
  auto size = std::filesystem::file_size(*path, ec);
  if (!ec) r.bytes_size = static_cast<long long>(size);
  return r;
}

void LocalBrowserAgent::natural_pause(const AgentCall&) { chat_.natural_pause(); }

bool LocalBrowserAgent::dismiss_not_fit_popup(const AgentCall&) { return chat_.dismiss_not_fit_popup(); }

Json LocalBrowserAgent::evaluate(const std::string& js, const Json& args, const AgentCall& call) {
  return page_.evaluate(js, args.is_array() ? args : Json::array({args}), call.deadline, call.cancel);
}

std::string LocalBrowserAgent::current_url(const AgentCall&) {
  try {
    return page_.url();
  } catch (...) {
    return "";
  }
}

bool LocalBrowserAgent::take_screenshot(const std::string& path, bool full_page, int timeout_ms,
                                        const AgentCall& call) {
  try {
    cdp::ScreenshotOptions o;
    o.full_page = full_page;
    auto deadline = core::Deadline::after(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 5000));
    page_.screenshot_to(path, o, deadline, call.cancel);
    return true;
  } catch (...) {
    return false;
  }
}

Json LocalBrowserAgent::publish_job(const Json& job, const AgentCall& call) {
  // Through the interface the caller's flag travels in the record; a
  // missing or non-boolean flag asks for a real publication.
  bool dry_run = job.is_object() && job.contains("dry_run") && job["dry_run"].is_boolean() &&
                 job["dry_run"].get<bool>();
  return publish_job(job, dry_run, call);
}

Json LocalBrowserAgent::publish_job(const Json& job, bool dry_run, const AgentCall& call) {
  std::string title = job.is_object() && job.contains("title") && job["title"].is_string()
                          ? job["title"].get<std::string>()
                          : std::string();
  ActionTag tag("publish_job", Json{{"title", core::utf8_prefix(title, 50)}});
  publish::PublishOptions o;
  o.dry_run = dry_run;
  o.cancel = call.cancel;
  if (options_.publish_options) options_.publish_options(o);
  // The same owner gate as the chat's writing operations, set after the
  // adjustments so that nothing widens it.
  o.owner_user_id = options_.owner_user_id;
  o.cdp_url = chat_.cdp_url();
  return publish::publish_job(page_, job, o).to_json();
}

Json LocalBrowserAgent::edit_published_job(const std::string& boss_part_time_job_id, const Json& updates,
                                           const AgentCall& call) {
  ActionTag tag("edit_published_job", Json{{"boss_part_time_job_id", boss_part_time_job_id}});
  publish::PublishOptions o;
  o.cancel = call.cancel;
  if (options_.publish_options) options_.publish_options(o);
  // The publisher's owner gate: an edit is as public as a publication.
  o.owner_user_id = options_.owner_user_id;
  o.cdp_url = chat_.cdp_url();
  return publish::edit_published_job(page_, boss_part_time_job_id, updates, o);
}

std::optional<std::string> LocalBrowserAgent::opened_row_id() const {
  auto opened = chat_.opened();
  if (!opened || opened->row_id.empty()) return std::nullopt;
  return opened->row_id;
}

std::string LocalBrowserAgent::last_write_note() const { return chat_.last_write_note(); }

bool LocalBrowserAgent::click_guard_added_late() const { return chat_.click_guard_added_late(); }

Json LocalBrowserAgent::last_write_other_chat() const { return chat_.last_write_other_chat(); }

void LocalBrowserAgent::note_server_stage(const std::string& data_id, const std::string& stage) {
  chat_.note_server_stage(data_id, stage);
}

}  // namespace korvana::browser::site_agent
