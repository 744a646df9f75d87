/*
 * Checks how a system prompt is assembled from optional parts and turned into messages with a
 * cache marker. The stable parts form the static text and the changing blocks follow as the
 * dynamic text, so that only the static part needs to be marked for caching. Expected strings are
 * compared in full where headings, blank lines and trimming matter.
 */
#include "src/agent_context/prompt_assembly.hpp"

#include <gtest/gtest.h>

namespace korvana::agent_context {
namespace {

TEST(PromptAssembly, NothingGivenGivesTheDefaultBaseAlone) {
  // An empty base prompt counts as not given, so both forms must yield the default.
  for (const PromptParts& parts : {PromptParts{}, PromptParts{.base_prompt = ""}}) {
    const SystemPromptBundle b = assemble_system_prompt(parts);
    EXPECT_EQ(b.full_text, kDefaultBasePrompt);
    EXPECT_EQ(b.static_text, b.full_text);
    EXPECT_EQ(b.dynamic_text, "");
    EXPECT_EQ(b.skills_count, 0);
    EXPECT_EQ(
        b.persona_block + b.guardrails_block + b.tenant_overlay_block + b.skills_metadata_block,
        "");
    // Three characters to a token: 27 / 3 = 9.
    EXPECT_EQ(b.static_token_estimate, 9);  // 27 characters
    EXPECT_EQ(b.total_token_estimate, b.static_token_estimate);
  }
}

TEST(PromptAssembly, BlocksInOrderStaticBeforeDynamic) {
  // The parts carry stray whitespace on purpose, including the full-width space U+3000, which must
  // be trimmed too. The skill without a name is left out, and a missing source is shown as [?].
  const SystemPromptBundle b = assemble_system_prompt({
      .base_prompt = "  基础  ",
      .skills_metadata =
          Json::parse(R"([{"name": "a", "description": "一\n  二", "source": "bundled"},
                                          {"description": "无名"},
                                          {"name": "b", "description": "x"}])"),
      .persona_body = "\u3000人格\n",
      .guardrails_body = "规则",
      .tenant_overlay = "租户",
      .dynamic_blocks = {{"time", " 现在 "}, {"skipped", ""}, {"", "   "}},
  });
  const std::string skills =
      "## 可用 Skills（按需通过 description 决定加载哪个 body）\n\n"
      "> 注意：这是 progressive loading 第一级；只看 description 决定要不要加载。需要加载 body "
      "时调 "
      "`mcp__<domain>__skill__load(name)` 或类似入口。\n\n"
      "- **a** [bundled] — 一 二\n- **b** [?] — x";
  const std::string static_text =
      "基础\n\n## 角色与人格基线\n\n人格\n\n## 安全边界与硬规则\n\n规则\n\n"
      "## 租户自定义指令\n\n租户\n\n" +
      skills;
  EXPECT_EQ(b.static_text, static_text);
  EXPECT_EQ(b.skills_metadata_block, skills);
  EXPECT_EQ(b.persona_block, "## 角色与人格基线\n\n人格");
  EXPECT_EQ(b.skills_count, 2);
  // A block is skipped only if its text is empty before trimming. The three-space block passes
  // that test and ends up as a bare heading with an empty body.
  EXPECT_EQ(b.dynamic_text, "## [Dynamic] time\n\n现在\n\n## [Dynamic]\n\n");
  EXPECT_EQ(b.full_text, static_text + "\n\n" + b.dynamic_text);
  // The total is the sum of the two estimates, not a new estimate of full_text, so the blank line
  // joining the parts is not counted.
  EXPECT_EQ(b.total_token_estimate, b.static_token_estimate + b.dynamic_token_estimate);
}

TEST(PromptAssembly, SkillDescriptionsAreCutAt200Characters) {
  const std::string d200(200, 'x');
  // One character over the limit: 197 are kept and "..." brings the result back to 200. The
  // 200-character text above is the longest that stays whole.
  const std::string d201 = std::string(200, 'y') + "z";
  struct Case {
    std::string description;
    std::string shown;
  } cases[] = {
      {d200, d200},
      {d201, std::string(197, 'y') + "..."},
      {"第一行\n第二行\t第三行", "第一行 第二行 第三行"},
  };
  for (const auto& c : cases) {
    const auto b = assemble_system_prompt(
        {.skills_metadata = Json::array(
             {Json{{"name", "n"}, {"description", c.description}, {"source", "project"}}})});
    // Takes the last line of the block. A description cannot break it, because its own newlines
    // are folded into spaces.
    EXPECT_EQ(b.skills_metadata_block.substr(b.skills_metadata_block.rfind('\n') + 1),
              "- **n** [project] — " + c.shown);
  }
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would cut at
  // about a third of the length and could split a character.
  for (int i = 0; i < 201; ++i) chinese += "字";
  const auto b = assemble_system_prompt(
      {.skills_metadata = Json::array({Json{{"name", "n"}, {"description", chinese}}})});
  std::string expected;
  for (int i = 0; i < 197; ++i) expected += "字";
  EXPECT_TRUE(b.skills_metadata_block.ends_with(expected + "..."));
}

TEST(PromptAssembly, SkillListWithoutNamesKeepsOnlyTheHeading) {
  const auto b = assemble_system_prompt(
      {.skills_metadata = Json::parse(R"([{"description": "d"}, {"name": ""}])")});
  // Two newlines follow the heading and one the note; each listed skill would add another.
  EXPECT_EQ(std::count(b.skills_metadata_block.begin(), b.skills_metadata_block.end(), '\n'), 3);
  EXPECT_EQ(b.skills_count, 0);
}

TEST(PromptAssembly, CachedMessagesMarkOnlyTheStaticPart) {
  const Json user = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  SystemPromptBundle empty;
  // With no system text the list comes back unchanged, rather than with an empty system message in
  // front.
  EXPECT_EQ(empty.to_cached_messages(user), user);

  SystemPromptBundle dynamic_only;
  dynamic_only.dynamic_text = "动态";
  EXPECT_EQ(dynamic_only.to_cached_messages(user),
            Json::parse(R"([{"role": "system", "content": [{"type": "text", "text": "动态"}]},
                            {"role": "user", "content": "hi"}])"));

  const auto b = assemble_system_prompt({.dynamic_blocks = {{"t", "x"}}});
  const Json msgs = b.to_cached_messages(user, "persistent");
  // The marker type is whatever the caller passes. The static block comes first because prompt
  // caching works on a prefix, so text that changes between calls has to follow it unmarked.
  EXPECT_EQ(msgs[0]["content"][0]["cache_control"], Json({{"type", "persistent"}}));
  EXPECT_EQ(msgs[0]["content"][0]["text"], b.static_text);
  EXPECT_FALSE(msgs[0]["content"][1].contains("cache_control"));
  EXPECT_EQ(msgs.size(), 2u);
}

}  // namespace
}  // namespace korvana::agent_context
