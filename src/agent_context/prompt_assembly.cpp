/*
 * Builds the system prompt from the pieces the caller supplies. Pieces with text are trimmed, put
 * under their headings and joined by blank lines in a fixed order, first the static text and then
 * the dynamic text. Each headed static block is also kept in its own field of the bundle. The
 * token estimates come last, since they measure the joined texts.
 */
#include "src/agent_context/prompt_assembly.hpp"

#include "src/agent_context/text_units.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::agent_context {
namespace {

constexpr int64_t kSkillDescriptionShown = 200;

std::string headed_block(const char* heading, std::string_view body) {
  return std::string(heading) + "\n\n" + std::string(trim_unicode(body));
}

// Sets `written` to false for an entry without a name, which tells the caller to leave it out. A
// source that is missing or not text is shown as "?".
std::string skill_line(const Json& entry, bool& written) {
  written = false;
  const std::string name = json_str(entry, "name");
  if (name.empty()) return {};
  const std::string source =
      entry.is_object() && entry.contains("source") && entry["source"].is_string()
          ? entry["source"].get<std::string>()
          : "?";
  std::string description = collapse_whitespace(json_str(entry, "description"));
  // The limit includes the dots: 250 code points become 197 plus "...", while exactly 200 stay
  // whole. Cutting by code points never splits a multi-byte character.
  if (code_points(description) > kSkillDescriptionShown)
    description = std::string(cp_prefix(description, kSkillDescriptionShown - 3)) + "...";
  written = true;
  return "- **" + name + "** [" + source + "] — " + description;
}

}  // namespace

SystemPromptBundle assemble_system_prompt(const PromptParts& parts) {
  SystemPromptBundle b;
  std::vector<std::string> blocks;
  blocks.emplace_back(trim_unicode(parts.base_prompt.empty()
                                       ? std::string_view(kDefaultBasePrompt)
                                       : std::string_view(parts.base_prompt)));
  if (!parts.persona_body.empty()) {
    b.persona_block = headed_block("## 角色与人格基线", parts.persona_body);
    blocks.push_back(b.persona_block);
  }
  if (!parts.guardrails_body.empty()) {
    b.guardrails_block = headed_block("## 安全边界与硬规则", parts.guardrails_body);
    blocks.push_back(b.guardrails_block);
  }
  if (!parts.tenant_overlay.empty()) {
    b.tenant_overlay_block = headed_block("## 租户自定义指令", parts.tenant_overlay);
    blocks.push_back(b.tenant_overlay_block);
  }
  if (parts.skills_metadata.is_array() && !parts.skills_metadata.empty()) {
    std::vector<std::string> lines{
        "## 可用 Skills（按需通过 description 决定加载哪个 body）", "",
        "> 注意：这是 progressive loading 第一级；只看 description 决定要不要加载。需要加载 body "
        "时调 `mcp__<domain>__skill__load(name)` 或类似入口。",
        ""};
    for (const auto& entry : parts.skills_metadata) {
      bool written = false;
      std::string line = skill_line(entry, written);
      if (!written) continue;
      lines.push_back(std::move(line));
      // Counts the lines written, not the entries given: three entries of which one has no name
      // give 2.
      ++b.skills_count;
    }
    b.skills_metadata_block = core::join(lines, "\n");
    blocks.push_back(b.skills_metadata_block);
  } else {
    core::logger("src.agent_context.prompt_assembly")
        ->debug("[assemble] 0 skills metadata，system prompt 不含 skills 块");
  }
  b.static_text = core::join(blocks, "\n\n");

  std::vector<std::string> dynamic;
  for (const auto& [name, text] : parts.dynamic_blocks) {
    // Skipped before the heading is made, so an empty block leaves no bare heading behind.
    if (text.empty()) continue;
    const std::string heading = name.empty() ? "## [Dynamic]" : "## [Dynamic] " + name;
    dynamic.push_back(heading + "\n\n" + std::string(trim_unicode(text)));
  }
  b.dynamic_text = core::join(dynamic, "\n\n");

  b.full_text = b.dynamic_text.empty() ? b.static_text : b.static_text + "\n\n" + b.dynamic_text;
  b.static_token_estimate = estimate_tokens(b.static_text);
  b.dynamic_token_estimate = estimate_tokens(b.dynamic_text);
  // The sum of two rounded estimates, without the blank line between the texts. For 10 and 5 code
  // points it is 3 + 1 = 4, though the full text of 17 would give 5.
  b.total_token_estimate = b.static_token_estimate + b.dynamic_token_estimate;
  return b;
}

}  // namespace korvana::agent_context
