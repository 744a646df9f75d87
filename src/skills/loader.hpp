// Reading SKILL.md files.
//
// Layout under the application root: `skills/_system` (shared platform
// skills), every other folder of `skills` except `tenant` (one product's
// skills), and `skills/tenant/<tenant id>` (that tenant's own skills).
// Every file named exactly SKILL.md at any depth below those folders is a
// skill. A tenant skill replaces a shared one of the same name.
//
// Errors: one bad file fails the whole load with SkillLoadError, whose text
// names the file and the rule ("frontmatter 校验失败 <path>: skill name 不能为空").
//
//   auto skills = load_all_skills("3f2a...");   // sorted by name
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/skills/types.hpp"

namespace korvana::skills {

// Parses one SKILL.md file. Throws SkillLoadError.
SkillDef parse_skill_file(const std::filesystem::path& file, SkillSource source,
                          const std::optional<std::string>& tenant_id);

// The application root: AI_KORVANA_PROJECT_ROOT (made absolute) when set,
// else the first folder holding both `skills` and `src`, starting from the
// checkout this code was built from, then the program's own folders.
// Throws SkillLoadError when there is none.
std::filesystem::path find_project_root();

// Every skill visible to `tenant_id` (nothing: the shared skills alone),
// sorted by name. `root` overrides find_project_root. Throws SkillLoadError.
std::vector<SkillPtr> load_all_skills(
    const std::optional<std::string>& tenant_id = std::nullopt,
    const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace korvana::skills
