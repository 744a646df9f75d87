/*
 * Estimates how many tokens messages and memory items take, derives a model's limits from its
 * context window, and decides whether a usage figure calls for compaction. The limits come from
 * one chain in build_token_budget: the window, less an output reserve, less fixed buffers. The
 * warning state and the compaction decision both start from that budget and from the environment
 * switches. The caller supplies the usage and the count of past failures, as no state is held
 * between calls.
 */
#include "src/agent_context/budget.hpp"

#include "src/agent_context/text_units.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::agent_context {
namespace {

struct BudgetModelRow {
  std::string_view id;
  int64_t context_window;
  int64_t max_output;
};

// The first row doubles as the fallback for unknown ids, so its place matters. Models are listed
// under more than one spelling because the lookup compares whole ids.
constexpr BudgetModelRow kModelTable[] = {
    {"deepseek/deepseek-v4", 1048576, 16384}, {"deepseek-v4", 1048576, 16384},
    {"deepseek-v4-flash", 1048576, 16384},    {"anthropic/claude-opus-4-7", 1048576, 16384},
    {"claude-opus-4.7", 1048576, 16384},      {"anthropic/claude-haiku-4-5", 200000, 8192},
    {"claude-haiku-4.5", 200000, 8192},
};

auto budget_log() { return core::logger("src.agent_context.budget"); }

const BudgetModelRow& budget_model_row(std::string_view model_id) {
  for (const auto& row : kModelTable)
    if (row.id == model_id) return row;
  // Runs only when no id matched exactly, so an exact spelling wins over one that differs in case.
  for (const auto& row : kModelTable)
    if (core::iequals(row.id, model_id)) return row;
  budget_log()->warn("[autocompact] 未知 model {}，fallback 到 deepseek/deepseek-v4 元数据",
                     model_id);
  return kModelTable[0];
}

bool budget_switch_on(std::string_view key) {
  auto value = env::get(key);
  if (!value) return false;
  const std::string v = core::lower(*value);
  return v == "true" || v == "1" || v == "yes";
}

int64_t budget_text_value_tokens(const Json& v) {
  // A string counts by its own characters, without JSON quotes. Other values count by their
  // serialized text: {"a":1} has 7 characters and gives 2.
  if (v.is_string()) return estimate_tokens(v.get_ref<const std::string&>());
  if (v.is_null()) return 0;
  return estimate_tokens(v.dump());
}

}  // namespace

int64_t estimate_message_tokens(const Json& message) {
  // The 4 is charged even for a value that is not an object. A message with 12 characters of
  // content gives 4 + 12 / 3 = 8.
  int64_t total = 4;
  if (!message.is_object()) return total;
  if (auto c = message.find("content"); c != message.end()) {
    if (c->is_string()) {
      total += estimate_tokens(c->get_ref<const std::string&>());
    } else if (c->is_array()) {
      // Only blocks with a string `text` add to the total; others count nothing. Each block is
      // rounded on its own.
      for (const auto& block : *c)
        if (block.is_object())
          if (auto t = block.find("text"); t != block.end() && t->is_string())
            total += estimate_tokens(t->get_ref<const std::string&>());
    }
  }
  if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      if (auto n = fn->find("name"); n != fn->end()) total += budget_text_value_tokens(*n);
      if (auto a = fn->find("arguments"); a != fn->end()) total += budget_text_value_tokens(*a);
    }
  }
  return total;
}

int64_t estimate_messages_tokens(const Json& messages) {
  int64_t total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) total += estimate_message_tokens(m);
  return total;
}

int64_t estimate_messages_tokens(const MessageList& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += m->tokens();
  return total;
}

int64_t estimate_memory_items_tokens(const std::vector<MemoryItem>& items) {
  int64_t total = 0;
  // 0 means that no estimate was kept. Cold memory stores characters / 3, which is 0 for a text of
  // one or two characters; the fallback turns that into 1.
  for (const auto& item : items)
    total += item.token_estimate != 0 ? item.token_estimate : estimate_tokens(item.content);
  return total;
}

bool is_auto_compact_enabled() {
  return !budget_switch_on("DISABLE_COMPACT") && !budget_switch_on("DISABLE_AUTO_COMPACT");
}

