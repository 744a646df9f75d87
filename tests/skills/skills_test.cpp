/*
 * Checks how skill files are parsed and validated, and how the registry serves the loaded set.
 * Most tests write small SKILL.md files into a temporary directory, so each rule is tried on known
 * input. The registry tests share one tree and cover tenant replacement, selection by stage and
 * condition, cache expiry and failed loads. The final test runs against the real skills directory
 * instead.
 */
#include <gtest/gtest.h>

#include "src/skills/loader.hpp"
#include "src/skills/registry.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The closing line is appended directly, so frontmatter has to end with a newline; otherwise the
// dashes would join its last entry.
std::string skill_text(const std::string& frontmatter, const std::string& body = "正文\n") {
  return "---\n" + frontmatter + "---\n\n" + body;
}

// Writing to the same rel again replaces the file, which is how the cache test changes a skill
// underneath a registry that has already loaded it.
void put_skill(const fs::path& root, const std::string& rel, const std::string& frontmatter,
               const std::string& body = "正文\n") {
  write_file(root / "skills" / rel / "SKILL.md", skill_text(frontmatter, body));
}

// The error is searched for inside the exception text, so a case may give just the telling part of
// a message, such as the quoted name.
struct FrontmatterCase {
  std::string label;
  std::string file_text;  // whole SKILL.md
  std::string error;      // empty: loads
};

TEST(SkillFile, FrontMatterRulesGiveTheirMessages) {
  // Both lengths lie one above their limit, 65 against 64 and 1025 against 1024, so a check that
  // is off by one would let them load.
  const std::string long_name(65, 'a');
  const std::string desc_1025(1025, 'x');
  // Some cases fix the order and the edges of the rules. The name my-Claude breaks two of them and
  // must report the kebab-case one, so that check comes before the reserved word. A "<" followed
  // by a blank, as in "a < b 且 c > d", is not a tag and has to load, while "<b>" is rejected.
  const std::vector<FrontmatterCase> cases = {
      {"ok", skill_text("name: ok-skill\ndescription: 好\n"), ""},
      {"name of 65", skill_text("name: " + long_name + "\ndescription: d\n"),
       "skill name 超长（65 > 64）"},
      {"upper case", skill_text("name: Bad-Name\ndescription: d\n"),
       "skill name 必须 kebab-case（lowercase letters / digits / hyphens "
       "只允许），实际收到：'Bad-Name'"},
      {"underscore", skill_text("name: bad_name\ndescription: d\n"), "实际收到：'bad_name'"},
      {"reserved", skill_text("name: my-Claude\ndescription: d\n"), "kebab-case"},
      {"reserved lower", skill_text("name: my-claude-kit\ndescription: d\n"),
       "skill name 不能含保留词 'claude'（Anthropic 官方强制）：'my-claude-kit'"},
      {"blank name", skill_text("name: '  '\ndescription: d\n"), "skill name 不能为空"},
      {"empty description", skill_text("name: a\ndescription: '   '\n"),
       "skill description 不能为空（这是 LLM 判断是否触发的主依据）"},
      {"long description", skill_text("name: a\ndescription: " + desc_1025 + "\n"),
       "skill description 超长（1025 > 1024）"},
      {"html tag", skill_text("name: a\ndescription: 用 <b>加粗</b> 强调\n"),
       "skill description 不能含 XML tags（Anthropic 官方强制）"},
      {"less-than then blank", skill_text("name: a\ndescription: 'a < b 且 c > d'\n"), ""},
      {"compatibility",
       skill_text("name: a\ndescription: d\ncompatibility: " + std::string(501, 'c') + "\n"),
       "compatibility 超长（501 > 500）"},
      {"no closing line", "---\nname: a\ndescription: d\n",
       "SKILL.md frontmatter 未闭合（缺第二个 `---`）"},
      {"no opening line", "name: a\n---\n", "SKILL.md 首行必须是 `---`（YAML frontmatter 起始）"},
      {"list front matter", "---\n- a\n- b\n---\n", "SKILL.md frontmatter 必须是 dict，实际：list"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label becomes the file name, so it must not contain a path separator. It also shows that
    // the parser accepts names other than SKILL.md.
    const fs::path file = dir / (c.label + ".md");
    write_file(file, c.file_text);
    if (c.error.empty()) {
      EXPECT_NO_THROW(parse_skill_file(file, SkillSource::kBundled, std::nullopt));
      continue;
    }
    try {
      parse_skill_file(file, SkillSource::kBundled, std::nullopt);
      // Reached only if the parser accepted a file it should reject; without this line such a case
      // would pass unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const SkillLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(SkillFile, ParsedFieldsAndBody) {
  TempDir dir;
  write_file(
      dir / "s" / "SKILL.md",
      "---\nname: screening\ndescription: '  第一行  '\nallowed-tools: [a__b, c__d]\nlicense: MIT\n"
      "x-owner: hr\nmetadata:\n  cross_cutting: yes\n  applicable_stages: [greeted]\n  version: 2\n"
      "---\n\n\n# 标题\n正文\n");
  // The input covers several conversions at once: the quoted description loses its outer blanks,
  // yes becomes a boolean true, version stays a number, and the blank lines before the body and
  // its final newline are removed. The unknown key x-owner is kept in extra(), while license is
  // not listed there.
  const SkillDef def = parse_skill_file(dir / "s" / "SKILL.md", SkillSource::kProject, "t1");
  EXPECT_EQ(def.description(), "第一行");
  EXPECT_EQ(def.body, "# 标题\n正文");
  EXPECT_EQ(def.allowed_tools(), (std::vector<std::string>{"a__b", "c__d"}));
  EXPECT_EQ(
      def.frontmatter.metadata(),
      Json::parse(R"({"cross_cutting": true, "applicable_stages": ["greeted"], "version": 2})"));
  EXPECT_EQ(def.frontmatter.extra(), Json::parse(R"({"x-owner": "hr"})"));
  EXPECT_EQ(def.tenant_id, std::optional<std::string>("t1"));
  EXPECT_EQ(def.bundled_resources_dir, def.file_path.parent_path());
  // The whole object is compared, so the body, the tenant and the paths must stay out of this
  // short form.
  EXPECT_EQ(def.to_metadata_dict(),
            Json::parse(R"({"name": "screening", "description": "第一行", "source": "project"})"));
}

// The tree holds five shared skills and one tenant version of system-persona. The tests that
// expect five count the shared ones, so adding a skill here means changing those numbers.
class SkillTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "src");
    put_skill(root_.path(), "_system/persona", "name: system-persona\ndescription: 共享人格\n",
              "共享\n");
    put_skill(root_.path(), "hr/a/deep/down",
              "name: inbound\ndescription: d\nmetadata:\n  applicable_when: candidate_inbound\n");
    put_skill(root_.path(), "hr/b",
              "name: everywhere\ndescription: d\nmetadata:\n  cross_cutting: true\n  "
              "forced_tool_choice: auto\n");
    put_skill(root_.path(), "hr/c",
              "name: greeted-none\ndescription: d\nmetadata:\n  applicable_stages: [greeted]\n  "
              "forced_tool_choice: none\n");
    // The quoted 'true' is a string and not a boolean, so this skill must not count as
    // cross-cutting; it is missing from every expected match below.
    put_skill(root_.path(), "hr/d",
              "name: not-a-flag\ndescription: d\nmetadata:\n  cross_cutting: 'true'\n");
    put_skill(root_.path(), "tenant/t1/persona", "name: system-persona\ndescription: 租户人格\n",
              "租户\n");
    // Only SKILL.md files are skills, so this one must neither break the load nor raise the count.
    write_file(root_.path() / "skills" / "hr" / "README.md", "not a skill");
  }
  SkillRegistry make(SkillRegistry::Clock clock = {}) {
    return SkillRegistry(300, std::move(clock), root_.path());
  }
  TempDir root_;
};

