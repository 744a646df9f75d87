// The turn loop shared by AgentRunner and StreamingAgentRunner. Not for
// direct use: the runners give it their LLM turn and their rules.
#pragma once
#include <functional>

#include "src/agent_runtime/types.hpp"

namespace korvana::agent_runtime::detail {

struct LoopSpec {
  // One LLM call over the whole message list and the tool schemas; throws
  // on failure.
  std::function<ai::LLMResponse(const Json& messages, const Json& tools)> call_llm;
  // A reply without tool calls that ended on "length" is re-prompted
  // instead of ending the run.
  bool reprompt_on_length = true;
  const char* tag = "[agent_runtime.run]";
  const char* llm_failure_words = "LLM call failed";
};

// Runs the loop; throws only RunCancelled (with the trace so far) and
// failures outside the LLM call and the tool runs.
AgentResult run_loop(const LoopSpec& spec, const RunnerSettings& settings,
                     const RunRequest& request);

}  // namespace korvana::agent_runtime::detail
