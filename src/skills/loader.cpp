/*
 * Turns the SKILL.md files on disk into one set of skill records for a tenant. load_all_skills
 * finds the skills folder, through find_project_root unless a root is passed, and runs
 * parse_skill_file on each file found. That function cuts the text into front matter and body,
 * converts the YAML to Json and lets SkillFrontmatter::from_json validate it. Folders are read
 * from the most general to the most specific into a map keyed by skill name, so a later file
 * replaces an earlier one. Nothing is kept between calls.
 */
#include "src/skills/loader.hpp"

#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace fs = std::filesystem;

namespace korvana::skills {
namespace {

auto skills_log() { return core::logger("src.skills.loader"); }

bool loader_is_one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (v == w) return true;
  return false;
}

// A plain scalar typed the way the YAML 1.1 reader the skill files were
// written for types it: booleans (also yes/no/on/off), null, integers,
// floats, else text. Quoted scalars stay text.
Json skill_yaml_scalar(const YAML::Node& node) {
  const std::string& v = node.Scalar();
  // yaml-cpp gives a quoted scalar the tag "!", so this test must come before the word and number
  // checks: "yes" in quotes stays text, a bare yes becomes true.
  if (node.Tag() == "!") return v;
  if (loader_is_one_of(v, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}))
    return true;
  if (loader_is_one_of(v, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}))
    return false;
  if (loader_is_one_of(v, {"", "~", "null", "Null", "NULL"})) return nullptr;
  // The trim comparison keeps a value with outer whitespace as text, whatever the number parser
  // would accept.
  if (auto i = core::parse_int(v); i && core::trim(v) == v) return *i;
  // A float needs a digit plus a point or an exponent letter. "release" holds an e but no digit
  // and stays text, and so do words such as nan; "1.5" goes on to the float parser.
  const bool looks_decimal = v.find_first_of(".eE") != std::string::npos &&
                             v.find_first_of("0123456789") != std::string::npos;
  if (looks_decimal && core::trim(v) == v)
    if (auto d = core::parse_double(v)) return *d;
  return v;
}

Json skill_yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      // Keys are taken as text and never typed, so a key written yes stays "yes". A key that can't
      // be read as text throws a YAML exception, which parse_skill_file turns into a
      // SkillLoadError.
      for (const auto& kv : node) out[kv.first.as<std::string>()] = skill_yaml_to_json(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(skill_yaml_to_json(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return skill_yaml_scalar(node);
    default:
      return nullptr;
  }
}

// Names the type in the error text of parse_skill_file. Maps and null don't get here from there,
// because both are accepted as a mapping first.
const char* skill_json_kind(const Json& v) {
  if (v.is_array()) return "list";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_string()) return "str";
  return "NoneType";
}

bool loader_holds_skills_and_src(const fs::path& dir) {
  // With an error code, a missing or unreadable folder counts as "no" instead of throwing, so
  // find_project_root can go on to its next candidate.
  std::error_code ec;
  return fs::is_directory(dir / "skills", ec) && fs::is_directory(dir / "src", ec);
}

// Every SKILL.md below `dir`, in path order (the walk order of a folder is
// not stable across file systems).
std::vector<fs::path> skill_files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder gives an empty list and no error, which is how a tenant without skills of its
  // own loads.
  if (!fs::is_directory(dir, ec)) return out;
  // The walk stops at the first error from increment, and the files found up to then are kept.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() == "SKILL.md") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tenant id becomes a single path component below skills/tenant, so separators and dot names
// are refused: "../_system" would name a folder outside it. For a refused id load_all_skills skips
// the tenant step and returns the shared skills.
bool loader_plain_tenant_folder(const std::string& tenant) {
  return !tenant.empty() && tenant != "." && tenant != ".." &&
         tenant.find_first_of("/\\") == std::string::npos;
}

}  // namespace

SkillDef parse_skill_file(const fs::path& file, SkillSource source,
                          const std::optional<std::string>& tenant_id) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw SkillLoadError("读取 SKILL.md 失败 " + file.string() + ": " + std::strerror(errno));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<std::string> lines = core::split(buffer.str(), "\n");
  // The file is read in binary mode, so CRLF endings arrive intact and the CR is removed here; the
  // body is later joined with plain newlines.
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  // Drops the empty piece after a final newline. "---\nname: a\n---\nHi\n" leaves four lines, the
  // closing marker at index 2 and the body "Hi".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  if (lines.empty() || core::trim(lines[0]) != "---")
    throw SkillLoadError("SKILL.md 首行必须是 `---`（YAML frontmatter 起始）");
  // The first later line that trims to "---" closes the front matter, even an indented one inside
  // a YAML block text. Further "---" lines belong to the body.
  size_t close = 1;
  while (close < lines.size() && core::trim(lines[close]) != "---") ++close;
  if (close >= lines.size()) throw SkillLoadError("SKILL.md frontmatter 未闭合（缺第二个 `---`）");

  std::string yaml_text;
  for (size_t i = 1; i < close; ++i) yaml_text += lines[i] + "\n";
  std::string body;
  for (size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) body += "\n";
    body += lines[i];
  }
  // Blank lines between the marker and the text are dropped. A body of newlines alone gives npos
  // and is erased completely.
  const size_t body_start = body.find_first_not_of('\n');
  body.erase(0, body_start == std::string::npos ? body.size() : body_start);

  Json mapping;
  try {
    YAML::Node node = YAML::Load(yaml_text);
    // Empty front matter becomes an empty object, so the reader is told that the name is missing
    // and not that the type is wrong.
    mapping = node.IsNull() || !node.IsDefined() ? Json::object() : skill_yaml_to_json(node);
  } catch (const YAML::Exception& e) {
    throw SkillLoadError("SKILL.md frontmatter YAML 解析失败 " + file.string() + ": " + e.what());
  }
  if (mapping.is_null()) mapping = Json::object();
  if (!mapping.is_object())
    throw SkillLoadError(std::string("SKILL.md frontmatter 必须是 dict，实际：") +
                         skill_json_kind(mapping));

  SkillDef def;
  try {
    // from_json knows only the mapping. Its invalid_argument is rethrown with the path added, so
    // callers have one error type to catch.
    def.frontmatter = SkillFrontmatter::from_json(mapping);
  } catch (const std::invalid_argument& e) {
    throw SkillLoadError("frontmatter 校验失败 " + file.string() + ": " + e.what());
  }
  def.body = std::move(body);
  def.source = source;
  // The stored path is absolute, so it still holds after a change of working directory. The
  // resource folder is derived from it and must be set afterwards.
  def.file_path = fs::absolute(file).lexically_normal();
  def.bundled_resources_dir = def.file_path.parent_path();
  if (source == SkillSource::kProject) def.tenant_id = tenant_id;
  return def;
}

