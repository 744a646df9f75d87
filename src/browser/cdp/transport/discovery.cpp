/*
 * Asks a browser's DevTools HTTP endpoint for its version, its list of targets or a new target,
 * and turns the JSON answers into plain structs. The version request is written by hand over
 * RawTcp and yields a reply with status, fault and document, which fetch_version then turns into
 * either a VersionInfo or an exception. Listing and opening targets go through the shared HTTP
 * client in get_json instead, which throws on a failed request, a status that is not ok or a body
 * without JSON. No state is kept between calls, so each one connects or sends its request anew.
 */
#include "src/browser/cdp/transport/discovery.hpp"

#include <algorithm>
#include <stdexcept>

#include "src/browser/cdp/transport/raw_tcp.hpp"
#include "src/browser/cdp/transport/transport.hpp"
#include "src/core/http_client.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"

namespace korvana::browser::cdp {

namespace {

// Caps the bytes gathered while looking for the blank line that ends the head; body bytes that
// arrive along with the head count towards it too.
constexpr size_t kHeadLimit = 8192;
constexpr size_t kBodyLimit = 64 * 1024;

struct DevtoolsAddress {
  std::string host = "127.0.0.1";
  int port = 9222;
};

// Parts the endpoint leaves empty keep the defaults, so a bare host gets port 9222. A port that is
// not a number, or is outside 1 to 65535, throws instead of falling back.
DevtoolsAddress devtools_address(const std::string& endpoint) {
  DevtoolsAddress a;
  auto u = core::parse_url(endpoint, {.scheme_optional = true});
  if (!u) throw std::runtime_error("CDP 地址端口不合法: " + endpoint);
  if (!u->host.empty()) a.host = u->host;
  if (!u->port.empty()) {
    auto p = core::parse_int(u->port);
    if (!p || *p <= 0 || *p > 65535) throw std::runtime_error("CDP 地址端口不合法: " + endpoint);
    a.port = static_cast<int>(*p);
  }
  return a;
}

// The code of a status line ("HTTP/1.1 502 Bad Gateway"), 0 when it has none.
int devtools_status(const std::string& head) {
  std::string_view line(head);
  // When the head is only a status line there is no line break left to find; substr then takes the
  // whole string.
  line = line.substr(0, line.find("\r\n"));
  if (line.rfind("HTTP/", 0) != 0) return 0;
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  // Takes three characters after the first space, "502" in "HTTP/1.1 502 Bad Gateway". A line
  // ending in that space gives an empty piece, not an exception.
  auto code = core::parse_int(line.substr(space + 1, 3));
  return code && *code >= 100 && *code <= 999 ? static_cast<int>(*code) : 0;
}

// The Content-Length of a response head, or -1 when it has none.
long long devtools_content_length(const std::string& head) {
  for (const auto& line : core::split(head, "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!core::iequals(core::trim(std::string_view(line).substr(0, colon)), "content-length"))
      continue;
    // A value that does not parse or is negative is passed over and the search goes on, so the
    // first usable length wins.
    auto n = core::parse_int(std::string_view(line).substr(colon + 1));
    if (n && *n >= 0) return *n;
  }
  return -1;
}

// The text from the first "{" to the last "}" ("" when there is none): the
// document inside a chunked or otherwise framed body.
std::string devtools_braced(const std::string& body) {
  auto first = body.find('{');
  auto last = body.rfind('}');
  // For "1a {...} 0" this keeps just "{...}"; a "}" that comes only before the first "{" counts as
  // no document.
  if (first == std::string::npos || last == std::string::npos || last < first) return {};
  return body.substr(first, last - first + 1);
}

Json get_json(const std::string& endpoint, const std::string& path, const std::string& method,
              Deadline deadline, const CancelToken& cancel) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  core::HttpRequest req;
  req.method = method;
  req.url = base + path;
  req.deadline = deadline;
  req.cancel = cancel;
  req.timeout = std::chrono::milliseconds(10000);
  req.connect_timeout = std::chrono::milliseconds(5000);
  core::HttpResponse resp;
  try {
    resp = core::http_request(req);
  } catch (const core::HttpError& e) {
    throw std::runtime_error("DevTools endpoint " + base + " unreachable: " + e.what());
  }
  if (!resp.ok()) {
    throw std::runtime_error("DevTools endpoint " + base + path + " answered " +
                             std::to_string(resp.status));
  }
  // Unparseable text and a literal null both end up as null here, so one check rejects both.
  Json j = parse_json_or(resp.body, Json());
  if (j.is_null()) throw std::runtime_error("DevTools endpoint " + base + path + " sent no JSON");
  return j;
}

TargetInfo to_target(const Json& j) {
  TargetInfo t;
  t.id = json_str(j, "id");
  t.type = json_str(j, "type");
  t.title = json_str(j, "title");
  t.url = json_str(j, "url");
  t.ws_url = json_str(j, "webSocketDebuggerUrl");
  return t;
}

}  // namespace

DevtoolsVersionReply read_devtools_version(const std::string& endpoint, Deadline deadline,
                                           const CancelToken& cancel) {
  auto addr = devtools_address(endpoint);
  // Checked after the address is parsed, so a bad address is reported even when the token has
  // already fired.
  if (cancel.cancelled()) throw core::Cancelled();
  RawTcp conn(addr.host, addr.port, deadline, cancel);
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" becomes
  // "[::1]:9222".
  std::string host_header =
      addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
  conn.write_all("GET /json/version HTTP/1.1\r\nHost: " + host_header + ":" +
                 std::to_string(addr.port) + "\r\nConnection: close\r\n\r\n");

  // The head may come in more than one segment: read until it is complete
  // (within its first bytes) or the peer closes.
  std::string got;
  bool closed = false;
  while (got.find("\r\n\r\n") == std::string::npos && got.size() < kHeadLimit) {
    // Asking only for the room left keeps the total within kHeadLimit.
    std::string chunk = conn.read_some(kHeadLimit - got.size());
    if (chunk.empty()) {
      closed = true;
      break;
    }
    got += chunk;
  }
  DevtoolsVersionReply reply;
  auto split = got.find("\r\n\r\n");
  // Status is still 0 on this path, so callers have to look at the fault before the status.
  if (split == std::string::npos) {
    reply.fault = DevtoolsVersionReply::Fault::kMalformed;
    return reply;
  }
  std::string head = got.substr(0, split);
  // The last read may have run past the head; those bytes are the start of the body and must not
  // be lost.
  std::string body = got.substr(split + 4);
  reply.status = devtools_status(head);

  long long length = devtools_content_length(head);
  std::string payload;
  if (length >= 0) {
    // A declared length of 100000 is cut to 65536 here, and the JSON parse below then sees only
    // that much.
    const size_t want = std::min(static_cast<size_t>(length), kBodyLimit);
    while (!closed && body.size() < want) {
      std::string chunk = conn.read_some(8192);
      if (chunk.empty()) break;
      body += chunk;
    }
    if (body.size() > want) body.resize(want);
    payload = body;
  } else {
    // No length (chunked or close-delimited): read on until the peer closes
    // or the braces already hold a whole JSON document.
    while (!closed && body.size() < kBodyLimit &&
           parse_json_or(devtools_braced(body), Json()).is_null()) {
      std::string chunk = conn.read_some(8192);
      if (chunk.empty()) break;
      body += chunk;
    }
    payload = devtools_braced(body);
  }
  // An error page lands in the catch with its status already set, so the caller can still report
  // the code.
  try {
    reply.doc = Json::parse(payload);
  } catch (const std::exception& e) {
    reply.fault = DevtoolsVersionReply::Fault::kNotJson;
    reply.detail = e.what();
  }
  return reply;
}

VersionInfo fetch_version(const std::string& endpoint, Deadline deadline,
                          const CancelToken& cancel) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The same 10 s bound the other discovery calls have.
  Deadline limit = Deadline::after(std::chrono::milliseconds(10000));
  // The earlier limit wins: 3 s left stays 3 s, 30 s becomes 10 s.
  if (deadline.at() < limit.at()) limit = deadline;
  DevtoolsVersionReply reply;
  try {
    reply = read_devtools_version(base, limit, cancel);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("DevTools endpoint " + base + " unreachable: " + e.what());
  }
  if (reply.fault == DevtoolsVersionReply::Fault::kMalformed)
    throw std::runtime_error("DevTools endpoint " + base + " unreachable: malformed reply");
  // Comes before the document check so that an HTML 404 is reported as 404 and not as missing
  // JSON. A reply without a status line has status 0 and fails here too.
  if (reply.status < 200 || reply.status >= 300) {
    throw std::runtime_error("DevTools endpoint " + base + "/json/version answered " +
                             std::to_string(reply.status));
  }
  // After a kNotJson fault the document is still null, so the null check below covers that case as
  // well as a literal null.
  const Json& j = reply.doc;
  if (j.is_null())
    throw std::runtime_error("DevTools endpoint " + base + "/json/version sent no JSON");
  VersionInfo v;
  v.browser = json_str(j, "Browser");
  v.protocol_version = json_str(j, "Protocol-Version");
  v.user_agent = json_str(j, "User-Agent");
  v.ws_url = json_str(j, "webSocketDebuggerUrl");
  if (v.ws_url.empty())
    throw std::runtime_error("DevTools endpoint " + endpoint + " names no socket");
  return v;
}

std::vector<TargetInfo> list_targets(const std::string& endpoint, Deadline deadline,
                                     const CancelToken& cancel) {
  Json j = get_json(endpoint, "/json/list", "GET", deadline, cancel);
  std::vector<TargetInfo> out;
  // JSON that is not an array gives an empty list, not an error.
  if (j.is_array()) {
    for (const auto& t : j) out.push_back(to_target(t));
  }
  return out;
}

// The page address is encoded because it forms the whole query; a "&" or "#" of its own would
// otherwise be read as part of the request URL.
TargetInfo open_target(const std::string& endpoint, const std::string& url, Deadline deadline,
                       const CancelToken& cancel) {
  // Current Chrome refuses GET here; PUT is what it accepts.
  Json j = get_json(endpoint, "/json/new?" + core::url_encode(url), "PUT", deadline, cancel);
  return to_target(j);
}

}  // namespace korvana::browser::cdp
