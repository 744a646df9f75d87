#include "src/browser/cdp/page/network.hpp"

#include "src/browser/cdp/page/page_impl.hpp"

namespace korvana::browser::cdp {

namespace detail {
std::string base64_encode(const std::string& in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(chars[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(chars[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

std::string base64_decode_text(const std::string& in) {
  static int table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int& t : table) t = -1;
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(chars[i])] = i;
  });
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    if (table[c] < 0) continue;
    val = (val << 6) + table[c];
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}
}  // namespace detail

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
  Deadline d = page->limit(deadline);
  {
    std::unique_lock lk(page->mu);
    try {
      core::wait_for_condition(
          page->cv, lk, [&] { return s_->finished || s_->failed || page->closed; }, cancel, d);
    } catch (const core::DeadlineExceeded&) {
      throw TimeoutError("Timeout exceeded waiting for the body of " + s_->url);
    }
    if (s_->failed) throw std::runtime_error("Response body unavailable: " + s_->error + " " + s_->url);
    page->check_open();
  }
  Json r = s_->session->call("Network.getResponseBody", {{"requestId", s_->id}}, d, cancel);
  std::string body = json_str(r, "body");
  if (json_bool(r, "base64Encoded")) return detail::base64_decode_text(body);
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
    std::string v = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    std::string lower = it.key();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") has_type = true;
    hs.push_back({{"name", it.key()}, {"value", v}});
  }
  if (!has_type) hs.push_back({{"name", "Content-Type"}, {"value", content_type}});
  handled_ = true;
  s->call("Fetch.fulfillRequest",
          {{"requestId", id_}, {"responseCode", status}, {"responseHeaders", hs},
           {"body", detail::base64_encode(body)}},
          Deadline::after(std::chrono::milliseconds(10000)));
}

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
