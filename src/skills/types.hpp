// Skill records: the validated front matter of a SKILL.md file and the
// loaded skill. Both are immutable values once made.
//
// A skill is guidance for the agents (a persona, guardrails, a stage's
// playbook). Its YAML front matter names it and describes it in one
// paragraph; `metadata` optionally says when it applies. The model first
// sees only the name and description (to_metadata_dict), then the body when
// the skill is used, then the other files of its folder on demand.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::skills {

// Where a skill came from, highest precedence first: a tenant's own skill,
// a managed one (reserved; nothing loads it), a shared one.
enum class SkillSource { kProject, kManaged, kBundled };
// "project", "managed", "bundled".
const char* source_value(SkillSource source);

// The one error of loading and validation; what() says what failed.
class SkillLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Validated front matter. Keys other than the known ones are kept in
// `extra`, unchanged.
class SkillFrontmatter {
 public:
  // Validates a mapping read from YAML. Throws std::invalid_argument with
  // the rule's message ("skill name 不能为空", ...) when a rule is broken.
  static SkillFrontmatter from_json(const Json& mapping);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }  // trimmed
  const std::optional<std::string>& license() const { return license_; }
  const std::optional<std::string>& compatibility() const { return compatibility_; }
  // Absent: every tool of the agent. Carried only; nothing enforces it.
  const std::optional<std::vector<std::string>>& allowed_tools() const { return allowed_tools_; }
  // Null when the file has none; otherwise an object.
  const Json& metadata() const { return metadata_; }
  const Json& extra() const { return extra_; }

 private:
  std::string name_;
  std::string description_;
  std::optional<std::string> license_;
  std::optional<std::string> compatibility_;
  std::optional<std::vector<std::string>> allowed_tools_;
  Json metadata_;
  Json extra_ = Json::object();
};

struct SkillDef {
  SkillFrontmatter frontmatter;
  std::string body;  // the Markdown after the front matter
  SkillSource source = SkillSource::kBundled;
  std::filesystem::path file_path;                             // absolute path of SKILL.md
  std::optional<std::filesystem::path> bundled_resources_dir;  // its folder
  std::optional<std::string> tenant_id;                        // only for kProject

  const std::string& name() const { return frontmatter.name(); }
  const std::string& description() const { return frontmatter.description(); }
  const std::optional<std::vector<std::string>>& allowed_tools() const {
    return frontmatter.allowed_tools();
  }
  // {"name", "description", "source"}: the first-level entry for a prompt.
  Json to_metadata_dict() const;
};

using SkillPtr = std::shared_ptr<const SkillDef>;

}  // namespace korvana::skills
