/*
 * Turns a batch of requested tool calls into results, holding failures as data rather than
 * exceptions. run_tools groups neighbouring calls by concurrency safety and hands them to one
 * ToolCallRunner, directly or through run_parallel_batch. In the runner, execute takes a call
 * through lookup, gate, argument checks and guards, and call_with_limit then runs it on a thread
 * of its own. That thread and the waiting caller meet in a shared ToolCallState. Cancellation of
 * the whole run travels as an exception up to run_tools, which attaches the results gathered so
 * far.
 */
#include "src/agent/orchestrator.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "src/agent/guards.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::agent {
namespace {

auto& orchestrator_log() {
  static auto l = core::logger("src.agent.orchestrator");
  return l;
}

// Callers test the length first; the count in the marker is that of the full text, so 450
// characters give the first 300 and "共 450 字符".
std::string echo_cut(const std::string& text) {
  const size_t size = core::utf8_length(text);
  return core::utf8_prefix(text, kEchoChars) + "…（已截断，共 " + std::to_string(size) + " 字符）";
}

class SteadyExecClock : public ExecClock {
 public:
  core::SteadyClock::time_point now() override { return core::SteadyClock::now(); }
  // Turns the deadline exception into false; a cancellation is not caught here and reaches the
  // caller.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& done, core::SteadyClock::time_point until,
                  const core::CancelToken& cancel) override {
    try {
      core::wait_for_condition(cv, lock, done, cancel, core::Deadline(until));
      return true;
    } catch (const core::DeadlineExceeded&) {
      return false;
    }
  }
};

// What the tool's thread hands back; shared so that a call abandoned at
// its time limit can still finish safely.
struct ToolCallState {
  // Guards the fields below while the worker may still be running; `done` is set last, under the
  // same lock, so a waiter that sees it also sees the output or the error.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Json output;
  std::exception_ptr error;
};

// Holds references only, so the context and options given to run_tools must outlive it. Parallel
// workers share one instance; per-call state lives in locals of execute.
class ToolCallRunner {
 public:
  ToolCallRunner(const ToolContext& ctx, const RunToolsOptions& options)
      : ctx_(ctx),
        options_(options),
        registry_(options.registry ? *options.registry : default_registry()),
        clock_(options.clock ? *options.clock : steady_exec_clock()) {}

  // An unknown name counts as unsafe, so it takes the sequential path and gets its NOT_FOUND
  // result from execute.
  bool is_safe(const ToolUse& use) const {
    auto tool = registry_.get(use.name);
    return tool && tool->def().is_concurrency_safe;
  }

  ToolResult execute(const ToolUse& use) {
    // Outside the try blocks, so a run that is already cancelled starts no further call and leaves
    // no failure result for it.
    options_.cancel.check();
    // Taken before the gates, so their time counts both in the reported duration and against the
    // time limit.
    const auto start = clock_.now();
    auto elapsed_ms = [&] {
      return static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count());
    };
    auto fail = [&](ToolErrorKind kind, std::string message, Json detail = nullptr) {
      return ToolResult::fail(use.id, echo_name(use.name),
                              ToolError{kind, std::move(message), std::move(detail)}, elapsed_ms());
    };

    auto tool = registry_.get(use.name);
    if (!tool) {
      auto names = registry_.names();
      // Keeps the failure detail short: with 35 registered tools it lists the first 20 in
      // registration order.
      if (names.size() > 20) names.resize(20);
      return fail(ToolErrorKind::NOT_FOUND, "未知工具 name=" + echo_name(use.name),
                  Json{{"available", names}});
    }
    const ToolDef& def = tool->def();
    // A copy, because ctx_ is shared by calls that may run at the same time and the id belongs to
    // this one.
    ToolContext call_ctx = ctx_;
    call_ctx.tool_use_id = use.id;

    PermissionResult gate = evaluate(def, call_ctx, options_.policy);
    // An ask is refused just like a deny; the reason text tells the two apart.
    if (gate.decision != PermissionDecision::kAllow)
      return fail(
          ToolErrorKind::PERMISSION_DENIED,
          gate.reason.value_or(gate.decision == PermissionDecision::kDeny ? "denied" : "ask_human"),
          gate.detail);

    Json args;
    try {
      // Text arguments are parsed by the tool, while structured ones only need checking. Null
      // stands for a call without arguments and becomes an empty object.
      if (use.arguments.is_string()) {
        args = tool->parse_arguments(use.arguments.get<std::string>());
      } else {
        args = use.arguments.is_null() ? Json::object() : use.arguments;
        tool->check_arguments(args);
      }
    } catch (const std::exception& e) {
      return fail(ToolErrorKind::INVALID_INPUT, std::string("参数校验失败: ") + e.what(),
                  Json{{"raw_args", echo_arguments(use.arguments)}});
    }

