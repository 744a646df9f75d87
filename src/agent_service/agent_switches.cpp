/*
 * Decides whether the ticks may act and on which (tenant, job) pairs, from environment switches
 * and stored full-auto rules. Both whitelists come from one builder that merges the rule rows per
 * tenant and keeps the environment list only when no tenant has a row. Nothing is cached: the
 * enabled checks build a whitelist and throw it away, so a later read can differ.
 */
#include "src/agent_service/agent_switches.hpp"

#include <exception>

#include "src/core/env.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> agent_switches_log() {
  return core::logger("src.agent_service.agent_switches");
}

TickWhitelist agent_switches_whitelist(const char* env_key) {
  namespace repo = domains::hr::repo;
  TickWhitelist out;
  out.fallback = parse_job_id_list(env_key);
  try {
    for (const Json& row : repo::auto_mode_rule_rows()) {
      // The entry is made before the enabled test on purpose: a tenant with only disabled rows
      // keeps an empty set, which allows no job and still displaces the environment list.
      std::set<int64_t>& jobs = out.by_tenant[repo::as_text(row["tenant_id"])];
      if (!repo::as_int(row["enabled"]).value_or(0)) continue;
      // The list may arrive as JSON text or already parsed; unparsable text becomes null and the
      // array test drops it.
      Json ids = row["job_ids"].is_string()
                     ? parse_json_or(row["job_ids"].get<std::string>(), Json())
                     : row["job_ids"];
      if (!ids.is_array()) continue;
      for (const Json& id : ids) {
        if (auto v = repo::as_int(id)) jobs.insert(*v);
      }
    }
  } catch (const std::exception& e) {
    agent_switches_log()->warn("[agent_orchestrator] 读 auto_mode 并集失败,回退 env: {}", e.what());
    // The read can fail halfway, so the partial union is dropped; the environment list then
    // survives the test below.
    out.by_tenant.clear();
  }
  // Full-auto rows anywhere replace the environment list everywhere.
  if (!out.by_tenant.empty()) out.fallback.clear();
  return out;
}

}  // namespace

bool agent_switch_on(std::string_view key) {
  const std::string v = core::lower(core::trim(env::get_or(key)));
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

std::set<int64_t> parse_job_id_list(std::string_view key) {
  // "7, 7,x,,9" gives {7, 9}, with one warning for x.
  std::set<int64_t> out;
  for (const std::string& item : core::split(env::get_or(key), ",")) {
    const std::string_view trimmed = core::trim(item);
    if (trimmed.empty()) continue;
    if (auto v = core::parse_int(trimmed)) {
      out.insert(*v);
    } else {
      agent_switches_log()->warn("[agent_orchestrator] {} 无法解析整数: {}", key, trimmed);
    }
  }
  return out;
}

const std::set<int64_t>& TickWhitelist::jobs_of(const std::string& tenant) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::set<int64_t> kNone;
  auto it = by_tenant.find(tenant);
  if (it != by_tenant.end()) return it->second;
  return by_tenant.empty() ? fallback : kNone;
}

bool TickWhitelist::allows(const std::string& tenant, std::optional<int64_t> job_id) const {
  return job_id && jobs_of(tenant).count(*job_id) > 0;
}

bool TickWhitelist::empty() const {
  if (!fallback.empty()) return false;
  for (const auto& [tenant, jobs] : by_tenant) {
    if (!jobs.empty()) return false;
  }
  return true;
}

TickWhitelist routine_job_whitelist() { return agent_switches_whitelist("AGENT_ROUTINE_JOB_IDS"); }
TickWhitelist inbound_job_whitelist() { return agent_switches_whitelist("AGENT_INBOUND_JOB_IDS"); }

bool routine_enabled() {
  // The rule rows are read only when the switch is on.
  return agent_switch_on("AGENT_ROUTINE_ENABLED") && !routine_job_whitelist().empty();
}

bool inbound_enabled() {
  return agent_switch_on("AGENT_INBOUND_ENABLED") && !inbound_job_whitelist().empty();
}

bool active_greeting_enabled(std::string_view tenant_id, std::optional<int64_t> owner_user_id) {
  return domains::hr::repo::active_greeting_enabled(owner_user_id, tenant_id);
}

}  // namespace korvana::agent_service
