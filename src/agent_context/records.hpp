// The records shared by prompt assembly, the token budget, the compaction
// layers, the LLM-call middleware and cold memory. All are plain values,
// built once and not changed afterwards; derived values are computed on
// each read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/agent_context/messages.hpp"
#include "src/core/json.hpp"

namespace korvana::agent_context {

enum class MemoryTier { kHot, kWarm, kCold };
const char* tier_value(MemoryTier tier);  // "hot", "warm", "cold"

// One item of memory offered to a prompt.
struct MemoryItem {
  std::string role{};
  std::string content{};
  MemoryTier tier = MemoryTier::kHot;
  int64_t token_estimate = 0;           // 0: not estimated
  std::optional<double> timestamp{};    // seconds since the Unix epoch
  std::optional<std::string> source{};  // e.g. "cold_memory:<key>"
  Json metadata = Json::object();
};

// The token limits of one model (see build_token_budget).
struct TokenBudget {
  std::string model_id;
  int64_t context_window = 0;
  int64_t reserved_for_output = 0;
  int64_t effective_window = 0;
  int64_t autocompact_threshold = 0;
  int64_t warning_threshold = 0;
  int64_t error_threshold = 0;
  int64_t blocking_limit = 0;

  // 0.0 when effective_window <= 0, else max(0, (window - used) / window * 100).
  double percent_left(int64_t used) const;
};

// An assembled system prompt: static text (the same for a whole
// conversation, a cacheable prefix), then per-turn dynamic text.
struct SystemPromptBundle {
  std::string full_text;
  std::string persona_block;
  std::string guardrails_block;
  std::string skills_metadata_block;
  std::string tenant_overlay_block;
  int64_t total_token_estimate = 0;
  int64_t skills_count = 0;
  std::string static_text;
  std::string dynamic_text;
  int64_t static_token_estimate = 0;
  int64_t dynamic_token_estimate = 0;

  // A system message of content blocks (the static one marked
  // {"cache_control": {"type": cache_type}}) followed by `user_messages`;
  // with neither text, a copy of `user_messages`.
  Json to_cached_messages(const Json& user_messages,
                          const std::string& cache_type = "ephemeral") const;
};

struct CompactDecision {
  bool should_compact = false;
  std::string reason;
  int64_t token_usage = 0;
  int64_t threshold = 0;
  int consecutive_failures = 0;
};

// In the order the layers run.
enum class CompactionLayer {
  kL1BudgetReduction,
  kL2Snip,
  kL3Microcompact,
  kL4ContextCollapse,
  kL5AutoCompact,
};
// "l1_budget_reduction", "l2_snip", "l3_microcompact",
// "l4_context_collapse", "l5_auto_compact".
const char* layer_value(CompactionLayer layer);

// What one layer did to one message list.
struct CompactionEvent {
  CompactionLayer layer = CompactionLayer::kL1BudgetReduction;
  bool triggered = false;  // the layer changed the list
  int64_t token_usage_before = 0;
  int64_t token_usage_after = 0;
  int64_t messages_before = 0;
  int64_t messages_after = 0;
  int64_t duration_ms = 0;
  double cost_usd = 0.0;  // the nominal cost the layer books
  std::string reason;
  Json metadata = Json::object();

  int64_t tokens_saved() const {
    return std::max<int64_t>(0, token_usage_before - token_usage_after);
  }
};

// One pass over all five layers.
struct CompactionResult {
  MessageList messages;
  std::vector<CompactionEvent> events;  // one per layer, in layer order
  int64_t total_tokens_before = 0;
  int64_t total_tokens_after = 0;
  double total_cost_usd = 0.0;

  int64_t tokens_saved() const {
    return std::max<int64_t>(0, total_tokens_before - total_tokens_after);
  }
  std::vector<CompactionLayer> layers_triggered() const;
};

}  // namespace korvana::agent_context
