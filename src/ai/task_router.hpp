// Per-task LLM routes. LLM_TASK_ROUTING (a JSON object, task type → route,
// read at every use) names a route per task: "deepseek", or a provider
// prefix ("openrouter:", "siliconflow:") and a model id. Other providers are
// configured and reported but never used: every task goes through chat().
#pragma once
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/ai/llm_client.hpp"
#include "src/core/json.hpp"

namespace korvana::ai {

// Every attempt of chat_for_task failed; `last_error()` is the last failure.
class TaskRetriesExhausted : public std::runtime_error {
 public:
  TaskRetriesExhausted(std::exception_ptr last, const std::string& what)
      : std::runtime_error(what), last_(std::move(last)) {}
  const std::exception_ptr& last_error() const { return last_; }

 private:
  std::exception_ptr last_;
};

// The route configured for `task_type` ("deepseek" when unset, missing or
// when the table is not a JSON object; the latter logs a warning).
std::string route_for_task(std::string_view task_type);

// chat() for a task. The whole call is retried on any failure: at most 3
// attempts, waits of 1 s and 2 s (the chat client's retry sleep). Throws
// TaskRetriesExhausted after the third failure; Cancelled passes through.
std::string chat_for_task(std::string_view task_type, const Json& messages,
                          const ChatOptions& options = {});

// {"default": "deepseek", "task_overrides": the parsed table ({} when unset
// or not a JSON object), "concurrency": LLM_CONCURRENCY (5), "model_fast",
// "model_reasoner"}.
Json list_routes();

}  // namespace korvana::ai