fs::path find_project_root() {
  const std::string explicit_root = env::get_or("AI_KORVANA_PROJECT_ROOT");
  // An explicit root is returned as given, without checking that it holds skills and src.
  if (!explicit_root.empty()) return fs::absolute(explicit_root).lexically_normal();
  std::vector<fs::path> candidates;
#ifdef KORVANA_SOURCE_ROOT
  // The order of candidates decides: the build checkout comes first, then the folders from its
  // src/skills upwards, then those above the running program.
  const fs::path built_from(KORVANA_SOURCE_ROOT);
  candidates.push_back(built_from);
  for (fs::path p = built_from / "src" / "skills"; p.has_relative_path(); p = p.parent_path()) {
    candidates.push_back(p);
    if (p == p.parent_path()) break;
  }
#endif
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // /proc/self/exe exists on Linux; where the link can't be read, this group is left out. For
  // /opt/app/bin/tool the order is /opt/app/bin, /opt/app, /opt.
  if (!ec)
    for (fs::path p = exe.parent_path(); p.has_relative_path(); p = p.parent_path())
      candidates.push_back(p);
  for (const auto& dir : candidates)
    if (loader_holds_skills_and_src(dir)) return dir;
  throw SkillLoadError(
      "无法定位项目根目录（找不到 `skills/` + `src/` 同级目录）。可显式设置 env "
      "AI_KORVANA_PROJECT_ROOT。");
}

std::vector<SkillPtr> load_all_skills(const std::optional<std::string>& tenant_id,
                                      const std::optional<fs::path>& root) {
  const std::string tenant_label = tenant_id ? *tenant_id : "None";
  try {
    const fs::path skills_dir = (root ? *root : find_project_root()) / "skills";
    std::map<std::string, SkillPtr> by_name;

    // Order sets precedence. _system is read first, so a product's skill of the same name replaces
    // the shared one.
    std::vector<fs::path> shared_dirs{skills_dir / "_system"};
    std::vector<fs::path> products;
    std::error_code ec;
    if (fs::is_directory(skills_dir, ec))
      for (const auto& entry : fs::directory_iterator(skills_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory(ec) && name != "_system" && name != "tenant")
          products.push_back(entry.path());
      }
    // Directory order isn't fixed. Sorting makes the winner repeatable when two products use one
    // name: the folder that sorts later wins.
    std::sort(products.begin(), products.end());
    shared_dirs.insert(shared_dirs.end(), products.begin(), products.end());

    for (const auto& dir : shared_dirs)
      for (const auto& file : skill_files_below(dir)) {
        auto def =
            std::make_shared<SkillDef>(parse_skill_file(file, SkillSource::kBundled, std::nullopt));
        // std::move is only a cast here, and def is emptied inside the assignment, after its name
        // has been used as the key.
        by_name[def->name()] = std::move(def);
      }

    if (tenant_id && loader_plain_tenant_folder(*tenant_id))
      for (const auto& file : skill_files_below(skills_dir / "tenant" / *tenant_id)) {
        auto def =
            std::make_shared<SkillDef>(parse_skill_file(file, SkillSource::kProject, tenant_id));
        if (by_name.count(def->name()))
          skills_log()->info("[skills] tenant={} 私有 skill {} 覆盖 bundled 版本", *tenant_id,
                             def->name());
        by_name[def->name()] = std::move(def);
      }

    std::vector<SkillPtr> out;
    out.reserve(by_name.size());
    // The map iterates in key order, which gives the result its sorting by name.
    for (auto& [name, def] : by_name) out.push_back(std::move(def));
    skills_log()->info("[skills] 加载完成：{} 个 skill (tenant={})", out.size(), tenant_label);
    return out;
  } catch (const SkillLoadError& e) {
    // Logged with the tenant and rethrown, so no partial list reaches the caller.
    skills_log()->error("[skills] 加载失败 {}: {}", tenant_label, e.what());
    throw;
  }
}

}  // namespace korvana::skills
