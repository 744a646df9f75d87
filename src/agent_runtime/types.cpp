/*
 * Turns the run records and events into JSON and wraps the chat client as callables for the loop.
 * AgentResult::to_dict builds on AgentTurn::to_dict, and a result event builds on
 * AgentResult::to_dict, so a changed key shows in the outer records as well.
 */
#include "src/agent_runtime/types.hpp"

namespace korvana::agent_runtime {
namespace {

// Keeps a missing text apart from an empty one: nothing becomes null, while "" stays "".
Json runtime_opt_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

const char* status_value(RunStatus status) {
  switch (status) {
    case RunStatus::kRunning:
      return "running";
    case RunStatus::kDone:
      return "done";
    case RunStatus::kFailed:
      return "failed";
    case RunStatus::kMaxTurnsReached:
      return "max_turns_reached";
    case RunStatus::kLlmError:
      return "llm_error";
    case RunStatus::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "failed";
}

Json AgentTurn::to_dict() const {
  Json calls = Json::array();
  for (const auto& c : assistant_tool_calls) calls.push_back(c.to_dict());
  return Json{{"turn_index", turn_index},
              {"assistant_content", runtime_opt_text(assistant_content)},
              {"assistant_tool_calls", std::move(calls)},
              {"finish_reason", runtime_opt_text(finish_reason)},
              {"tool_results", tool_results},
              {"duration_ms", duration_ms},
              {"model", model}};
}

Json AgentResult::to_dict() const {
  Json turn_list = Json::array();
  for (const auto& t : turns) turn_list.push_back(t.to_dict());
  return Json{{"agent_run_id", agent_run_id},
              {"trigger", trigger},
              {"status", status_value(status)},
              {"final_response", runtime_opt_text(final_response)},
              {"turns", std::move(turn_list)},
              {"total_duration_ms", total_duration_ms},
              {"total_prompt_tokens", total_prompt_tokens},
              {"total_completion_tokens", total_completion_tokens},
              {"error", runtime_opt_text(error)},
              {"agent_id", runtime_opt_text(agent_id)},
              {"invocation_trigger", runtime_opt_text(invocation_trigger)},
              {"parent_agent_id", runtime_opt_text(parent_agent_id)}};
}

Json AgentEvent::to_dict() const {
  // A result event without a result still has the key, with null. Every other type is written with
  // its content.
  if (type == "result")
    return Json{{"type", type}, {"result", result ? result->to_dict() : Json()}};
  return Json{{"type", type}, {"content", content}};
}

// The token is captured by value, so the callable can outlive this call. The kwargs are read again
// on each LLM call.
LLMCall chat_with_tools_call(core::CancelToken cancel) {
  return [cancel](const Json& messages, const Json& tools, const Json& kwargs) {
    ai::ToolChatOptions options = ai::tool_options_from_json(kwargs);
    // Set after the kwargs are read, so the token given to the factory is the one used.
    options.cancel = cancel;
    return ai::chat_with_tools(messages, tools, options);
  };
}

StreamLLMCall chat_with_tools_stream_call(core::CancelToken cancel) {
  return [cancel](const Json& messages, const Json& tools, const Json& kwargs,
                  const ai::StreamHandler& on_event) {
    ai::ToolChatOptions options = ai::tool_options_from_json(kwargs);
    // As in the non-streaming call, the captured token is set last.
    options.cancel = cancel;
    ai::chat_with_tools_stream(messages, tools, options, on_event);
  };
}

}  // namespace korvana::agent_runtime
