// The switches of the server-side agent's ticks and of proactive outreach.
//
// A tick acts only when its deployment switch is on (AGENT_ROUTINE_ENABLED,
// AGENT_INBOUND_ENABLED; "true", "1", "yes", "on") and its whitelist holds
// jobs. The whitelist is kept per tenant and matched on (tenant, job id): a
// tenant whose HR staff wrote any full-auto row ("__auto_mode__" in
// auto_invite_rules, enabled or not) gets the union of its enabled rows'
// job lists, so switching full-auto off stops the ticks for that tenant.
// Only while no such row exists in any tenant does the environment list
// (AGENT_ROUTINE_JOB_IDS / AGENT_INBOUND_JOB_IDS, comma-separated ids)
// apply, to every tenant.
// Everything is read at each call.
//
//   if (!routine_enabled()) return skipped("AGENT_ROUTINE_ENABLED=false");
//   TickWhitelist wl = routine_job_whitelist();
//   if (wl.allows(tenant, job_id)) ...
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvana::agent_service {

// A switch read the tick way: on for "true", "1", "yes", "on" (trimmed, any
// case); unset or empty is off.
bool agent_switch_on(std::string_view key);

// A comma-separated list of job ids; blank items skipped, items that are
// not whole numbers logged and skipped.
std::set<int64_t> parse_job_id_list(std::string_view key);

struct TickWhitelist {
  std::map<std::string, std::set<int64_t>> by_tenant;  // tenants with full-auto rows
  std::set<int64_t> fallback;  // the environment list; empty when any row exists

  // The tenant's own union when it has rows; else the environment list
  // while no tenant has rows; else nothing.
  const std::set<int64_t>& jobs_of(const std::string& tenant) const;
  bool allows(const std::string& tenant, std::optional<int64_t> job_id) const;
  // No tenant's list and no fallback holds a job.
  bool empty() const;
};

// A failing read of the full-auto rows is logged and counts as no row.
TickWhitelist routine_job_whitelist();
TickWhitelist inbound_job_whitelist();
bool routine_enabled();
bool inbound_enabled();

// AGENT_ACTIVE_GREETING_ENABLED on and the owner's "__active_greeting__"
// row of the tenant (the current one when empty) enabled. A missing row or
// owner gives false; database failures reach the caller.
bool active_greeting_enabled(std::string_view tenant_id = {},
                             std::optional<int64_t> owner_user_id = std::nullopt);

}  // namespace korvana::agent_service
