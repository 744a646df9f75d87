/*
 * Adapts a streaming LLM call to the same turn loop. For a turn, the lambda in run_stream forwards
 * text pieces to the caller's handler and gives the loop the final reply as if the call had not
 * streamed. The closing result event is sent after the loop has returned.
 */
#include "src/agent_runtime/streaming_runner.hpp"

#include <exception>
#include <stdexcept>

#include "src/agent_runtime/loop.hpp"

namespace korvana::agent_runtime {

StreamingAgentRunner::StreamingAgentRunner(StreamLLMCall call, RunnerSettings s)
    : llm_call_stream(std::move(call)), settings(std::move(s)) {}

AgentResult StreamingAgentRunner::run_stream(const RunRequest& request,
                                             const AgentEventHandler& on_event) const {
  // A failure of the caller's handler is not an LLM failure: it is kept
  // here and rethrown past the loop.
  std::exception_ptr handler_failure;
  detail::LoopSpec spec;
  spec.call_llm = [&](const Json& messages, const Json& tools) {
    std::optional<ai::LLMResponse> final_reply;
    try {
      llm_call_stream(messages, tools, settings.llm_kwargs, [&](const ai::StreamEvent& event) {
        if (event.type == "delta") {
          try {
            if (on_event) on_event(AgentEvent{"delta", event.content, std::nullopt});
          } catch (...) {
            handler_failure = std::current_exception();
            throw;
          }
        } else if (event.type == "final" && event.response) {
          final_reply = *event.response;  // a later final replaces an earlier one
        }
      });
    } catch (...) {
      // Prefers the handler's own exception, in case the stream call replaced it with another on
      // the way out.
      if (handler_failure) std::rethrow_exception(handler_failure);
      throw;
    }
    // Thrown inside call_llm, so the loop records it as a failed LLM call.
    if (!final_reply) throw std::runtime_error("stream 结束但未产出 final response");
    return *final_reply;
  };
  spec.reprompt_on_length = false;
  spec.tag = "[streaming_runner]";
  spec.llm_failure_words = "LLM stream failed";

  AgentResult result;
  try {
    result = detail::run_loop(spec, settings, request);
  } catch (...) {
    if (handler_failure) std::rethrow_exception(handler_failure);
    throw;
  }
  // The loop turns a throw from call_llm into an llm_error result and returns normally, so the
  // kept failure must be checked here too.
  if (handler_failure) std::rethrow_exception(handler_failure);
  // Outside the try: a throw from this call goes straight to the caller.
  if (on_event) on_event(AgentEvent{"result", "", result});
  return result;
}

AgentResult run_agent_stream(StreamLLMCall llm_call_stream, const RunRequest& request,
                             const AgentEventHandler& on_event, const RunnerSettings& settings) {
  return StreamingAgentRunner(std::move(llm_call_stream), settings).run_stream(request, on_event);
}

}  // namespace korvana::agent_runtime