TEST_F(SkillTree, TenantSkillReplacesTheSharedOneOnlyForThatTenant) {
  testing::LogCapture logs;
  SkillRegistry reg = make();
  const SkillPtr own = reg.get("system-persona", "t1");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->source, SkillSource::kProject);
  EXPECT_EQ(own->body, "租户");
  EXPECT_TRUE(logs.has("[skills] tenant=t1 私有 skill system-persona 覆盖 bundled 版本"));
  // No tenant, a tenant without a folder of its own and an id containing a path step must all get
  // the shared version, even after t1 was served by the same registry.
  for (const SkillRegistry::Tenant& other :
       {SkillRegistry::Tenant{}, SkillRegistry::Tenant{"t2"}, SkillRegistry::Tenant{"../t1"}}) {
    const SkillPtr shared = reg.get("system-persona", other);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->source, SkillSource::kBundled);
    EXPECT_EQ(shared->body, "共享");
  }
  EXPECT_EQ(reg.get("missing"), nullptr);
}

// Keeps the order of the input, so the comparisons below check the order of the matches as well as
// their names.
std::vector<std::string> names_of(const std::vector<SkillPtr>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s->name());
  return out;
}

TEST_F(SkillTree, MatchingByStageAndConditions) {
  SkillRegistry reg = make();
  EXPECT_EQ(names_of(reg.find_applicable("", Json{{"candidate_inbound", true}})),
            (std::vector<std::string>{"everywhere", "inbound"}));
  // A condition has to be true in value and not merely present: 0 drops "inbound" and leaves the
  // cross-cutting skill.
  EXPECT_EQ(names_of(reg.find_applicable("", Json{{"candidate_inbound", 0}})),
            (std::vector<std::string>{"everywhere"}));
  EXPECT_EQ(names_of(reg.find_applicable("greeted")),
            (std::vector<std::string>{"everywhere", "greeted-none"}));
  EXPECT_TRUE(reg.find_by_stage("").empty());
  // Two skills apply at "greeted", one asking for auto and one for none, and none wins. At "new"
  // only the cross-cutting skill applies, which gives auto, and an empty stage forces nothing.
  EXPECT_EQ(reg.find_forced_tool_choice("greeted"), std::optional<std::string>("none"));
  EXPECT_EQ(reg.find_forced_tool_choice("new"), std::optional<std::string>("auto"));
  EXPECT_EQ(reg.find_forced_tool_choice(""), std::nullopt);
  // The result follows the order of the request, and the unknown name is skipped without an error.
  EXPECT_EQ(reg.describe_filtered({"inbound", "nope", "everywhere"}),
            Json::parse(R"([{"name": "inbound", "description": "d", "source": "bundled"},
                            {"name": "everywhere", "description": "d", "source": "bundled"}])"));
  EXPECT_EQ(reg.describe_filtered({}), Json::array());
  EXPECT_EQ(reg.describe_all().size(), 5u);
}

