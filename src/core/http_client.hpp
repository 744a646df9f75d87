// Outgoing HTTP(S): one libcurl wrapper for every call the system makes.
//
// Proxies from the environment are never used unless the request asks
// (`use_env_proxy`) or names one (`proxy`). Transport failures throw
// HttpError; any HTTP status, 4xx and 5xx included, comes back as a response.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/cancel.hpp"

namespace korvana::core {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string value;         // field value, or the file's bytes
  std::string filename;      // set for a file part
  std::string content_type;  // optional
  std::string file_path;     // a file part read from disk instead of `value`
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body
  std::chrono::milliseconds timeout{30000};          // whole transfer
  std::chrono::milliseconds connect_timeout{10000};
  // Stalled transfer: abort when fewer than 1 byte/s arrives for this long
  // (zero: no such check).
  std::chrono::milliseconds low_speed_time{0};
  bool use_env_proxy = false;
  std::string proxy;  // explicit proxy URL
  bool follow_redirects = false;
  bool verify_tls = true;
  // Streaming: each received body chunk goes here instead of into
  // response.body; returning false aborts the transfer (HttpError kCancelled).
  std::function<bool(std::string_view)> on_chunk;
  CancelToken cancel = CancelToken::none();
  Deadline deadline = Deadline::never();
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as received
  std::string body;
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

class HttpError : public std::runtime_error {
 public:
  enum Kind { kNetwork, kTimeout, kCancelled };
  HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

HttpResponse http_request(const HttpRequest& request);

// Several requests on the same connections: a connection a request opened
// stays open for the next request to the same host, so a run of many small
// calls to one server pays one connect. Each request is otherwise exactly
// an http_request. One thread at a time.
//
//   HttpSession session;
//   for (const auto& row : rows) session.request(post_of(row));
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  HttpResponse request(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streams the body of a GET to `path` (written to a temporary name first,
// renamed on success). Returns the response with an empty body.
HttpResponse http_download(HttpRequest request, const std::string& path);

// Percent-encodes for a query value or path segment (unreserved kept).
std::string url_encode(std::string_view s);
// "a=1&b=2" from pairs, values encoded.
std::string url_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvana::core
