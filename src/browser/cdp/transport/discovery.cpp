#include <stdexcept>

#include "src/browser/cdp/transport/transport.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::cdp {

namespace {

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

VersionInfo fetch_version(const std::string& endpoint, Deadline deadline,
                          const CancelToken& cancel) {
  Json j = get_json(endpoint, "/json/version", "GET", deadline, cancel);
  VersionInfo v;
  v.browser = json_str(j, "Browser");
  v.protocol_version = json_str(j, "Protocol-Version");
  v.user_agent = json_str(j, "User-Agent");
  v.ws_url = json_str(j, "webSocketDebuggerUrl");
  if (v.ws_url.empty()) throw std::runtime_error("DevTools endpoint " + endpoint + " names no socket");
  return v;
}

std::vector<TargetInfo> list_targets(const std::string& endpoint, Deadline deadline,
                                     const CancelToken& cancel) {
  Json j = get_json(endpoint, "/json/list", "GET", deadline, cancel);
  std::vector<TargetInfo> out;
  if (j.is_array()) {
    for (const auto& t : j) out.push_back(to_target(t));
  }
  return out;
}

TargetInfo open_target(const std::string& endpoint, const std::string& url, Deadline deadline,
                       const CancelToken& cancel) {
  // Current Chrome refuses GET here; PUT is what it accepts.
  Json j = get_json(endpoint, "/json/new?" + core::url_encode(url), "PUT", deadline, cancel);
  return to_target(j);
}

}  // namespace korvana::browser::cdp
