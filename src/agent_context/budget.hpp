// Token estimates, model budgets and the automatic-compaction decision.
//
// Estimates are a character heuristic, no tokenizer: a text is max(1,
// code points / 3) tokens (0 when empty); a message adds its content's
// text, each tool call's function name and arguments, and 4. Budgets come
// from a fixed model table; an unknown model gets the "deepseek/deepseek-v4"
// row and a warning. Nothing here throws on ordinary input or keeps state;
// the switches DISABLE_COMPACT and DISABLE_AUTO_COMPACT ("true", "1" or
// "yes", any case, untrimmed) are read at each call.
//
//   TokenBudget b = build_token_budget("deepseek-v4");
//   CompactDecision d = should_auto_compact(estimate_messages_tokens(msgs), "deepseek-v4");
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/agent_context/records.hpp"
#include "src/agent_context/text_units.hpp"

namespace korvana::agent_context {

inline constexpr int64_t AUTOCOMPACT_BUFFER_TOKENS = 13000;
inline constexpr int64_t WARNING_THRESHOLD_BUFFER_TOKENS = 20000;
inline constexpr int64_t ERROR_THRESHOLD_BUFFER_TOKENS = 20000;
inline constexpr int64_t MANUAL_COMPACT_BUFFER_TOKENS = 3000;
inline constexpr int64_t MAX_OUTPUT_TOKENS_FOR_SUMMARY = 20000;
inline constexpr int MAX_CONSECUTIVE_FAILURES = 3;

// One message (a JSON object); 4 plus its texts.
int64_t estimate_message_tokens(const Json& message);
int64_t estimate_messages_tokens(const Json& messages);
int64_t estimate_messages_tokens(const MessageList& messages);  // sums the kept estimates
// token_estimate of each item, or the estimate of its content where that is 0.
int64_t estimate_memory_items_tokens(const std::vector<MemoryItem>& items);

bool is_auto_compact_enabled();
int64_t get_effective_context_window_size(std::string_view model_id);
int64_t get_autocompact_threshold(std::string_view model_id);
TokenBudget build_token_budget(std::string_view model_id);

struct TokenWarningState {
  double percent_left = 0.0;
  bool is_above_warning = false;
  bool is_above_error = false;
  bool is_above_autocompact_threshold = false;
  bool is_at_blocking_limit = false;
  // {"percent_left", "is_above_warning", "is_above_error",
  //  "is_above_autocompact_threshold", "is_at_blocking_limit"}
  Json to_dict() const;
};
TokenWarningState calculate_token_warning_state(int64_t usage, std::string_view model_id);

// Reasons, first that applies: "recursion_guard" (query_source "compact" or
// "session_memory"), "disabled", "circuit_broken" (failures >= 3),
// "below_threshold", else "threshold_exceeded" (the only one that compacts).
CompactDecision should_auto_compact(int64_t usage, std::string_view model_id,
                                    int consecutive_failures = 0,
                                    std::optional<std::string_view> query_source = std::nullopt);

}  // namespace korvana::agent_context
