/*
 * Reads the per-task route from the environment and sends each task through chat(), whatever that
 * route says. chat_for_task asks route_for_task, which parses the table again through
 * routing_table, logs a route other than the default, then repeats chat() until it succeeds or the
 * attempts run out. list_routes reports the same table beside the model settings. A bad table
 * stops no task: both readers catch the error and fall back.
 */
#include "src/ai/task_router.hpp"

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::ai {
namespace {

auto task_router_log() { return core::logger("src.ai.router"); }

constexpr int kAttempts = 3;

// The routing table, or nothing when unset/empty; throws on a bad table.
std::optional<Json> routing_table() {
  std::string raw(core::trim(env::get_or("LLM_TASK_ROUTING")));
  if (raw.empty()) return std::nullopt;
  // Malformed text becomes a discarded value, which is no object either, so broken JSON and valid
  // JSON such as [1] end in the same exception.
  Json table = parse_json_or(raw, Json::value_t::discarded);
  if (!table.is_object())
    throw std::invalid_argument("LLM_TASK_ROUTING is not a JSON object: " + raw);
  return table;
}

}  // namespace

std::string route_for_task(std::string_view task_type) {
  try {
    auto table = routing_table();
    if (!table) return "deepseek";
    auto it = table->find(std::string(task_type));
    // An entry that is not a string, such as {"x": 3}, counts as missing and gives the default
    // without a warning.
    if (it == table->end() || !it->is_string()) return "deepseek";
    return it->get<std::string>();
  } catch (const std::exception& e) {
    task_router_log()->warn("[router] LLM_TASK_ROUTING 解析失败，全部 fallback DeepSeek: {}",
                            e.what());
    return "deepseek";
  }
}

std::string chat_for_task(std::string_view task_type, const Json& messages,
                          const ChatOptions& options) {
  std::string route = route_for_task(task_type);
  if (route != "deepseek")
    task_router_log()->info(
        "[router] task={} 配置 provider={}，但架构强制走 server proxy（DeepSeek）", task_type,
        route);
  for (int attempt = 1;; ++attempt) {
    try {
      return chat(messages, options);
    } catch (const std::exception& e) {
      // The exception pointer is taken while the handler is still active, so the caller can
      // inspect or rethrow the original failure.
      if (attempt >= kAttempts)
        throw TaskRetriesExhausted(std::current_exception(),
                                   "RetryError: task " + std::string(task_type) + " failed after " +
                                       std::to_string(kAttempts) + " attempts: " + e.what());
      // Waits 1000 << 0 = 1000 ms after the first failure and 1000 << 1 = 2000 ms after the
      // second; the third throws above. The 10000 ms cap would first apply after a fifth failure
      // (16000 ms), so it matters only if kAttempts grows.
      long long ms = std::min<long long>(10000, 1000LL << (attempt - 1));
      retry_sleep()(std::chrono::milliseconds(ms), options.cancel);
    }
  }
}

Json list_routes() {
  Json overrides = Json::object();
  try {
    // When routing_table throws, the assignment never happens and the overrides stay an empty
    // object.
    if (auto table = routing_table()) overrides = *table;
  } catch (const std::exception&) {
    // An unparseable table is reported as empty.
  }
  const auto& cfg = config::config();
  Json out;
  out["default"] = "deepseek";
  out["task_overrides"] = std::move(overrides);
  out["concurrency"] = env::get_int("LLM_CONCURRENCY", 5);
  out["model_fast"] = cfg.model_fast;
  out["model_reasoner"] = cfg.model_reasoner;
  return out;
}

}  // namespace korvana::ai
