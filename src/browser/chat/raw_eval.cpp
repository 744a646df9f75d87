// The raw page evaluator: one short DevTools socket per evaluation, straight
// to the page target, next to the page model's own connection.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>

#include "src/browser/cdp/transport/transport.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"

namespace korvana::browser::chat {

namespace {

auto raw_log() { return core::logger("src.browser.chat.raw_eval"); }

// "http://host:port/..." → "http://host:port" with the defaults filled in.
std::string raw_endpoint(const std::string& cdp_url) {
  std::string s = cdp_url;
  auto scheme = s.find("://");
  std::string rest = scheme == std::string::npos ? s : s.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host = rest, port = "9222";
  auto colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    if (colon + 1 < rest.size()) port = rest.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  return "http://" + host + ":" + port;
}

// Mailbox of one socket's frames.
struct RawInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
  std::string close_reason;
};

Json raw_attempt(const std::string& endpoint, const std::string& own_target,
                 const std::string& expression, double timeout_s, const core::CancelToken& cancel) {
  auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  auto whole = core::Deadline::after(limit + std::chrono::seconds(2));
  auto targets = cdp::list_targets(endpoint, core::Deadline::after(limit).min(whole), cancel);
  std::vector<cdp::TargetInfo> site_pages;
  std::string domain = site_domain();
  for (const auto& t : targets)
    if (t.type == "page" && t.url.find(domain) != std::string::npos) site_pages.push_back(t);
  if (site_pages.empty()) throw std::runtime_error("no recruiting-site page target at " + endpoint);
  // The page this driver works on comes first; then a chat page, then any.
  const cdp::TargetInfo* pick = nullptr;
  for (const auto& t : site_pages)
    if (t.id == own_target) pick = &t;
  for (const auto& t : site_pages)
    if (!pick && t.url.find("/web/chat") != std::string::npos) pick = &t;
  if (!pick) pick = &site_pages.front();
  if (pick->ws_url.empty())
    throw std::runtime_error("page target " + pick->id + " has no webSocketDebuggerUrl");

  auto inbox = std::make_shared<RawInbox>();
  cdp::Transport::Handlers h;
  h.on_message = [inbox](std::string&& m) {
    std::lock_guard g(inbox->mu);
    inbox->frames.push_back(std::move(m));
    inbox->cv.notify_all();
  };
  h.on_close = [inbox](const std::string& reason) {
    std::lock_guard g(inbox->mu);
    inbox->closed = true;
    inbox->close_reason = reason;
    inbox->cv.notify_all();
  };
  auto socket =
      cdp::Transport::connect(pick->ws_url, h, core::Deadline::after(limit).min(whole), cancel);
  Json cmd = {{"id", 1},
              {"method", "Runtime.evaluate"},
              {"params",
               {{"expression", expression},
                {"returnByValue", true},
                {"awaitPromise", true},
                {"timeout", limit.count()}}}};
  socket->send(dump_http(cmd));
  for (;;) {
    std::string frame;
    {
      std::unique_lock lk(inbox->mu);
      auto read_limit = core::Deadline::after(limit + std::chrono::seconds(1)).min(whole);
      core::wait_for_condition(
          inbox->cv, lk, [&] { return !inbox->frames.empty() || inbox->closed; }, cancel,
          read_limit, "Timeout waiting for the evaluation's reply");
      if (inbox->frames.empty())
        throw std::runtime_error("DevTools socket closed: " + inbox->close_reason);
      frame = std::move(inbox->frames.front());
      inbox->frames.pop_front();
    }
    Json reply = parse_json_or(frame, Json());
    if (!reply.is_object() || !reply.contains("id") || reply["id"] != 1) continue;
    if (reply.contains("error"))
      throw std::runtime_error("CDP evaluate error: " + dump_http(reply["error"]));
    const Json& result = reply.contains("result") ? reply["result"] : Json();
    if (result.is_object() && result.contains("exceptionDetails")) {
      throw std::runtime_error("CDP evaluate exception: " + dump_http(result["exceptionDetails"]));
    }
    socket->close();
    if (result.is_object() && result.contains("result") && result["result"].contains("value")) {
      return result["result"]["value"];
    }
    return nullptr;
  }
}

}  // namespace

std::string error_type(const std::exception& e) {
  if (dynamic_cast<const core::DeadlineExceeded*>(&e)) return "TimeoutError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

bool is_cross_source_id(std::string_view id) {
  if (id.find(':') != std::string_view::npos) return true;
  std::string digits;
  for (char c : id)
    if (c != '-') digits.push_back(c);
  if (digits.empty()) return true;
  for (char c : digits)
    if (c < '0' || c > '9') return true;
  return false;
}

int list_max_items() { return static_cast<int>(env::get_int("BOSS_LIST_MAX_ITEMS", 1000)); }
int list_max_scrolls() { return static_cast<int>(env::get_int("BOSS_LIST_MAX_SCROLLS", 300)); }

ChatPage::ChatPage(cdp::Page page, ChatPageOptions options)
    : page_(std::move(page)), options_(std::move(options)) {
  if (!options_.keywords.fetch) options_.keywords = StepKeywords::from_selectors();
}

Pacer& ChatPage::pacer() const { return options_.pacer ? *options_.pacer : default_pacer(); }

std::string ChatPage::cdp_url() const {
  return options_.cdp_url.empty() ? config::config().chrome_cdp_url : options_.cdp_url;
}

Json ChatPage::last_fetch_meta() const {
  std::lock_guard g(mu_);
  return last_fetch_meta_;
}

Json ChatPage::cdp_eval(const std::string& fn_js, const Json& arg, double timeout_s) const {
  std::string expression = "(" + fn_js + ")(" + dump_http(arg) + ")";
  std::string endpoint = raw_endpoint(cdp_url());
  for (int attempt = 1;; ++attempt) {
    try {
      return raw_attempt(endpoint, page_.target_id(), expression, timeout_s, options_.cancel);
    } catch (const core::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (attempt >= 3) throw;
      raw_log()->warn("[cdp_eval] attempt={} failed: {}; retry", attempt, e.what());
      pacer().sleep_ms(std::chrono::milliseconds(600 * attempt), options_.cancel);
    }
  }
}

}  // namespace korvana::browser::chat
