#include "src/client_sync/link_call.hpp"

#include <mutex>

#include "src/core/text.hpp"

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

LinkStatusError::LinkStatusError(long status, const std::string& body)
    : std::runtime_error("HTTP " + std::to_string(status) + ": " + core::utf8_prefix(body, 200)),
      status_(status) {}

namespace {

Json link_call_decode(const core::HttpResponse& resp) {
  if (!resp.ok()) throw LinkStatusError(resp.status, resp.body);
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