    try {
      Check valid = tool->validate_input(args, call_ctx);
      if (!valid.ok)
        return fail(ToolErrorKind::INVALID_INPUT,
                    valid.message.value_or("validate_input rejected"));
      Check allowed = tool->check_permissions(args, call_ctx);
      if (!allowed.ok)
        return fail(ToolErrorKind::PERMISSION_DENIED,
                    allowed.message.value_or("check_permissions rejected"));

      // Uses the canonical def.name, not the alias the call may have come in under, so the guards'
      // prefixes match whichever spelling was used.
      GuardContext guard_ctx{ctx_.tenant_id, ctx_.owner_user_id, def.name, tool->quota_action_of(args),
                             ctx_.extras.is_object() ? ctx_.extras : Json::object()};
      if (auto denied = first_denial(run_all_guards(guard_ctx))) {
        Json detail = {{"guard", guard_name_value(denied->guard)}};
        // Merges the guard's own details beside its name, giving one flat object.
        for (const auto& [k, v] : denied->decision_reason.items()) detail[k] = v;
        return fail(ToolErrorKind::PERMISSION_DENIED, denied->message, detail);
      }

      const double limit_s = call_time_limit_s(def);
      // The limit runs from `start`: with a 2 s limit and 0.3 s spent on checks, the wait for the
      // tool lasts at most 1.7 s.
      std::optional<Json> output = call_with_limit(tool, args, call_ctx, start, limit_s);
      if (!output)
        return fail(ToolErrorKind::TIMEOUT,
                    "tool call timeout after " + core::format_float(limit_s) + "s");

      // Results are objects from here on: an output of 5 becomes {"value": 5}.
      Json out = output->is_object() ? std::move(*output) : Json{{"value", *output}};
      bool truncated = false;
      std::string text = dump_stored(out);
      const size_t size = core::utf8_length(text);
      // A negative maximum is raised to 0 before the cast, since as size_t it would turn into a
      // huge limit.
      const auto max = static_cast<size_t>(std::max<int64_t>(0, def.max_result_size_chars));
      if (size > max) {
        // Replaces the whole output, as cut JSON text would no longer parse. With a maximum of 10
        // and 25 characters of text, _size is 25 and _preview holds the first 10. The result still
        // counts as a success.
        out = Json{{"_truncated", true},
                   {"_size", size},
                   {"_max", def.max_result_size_chars},
                   {"_preview", core::utf8_prefix(text, max)}};
        truncated = true;
      }
      ToolResult r = ToolResult::ok(use.id, use.name, std::move(out), elapsed_ms());
      r.truncated = truncated;
      return r;
    } catch (const ToolFailure& e) {
      // A failure the tool raised deliberately keeps its own kind, message and detail instead of
      // becoming INTERNAL.
      ToolError error = e.error();
      return fail(error.kind, std::move(error.message), std::move(error.detail));
    } catch (const core::Cancelled& e) {
      // Only the cancellation of the whole run leaves the executor; a tool
      // stopped by anything else failed.
      if (options_.cancel.cancelled()) throw;
      orchestrator_log()->error("[toolbus.orchestrator] tool={} 内部异常: {}", use.name, e.what());
      return fail(ToolErrorKind::INTERNAL, std::string("Cancelled: ") + e.what(),
                  Json{{"raw_args", echo_arguments(use.arguments)}});
    } catch (const std::exception& e) {
      orchestrator_log()->error("[toolbus.orchestrator] tool={} 内部异常: {}", use.name, e.what());
      return fail(ToolErrorKind::INTERNAL, error_type_name(e) + ": " + e.what(),
                  Json{{"raw_args", echo_arguments(use.arguments)}});
    }
  }

 private:
  // The tool's output, or nothing when the limit passed first. The call
  // runs on its own thread under the caller's tenant, with a token that is
  // cancelled at the limit or when the run is cancelled; a call left behind
  // at its limit finishes on its own and its output is dropped.
  std::optional<Json> call_with_limit(const std::shared_ptr<Tool>& tool, const Json& args,
                                      const ToolContext& ctx,
                                      core::SteadyClock::time_point start, double limit_s) {
    const auto limit = std::chrono::duration_cast<core::SteadyClock::duration>(
        std::chrono::duration<double>(limit_s));
    // A token of its own lets a timeout stop this call without cancelling the run; the callback
    // below passes a cancel of the run down to it.
    core::CancelToken call_token;
    auto forward = options_.cancel.on_cancel([call_token]() mutable { call_token.cancel(); });
    ToolContext call_ctx = ctx;
    call_ctx.cancel = call_token;
    // Based on the real clock even when clock_ is replaced, because the tool's side does not see
    // clock_.
    call_ctx.deadline = core::Deadline(core::SteadyClock::now() + limit);

    auto state = std::make_shared<ToolCallState>();
    // Captures by value, so a detached worker never touches this stack frame after the function
    // has returned.
    std::thread worker = context::spawn([state, tool, args, call_ctx] {
      Json out;
      std::exception_ptr error;
      try {
        out = tool->call(args, call_ctx, ProgressFn{});
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is stored and
        // rethrown on the caller's side.
        error = std::current_exception();
      }
      std::lock_guard lock(state->mu);
      state->output = std::move(out);
      state->error = error;
      state->done = true;
      state->cv.notify_all();
    });

    bool finished = false;
    try {
      std::unique_lock lock(state->mu);
      finished = clock_.wait_until(
          state->cv, lock, [&] { return state->done; }, start + limit, options_.cancel);
    } catch (...) {
      // Reached when the run is cancelled during the wait. The thread is detached because joining
      // could block on a tool that ignores its token, and destroying a joinable std::thread
      // terminates the process.
      call_token.cancel();
      worker.detach();
      throw;
    }
    if (!finished) {
      call_token.cancel();
      worker.detach();
      return std::nullopt;
    }
    // The worker has already set `done`, so this join is brief; after it the state can be read
    // without the lock.
    worker.join();
    if (state->error) std::rethrow_exception(state->error);
    return std::move(state->output);
  }

  const ToolContext& ctx_;
  const RunToolsOptions& options_;
  Registry& registry_;
  ExecClock& clock_;
};

