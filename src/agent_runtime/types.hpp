// The agent loop's records: the run statuses, the trace of one turn, the
// run record that callers store, the LLM callables the loop is given and
// the events of the streaming loop.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/orchestrator.hpp"
#include "src/agent/permission.hpp"
#include "src/agent/registry.hpp"
#include "src/agent/tool.hpp"
#include "src/ai/llm_call.hpp"
#include "src/ai/llm_client.hpp"
#include "src/ai/llm_response.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::agent_runtime {

// The loop ends in kDone, kLlmError, kMaxTurnsReached or, past its prompt
// budget, kFailed; kRunning and kCancelled belong to callers that store
// runs.
enum class RunStatus { kRunning, kDone, kFailed, kMaxTurnsReached, kLlmError, kCancelled };
// "running", "done", "failed", "max_turns_reached", "llm_error", "cancelled".
const char* status_value(RunStatus status);

// The source of a run, so that traces can be grouped. The loop's trigger
// is free text; callers pass one of these or a task word of their own.
namespace invocation_trigger {
inline constexpr std::string_view kUserSlash = "user-slash";
inline constexpr std::string_view kAgentProactive = "agent-proactive";
inline constexpr std::string_view kNestedSkill = "nested-skill";
inline constexpr std::string_view kSystemCron = "system-cron";
inline constexpr std::string_view kHrOndemand = "hr-ondemand";
inline constexpr std::string_view kInboundEvent = "inbound-event";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace invocation_trigger

// The trace of one turn.
struct AgentTurn {
  int turn_index = 0;                            // from 1
  std::optional<std::string> assistant_content;  // null for a failed LLM call
  std::vector<ai::LLMToolCall> assistant_tool_calls;
  std::optional<std::string> finish_reason;  // "error" for a failed LLM call
  // One entry per tool call, in the model's order: {"tool_use_id", "name",
  // "success", "duration_ms", "output", "error", "truncated"}.
  Json tool_results = Json::array();
  int64_t duration_ms = 0;
  std::string model;

  // {"turn_index", "assistant_content", "assistant_tool_calls",
  // "finish_reason", "tool_results", "duration_ms", "model"}
  Json to_dict() const;
};

// The run record; JSON-safe through to_dict.
struct AgentResult {
  std::string agent_run_id;  // 16 lower-case hexadecimal characters
  std::string trigger;
  RunStatus status = RunStatus::kRunning;
  std::optional<std::string> final_response;  // only when "done"
  std::vector<AgentTurn> turns;
  int64_t total_duration_ms = 0;
  int64_t total_prompt_tokens = 0;
  int64_t total_completion_tokens = 0;
  std::optional<std::string> error;
  // Left null by the loop; for callers.
  std::optional<std::string> agent_id;
  std::optional<std::string> invocation_trigger;
  std::optional<std::string> parent_agent_id;

  // The twelve fields in this order, status as its text.
  Json to_dict() const;
};

// The LLM callables of the loop (defined with the chat client).
using ai::LLMCall;
using ai::StreamLLMCall;

// The chat client's chat_with_tools / chat_with_tools_stream as loop calls;
// `kwargs` are read by ai::tool_options_from_json.
LLMCall chat_with_tools_call(core::CancelToken cancel = core::CancelToken::none());
StreamLLMCall chat_with_tools_stream_call(core::CancelToken cancel = core::CancelToken::none());

// An event of the streaming loop: {"type": "delta", "content"} for every
// text piece, then {"type": "result", "result"} exactly once, last.
struct AgentEvent {
  std::string type;
  std::string content;
  std::optional<AgentResult> result;
  Json to_dict() const;
};
using AgentEventHandler = std::function<void(const AgentEvent&)>;

// The cancellation of a run, carrying its trace so far (status
// "cancelled"): the turns that ended, and the turn the cancel cut with the
// calls that finished before it; the calls it stopped or never started
// fail with "运行已取消".
class RunCancelled : public core::Cancelled {
 public:
  explicit RunCancelled(AgentResult partial)
      : core::Cancelled("agent run cancelled"),
        partial_(std::make_shared<const AgentResult>(std::move(partial))) {}
  const AgentResult& partial() const { return *partial_; }

 private:
  std::shared_ptr<const AgentResult> partial_;  // shared: copies never throw
};

// What a run is asked to do.
struct RunRequest {
  std::string trigger;
  agent::ToolContext ctx;
  std::string system_prompt;
  std::string user_query;
  // Export filters of the registry; nothing exports every tool.
  std::optional<agent::ExportFilter> tools_filter;
};

// The name under which the prompt budget is configured, used in the text
// of a run that ends on it.
inline constexpr std::string_view kPromptBudgetSetting = "AGENT_MAX_PROMPT_CHARS";

// The limits and collaborators of a runner.
struct RunnerSettings {
  agent::Registry* registry = nullptr;                       // nullptr: the process-wide registry
  std::optional<agent::PermissionPolicy> permission_policy;  // nothing: the default
  int max_turns = 8;
  Json llm_kwargs = Json::object();
  int max_concurrency = 10;  // parallel safe tool calls within a turn
  // Tool calls run per turn; each call past it gets the failed result
  // "本轮工具调用超过上限 N，未执行". 0: no cap.
  int max_tool_calls_per_turn = 0;
  // Characters of one request (messages and tool schemas as sent); a turn
  // whose request would be larger ends the run "failed", naming the budget
  // (AGENT_MAX_PROMPT_CHARS) and its value. 0: no budget.
  int64_t max_prompt_chars = 0;
  // Cancelling stops the run with RunCancelled (a core::Cancelled), which
  // reaches the caller with the trace so far.
  core::CancelToken cancel = core::CancelToken::none();
  agent::ExecClock* exec_clock = nullptr;  // nullptr: the real clock
};

}  // namespace korvana::agent_runtime
