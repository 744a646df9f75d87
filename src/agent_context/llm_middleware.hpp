// LLM-call middleware: wraps an agent loop's LLM call in another of the
// same shape that, before each call, drops unanswered tool calls and
// orphaned tool results, estimates the conversation's tokens and, at the
// model's compaction threshold, lets a callback shrink the list for this
// one call. The caller's list is never changed, so each call starts again
// from the full history.
//
// Contract: the wrapper returns the inner call's reply unchanged and lets
// every inner error through; it never retries. Failed compactions and
// prompt-too-long errors count as consecutive failures; at 3 the decision
// answers "circuit_broken" and calls go ahead uncompacted until one
// succeeds. A failing callback never stops the call.
//
//   auto wrapped = wrap_llm_call(router_call, "deepseek/deepseek-v4",
//       make_default_compact_callback({.model_id = "deepseek/deepseek-v4",
//                                      .memory_store = get_default_memory_store(),
//                                      .llm_call = router_call, .run_id = run_id}));
//   AgentRunner runner(as_llm_call(wrapped), settings);
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/agent_context/compaction.hpp"
#include "src/ai/llm_call.hpp"

namespace korvana::agent_context {

// Gives the new list, or nothing to leave the list as it was; may throw.
using CompactCallback = std::function<std::optional<MessageList>(const MessageList& messages,
                                                                 const CompactDecision& decision)>;

class CompactedLLMCall {
 public:
  // `model_id`: the model whose budget applies, whatever model the inner
  // call later picks.
  CompactedLLMCall(ai::LLMCall inner, std::string model_id,
                   CompactCallback on_compact_needed = {}, bool auto_filter_incomplete = true);

  ai::LLMResponse operator()(const Json& messages, const Json& tools,
                             const Json& kwargs = Json::object());

  int consecutive_failures() const;
  std::optional<CompactDecision> last_decision() const;
  const std::string& model_id() const { return model_id_; }

 private:
  ai::LLMCall inner_;
  std::string model_id_;
  CompactCallback on_compact_needed_;
  bool auto_filter_incomplete_;
  mutable std::mutex mu_;
  int consecutive_failures_ = 0;
  std::optional<CompactDecision> last_decision_;
};

std::shared_ptr<CompactedLLMCall> wrap_llm_call(ai::LLMCall inner, std::string model_id,
                                                CompactCallback on_compact_needed = {},
                                                bool auto_filter_incomplete = true);
// The wrapper as the loop's call type; the wrapper's state is shared.
ai::LLMCall as_llm_call(std::shared_ptr<CompactedLLMCall> wrapped);

// Whether the error's text, lower-cased, holds one of "prompt is too long",
// "context length", "context_length_exceeded", "maximum context length",
// "string too long", "too many tokens".
bool is_prompt_too_long_error(std::string_view message);
bool is_prompt_too_long_error(const std::exception& error);

struct DefaultCompactSettings {
  std::string model_id{};  // the budget of the pass
  std::shared_ptr<memory::MemoryStore> memory_store{};
  int64_t max_tool_output_tokens = 2000;
  int64_t max_tool_result_keep_chars = 300;
  std::string cheap_model_id = kDefaultCheapModel;
  std::string summary_model_id = kDefaultSummaryModel;
  // Writes the L3 and L5 summaries; none: only L1, L2 and L4 act.
  ai::LLMCall llm_call{};
  std::string tenant_id{};  // tenant of L4's entries; empty: the current tenant
  std::string run_id{};     // prefix of L4's keys
};

// The five-layer pass as a compaction callback.
CompactCallback make_default_compact_callback(DefaultCompactSettings settings);

// A summarizer over `llm_call`: one user message asking for a five-section
// summary of the messages (role and first 500 characters of each), with
// the layer's model as "model". Logs and rethrows a failed call.
Summarizer make_llm_summarizer(ai::LLMCall llm_call);

}  // namespace korvana::agent_context
