/*
 * Stores tools under their canonical names and resolves other spellings to them, so a name
 * exported to the model can be looked up when it comes back in a call. register_tool keeps the
 * order list, tool table and alias table in step under one write lock. Lookups share a read lock,
 * and export_for_llm works on a snapshot from list_tools.
 */
#include "src/agent/registry.hpp"

#include <mutex>

#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::agent {
namespace {

auto& registry_log() {
  static auto l = core::logger("src.agent.registry");
  return l;
}

}  // namespace

// Different names can give the same result: "hr.send" and "hr__send" both become "hr__send".
std::string sanitize_llm_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto ch = static_cast<unsigned char>(name[i]);
    if (ch >= 0x80) {
      // One character (not one byte) outside the set becomes one "_".
      i += core::utf8_prefix(name.substr(i), 1).size();
      out += '_';
      continue;
    }
    ++i;
    if (ch == '.') {
      out += "__";
    } else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-') {
      out += static_cast<char>(ch);
    } else {
      out += '_';
    }
  }
  return out;
}

bool llm_name_sanitize_enabled() { return env::flag("TOOLBUS_LLM_NAME_SANITIZE", true); }

void Registry::register_tool(std::shared_ptr<Tool> tool) {
  if (!tool) throw std::invalid_argument("register_tool: null tool");
  std::unique_lock lock(mu_);
  const std::string name = tool->name();
  if (tools_.count(name)) {
    registry_log()->warn("[toolbus.registry] duplicate tool name={} · 覆盖", name);
  } else {
    // Only a new name is appended; a replaced tool keeps its place, and order_ stays free of
    // duplicates.
    order_.push_back(name);
  }
  tools_[name] = tool;
  std::string exported = sanitize_llm_name(name);
  // The exported spelling never displaces an existing alias, whereas the declared aliases below
  // do.
  if (exported != name && !aliases_.count(exported)) aliases_[exported] = name;
  for (const auto& alias : tool->def().aliases) {
    auto it = aliases_.find(alias);
    if (it != aliases_.end()) {
      registry_log()->warn("[toolbus.registry] duplicate alias={} (existing→{}, new→{}) · 覆盖",
                           alias, it->second, name);
    }
    aliases_[alias] = name;
  }
}

std::shared_ptr<Tool> Registry::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  // Canonical names are tried first, so an alias equal to some tool's canonical name cannot hide
  // that tool.
  auto it = tools_.find(name);
  if (it != tools_.end()) return it->second;
  auto alias = aliases_.find(name);
  if (alias == aliases_.end()) return nullptr;
  auto target = tools_.find(alias->second);
  return target == tools_.end() ? nullptr : target->second;
}

std::vector<std::shared_ptr<Tool>> Registry::list_tools() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Tool>> out;
  // at() finds each name because order_ and tools_ are changed together under the write lock.
  for (const auto& n : order_) out.push_back(tools_.at(n));
  return out;
}

std::vector<std::string> Registry::names() const {
  std::shared_lock lock(mu_);
  return order_;
}

size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

Json Registry::export_for_llm(const ExportFilter& filter) const {
  bool sanitize = llm_name_sanitize_enabled();
  Json out = Json::array();
  // Takes no lock of its own: list_tools locks and returns shared pointers, which keep the tools
  // alive if the registry is cleared during the export.
  for (const auto& tool : list_tools()) {
    const ToolDef& d = tool->def();
    if (filter.only_names && std::find(filter.only_names->begin(), filter.only_names->end(),
                                       d.name) == filter.only_names->end())
      continue;
    if (filter.only_read_only && !d.is_read_only) continue;
    // Filters combine, so a tool must pass all that are set. An empty only_names list exports
    // nothing, while an empty prefix has no effect.
    if (filter.name_prefix && !filter.name_prefix->empty() &&
        !d.name.starts_with(*filter.name_prefix))
      continue;
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", sanitize ? sanitize_llm_name(d.name) : d.name},
                     {"description", d.description},
                     {"parameters", d.input_schema}}}});
  }
  return out;
}

void Registry::clear() {
  std::unique_lock lock(mu_);
  order_.clear();
  tools_.clear();
  aliases_.clear();
}

Registry& default_registry() {
  static Registry registry;
  return registry;
}

// Empties the same object in place, so references obtained from default_registry stay valid.
void reset_default_registry() { default_registry().clear(); }

}  // namespace korvana::agent
