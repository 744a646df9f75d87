#include "src/browser/guards/ws_endpoint.hpp"

#include <stdexcept>

#include "src/browser/cdp/transport/discovery.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

std::string resolve_ws_endpoint(const std::string& cdp_url, std::chrono::milliseconds limit) {
  using Fault = cdp::DevtoolsVersionReply::Fault;
  // The status is not looked at: a reply naming the socket is used whatever
  // its status, and an error page fails as a body that is not JSON.
  auto reply = cdp::read_devtools_version(cdp_url, core::Deadline::after(limit));
  if (reply.fault == Fault::kMalformed) throw std::runtime_error("CDP /json/version 返回不规范");
  if (reply.fault == Fault::kNotJson)
    throw std::runtime_error("CDP /json/version 返回不是 JSON: " + reply.detail);
  std::string ws = json_str(reply.doc, "webSocketDebuggerUrl");
  if (ws.empty())
    throw std::runtime_error("CDP 返回缺 webSocketDebuggerUrl: " + dump_stored(reply.doc));
  return ws;
}

}  // namespace korvana::browser
