// The skill registry: loads the skills visible to a tenant, caches them per
// tenant for a time to live (300 s) and picks the skills that apply to a
// stage or to the caller's conditions from their metadata.
//
// Contract: every lookup may throw SkillLoadError (nothing is cached for a
// failed load); callers carry on without skills or with built-in text. The
// cache lock is held only to read or write entries, never during a load, so
// two callers that miss together may both load and the later store wins.
//
//   auto& reg = get_registry();
//   SkillPtr persona = reg.get("system-persona", tenant);   // nullptr if none
//   auto choice = reg.find_forced_tool_choice("screening", tenant);
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/skills/types.hpp"

namespace korvana::skills {

class SkillRegistry {
 public:
  // Seconds on a monotonic clock; tests inject their own.
  using Clock = std::function<double()>;

  // `root`: the application root (nothing: find_project_root at each load).
  explicit SkillRegistry(int ttl_seconds = 300, Clock clock = {},
                         std::optional<std::filesystem::path> root = std::nullopt);

  using Tenant = std::optional<std::string>;  // nothing: the shared skills alone

  std::vector<SkillPtr> get_all(const Tenant& tenant_id = std::nullopt);
  SkillPtr get(const std::string& name, const Tenant& tenant_id = std::nullopt);
  // to_metadata_dict of every skill, sorted by name.
  Json describe_all(const Tenant& tenant_id = std::nullopt);
  // to_metadata_dict of the named skills in the order of `names`; unknown
  // names are skipped.
  Json describe_filtered(const std::vector<std::string>& names,
                         const Tenant& tenant_id = std::nullopt);

  // Skills that apply, sorted by name: cross-cutting ones, those whose
  // `applicable_stages` hold `stage`, and those with an `applicable_when`
  // key that is truthy in `conditions` (an object or null).
  std::vector<SkillPtr> find_applicable(const std::string& stage, const Json& conditions = nullptr,
                                        const Tenant& tenant_id = std::nullopt);
  // find_applicable without conditions; an empty stage gives nothing.
  std::vector<SkillPtr> find_by_stage(const std::string& stage,
                                      const Tenant& tenant_id = std::nullopt);
  // The most restrictive `forced_tool_choice` of find_by_stage ("none",
  // then "any", then "auto", then other values), first in name order among
  // equals; nothing when no skill declares one.
  std::optional<std::string> find_forced_tool_choice(const std::string& stage,
                                                     const Tenant& tenant_id = std::nullopt);

  // Drops the cached entry of `tenant_id`; nothing drops every entry.
  void invalidate(const Tenant& tenant_id = std::nullopt);

  int ttl_seconds() const { return ttl_seconds_; }

 private:
  struct Entry {
    double loaded_at = 0;
    std::map<std::string, SkillPtr> by_name;
  };
  std::shared_ptr<const Entry> get_or_load(const Tenant& tenant_id);

  int ttl_seconds_;
  Clock clock_;
  std::optional<std::filesystem::path> root_;
  std::mutex mu_;
  std::map<Tenant, std::shared_ptr<const Entry>> cache_;
};

// The process-wide registry (TTL 300 s), made on first use.
SkillRegistry& get_registry();

}  // namespace korvana::skills
