#include "src/browser/guards/ws_endpoint.hpp"

#include <stdexcept>

#include "src/browser/cdp/transport/discovery.hpp"
#include "src/core/json.hpp"
#include "src/core/text.hpp"

namespace korvana::browser {

namespace {

// Whatever answers on the port may send a document of any size: an error
// names only its start.
std::string ws_endpoint_head(const std::string& s) {
  constexpr size_t kShown = 200;
  if (core::utf8_length(s) <= kShown) return s;
  return core::utf8_prefix(s, kShown) + "…";
}

}  // namespace

std::string resolve_ws_endpoint(const std::string& cdp_url, std::chrono::milliseconds limit) {
  using Fault = cdp::DevtoolsVersionReply::Fault;
  // The status is not looked at: a reply naming the socket is used whatever
  // its status, and an error page fails as a body that is not JSON.
  auto reply = cdp::read_devtools_version(cdp_url, core::Deadline::after(limit));
  if (reply.fault == Fault::kMalformed) throw std::runtime_error("CDP /json/version 返回不规范");
  if (reply.fault == Fault::kNotJson)
    throw std::runtime_error("CDP /json/version 返回不是 JSON: " + ws_endpoint_head(reply.detail));
  std::string ws = json_str(reply.doc, "webSocketDebuggerUrl");
  if (ws.empty())
    throw std::runtime_error("CDP 返回缺 webSocketDebuggerUrl: " + ws_endpoint_head(dump_stored(reply.doc)));
  return ws;
}

}  // namespace korvana::browser
