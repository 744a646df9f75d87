/*
 * Runs HTTP transfers through libcurl. One-shot requests, sessions and downloads all end in
 * perform_on, which sets up a handle, blocks in easy_perform and turns a failure into Cancelled or
 * an HttpError. While it blocks, libcurl calls back into the body, header and progress functions,
 * which share one Transfer on perform_on's stack. Sessions differ from one-shot requests only in
 * keeping their handle, and a download is a one-shot request whose chunks go to a file. The URL
 * helpers at the end stand apart from this path.
 */
#include "src/core/http_client.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "src/core/curl_library.hpp"
#include "src/core/text.hpp"

namespace korvana::core {
namespace {

// libcurl, loaded on the first call; a library that cannot be loaded is a
// network failure of that call.
const CurlLibrary& loaded_curl() {
  try {
    return curl_library();
  } catch (const std::runtime_error& e) {
    throw HttpError(HttpError::kNetwork, e.what());
  }
}

// State shared between perform_on and the C callbacks, passed as their user pointer. The flags
// record why a callback stopped the transfer, because libcurl's result code alone does not tell a
// cancel from an expired deadline.
struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  bool aborted_by_consumer = false;
  bool cancelled = false;
  bool deadline_hit = false;
};

// Returning fewer bytes than were offered makes libcurl fail the transfer, which is how a
// consumer's false stops it. Without a consumer the chunks add up in the response body.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->on_chunk) {
    if (!t->req->on_chunk(std::string_view(data, len))) {
      t->aborted_by_consumer = true;
      return 0;
    }
  } else {
    t->resp->body.append(data, len);
  }
  return len;
}

// Called once per header line. The whole length is returned even for lines that are not stored,
// since a shorter count would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t->resp->headers.clear();  // a new response (after 100-continue or a redirect)
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

// libcurl calls this repeatedly during a transfer, also while no data arrives, so a stalled
// request can still be cancelled. A non-zero return aborts it. Cancellation is tested before the
// deadline and wins when both apply.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancel.cancelled()) {
    t->cancelled = true;
    return 1;
  }
  if (t->req->deadline.expired()) {
    t->deadline_hit = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_library().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_library().slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_library().mime_free(m); }
};

}  // namespace

// A header that is missing and one that is present with no value both give an empty result.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

namespace {

// One transfer of `req` on the handle `c` (fresh or reset).
HttpResponse perform_on(const CurlLibrary& lib, CURL* c, const HttpRequest& req) {
  HttpResponse resp;
  // Both pointers refer to objects that outlive easy_perform: the caller's request and the local
  // response.
  Transfer t{&req, &resp};

  lib.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default in libcurl; without this line on_progress would not run, and
  // neither a cancel nor the deadline would be noticed through it.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!req.verify_tls) {
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // A named proxy comes first. With use_env_proxy set and no name given, neither branch runs and
  // libcurl reads the proxy variables itself.
  if (!req.proxy.empty()) {
    lib.easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  } else if (!req.use_env_proxy) {
    lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  auto timeout = req.timeout;
  if (!req.deadline.is_never()) timeout = std::min(timeout, req.deadline.remaining());
  if (timeout.count() > 0)
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Connecting may not take longer than the whole transfer: with a 10000 ms connect limit and 4000
  // ms left until the deadline, the limit becomes 4000. The floor of 1 is needed because libcurl
  // reads 0 as its own default.
  lib.easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<long long>(
          1, std::min(req.connect_timeout.count(),
                      timeout.count() > 0 ? timeout.count() : req.connect_timeout.count()))));
  if (req.low_speed_time.count() > 0) {
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts this in whole seconds, so 2500 ms becomes 2. Anything under a second is
    // raised to 1, since 0 would switch the check off.
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                    static_cast<long>(std::max<long long>(1, req.low_speed_time.count() / 1000)));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    // libcurl takes "Name:" with nothing after it as an order to drop that header; "Name;" sends
    // it with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = lib.slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip on large bodies.
  list = lib.slist_append(list, "Expect:");
  // The list is not copied by libcurl, so it has to stay alive until easy_perform returns. The
  // owner frees it on return and on a throw alike.
  headers.reset(list);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, list);

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // Parts take precedence over `body`, which is not sent when there are any. MIMEPOST implies
  // POST, so only other methods need their name set.
  if (!req.multipart.empty()) {
    mime.reset(lib.mime_init(c));
    for (const auto& part : req.multipart) {
      curl_mimepart* p = lib.mime_addpart(mime.get());
      lib.mime_name(p, part.name.c_str());
      if (!part.file_path.empty()) {
        lib.mime_filedata(p, part.file_path.c_str());
      } else {
        lib.mime_data(p, part.value.data(), part.value.size());
      }
      if (!part.filename.empty()) lib.mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) lib.mime_type(p, part.content_type.c_str());
    }
    lib.easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (req.method != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl to expect no body; merely renaming the method to HEAD would leave it waiting
    // for one.
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // POSTFIELDS keeps the pointer without copying, so the request's body must stay unchanged
    // during the transfer. The explicit size lets the body hold zero bytes.
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = lib.easy_perform(c);
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // The flags are read before the generic code, as a stop by callback would otherwise look like a
  // network failure. The response, with any partial body, is lost when this throws.
  if (rc != CURLE_OK) {
    if (t.cancelled) throw Cancelled();
    if (t.deadline_hit || rc == CURLE_OPERATION_TIMEDOUT)
      throw HttpError(HttpError::kTimeout, std::string("Timeout: ") + lib.easy_strerror(rc));
    if (t.aborted_by_consumer) throw HttpError(HttpError::kCancelled, "transfer aborted by reader");
    throw HttpError(HttpError::kNetwork, lib.easy_strerror(rc));
  }
  return resp;
}

}  // namespace

