// The tool executor: runs the tool calls of one agent turn and turns every
// outcome, failures included, into a ToolResult. Nothing raises into the
// caller except cancellation of the whole run (core::Cancelled).
//
// Each call: look the tool up (canonical name or alias), pass the
// permission gate, parse and check the arguments, the tool's own
// validate_input and check_permissions, then the pre-tool guards, then the
// call under its time limit (the larger of 0.5 s and timeout_ms). The
// output is normalised to a map and cut to max_result_size_chars.
//
// Calls are split, in order, into runs of consecutive calls of the same
// concurrency safety; a safe run of two or more calls runs in parallel (at
// most max_concurrency at once) and yields in completion order; every other
// run is sequential in the model's order. A run finishes before the next
// starts.
//
//   RunToolsOptions opts;
//   opts.policy = PermissionPolicy{.always_allow_destructive = true};
//   for (const ToolResult& r : run_tools(uses, turn_ctx, opts)) ...
#pragma once
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/permission.hpp"
#include "src/agent/registry.hpp"
#include "src/agent/tool.hpp"
#include "src/core/cancel.hpp"

namespace korvana::agent {

// Monotonic time for the executor: call durations and the wait for a call
// to finish. Tests replace it to reach a time limit without waiting.
class ExecClock {
 public:
  virtual ~ExecClock() = default;
  virtual core::SteadyClock::time_point now() = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `done()` holds
  // (true) or `until` passes (false). Throws core::Cancelled when `cancel`
  // fires first.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          const std::function<bool()>& done, core::SteadyClock::time_point until,
                          const core::CancelToken& cancel) = 0;
};
// The real clock; waits through core::wait_for_condition.
ExecClock& steady_exec_clock();

struct RunToolsOptions {
  Registry* registry = nullptr;            // nullptr: default_registry()
  std::optional<PermissionPolicy> policy;  // nothing: the default policy
  int max_concurrency = 10;
  core::CancelToken cancel = core::CancelToken::none();  // the whole run's
  ExecClock* clock = nullptr;                            // nullptr: the real clock
};

// The cancellation of the whole run while its calls ran: `finished` holds
// the results of the calls that ended before it (a call in flight at the
// cancel is not among them).
class ToolsCancelled : public core::Cancelled {
 public:
  explicit ToolsCancelled(std::vector<ToolResult> finished)
      : core::Cancelled("agent run cancelled"),
        finished_(std::make_shared<const std::vector<ToolResult>>(std::move(finished))) {}
  const std::vector<ToolResult>& finished() const { return *finished_; }

 private:
  std::shared_ptr<const std::vector<ToolResult>> finished_;  // shared: copies never throw
};

// One result per call: sequential runs in call order, parallel runs in
// completion order. Throws ToolsCancelled when `options.cancel` fires
// (after the calls in flight have been told to stop).
std::vector<ToolResult> run_tools(const std::vector<ToolUse>& uses, const ToolContext& ctx,
                                  const RunToolsOptions& options = {});

// Characters of a refused call's arguments or tool name echoed back (in a
// failure's detail, in the conversation the model sees next).
inline constexpr size_t kEchoChars = 300;
// The arguments as an echo shows them: whole when their text has at most
// kEchoChars characters, else its first kEchoChars characters marked as cut
// ("…（已截断，共 N 字符）").
Json echo_arguments(const Json& arguments);
// A tool name as an echo shows it, cut the same way.
std::string echo_name(std::string_view name);

// Seconds a call may take: the larger of 0.5 and timeout_ms / 1000.
double call_time_limit_s(const ToolDef& def);

// The unqualified class name of an exception ("HttpStatusError"), for
// failure texts of the form "<Type>: <message>".
std::string error_type_name(const std::exception& e);

}  // namespace korvana::agent
