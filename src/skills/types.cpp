/*
 * Validates skill front matter and builds the short description of a skill.
 * SkillFrontmatter::from_json reads the fields one after another and stops at the first broken
 * rule, which skill_rule_broken reports as std::invalid_argument, so no half-checked record gets
 * out. The helpers above it each check one rule on plain text or Json and keep no state.
 */
#include "src/skills/types.hpp"

#include <stdexcept>

#include "src/core/text.hpp"

namespace korvana::skills {
namespace {

// The limits are compared with utf8_length, so they count characters and not bytes.
constexpr size_t kSkillNameMax = 64;
constexpr size_t kSkillDescriptionMax = 1024;
constexpr size_t kSkillCompatibilityMax = 500;
constexpr const char* kSkillReservedWords[] = {"anthropic", "claude"};

[[noreturn]] void skill_rule_broken(const std::string& message) {
  throw std::invalid_argument(message);
}

std::string skill_text_field(const Json& mapping, const char* key, bool required) {
  auto it = mapping.find(key);
  // A missing key and an explicit null are treated alike: an error for a required field, empty
  // text otherwise.
  if (it == mapping.end() || it->is_null()) {
    if (required) skill_rule_broken(std::string(key) + ": 缺少必填字段");
    return {};
  }
  // No conversion is made. A bare name: 123 reaches this point as an integer and is refused; in
  // quotes it passes as text.
  if (!it->is_string()) skill_rule_broken(std::string(key) + ": 必须是文本");
  return it->get<std::string>();
}

// Works byte by byte. The bytes of a multi-byte UTF-8 character lie outside these ranges, so such
// characters are refused too.
bool skill_name_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

void check_skill_name(const std::string& name) {
  // The order of checks picks the message when several rules are broken. Trimming serves only the
  // empty test: a name with a leading space still fails the character check.
  if (core::trim(name).empty()) skill_rule_broken("skill name 不能为空");
  const size_t length = core::utf8_length(name);
  if (length > kSkillNameMax)
    skill_rule_broken("skill name 超长（" + std::to_string(length) + " > " +
                      std::to_string(kSkillNameMax) + "）");
  for (char c : name)
    if (!skill_name_char_ok(c))
      skill_rule_broken(
          "skill name 必须 kebab-case（lowercase letters / digits / hyphens 只允许），实际收到：'" +
          name + "'");
  const std::string folded = core::lower(name);
  // Matches anywhere in the name, so "my-claude-notes" is refused as well.
  for (const char* word : kSkillReservedWords)
    if (folded.find(word) != std::string::npos)
      skill_rule_broken("skill name 不能含保留词 '" + std::string(word) +
                        "'（Anthropic 官方强制）：'" + name + "'");
}

// "<" followed by a letter or "/" and, somewhere later, ">".
bool has_xml_tag(std::string_view text) {
  // The bound i + 1 < size keeps text[i + 1] in range and handles empty text. "<b>" is a tag; "a <
  // b" isn't, because a space follows the sign. "x <y and z> w" does count, since the closing sign
  // may come much later.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<') continue;
    const char c = text[i + 1];
    const bool opens = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/';
    if (opens && text.find('>', i + 2) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

const char* source_value(SkillSource source) {
  switch (source) {
    case SkillSource::kProject:
      return "project";
    case SkillSource::kManaged:
      return "managed";
    case SkillSource::kBundled:
      return "bundled";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "bundled";
}

SkillFrontmatter SkillFrontmatter::from_json(const Json& mapping) {
  SkillFrontmatter fm;
  fm.name_ = skill_text_field(mapping, "name", true);
  check_skill_name(fm.name_);

  // Trimmed before the checks, so whitespace alone counts as empty and outer spaces don't use up
  // the length limit.
  fm.description_ = std::string(core::trim(skill_text_field(mapping, "description", true)));
  if (fm.description_.empty())
    skill_rule_broken("skill description 不能为空（这是 LLM 判断是否触发的主依据）");
  const size_t desc_length = core::utf8_length(fm.description_);
  if (desc_length > kSkillDescriptionMax)
    skill_rule_broken("skill description 超长（" + std::to_string(desc_length) + " > " +
                      std::to_string(kSkillDescriptionMax) + "）");
  if (has_xml_tag(fm.description_))
    skill_rule_broken("skill description 不能含 XML tags（Anthropic 官方强制）");

  // The null test leaves the optional empty instead of holding "". contains must come first,
  // because operator[] on a const Json requires the key to exist.
  if (mapping.contains("license") && !mapping["license"].is_null())
    fm.license_ = skill_text_field(mapping, "license", false);
  if (mapping.contains("compatibility") && !mapping["compatibility"].is_null()) {
    fm.compatibility_ = skill_text_field(mapping, "compatibility", false);
    const size_t length = core::utf8_length(*fm.compatibility_);
    if (length > kSkillCompatibilityMax)
      skill_rule_broken("compatibility 超长（" + std::to_string(length) + " > " +
                        std::to_string(kSkillCompatibilityMax) + "）");
  }

  // The hyphen spelling wins when both are present; a null there falls through to the underscore
  // one. Both are in the known list below, so the spelling not used doesn't turn up in extra_.
  for (const char* key : {"allowed-tools", "allowed_tools"}) {
    auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null()) continue;
    if (!it->is_array()) skill_rule_broken(std::string(key) + ": 必须是文本列表");
    std::vector<std::string> tools;
    for (const auto& t : *it) {
      if (!t.is_string()) skill_rule_broken(std::string(key) + ": 必须是文本列表");
      tools.push_back(t.get<std::string>());
    }
    // An empty list is stored as present and empty, which differs from an absent field.
    fm.allowed_tools_ = std::move(tools);
    break;
  }

  if (auto it = mapping.find("metadata"); it != mapping.end() && !it->is_null()) {
    // SkillRegistry looks keys up in this value, so anything but an object is refused here.
    if (!it->is_object()) skill_rule_broken("metadata: 必须是 mapping");
    fm.metadata_ = *it;
  }

  static const char* const known[] = {"name",          "description",   "license", "compatibility",
                                      "allowed-tools", "allowed_tools", "metadata"};
  for (const auto& [key, value] : mapping.items()) {
    // Unknown keys are kept and not rejected, so a misspelt optional key ends up in extra_ without
    // an error.
    if (std::find(std::begin(known), std::end(known), key) == std::end(known))
      fm.extra_[key] = value;
  }
  return fm;
}

Json SkillDef::to_metadata_dict() const {
  // Body and file path are left out, which keeps the entry small; a caller that needs them takes
  // the whole record from SkillRegistry::get.
  return Json{{"name", name()}, {"description", description()}, {"source", source_value(source)}};
}

}  // namespace korvana::skills
