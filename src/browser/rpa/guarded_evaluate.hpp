// Page scripts with a hard time limit: a half-dead DevTools connection can
// leave an evaluation waiting for ever, so every site-driver script runs
// through guarded_evaluate with a step label and a limit.
#pragma once
#include <optional>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/core/cancel.hpp"

namespace korvana::browser {

// The step's script did not answer within its limit. A general time-out
// (core::DeadlineExceeded) too, so general handlers catch it; callers that
// treat it apart test for it first.
class RpaEvaluateTimeout : public core::DeadlineExceeded {
 public:
  RpaEvaluateTimeout(std::string label, double timeout_s);
  const std::string& label() const { return label_; }
  double timeout() const { return timeout_; }

 private:
  std::string label_;
  double timeout_;
};

// What guarded_evaluate answers: `value` for kind "evaluate", `handle` (absent
// for null/undefined) for kind "evaluate_handle".
struct GuardedResult {
  Json value;
  std::optional<cdp::ElementHandle> handle;
};

// Runs fn(...args) in the page's main frame (or `frame`), waiting at most
// `timeout_s`. `kind` is "evaluate" or "evaluate_handle"; anything else throws
// std::invalid_argument naming it before anything runs. On expiry the pending
// evaluation is abandoned and RpaEvaluateTimeout(label, timeout_s) is thrown;
// every other failure passes through unchanged.
GuardedResult guarded_evaluate(const cdp::Page& page, const std::string& fn, const Json& args,
                               double timeout_s, const std::string& label,
                               const std::string& kind = "evaluate",
                               const core::CancelToken& cancel = core::CancelToken::none());
GuardedResult guarded_evaluate(const cdp::Frame& frame, const std::string& fn, const Json& args,
                               double timeout_s, const std::string& label,
                               const std::string& kind = "evaluate",
                               const core::CancelToken& cancel = core::CancelToken::none());

// The reason word the polling pass and the action executor report.
inline std::string rpa_timeout_reason(const RpaEvaluateTimeout& e) {
  return "rpa_evaluate_timeout_" + e.label();
}

}  // namespace korvana::browser
