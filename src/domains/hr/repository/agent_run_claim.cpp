/*
 * Takes and gives back the per-candidate run claim with single conditional updates of the
 * work-pool row, so the check and the mark cannot be split by another claimer. A claim is meant to
 * be followed by a release when the run ends, and the start-up release clears marks across tenants
 * that no release will reach.
 */
#include "src/domains/hr/repository/agent_run_claim.hpp"

#include <stdexcept>

#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;

namespace {

void require_claim_tenant(std::string_view tenant_id) {
  if (tenant_id.empty()) throw std::invalid_argument("tenant_id is required");
}

}  // namespace

bool claim_agent_run(std::string_view data_id, std::string_view tenant_id, int window_seconds,
                     int stale_seconds, std::optional<core::Timestamp> now) {
  require_claim_tenant(tenant_id);
  const core::Timestamp at = now ? *now : core::now_utc();
  // Times are compared as text in the SQL, so each one goes through the same stored form. At
  // 12:00:00 with the defaults, the debounce limit is 11:59:30 and the stale limit 11:45:00.
  const std::string at_text = stored(at);
  const std::string debounce = stored(at - std::chrono::seconds(window_seconds));
  const std::string stale = stored(at - std::chrono::seconds(stale_seconds));
  const std::string tenant(tenant_id);
  const std::string id(data_id);
  return storage::db().transaction([&](Connection& c) {
    int changed = c.exec(
        "UPDATE candidate_work_pool SET agent_run_inflight_since = ?, last_agent_run_at = ?, "
        "agent_run_started_at = ?, updated_at = ? WHERE tenant_id = ? AND data_id = ? "
        "AND (agent_run_inflight_since IS NULL OR agent_run_inflight_since < ?) "
        "AND (last_agent_run_at IS NULL OR last_agent_run_at < ?)",
        {at_text, at_text, at_text, now_stored(), tenant, id, stale, debounce});
    // Zero rows changed means either a refusal or no such row; the query below tells them apart.
    if (changed > 0) return true;
    // No pool row yet: a new candidate is not held up.
    return !c.query_value("SELECT 1 FROM candidate_work_pool WHERE tenant_id = ? AND data_id = ?",
                          {tenant, id});
  });
}

void release_agent_run(std::string_view data_id, std::string_view tenant_id,
                       std::optional<core::Timestamp> now) {
  require_claim_tenant(tenant_id);
  const std::string at = stored(now ? *now : core::now_utc());
  storage::db().transaction([&](Connection& c) {
    c.exec(
        "UPDATE candidate_work_pool SET agent_run_inflight_since = NULL, last_agent_run_at = ?, "
        "updated_at = ? WHERE tenant_id = ? AND data_id = ?",
        {at, now_stored(), std::string(tenant_id), std::string(data_id)});
  });
}

int release_agent_run_claims_before(core::Timestamp process_start) {
  // The comparison is strict: a mark set exactly at the process start stays.
  const std::string before = stored(process_start);
  return storage::db().transaction([&](Connection& c) {
    return c.exec(
        "UPDATE candidate_work_pool SET agent_run_inflight_since = NULL, updated_at = ? "
        "WHERE agent_run_inflight_since IS NOT NULL AND agent_run_inflight_since < ?",
        {now_stored(), before});
  });
}

}  // namespace korvana::domains::hr::repo
