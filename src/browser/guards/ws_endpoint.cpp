#include "src/browser/guards/ws_endpoint.hpp"

#include <stdexcept>

#include "src/browser/net/raw_tcp.hpp"
#include "src/core/json.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"

namespace korvana::browser {

namespace {

struct WsEndpointAddress {
  std::string host = "127.0.0.1";
  int port = 9222;
};

WsEndpointAddress ws_endpoint_parse_address(const std::string& cdp_url) {
  WsEndpointAddress a;
  auto u = core::parse_url(cdp_url, {.scheme_optional = true});
  if (!u) throw std::runtime_error("CDP 地址端口不合法: " + cdp_url);
  if (!u->host.empty()) a.host = u->host;
  if (!u->port.empty()) {
    auto p = core::parse_int(u->port);
    if (!p || *p <= 0 || *p > 65535) throw std::runtime_error("CDP 地址端口不合法: " + cdp_url);
    a.port = static_cast<int>(*p);
  }
  return a;
}

// The Content-Length of a response head, or -1 when it has none.
long long ws_endpoint_content_length(const std::string& head) {
  for (const auto& line : core::split(head, "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!core::iequals(core::trim(std::string_view(line).substr(0, colon)), "content-length"))
      continue;
    auto n = core::parse_int(std::string_view(line).substr(colon + 1));
    if (n && *n >= 0) return *n;
  }
  return -1;
}

// The text from the first "{" to the last "}" ("" when there is none).
std::string ws_endpoint_braced(const std::string& body) {
  auto first = body.find('{');
  auto last = body.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return {};
  return body.substr(first, last - first + 1);
}

}  // namespace

std::string resolve_ws_endpoint(const std::string& cdp_url, std::chrono::milliseconds limit) {
  auto addr = ws_endpoint_parse_address(cdp_url);
  auto deadline = core::Deadline::after(limit);
  net::RawTcp conn(addr.host, addr.port, deadline);
  std::string host_header =
      addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
  conn.write_all("GET /json/version HTTP/1.1\r\nHost: " + host_header + ":" +
                 std::to_string(addr.port) + "\r\nConnection: close\r\n\r\n");

  // The head may come in more than one segment: read until it is complete
  // (within the first 8192 bytes) or the peer closes.
  std::string got;
  bool closed = false;
  while (got.find("\r\n\r\n") == std::string::npos && got.size() < 8192) {
    std::string chunk = conn.read_some(8192 - got.size());
    if (chunk.empty()) {
      closed = true;
      break;
    }
    got += chunk;
  }
  auto split = got.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("CDP /json/version 返回不规范");
  std::string head = got.substr(0, split);
  std::string body = got.substr(split + 4);

  long long length = ws_endpoint_content_length(head);
  std::string payload;
  if (length >= 0) {
    while (!closed && body.size() < static_cast<size_t>(length)) {
      std::string chunk = conn.read_some(8192);
      if (chunk.empty()) break;
      body += chunk;
    }
    if (body.size() > static_cast<size_t>(length)) body.resize(static_cast<size_t>(length));
    payload = body;
  } else {
    // No length (chunked or close-delimited): read on until the peer closes
    // or the braces already hold a whole JSON document.
    while (!closed && parse_json_or(ws_endpoint_braced(body), Json()).is_null()) {
      std::string chunk = conn.read_some(8192);
      if (chunk.empty()) break;
      body += chunk;
    }
    payload = ws_endpoint_braced(body);
  }
  Json doc;
  try {
    doc = Json::parse(payload);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("CDP /json/version 返回不是 JSON: ") + e.what());
  }
  std::string ws = json_str(doc, "webSocketDebuggerUrl");
  if (ws.empty()) throw std::runtime_error("CDP 返回缺 webSocketDebuggerUrl: " + dump_stored(doc));
  return ws;
}

}  // namespace korvana::browser