TEST_F(SkillTree, CacheLivesForItsTimeToLive) {
  double now = 1000;
  SkillRegistry reg = make([&] { return now; });
  EXPECT_EQ(reg.get("inbound")->description(), "d");
  put_skill(root_.path(), "hr/a/deep/down", "name: inbound\ndescription: changed\n");
  // Loaded at 1000 with a lifetime of 300, the set is still served at 1299 and read again at 1300,
  // so an age equal to the lifetime already counts as expired.
  now += 299;
  EXPECT_EQ(reg.get("inbound")->description(), "d");
  now += 1;
  EXPECT_EQ(reg.get("inbound")->description(), "changed");
  put_skill(root_.path(), "hr/a/deep/down", "name: inbound\ndescription: again\n");
  // The clock has not moved since the last load, so only this call can make the new description
  // visible.
  reg.invalidate();
  EXPECT_EQ(reg.get("inbound")->description(), "again");
}

TEST_F(SkillTree, OneBadFileFailsTheWholeLoadAndIsNotCached) {
  SkillRegistry reg = make();
  // The registry exists before the bad file does, and the load still fails, because files are read
  // at the first request and not in the constructor.
  put_skill(root_.path(), "hr/bad", "name: Bad\ndescription: d\n");
  testing::LogCapture logs;
  EXPECT_THROW(reg.get_all(), SkillLoadError);
  EXPECT_TRUE(logs.has("[skills] 加载失败"));
  fs::remove_all(root_.path() / "skills" / "hr" / "bad");
  // The same registry recovers with neither an invalidate() nor a clock change, so the failed load
  // left nothing behind in the cache.
  EXPECT_EQ(reg.get_all().size(), 5u);
}

TEST(SkillRoot, ExplicitRootIsUsedAsGiven) {
  testing::EnvGuard env;
  TempDir empty;
  // The directory is empty and looks nothing like a project, yet the variable is taken at its word
  // and no search is made.
  env.set("AI_KORVANA_PROJECT_ROOT", empty.path().string());
  EXPECT_EQ(find_project_root(), empty.path());
  EXPECT_TRUE(load_all_skills("t1").empty());  // a root without skills/ has none
}

// The skill files shipped with the program all load, and the skills other
// parts ask for by name are there.
TEST(ShippedSkills, AllValidAndTheNamedOnesPresent) {
  testing::EnvGuard env;
  // Without the variable find_project_root() has to locate the project itself, so the test does
  // not depend on the caller's environment.
  env.unset("AI_KORVANA_PROJECT_ROOT");
  const fs::path root = find_project_root();
  EXPECT_TRUE(fs::is_directory(root / "skills" / "_system"));
  SkillRegistry reg(300, {}, root);
  for (const char* name : {"system-persona", "system-guardrails", "hr-candidate-active-greeting",
                           "hr-interview-realtime-assist"}) {
    const SkillPtr s = reg.get(name);
    ASSERT_TRUE(s) << name;
    EXPECT_FALSE(s->body.empty()) << name;
  }
  // These two only require at least one match, so shipped skills can be added or renamed as long
  // as inbound messages and the resume_received stage stay covered.
  EXPECT_FALSE(reg.find_applicable("", Json{{"candidate_inbound", true}}).empty());
  EXPECT_FALSE(reg.find_by_stage("resume_received").empty());
}

}  // namespace
}  // namespace korvana::skills