HttpResponse http_request(const HttpRequest& req) {
  const CurlLibrary& lib = loaded_curl();
  // Checked before a handle exists, so a request that is already cancelled or late opens no
  // connection.
  req.cancel.check();
  if (req.deadline.expired()) throw HttpError(HttpError::kTimeout, "Timeout before request");
  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init());
  if (!curl) throw HttpError(HttpError::kNetwork, "curl_easy_init failed");
  return perform_on(lib, curl.get(), req);
}

// Holds the handle between requests; it is empty until the first one and stays in place after a
// failed transfer.
struct HttpSession::Impl {
  std::unique_ptr<CURL, CurlDeleter> curl;
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {}
HttpSession::~HttpSession() = default;

HttpResponse HttpSession::request(const HttpRequest& req) {
  const CurlLibrary& lib = loaded_curl();
  req.cancel.check();
  if (req.deadline.expired()) throw HttpError(HttpError::kTimeout, "Timeout before request");
  if (!impl_->curl) {
    impl_->curl.reset(lib.easy_init());
    if (!impl_->curl) throw HttpError(HttpError::kNetwork, "curl_easy_init failed");
  } else {
    // Options of the last request go; its open connections stay.
    lib.easy_reset(impl_->curl.get());
  }
  return perform_on(lib, impl_->curl.get(), req);
}

// The request is taken by value because its on_chunk is replaced; a consumer set by the caller is
// not called.
HttpResponse http_download(HttpRequest request, const std::string& path) {
  namespace fs = std::filesystem;
  std::string tmp = path + ".part";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) throw HttpError(HttpError::kNetwork, "cannot open " + tmp);
  request.on_chunk = [&out](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A failed write, such as on a full disk, returns false and ends the transfer as HttpError
    // kCancelled.
    return static_cast<bool>(out);
  };
  HttpResponse resp;
  try {
    resp = http_request(request);
  } catch (...) {
    out.close();
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  out.close();
  std::error_code ec;
  // An error page was streamed into the temporary file too, so it is removed and a file already at
  // `path` stays as it was. The caller has to look at the status, since nothing is thrown here.
  if (!resp.ok()) {
    fs::remove(tmp, ec);
    return resp;
  }
  // The temporary file sits beside its target, and the rename replaces an existing file of that
  // name.
  fs::rename(tmp, path, ec);
  if (ec) throw HttpError(HttpError::kNetwork, "cannot move download into place: " + ec.message());
  return resp;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 letter gives several escapes: C3 A9 becomes %C3%A9. The unsigned
  // type keeps the table index within 0 to 15.
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 0xF];
    }
  }
  return out;
}

std::string url_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair adds at least "=", so a non-empty output means a pair came before. Keys are
    // encoded as well: ("q", "a b") and ("n", "1") give q=a%20b&n=1.
    if (!out.empty()) out += '&';
    out += url_encode(k);
    out += '=';
    out += url_encode(v);
  }
  return out;
}

}  // namespace korvana::core
