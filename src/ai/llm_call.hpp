// The LLM callables an agent run is given: the plain call and the streaming
// call. The loop, the context middleware and the run services all speak
// these, so they live with the chat client, below each of them.
#pragma once
#include <functional>

#include "src/ai/llm_client.hpp"
#include "src/ai/llm_response.hpp"
#include "src/core/json.hpp"

namespace korvana::ai {

// The plain loop's LLM call: the whole message list, the exported tool
// schemas (possibly empty) and further options ("model", "temperature",
// "max_tokens", "tool_choice", "enable_thinking", ...). Throws on failure.
using LLMCall = std::function<LLMResponse(const Json& messages, const Json& tools, const Json& kwargs)>;
// The streaming loop's call: hands any number of "delta" events, then one
// "final" event, to `on_event`; throws on failure.
using StreamLLMCall = std::function<void(const Json& messages, const Json& tools,
                                         const Json& kwargs, const StreamHandler& on_event)>;

}  // namespace korvana::ai
