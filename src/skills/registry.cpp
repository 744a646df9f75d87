/*
 * Serves skill lookups from a per-tenant cache and reloads an entry once it is too old. Each
 * lookup goes through get_or_load, which returns a shared immutable snapshot; get, get_all and
 * describe_filtered read it directly, the others build on those. Stage selection is layered:
 * find_forced_tool_choice uses find_by_stage, which uses find_applicable, which filters get_all by
 * metadata. The mutex guards only the cache map, since snapshots don't change once stored.
 */
#include "src/skills/registry.hpp"

#include "src/core/log.hpp"
#include "src/core/truthy.hpp"
#include "src/skills/loader.hpp"

namespace korvana::skills {
namespace {

auto registry_log() { return core::logger("src.skills.registry"); }

// A steady clock keeps entry ages right when the system time is changed.
double registry_steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A lower rank is more restrictive. A value outside the three words ranks last, even behind
// "auto".
int tool_choice_rank(const std::string& choice) {
  if (choice == "none") return 0;
  if (choice == "any") return 1;
  if (choice == "auto") return 2;
  return 3;
}

}  // namespace

SkillRegistry::SkillRegistry(int ttl_seconds, Clock clock,
                             std::optional<std::filesystem::path> root)
    : ttl_seconds_(ttl_seconds),
      clock_(clock ? std::move(clock) : Clock(registry_steady_seconds)),
      root_(std::move(root)) {}

std::shared_ptr<const SkillRegistry::Entry> SkillRegistry::get_or_load(const Tenant& tenant_id) {
  // Taken before the load, so loading time counts towards the entry's age: after a 10 s load with
  // a TTL of 300, 290 s remain.
  const double now = clock_();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(tenant_id);
    // The comparison is strict. An entry loaded at 100 with a TTL of 300 is served until just
    // before 400, and a TTL of 0 reloads on every call.
    if (it != cache_.end() && now - it->second->loaded_at < ttl_seconds_) return it->second;
  }
  auto entry = std::make_shared<Entry>();
  entry->loaded_at = now;
  // If the load throws, the cache is untouched and the next call tries again; an expired entry is
  // not served in its place.
  for (auto& skill : load_all_skills(tenant_id, root_)) entry->by_name[skill->name()] = skill;
  std::lock_guard lock(mu_);
  // Replaces only the pointer. Callers still holding the old snapshot keep it alive until they
  // finish.
  cache_[tenant_id] = entry;
  return entry;
}

std::vector<SkillPtr> SkillRegistry::get_all(const Tenant& tenant_id) {
  auto entry = get_or_load(tenant_id);
  std::vector<SkillPtr> out;
  out.reserve(entry->by_name.size());
  for (const auto& [name, skill] : entry->by_name) out.push_back(skill);
  return out;
}

SkillPtr SkillRegistry::get(const std::string& name, const Tenant& tenant_id) {
  auto entry = get_or_load(tenant_id);
  auto it = entry->by_name.find(name);
  // The returned pointer shares ownership, so the skill outlives a later invalidate or reload.
  return it == entry->by_name.end() ? nullptr : it->second;
}

Json SkillRegistry::describe_all(const Tenant& tenant_id) {
  Json out = Json::array();
  for (const auto& skill : get_all(tenant_id)) out.push_back(skill->to_metadata_dict());
  return out;
}

Json SkillRegistry::describe_filtered(const std::vector<std::string>& names,
                                      const Tenant& tenant_id) {
  Json out = Json::array();
  // Returns before any load, so an empty list can't raise SkillLoadError. A name given twice is
  // described twice.
  if (names.empty()) return out;
  auto entry = get_or_load(tenant_id);
  for (const auto& name : names)
    if (auto it = entry->by_name.find(name); it != entry->by_name.end())
      out.push_back(it->second->to_metadata_dict());
  return out;
}

std::vector<SkillPtr> SkillRegistry::find_applicable(const std::string& stage,
                                                     const Json& conditions,
                                                     const Tenant& tenant_id) {
  std::vector<SkillPtr> out;
  const bool has_conditions = conditions.is_object() && !conditions.empty();
  for (const auto& skill : get_all(tenant_id)) {
    const Json& meta = skill->frontmatter.metadata();
    if (!meta.is_object() || meta.empty()) continue;
    bool applies = false;
    // Only a real boolean counts: an unquoted yes in the file was typed as true by the loader,
    // while a quoted "true" is text and is ignored.
    if (auto it = meta.find("cross_cutting");
        it != meta.end() && it->is_boolean() && it->get<bool>())
      applies = true;
    // Stages must be a list of texts. An unquoted 2 was loaded as an integer and doesn't match the
    // stage "2".
    if (!applies && !stage.empty())
      if (auto it = meta.find("applicable_stages"); it != meta.end() && it->is_array())
        for (const auto& s : *it)
          if (s.is_string() && s.get<std::string>() == stage) applies = true;
    if (!applies && has_conditions)
      if (auto it = meta.find("applicable_when");
          it != meta.end() && core::nonzero_or_nonempty(*it)) {
        // One bare key is treated as a list of one, and a single truthy key is enough. With
        // applicable_when: has_resume, conditions {"has_resume": true} select the skill and
        // {"has_resume": false} don't.
        Json keys = it->is_array() ? *it : Json::array({*it});
        for (const auto& key : keys)
          if (key.is_string())
            if (auto c = conditions.find(key.get<std::string>());
                c != conditions.end() && core::nonzero_or_nonempty(*c))
              applies = true;
      }
    if (applies) out.push_back(skill);
  }
  return out;
}

std::vector<SkillPtr> SkillRegistry::find_by_stage(const std::string& stage,
                                                   const Tenant& tenant_id) {
  // Without this return, find_applicable would still hand back the cross-cutting skills for an
  // empty stage.
  if (stage.empty()) return {};
  return find_applicable(stage, nullptr, tenant_id);
}

std::optional<std::string> SkillRegistry::find_forced_tool_choice(const std::string& stage,
                                                                  const Tenant& tenant_id) {
  std::optional<std::string> best;
  for (const auto& skill : find_by_stage(stage, tenant_id)) {
    // find_applicable has already dropped skills whose metadata isn't a filled object, so the
    // lookup below works on an object.
    const Json& meta = skill->frontmatter.metadata();
    auto it = meta.find("forced_tool_choice");
    if (it == meta.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    const std::string choice = it->get<std::string>();
    // Strictly less keeps the first of equals: for "auto", "any", "any" in name order, the second
    // skill's value stays.
    if (!best || tool_choice_rank(choice) < tool_choice_rank(*best)) best = choice;
  }
  return best;
}

void SkillRegistry::invalidate(const Tenant& tenant_id) {
  std::lock_guard lock(mu_);
  // The shared-only entry has the empty tenant as its key, so it can't be dropped alone: passing
  // nothing clears the whole cache.
  if (tenant_id)
    cache_.erase(tenant_id);
  else
    cache_.clear();
}

SkillRegistry& get_registry() {
  static std::once_flag once;
  static SkillRegistry* registry = nullptr;
  std::call_once(once, [] {
    // Never deleted, so the reference stays valid even for code that runs during static
    // destruction.
    registry = new SkillRegistry(300);
    registry_log()->info("[skills] global registry initialized (ttl={}s)", registry->ttl_seconds());
  });
  return *registry;
}

}  // namespace korvana::skills
