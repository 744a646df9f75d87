// The agent loop: one task as a bounded conversation between an LLM and
// the tool bus. Each turn the model answers in text (the run ends "done")
// or asks for tool calls, which run_tools executes under the runner's
// permission policy and the pre-tool guards; the results go back to the
// model for the next turn. The loop never writes to the database: it
// returns the run record and the caller stores it or acts on it.
//
// Ends: "done" (a reply without tool calls; a "length" finish is re-prompted
// instead), "llm_error" (the LLM call threw; the failed turn is recorded),
// "max_turns_reached", "failed" (the next request would pass the prompt
// budget, RunnerSettings::max_prompt_chars). Tool failures never end a run;
// calls past the per-turn cap fail one by one without running. core::Cancelled and
// failures outside the LLM call and the tools reach the caller.
//
//   AgentRunner runner(chat_with_tools_call(), {.max_turns = 6});
//   AgentResult r = runner.run({.trigger = "hr-ondemand", .ctx = ctx,
//                               .system_prompt = sys, .user_query = q});
#pragma once
#include "src/agent_runtime/types.hpp"

namespace korvana::agent_runtime {

class AgentRunner {
 public:
  explicit AgentRunner(LLMCall llm_call, RunnerSettings settings = {});

  // Independent per call: its own messages, turns and totals. A context
  // without a run id gets a fresh 16-hex id, which every tool sees.
  AgentResult run(const RunRequest& request) const;

  LLMCall llm_call;
  RunnerSettings settings;
};

// Builds one runner and runs it once.
AgentResult run_agent(LLMCall llm_call, const RunRequest& request,
                      const RunnerSettings& settings = {});

}  // namespace korvana::agent_runtime
