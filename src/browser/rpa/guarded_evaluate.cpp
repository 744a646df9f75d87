#include "src/browser/rpa/guarded_evaluate.hpp"

#include <fmt/format.h>

#include "src/core/log.hpp"

namespace korvana::browser {

namespace {
auto guarded_evaluate_log() { return core::logger("src.browser.rpa.guarded_evaluate"); }
}  // namespace

RpaEvaluateTimeout::RpaEvaluateTimeout(std::string label, double timeout_s)
    : core::DeadlineExceeded(fmt::format("[guarded_evaluate] {} 超时(>{:.1f}s)，疑似 CDP/IPC 半挂", label,
                                         timeout_s)),
      label_(std::move(label)),
      timeout_(timeout_s) {}

GuardedResult guarded_evaluate(const cdp::Frame& frame, const std::string& fn, const Json& args,
                               double timeout_s, const std::string& label, const std::string& kind,
                               const core::CancelToken& cancel) {
  if (kind != "evaluate" && kind != "evaluate_handle") {
    throw std::invalid_argument("guarded_evaluate: unknown kind '" + kind + "'");
  }
  guarded_evaluate_log()->debug("[guarded_evaluate] enter label={} kind={} timeout={:.1f}s", label,
                                kind, timeout_s);
  // The page's own default limit, when shorter, still applies (and is not ours).
  auto deadline = core::Deadline::after_seconds(timeout_s);
  GuardedResult out;
  try {
    if (kind == "evaluate") {
      out.value = frame.evaluate(fn, args, deadline, cancel);
    } else {
      out.handle = frame.evaluate_handle(fn, args, deadline, cancel);
    }
  } catch (const core::DeadlineExceeded&) {
    if (!deadline.expired()) throw;  // some other limit, not ours
    guarded_evaluate_log()->warn(
        "[guarded_evaluate] TIMEOUT label={} kind={} timeout={:.1f}s 疑似 CDP/IPC 半挂", label,
        kind, timeout_s);
    throw RpaEvaluateTimeout(label, timeout_s);
  }
  return out;
}

GuardedResult guarded_evaluate(const cdp::Page& page, const std::string& fn, const Json& args,
                               double timeout_s, const std::string& label, const std::string& kind,
                               const core::CancelToken& cancel) {
  if (kind != "evaluate" && kind != "evaluate_handle") {
    throw std::invalid_argument("guarded_evaluate: unknown kind '" + kind + "'");
  }
  return guarded_evaluate(page.main_frame(), fn, args, timeout_s, label, kind, cancel);
}

}  // namespace korvana::browser
