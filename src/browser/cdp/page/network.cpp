/*
 * Gives listeners and handlers their view of requests, responses and dialogs, and sends their
 * decisions back to the browser. Request and Response read one shared RequestState, so a response
 * can be held before its body has loaded; body() waits on the page's condition variable for
 * loading to end, then asks the session for the bytes. Route and Dialog note that they are
 * handled, then send their command with a ten-second limit.
 */
#include "src/browser/cdp/page/network.hpp"

#include "src/browser/cdp/page/page_impl.hpp"
#include "src/core/base64.hpp"

namespace korvana::browser::cdp {

const std::string& Request::id() const { return s_->id; }
const std::string& Request::url() const { return s_->url; }
const std::string& Request::method() const { return s_->method; }
const std::string& Request::resource_type() const { return s_->resource_type; }
const Json& Request::headers() const { return s_->headers; }
const std::string& Request::post_data() const { return s_->post_data; }

const std::string& Response::url() const { return s_->url; }
int Response::status() const { return static_cast<int>(json_int(s_->response, "status")); }
std::string Response::status_text() const { return json_str(s_->response, "statusText"); }
std::string Response::mime_type() const { return json_str(s_->response, "mimeType"); }
const Json& Response::headers() const {
  static const Json empty = Json::object();
  auto it = s_->response.find("headers");
  return it == s_->response.end() ? empty : *it;
}

std::string Response::body(Deadline deadline, const CancelToken& cancel) const {
  auto page = page_.lock();
  if (!page) throw TargetClosedError("page gone");
  // One deadline covers both the wait for loading and the fetch after it.
  Deadline d = page->limit(deadline);
  {
    std::unique_lock lk(page->mu);
    try {
      // A closing page must end the wait too, or a response that never finishes would hold the
      // caller until the deadline.
      core::wait_for_condition(
          page->cv, lk, [&] { return s_->finished || s_->failed || page->closed; }, cancel, d);
    } catch (const core::DeadlineExceeded&) {
      throw TimeoutError("Timeout exceeded waiting for the body of " + s_->url);
    }
    if (s_->failed) throw std::runtime_error("Response body unavailable: " + s_->error + " " + s_->url);
    page->check_open();
  }
  // The lock is released by now; holding it during this round trip would keep every other user of
  // the page's mutex waiting.
  Json r = s_->session->call("Network.getResponseBody", {{"requestId", s_->id}}, d, cancel);
  std::string body = json_str(r, "body");
  if (json_bool(r, "base64Encoded")) return core::base64_decode_lenient(body);
  return body;
}

Json Response::json(Deadline deadline, const CancelToken& cancel) const {
  return Json::parse(body(deadline, cancel));
}

void Route::fulfill(int status, const std::string& body, const Json& headers,
                    const std::string& content_type) {
  auto s = std::static_pointer_cast<Session>(session_);
  Json hs = Json::array();
  bool has_type = false;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // Dumping a string would add quotes, so only other values are dumped: 5 becomes "5".
    std::string v = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    std::string lower = it.key();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") has_type = true;
    hs.push_back({{"name", it.key()}, {"value", v}});
  }
  if (!has_type) hs.push_back({{"name", "Content-Type"}, {"value", content_type}});
  // Set before the call, so handled() stays true even when the call throws.
  handled_ = true;
  s->call("Fetch.fulfillRequest",
          {{"requestId", id_},
           {"responseCode", status},
           {"responseHeaders", hs},
           {"body", core::base64_encode(body)}},
          Deadline::after(std::chrono::milliseconds(10000)));
}

// On a mismatch the last "*" takes one more character and matching resumes behind it. With "*.js"
// and "a.jsx.js", ".js" first fits at index 1, fails on "x", and fits again at index 5, where both
// strings end.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // Greedy wildcard matching with one back-track point for the last "*".
  size_t p = 0, u = 0;
  size_t star = std::string_view::npos, star_u = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_u = u;
      continue;
    }
    if (p < pattern.size()) {
      // A backslash that ends the pattern has nothing to escape and stands for itself.
      bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      char want = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && want == '?') || want == url[u]) {
        p += escaped ? 2 : 1;
        ++u;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    u = ++star_u;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The url is used up here, so whatever pattern remains after trailing stars means no match.
  return p == pattern.size();
}

void Route::continue_() {
  auto s = std::static_pointer_cast<Session>(session_);
  handled_ = true;
  s->call("Fetch.continueRequest", {{"requestId", id_}}, Deadline::after(std::chrono::milliseconds(10000)));
}

void Route::abort(const std::string& reason) {
  auto s = std::static_pointer_cast<Session>(session_);
  handled_ = true;
  s->call("Fetch.failRequest", {{"requestId", id_}, {"errorReason", reason}},
          Deadline::after(std::chrono::milliseconds(10000)));
}

void Dialog::accept(const std::string& prompt_text) {
  auto s = std::static_pointer_cast<Session>(session_);
  handled_ = true;
  Json p = {{"accept", true}};
  // An empty text is left out of the command, so accept("") and accept() send the same thing.
  if (!prompt_text.empty()) p["promptText"] = prompt_text;
  s->call("Page.handleJavaScriptDialog", p, Deadline::after(std::chrono::milliseconds(10000)));
}

void Dialog::dismiss() {
  auto s = std::static_pointer_cast<Session>(session_);
  handled_ = true;
  s->call("Page.handleJavaScriptDialog", {{"accept", false}},
          Deadline::after(std::chrono::milliseconds(10000)));
}

}  // namespace korvana::browser::cdp
