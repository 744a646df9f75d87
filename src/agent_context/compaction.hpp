// Five-layer context compaction. When a conversation nears its model's
// limit the message list is shrunk in graduated layers, cheapest first,
// each with its own trigger as a share of the effective window:
//   L1 budget reduction (always): drops expired tool results and repeated
//      adjacent system messages;
//   L2 snip (70 %): cuts tool outputs above max_tool_output_tokens to their
//      head and tail;
//   L3 microcompact (80 %): folds all but the first system message and the
//      last keep_recent_n messages into one summary (cheap model);
//   L4 context collapse (85 %): replaces tool results longer than
//      max_tool_result_keep_chars by a preview; the full text goes to the
//      memory store under the run's tenant, keyed "<run id>:<call id>";
//   L5 auto-compact (93 %, or forced): folds everything but the first system
//      message and the last 3 messages into one summary (strong model).
//
// Contract:
// - Compaction is a projection: every operation returns a new list and
//   never changes the list or a message it was given; unchanged messages
//   are shared, not copied.
// - A cut never separates an assistant message that calls tools from its
//   tool results: the cut moves to the nearest boundary (the earlier one on
//   a tie, so the tail keeps the whole exchange).
// - A summarizer that throws leaves the layer's input as it was; the event
//   says "summarizer_failed: <error type>" and the pass goes on. Only
//   core::Cancelled passes through.
// - A failed memory-store write never stops L4; the preview of that result
//   says its text was not kept and the event's stored count shows the loss.
//
//   CompactionResult r = compact_context(list, {.token_budget = build_token_budget(model),
//                                               .summarizer = summarize});
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "src/agent_context/records.hpp"

namespace korvana::memory {
class MemoryStore;
}

namespace korvana::agent_context {

inline constexpr double L2_SNIP_THRESHOLD_PCT = 0.7;
inline constexpr double L3_MICROCOMPACT_THRESHOLD_PCT = 0.8;
inline constexpr double L4_COLLAPSE_THRESHOLD_PCT = 0.85;
inline constexpr double L5_AUTOCOMPACT_THRESHOLD_PCT = 0.93;
inline constexpr const char* kDefaultCheapModel = "deepseek/deepseek-v4";
inline constexpr const char* kDefaultSummaryModel = "anthropic/claude-opus-4-7";

// Writes the summary of `middle` with the model named; throws on failure.
using Summarizer =
    std::function<std::string(const MessageList& middle, const std::string& model_id)>;

struct CompactOptions {
  TokenBudget token_budget{};                               // only effective_window is read
  std::unordered_set<std::string> expired_tool_call_ids{};  // L1
  int64_t max_tool_output_tokens = 2000;                    // L2
  std::string cheap_model_id = kDefaultCheapModel;          // L3
  int keep_recent_n = 10;                                   // L3
  std::shared_ptr<memory::MemoryStore> memory_store{};      // L4; none: nothing kept
  std::string tenant_id{};                   // L4 entries' tenant; empty: the current tenant
  std::string run_id{};                      // L4 key prefix; empty: the call id alone
  int64_t max_tool_result_keep_chars = 300;  // L4
  std::string summary_model_id = kDefaultSummaryModel;  // L5
  bool force_l5 = false;                                // L5
  Summarizer summarizer{};                              // L3 and L5; none: they do nothing
};

struct LayerOutcome {
  MessageList messages;
  CompactionEvent event;
};

LayerOutcome reduce_budget(const MessageList& messages, const CompactOptions& options);
LayerOutcome snip_long_outputs(const MessageList& messages, const CompactOptions& options);
LayerOutcome microcompact(const MessageList& messages, const CompactOptions& options);
LayerOutcome collapse(const MessageList& messages, const CompactOptions& options);
LayerOutcome auto_compact(const MessageList& messages, const CompactOptions& options);
// The forms the summarizing pass with an LLM uses: the same layers, whose
// texts, reasons and metadata say "async" (the labels downstream readers
// know them by). They block like the others.
LayerOutcome microcompact_async(const MessageList& messages, const CompactOptions& options);
LayerOutcome auto_compact_async(const MessageList& messages, const CompactOptions& options);

// L1 to L5 in order, each on the previous layer's output.
CompactionResult compact_context(const MessageList& messages, const CompactOptions& options);
// The same with microcompact_async and auto_compact_async for L3 and L5.
CompactionResult compact_context_async(const MessageList& messages, const CompactOptions& options);

// The key L4 keeps a full tool result under.
std::string collapse_memory_key(const std::string& run_id, const std::string& tool_call_id);

}  // namespace korvana::agent_context