// Runs uses[begin, end) on up to `limit` threads; results in completion
// order. The first exception (cancellation) is rethrown after every worker
// has stopped.
void run_parallel_batch(ToolCallRunner& runner, const std::vector<ToolUse>& uses, size_t begin,
                        size_t end, size_t limit, std::vector<ToolResult>& out) {
  // Guards `next`, `failure` and `out`. It is not held during execute, or the calls would run one
  // at a time.
  std::mutex mu;
  size_t next = begin;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(mu);
        // After a failure no worker claims another call, though calls already claimed run to their
        // end.
        if (next >= end || failure) return;
        index = next++;
      }
      try {
        ToolResult r = runner.execute(uses[index]);
        std::lock_guard lock(mu);
        out.push_back(std::move(r));
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  // No more threads than calls: 3 calls under a limit of 10 start 3 threads, 25 calls start 10
  // that share the rest.
  const size_t count = std::min(limit, end - begin);
  for (size_t i = 0; i < count; ++i) workers.push_back(context::spawn(work));
  // Join all before rethrowing, since the workers use this frame's locals by reference.
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Json echo_arguments(const Json& arguments) {
  // String arguments are measured as they stand, without JSON quoting; short arguments keep their
  // JSON type in the echo.
  const std::string text =
      arguments.is_string() ? arguments.get<std::string>() : dump_stored(arguments);
  if (core::utf8_length(text) <= kEchoChars) return arguments;
  return echo_cut(text);
}

std::string echo_name(std::string_view name) {
  const std::string text(name);
  if (core::utf8_length(text) <= kEchoChars) return text;
  return echo_cut(text);
}

ExecClock& steady_exec_clock() {
  static SteadyExecClock clock;
  return clock;
}

double call_time_limit_s(const ToolDef& def) {
  // A timeout_ms of 1500 gives 1.5 s; 200, 0 or a negative value gives 0.5 s.
  return std::max(0.5, static_cast<double>(def.timeout_ms) / 1000.0);
}

std::string error_type_name(const std::exception& e) {
  // std::exception is polymorphic, so typeid yields the thrown object's dynamic type, not the base
  // class.
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the buffer goes back through free, which accepts
  // null.
  std::free(demangled);
  // Drop namespaces, keeping template arguments whole.
  size_t depth = 0, cut = 0;
  // Remembers the position after the last "::" outside angle brackets: "a::Box<b::C>" gives
  // "Box<b::C>", not "C>".
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>' && depth) --depth;
    if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}

std::vector<ToolResult> run_tools(const std::vector<ToolUse>& uses, const ToolContext& ctx,
                                  const RunToolsOptions& options) {
  ToolCallRunner runner(ctx, options);
  // Zero or a negative setting becomes 1; without a worker a parallel batch would return no
  // results.
  const size_t limit = static_cast<size_t>(std::max(1, options.max_concurrency));
  // Declared outside the try and filled by reference, so finished results survive a cancellation
  // in the middle of a batch.
  std::vector<ToolResult> out;
  out.reserve(uses.size());
  size_t i = 0;
  try {
    while (i < uses.size()) {
      const bool safe = runner.is_safe(uses[i]);
      // Extends the run while safety stays the same: safe, safe, unsafe, safe splits into a
      // parallel pair and two single calls.
      size_t j = i + 1;
      while (j < uses.size() && runner.is_safe(uses[j]) == safe) ++j;
      if (safe && j - i >= 2) {
        run_parallel_batch(runner, uses, i, j, limit, out);
      } else {
        for (size_t k = i; k < j; ++k) out.push_back(runner.execute(uses[k]));
      }
      i = j;
    }
  } catch (const core::Cancelled&) {
    // What already ran stays on record with the cancel.
    throw ToolsCancelled(std::move(out));
  }
  return out;
}

}  // namespace korvana::agent