TokenBudget build_token_budget(std::string_view model_id) {
  const BudgetModelRow& row = budget_model_row(model_id);
  TokenBudget b;
  // Keeps the id as asked, even when the fallback row supplies the numbers.
  b.model_id = std::string(model_id);
  b.context_window = row.context_window;
  b.reserved_for_output = std::min(row.max_output, MAX_OUTPUT_TOKENS_FOR_SUMMARY);
  // Each step stops at 0, so a window smaller than its buffers gives no negative limit. A window
  // of 200000 with 8192 for output gives an effective window of 191808, an autocompact threshold
  // of 178808, warning and error thresholds of 158808 and a blocking limit of 188808.
  b.effective_window = std::max<int64_t>(0, row.context_window - b.reserved_for_output);
  b.autocompact_threshold = std::max<int64_t>(0, b.effective_window - AUTOCOMPACT_BUFFER_TOKENS);
  b.warning_threshold =
      std::max<int64_t>(0, b.autocompact_threshold - WARNING_THRESHOLD_BUFFER_TOKENS);
  b.error_threshold = std::max<int64_t>(0, b.autocompact_threshold - ERROR_THRESHOLD_BUFFER_TOKENS);
  b.blocking_limit = std::max<int64_t>(0, b.effective_window - MANUAL_COMPACT_BUFFER_TOKENS);
  return b;
}

int64_t get_effective_context_window_size(std::string_view model_id) {
  return build_token_budget(model_id).effective_window;
}

int64_t get_autocompact_threshold(std::string_view model_id) {
  return build_token_budget(model_id).autocompact_threshold;
}

Json TokenWarningState::to_dict() const {
  return Json{{"percent_left", percent_left},
              {"is_above_warning", is_above_warning},
              {"is_above_error", is_above_error},
              {"is_above_autocompact_threshold", is_above_autocompact_threshold},
              {"is_at_blocking_limit", is_at_blocking_limit}};
}

TokenWarningState calculate_token_warning_state(int64_t usage, std::string_view model_id) {
  const TokenBudget b = build_token_budget(model_id);
  const bool enabled = is_auto_compact_enabled();
  // With compaction off, the percentage is measured against the whole effective window; the
  // warning, error and blocking flags keep their usual limits.
  const int64_t threshold = enabled ? b.autocompact_threshold : b.effective_window;
  TokenWarningState s;
  // A zero threshold leaves percent_left at 0 and avoids the division. With a threshold of 178808,
  // a usage of 44702 leaves 75 percent, and usage beyond the threshold is held at 0.
  if (threshold > 0)
    s.percent_left = std::max(
        0.0, static_cast<double>(threshold - usage) / static_cast<double>(threshold) * 100.0);
  s.is_above_warning = usage >= b.warning_threshold;
  s.is_above_error = usage >= b.error_threshold;
  s.is_above_autocompact_threshold = enabled && usage >= b.autocompact_threshold;
  s.is_at_blocking_limit = usage >= b.blocking_limit;
  return s;
}

CompactDecision should_auto_compact(int64_t usage, std::string_view model_id,
                                    int consecutive_failures,
                                    std::optional<std::string_view> query_source) {
  CompactDecision d{false, "", usage, get_autocompact_threshold(model_id), consecutive_failures};
  // Tested first, so that a request made by compaction itself cannot start another one.
  if (query_source && (*query_source == "compact" || *query_source == "session_memory")) {
    d.reason = "recursion_guard";
  } else if (!is_auto_compact_enabled()) {
    d.reason = "disabled";
  } else if (consecutive_failures >= MAX_CONSECUTIVE_FAILURES) {
    // The caller counts the failures. From the third on, this branch refuses and warns at each
    // call until a smaller count is passed in.
    budget_log()->warn("[autocompact] 熔断：连续 {} 次失败 ≥ {}，停止重试（防止 250K 浪费调用）",
                       consecutive_failures, MAX_CONSECUTIVE_FAILURES);
    d.reason = "circuit_broken";
  } else if (usage < d.threshold) {
    d.reason = "below_threshold";
  } else {
    // A usage exactly equal to the threshold already compacts.
    d.should_compact = true;
    d.reason = "threshold_exceeded";
  }
  return d;
}

}  // namespace korvana::agent_context
