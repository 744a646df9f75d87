/*
 * Computes what the shared records derive from their fields: the names of tiers and layers, the
 * share of a token window still free, the layers that changed a list, and the message form of a
 * system prompt with its static part marked for caching.
 */
#include "src/agent_context/records.hpp"

namespace korvana::agent_context {

const char* tier_value(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::kHot:
      return "hot";
    case MemoryTier::kWarm:
      return "warm";
    case MemoryTier::kCold:
      return "cold";
  }
  // Reached only by a value outside the enum, as the switch covers every enumerator.
  return "hot";
}

double TokenBudget::percent_left(int64_t used) const {
  if (effective_window <= 0) return 0.0;
  // With a window of 1000, 250 used gives 75.0; 1200 used gives -20, which is raised to 0.0.
  const double left =
      static_cast<double>(effective_window - used) / static_cast<double>(effective_window) * 100.0;
  return std::max(0.0, left);
}

Json SystemPromptBundle::to_cached_messages(const Json& user_messages,
                                            const std::string& cache_type) const {
  // The static block goes first and alone carries the cache mark, so text that changes each turn
  // stays behind the marked prefix.
  Json blocks = Json::array();
  if (!static_text.empty())
    blocks.push_back(Json{
        {"type", "text"}, {"text", static_text}, {"cache_control", Json{{"type", cache_type}}}});
  if (!dynamic_text.empty()) blocks.push_back(Json{{"type", "text"}, {"text", dynamic_text}});
  // Avoids a system message with no content. User messages that are not an array count as none.
  if (blocks.empty()) return user_messages.is_array() ? user_messages : Json::array();
  Json out = Json::array();
  out.push_back(Json{{"role", "system"}, {"content", std::move(blocks)}});
  if (user_messages.is_array())
    for (const auto& m : user_messages) out.push_back(m);
  return out;
}

const char* layer_value(CompactionLayer layer) {
  switch (layer) {
    case CompactionLayer::kL1BudgetReduction:
      return "l1_budget_reduction";
    case CompactionLayer::kL2Snip:
      return "l2_snip";
    case CompactionLayer::kL3Microcompact:
      return "l3_microcompact";
    case CompactionLayer::kL4ContextCollapse:
      return "l4_context_collapse";
    case CompactionLayer::kL5AutoCompact:
      return "l5_auto_compact";
  }
  return "l1_budget_reduction";
}

std::vector<CompactionLayer> CompactionResult::layers_triggered() const {
  std::vector<CompactionLayer> out;
  for (const auto& e : events)
    if (e.triggered) out.push_back(e.layer);
  return out;
}

}  // namespace korvana::agent_context
