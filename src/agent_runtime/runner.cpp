/*
 * Adapts a non-streaming LLM call to the shared turn loop: run adds the runner's llm_kwargs to the
 * call and leaves turns, tools and limits to detail::run_loop.
 */
#include "src/agent_runtime/runner.hpp"

#include "src/agent_runtime/loop.hpp"

namespace korvana::agent_runtime {

AgentRunner::AgentRunner(LLMCall call, RunnerSettings s)
    : llm_call(std::move(call)), settings(std::move(s)) {}

AgentResult AgentRunner::run(const RunRequest& request) const {
  detail::LoopSpec spec;
  // Capturing this is enough: the spec is a local of run.
  spec.call_llm = [this](const Json& messages, const Json& tools) {
    return llm_call(messages, tools, settings.llm_kwargs);
  };
  spec.reprompt_on_length = true;
  spec.tag = "[agent_runtime.run]";
  spec.llm_failure_words = "LLM call failed";
  return detail::run_loop(spec, settings, request);
}

AgentResult run_agent(LLMCall llm_call, const RunRequest& request, const RunnerSettings& settings) {
  return AgentRunner(std::move(llm_call), settings).run(request);
}

}  // namespace korvana::agent_runtime
