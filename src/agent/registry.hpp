// The tool table: tools by canonical name in registration order, aliases
// (declared ones and the exported spelling) to canonical names, and the
// export to the model's function list.
#pragma once
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/agent/tool.hpp"

namespace korvana::agent {

// "." becomes "__", then anything outside A-Z, a-z, 0-9, "_" and "-" "_".
std::string sanitize_llm_name(std::string_view name);

// TOOLBUS_LLM_NAME_SANITIZE (default on; off for "0", "false", "no", "off").
bool llm_name_sanitize_enabled();

struct ExportFilter {
  std::optional<std::vector<std::string>> only_names;  // canonical names
  bool only_read_only = false;
  std::optional<std::string> name_prefix;  // empty text filters nothing
};

// Thread-safe: registration takes the write lock, lookups the read lock.
class Registry {
 public:
  // A name already present is replaced in place (warning "[toolbus.registry]
  // duplicate tool name=... · 覆盖"). The exported spelling becomes an alias
  // when it differs and is not an alias yet; declared aliases are recorded,
  // an existing one re-pointed with a warning.
  void register_tool(std::shared_ptr<Tool> tool);
  // By canonical name, else through an alias; null when unknown.
  std::shared_ptr<Tool> get(const std::string& name) const;
  std::vector<std::shared_ptr<Tool>> list_tools() const;
  std::vector<std::string> names() const;
  size_t size() const;
  // [{"type": "function", "function": {"name", "description", "parameters"}}]
  // in registration order; filters compare canonical names; the name is
  // sanitised unless the switch is off.
  Json export_for_llm(const ExportFilter& filter = {}) const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
  std::unordered_map<std::string, std::string> aliases_;
};

// The process-wide registry, made on first use.
Registry& default_registry();
// Replaces the process-wide registry with a fresh empty one.
void reset_default_registry();

}  // namespace korvana::agent
