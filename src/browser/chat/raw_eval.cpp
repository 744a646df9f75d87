// The raw page evaluator: a DevTools socket of its own, straight to the page
// target, next to the page model's connection. The socket to the driver's
// own page is kept and reused; a socket that closed or failed is dropped and
// the next evaluation opens a fresh one.
#include <fmt/format.h>

#include "src/browser/cdp/session/connection.hpp"
#include "src/browser/cdp/transport/transport.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/url.hpp"

namespace korvana::browser::chat {

namespace {

auto raw_log() { return core::logger("src.browser.chat.raw_eval"); }

// "http://host:port/..." → "http://host:port" with the defaults filled in.
std::string raw_endpoint(const std::string& cdp_url) {
  auto u = core::parse_url(cdp_url, {.scheme_optional = true});
  std::string host = u ? u->bracketed_host() : "";
  std::string port = u && !u->port.empty() ? u->port : "9222";
  if (host.empty()) host = "127.0.0.1";
  return "http://" + host + ":" + port;
}

// The page target the raw evaluator talks to: the driver's own page when it
// is on the site, else a chat page of the site, else any page of the site.
cdp::TargetInfo raw_pick_target(const std::string& endpoint, const std::string& own_target,
                                core::Deadline deadline, const core::CancelToken& cancel) {
  auto targets = cdp::list_targets(endpoint, deadline, cancel);
  std::vector<cdp::TargetInfo> site_pages;
  std::string domain = site_domain();
  for (const auto& t : targets)
    if (t.type == "page" && t.url.find(domain) != std::string::npos) site_pages.push_back(t);
  if (site_pages.empty()) throw std::runtime_error("no recruiting-site page target at " + endpoint);
  const cdp::TargetInfo* pick = nullptr;
  for (const auto& t : site_pages)
    if (t.id == own_target) pick = &t;
  for (const auto& t : site_pages)
    if (!pick && t.url.find("/web/chat") != std::string::npos) pick = &t;
  if (!pick) pick = &site_pages.front();
  if (pick->ws_url.empty())
    throw std::runtime_error("page target " + pick->id + " has no webSocketDebuggerUrl");
  return *pick;
}

// The page script itself threw: the socket is fine and stays in use.
class RawScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json raw_evaluate_on(cdp::Connection& conn, const std::string& expression,
                     std::chrono::milliseconds limit, core::Deadline whole,
                     const core::CancelToken& cancel) {
  Json params = {{"expression", expression},
                 {"returnByValue", true},
                 {"awaitPromise", true},
                 {"timeout", limit.count()}};
  Json result;
  try {
    result = conn.browser_session()->call(
        "Runtime.evaluate", params,
        core::Deadline::after(limit + std::chrono::seconds(1)).min(whole), cancel);
  } catch (const cdp::ProtocolError& e) {
    throw std::runtime_error("CDP evaluate error: " + e.message());
  }
  if (result.is_object() && result.contains("exceptionDetails"))
    throw RawScriptError("CDP evaluate exception: " + dump_http(result["exceptionDetails"]));
  if (result.is_object() && result.contains("result") && result["result"].is_object() &&
      result["result"].contains("value"))
    return result["result"]["value"];
  return nullptr;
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

// One socket to a page target, kept between evaluations.
struct RawLink {
  std::string target_id;
  std::shared_ptr<cdp::Connection> conn;
};

ChatPage::~ChatPage() = default;

ChatPageStats ChatPage::stats() const {
  std::lock_guard g(mu_);
  std::lock_guard r(raw_mu_);
  return stats_;
}

core::CancelToken ChatPage::swap_cancel(core::CancelToken token) {
  std::swap(options_.cancel, token);
  return token;
}

std::shared_ptr<RawLink> ChatPage::raw_link(const std::string& endpoint, bool* reused,
                                            core::Deadline deadline) const {
  {
    std::lock_guard g(raw_mu_);
    // The kept socket serves only while the page is open and still on the
    // site; otherwise the target is picked again from the browser's list.
    if (raw_link_ && (raw_link_->conn->closed() || page_.is_closed() ||
                      page_.url().find(site_domain()) == std::string::npos))
      raw_link_.reset();
    if (raw_link_) {
      ++stats_.raw_reused;
      *reused = true;
      return raw_link_;
    }
  }
  *reused = false;
  cdp::TargetInfo pick = raw_pick_target(endpoint, page_.target_id(), deadline, options_.cancel);
  auto link = std::make_shared<RawLink>();
  link->target_id = pick.id;
  link->conn = cdp::Connection::open(pick.ws_url, deadline, options_.cancel);
  std::lock_guard g(raw_mu_);
  ++stats_.raw_opened;
  // Only the socket to the driver's own page is kept: another page was a
  // stand-in and is looked up again next time.
  if (pick.id == page_.target_id()) raw_link_ = link;
  return link;
}

void ChatPage::drop_raw_link(const std::shared_ptr<RawLink>& link) const {
  std::lock_guard g(raw_mu_);
  if (raw_link_ == link) raw_link_.reset();
  if (link) link->conn->close();
}

Json ChatPage::raw_attempt(const std::string& endpoint, const std::string& expression,
                           double timeout_s) const {
  auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  auto whole = core::Deadline::after(limit + std::chrono::seconds(2));
  auto open_limit = core::Deadline::after(limit).min(whole);
  bool reused = false;
  auto link = raw_link(endpoint, &reused, open_limit);
  for (;;) {
    try {
      // A socket that is not kept closes with its last handle.
      return raw_evaluate_on(*link->conn, expression, limit, whole, options_.cancel);
    } catch (const RawScriptError&) {
      throw;
    } catch (const cdp::TargetClosedError& e) {
      drop_raw_link(link);
      // A kept socket that went away under us: one fresh socket, at once.
      if (!reused) throw;
      raw_log()->info("[cdp_eval] kept socket closed ({}); reconnecting", e.what());
      reused = false;
      link = raw_link(endpoint, &reused, open_limit);
    } catch (...) {
      // Time-out, cancellation or a protocol error: the socket may hold a
      // late answer or be stuck; never reuse it.
      drop_raw_link(link);
      throw;
    }
  }
}

Json ChatPage::cdp_eval(const std::string& fn_js, const Json& arg, double timeout_s) const {
  std::string expression = "(" + fn_js + ")(" + dump_http(arg) + ")";
  std::string endpoint = raw_endpoint(cdp_url());
  struct Timed {
    const ChatPage& self;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      std::lock_guard g(self.raw_mu_);
      ++self.stats_.raw_evals;
      self.stats_.raw_eval_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
  } timed{*this};
  for (int attempt = 1;; ++attempt) {
    try {
      return raw_attempt(endpoint, expression, timeout_s);
    } catch (const std::exception& e) {
      if (attempt >= 3) throw;
      raw_log()->warn("[cdp_eval] attempt={} failed: {}; retry", attempt, e.what());
      pacer().sleep_ms(std::chrono::milliseconds(600 * attempt), options_.cancel);
    }
  }
}

}  // namespace korvana::browser::chat
