// System-prompt assembly: a pure function from the caller's pieces to a
// SystemPromptBundle. Blocks that stay the same for a conversation (base,
// persona, guardrails, tenant overlay, skill list) come first, per-turn
// blocks last, so a provider's prefix cache can reuse the static part.
// Nothing is read or written besides one debug log line; callers take the
// skill texts from the skill registry themselves.
//
//   auto bundle = assemble_system_prompt({.persona_body = persona->body,
//                                         .skills_metadata = reg.describe_all(tenant),
//                                         .dynamic_blocks = {{"cold_memory_summary", text}}});
//   messages.push_back({{"role", "system"}, {"content", bundle.full_text}});
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "src/agent_context/records.hpp"

namespace korvana::agent_context {

inline constexpr const char* kDefaultBasePrompt = "你是 AI Korvana助手。回答简洁、准确、专业。";

struct PromptParts {
  std::string base_prompt{};             // empty: kDefaultBasePrompt
  Json skills_metadata = Json::array();  // [{"name", "description", "source"}]
  std::string persona_body{};
  std::string guardrails_body{};
  std::string tenant_overlay{};
  std::vector<std::pair<std::string, std::string>> dynamic_blocks{};  // (name, text), in order
};

SystemPromptBundle assemble_system_prompt(const PromptParts& parts = {});

}  // namespace korvana::agent_context
