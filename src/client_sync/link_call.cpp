/*
 * Turns a prepared request into decoded JSON or an exception, over a fresh call or a caller's
 * session, with one decoder behind both. The wait between attempts goes through a process-wide,
 * mutex-guarded slot whose function can be swapped at run time.
 */
#include "src/client_sync/link_call.hpp"

#include <mutex>

#include "src/core/text.hpp"
#include "src/link/link_state.hpp"

namespace korvana::client_sync::detail {
namespace {

struct LinkSleep {
  std::mutex mu;
  core::SleepFn fn;
};

LinkSleep& link_sleep_slot() {
  static LinkSleep s;
  return s;
}

}  // namespace

// The pulls cut the reply out of what() after the first ": ", so nothing placed before the body
// may contain that pair.
LinkStatusError::LinkStatusError(long status, const std::string& body, bool from_server)
    : std::runtime_error("HTTP " + std::to_string(status) + (from_server ? "" : "（非服务器应答）") +
                         ": " + core::utf8_prefix(body, 200)),
      status_(status),
      from_server_(from_server) {}

namespace {

Json link_call_decode(const core::HttpResponse& resp) {
  const link::ServerReply reply =
      link::read_server_reply(link::ReplyRoute::kCall, "", resp.status, resp.header("Content-Type"),
                              resp.body, resp.header(link::kServerIdHeader));
  const bool from_server = reply.meaning != link::ReplyMeaning::kTransient;
  if (!resp.ok() || !from_server) throw LinkStatusError(resp.status, resp.body, from_server);
  if (core::trim(resp.body).empty()) return Json::object();
  return Json::parse(resp.body);
}

}  // namespace

Json link_json(core::HttpRequest req) {
  req.use_env_proxy = false;
  return link_call_decode(core::http_request(req));
}

Json link_json(core::HttpSession& session, core::HttpRequest req) {
  req.use_env_proxy = false;
  return link_call_decode(session.request(req));
}

void link_sleep(std::chrono::milliseconds d) {
  // Copied under the lock and called after its release, so a long wait doesn't hold up
  // set_link_sleep or other sleeping threads.
  core::SleepFn fn;
  {
    auto& s = link_sleep_slot();
    std::lock_guard lock(s.mu);
    fn = s.fn;
  }
  if (!fn) fn = core::real_sleep();
  fn(d, core::CancelToken::none());
}

void set_link_sleep(core::SleepFn sleep) {
  auto& s = link_sleep_slot();
  std::lock_guard lock(s.mu);
  s.fn = std::move(sleep);
}

}  // namespace korvana::client_sync::detail
