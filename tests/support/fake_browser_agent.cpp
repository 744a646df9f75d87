/*
 * Answers browser operations from data a test prepared instead of from a page. An operation passes
 * its name and arguments to enter(), which logs them, throws a pending failure or returns the next
 * scripted JSON value; the method then converts that value or falls back to its own default.
 * Opening a candidate and sending a message also update current_ and sent_, but only after enter()
 * has returned, so a failed call leaves both as they were. One non-recursive mutex guards the log,
 * the scripts and this state, so enter() has to release it before a method locks it again.
 */
#include "tests/support/fake_browser_agent.hpp"

#include <stdexcept>

#include "src/core/text.hpp"

namespace korvana::testing {

using namespace korvana::browser;

void FakeBrowserAgent::script(const std::string& op, std::vector<Json> answers) {
  std::lock_guard g(mu_);
  // Replaces whatever was left of an earlier script for the operation. An empty list leaves an
  // empty queue, which enter() treats like no script.
  scripts_[op] = std::deque<Json>(answers.begin(), answers.end());
}

void FakeBrowserAgent::fail_next(const std::string& op, const std::string& message) {
  std::lock_guard g(mu_);
  // One slot per operation, not a queue: a second call before the failure fires replaces the
  // message.
  failures_[op] = message;
}

void FakeBrowserAgent::misdirect_next(const std::string& op, const std::string& message,
                                      const std::string& other_id) {
  std::lock_guard g(mu_);
  misdirected_[op] = {message, other_id};
}

std::vector<FakeBrowserAgent::Call> FakeBrowserAgent::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

std::vector<FakeBrowserAgent::Call> FakeBrowserAgent::calls(const std::string& op) const {
  std::vector<Call> out;
  std::lock_guard g(mu_);
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Takes no lock itself, because calls(op) locks mu_ and the mutex cannot be locked twice by one
// thread.
size_t FakeBrowserAgent::count(const std::string& op) const { return calls(op).size(); }

std::vector<std::string> FakeBrowserAgent::sent_messages() const {
  std::lock_guard g(mu_);
  return sent_;
}

void FakeBrowserAgent::set_row_of(const std::string& data_id, const std::string& row_id) {
  std::lock_guard g(mu_);
  row_of_[data_id] = row_id;
}
std::optional<std::string> FakeBrowserAgent::opened_row_id() const {
  std::lock_guard g(mu_);
  if (!current_) return std::nullopt;
  // The mapping is looked up when asked, not when opened, so set_row_of() still takes effect after
  // open_candidate().
  auto it = row_of_.find(*current_);
  return it == row_of_.end() ? *current_ : it->second;
}
std::optional<std::string> FakeBrowserAgent::current_candidate() const {
  std::lock_guard g(mu_);
  return current_;
}

std::optional<Json> FakeBrowserAgent::enter(const std::string& op, Json args) {
  std::lock_guard g(mu_);
  // Logged before anything can throw, so count() and calls() include failed attempts.
  calls_.push_back({op, std::move(args)});
  if (auto f = failures_.find(op); f != failures_.end()) {
    // Copied out first, since erasing the entry destroys the string. The throw comes before the
    // script is read, so a failed call uses up no scripted answer.
    std::string msg = f->second;
    failures_.erase(f);
    throw std::runtime_error(msg);
  }
  // If both kinds of failure are pending, the plain one fires first and this one waits for the
  // following call.
  if (auto m = misdirected_.find(op); m != misdirected_.end()) {
    auto [msg, other] = m->second;
    misdirected_.erase(m);
    throw browser::MisdirectedWriteError(msg, other, "");
  }
  auto s = scripts_.find(op);
  if (s == scripts_.end() || s->second.empty()) return std::nullopt;
  Json v = s->second.front();
  // The last answer stays in the queue: a script of a, b gives a, b, b and so on.
  if (s->second.size() > 1) s->second.pop_front();
  return v;
}

namespace {
// Only an absent answer selects the default. A scripted null is a present value and goes through
// the conversion to T.
template <class T>
T answer_or(const std::optional<Json>& v, T def) {
  return v ? v->get<T>() : def;
}
}  // namespace

bool FakeBrowserAgent::switch_job_filter(const std::optional<std::string>& job_title, const AgentCall&) {
  return answer_or(enter("switch_job_filter", {{"job_title", job_title ? Json(*job_title) : Json()}}), true);
}
bool FakeBrowserAgent::switch_chat_filter(const std::string& label, const AgentCall&) {
  return answer_or(enter("switch_chat_filter", {{"label", label}}), true);
}
bool FakeBrowserAgent::force_refresh_unread(const AgentCall&) {
  return answer_or(enter("force_refresh_unread", Json::object()), true);
}
std::vector<UnreadItem> FakeBrowserAgent::fetch_unread_list(const AgentCall&) {
  return answer_or(enter("fetch_unread_list", Json::object()), std::vector<UnreadItem>{});
}
bool FakeBrowserAgent::dismiss_unread(const std::string& data_id, const AgentCall&) {
  return answer_or(enter("dismiss_unread", {{"data_id", data_id}}), true);
}
void FakeBrowserAgent::open_candidate(const std::string& data_id, const std::optional<std::string>& name,
                                      const AgentCall&) {
  enter("open_candidate", {{"data_id", data_id}, {"name", name ? Json(*name) : Json()}});
  // Reached only when enter() did not throw, so after a failed open the previous candidate is
  // still current.
  std::lock_guard g(mu_);
  current_ = data_id;
}
bool FakeBrowserAgent::assert_on_candidate(const std::string& data_id, const AgentCall&) {
  auto v = enter("assert_on_candidate", {{"data_id", data_id}});
  if (v) return v->get<bool>();
  std::lock_guard g(mu_);
  return current_ == data_id;
}
CandidateDetail FakeBrowserAgent::fetch_detail(const AgentCall&) {
  return answer_or(enter("fetch_detail", Json::object()), CandidateDetail{});
}
std::vector<ConversationMessage> FakeBrowserAgent::fetch_conversation(const AgentCall&) {
  return answer_or(enter("fetch_conversation", Json::object()), std::vector<ConversationMessage>{});
}
CandidateSnapshot FakeBrowserAgent::scan_state_bundle(const AgentCall&) {
  auto v = enter("scan_state_bundle", Json::object());
  if (v) return v->get<CandidateSnapshot>();
  CandidateSnapshot s;
  s.conversation_epoch = ConversationEpoch{};
  return s;
}
StepsDone FakeBrowserAgent::detect_steps_done(const AgentCall&) {
  return answer_or(enter("detect_steps_done", Json::object()), StepsDone{});
}
bool FakeBrowserAgent::candidate_has_sent_resume(const AgentCall&) {
  return answer_or(enter("candidate_has_sent_resume", Json::object()), false);
}
bool FakeBrowserAgent::has_pending_encrypted_resume(const AgentCall&) {
  return answer_or(enter("has_pending_encrypted_resume", Json::object()), false);
}
bool FakeBrowserAgent::candidate_has_new_msg_after_me(const AgentCall&) {
  return answer_or(enter("candidate_has_new_msg_after_me", Json::object()), false);
}
std::optional<std::string> FakeBrowserAgent::get_last_candidate_message(const AgentCall&) {
  auto v = enter("get_last_candidate_message", Json::object());
  // A scripted null stands for no message and has to be caught here, as null does not convert to a
  // string.
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}
std::vector<std::string> FakeBrowserAgent::get_candidate_messages(int max_count, const AgentCall&) {
  auto all = answer_or(enter("get_candidate_messages", {{"max_count", max_count}}), std::vector<std::string>{});
  // Trims scripted lists too, keeping the entries at the end: five messages with max_count 2 lose
  // the first three. Zero empties the list and a negative count turns trimming off.
  if (max_count >= 0 && all.size() > static_cast<size_t>(max_count)) {
    all.erase(all.begin(), all.end() - max_count);
  }
  return all;
}
bool FakeBrowserAgent::i_have_sent_containing(const std::string& keyword, const AgentCall&) {
  auto v = enter("i_have_sent_containing", {{"keyword", keyword}});
  if (v) return v->get<bool>();
  auto strip = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c != ' ') out += c;
    }
    return out;
  };
  // Spaces are dropped on both sides and only a prefix of 12 is searched for, so "send your
  // resume" becomes "sendyourresu" and matches a sent "Please send your resume today".
  std::string key = core::utf8_prefix(strip(keyword), 12);
  std::lock_guard g(mu_);
  for (const auto& m : sent_) {
    // An empty key would be found in any string, so a blank keyword is made to match nothing.
    if (!key.empty() && strip(m).find(key) != std::string::npos) return true;
  }
  return false;
}
void FakeBrowserAgent::send_message(const std::string& text, const AgentCall&) {
  enter("send_message", {{"text", text}});
  std::lock_guard g(mu_);
  sent_.push_back(text);
}
bool FakeBrowserAgent::request_resume(const AgentCall&) {
  return answer_or(enter("request_resume", Json::object()), true);
}
bool FakeBrowserAgent::accept_encrypted_resume(const AgentCall&) {
  return answer_or(enter("accept_encrypted_resume", Json::object()), true);
}
ResumeDownloadResult FakeBrowserAgent::try_download_resume(const std::string& data_id, const AgentCall&) {
  auto v = enter("try_download_resume", {{"data_id", data_id}});
  if (v) return v->get<ResumeDownloadResult>();
  ResumeDownloadResult r;
  r.reason = RESUME_FAIL_OTHER;
  return r;
}
void FakeBrowserAgent::natural_pause(const AgentCall&) { enter("natural_pause", Json::object()); }
bool FakeBrowserAgent::dismiss_not_fit_popup(const AgentCall&) {
  return answer_or(enter("dismiss_not_fit_popup", Json::object()), false);
}
Json FakeBrowserAgent::evaluate(const std::string& js, const Json& args, const AgentCall&) {
  return enter("evaluate", {{"js", js}, {"args", args}}).value_or(Json());
}
std::string FakeBrowserAgent::current_url(const AgentCall&) {
  return answer_or(enter("current_url", Json::object()), std::string());
}
bool FakeBrowserAgent::take_screenshot(const std::string& path, bool full_page, int timeout_ms,
                                       const AgentCall&) {
  return answer_or(enter("take_screenshot", {{"path", path}, {"full_page", full_page}, {"timeout_ms", timeout_ms}}),
                   true);
}
Json FakeBrowserAgent::publish_job(const Json& job, const AgentCall&) {
  return enter("publish_job", {{"job", job}})
      .value_or(Json{{"ok", false}, {"boss_job_url", ""}, {"boss_part_time_job_id", ""}, {"error", "not scripted"}});
}

}  // namespace korvana::testing
