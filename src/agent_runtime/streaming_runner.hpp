// The streaming agent loop: the rules of AgentRunner, with the model's text
// handed to the caller piece by piece as it arrives, and one closing
// "result" event. A reply without tool calls always ends the run "done",
// "length" included (no re-prompt). A stream that ends without a final
// reply counts as an LLM failure.
//
//   StreamingAgentRunner runner(chat_with_tools_stream_call(), {.max_turns = 3});
//   runner.run_stream(request, [&](const AgentEvent& e) { ... });
#pragma once
#include "src/agent_runtime/types.hpp"

namespace korvana::agent_runtime {

class StreamingAgentRunner {
 public:
  explicit StreamingAgentRunner(StreamLLMCall llm_call_stream, RunnerSettings settings = {});

  // Calls `on_event` with {"delta", content} for every text piece of every
  // turn in arrival order, then exactly once with {"result", result}, also
  // after an LLM failure; returns the same result. A failure thrown by
  // `on_event` (and core::Cancelled) reaches the caller, with no result
  // event.
  AgentResult run_stream(const RunRequest& request, const AgentEventHandler& on_event) const;

  StreamLLMCall llm_call_stream;
  RunnerSettings settings;
};

// Builds one streaming runner and forwards every event.
AgentResult run_agent_stream(StreamLLMCall llm_call_stream, const RunRequest& request,
                             const AgentEventHandler& on_event,
                             const RunnerSettings& settings = {});

}  // namespace korvana::agent_runtime
