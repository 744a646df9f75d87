// The work-pool mirror: computes each candidate's row of
// `candidate_work_pool` (stage, intent, priority tier and score, next action
// and its due time, blocked reason) from `candidates`, `interactions`,
// `auto_invite_sessions` and `interview_record`, and writes it. It never
// writes those source tables, and never moves a candidate to an earlier
// stage.
//
// A sync signature (MD5 of the source values that matter) makes a repeated
// sync of an unchanged candidate a read without a write. Every call names
// its tenant; the incremental sync finds the changed candidates of every
// tenant and syncs each in its own tenant.
//
//   services::sync_one("c1", tenant);                  // "created", "updated", ...
//   auto counters = services::sync_incremental();       // every tenant, last 5 min
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/domains/hr/repository/automation.hpp"

namespace korvana::domains::hr::services {

inline constexpr std::string_view kPoolSyncLogicVersion = "2026-05-28-d38b-ssot-b7-to-b11";

// "discovered" 0 … "closed" 10; -1 for an unknown or empty stage.
int stage_rank(std::string_view stage);

// The inputs are table rows in the table layer's read forms; null stands for
// a missing row.
std::string compute_stage(const Json& interaction, const Json& session, const Json& interview);
std::string compute_intent(const Json& interaction, const Json& session);

struct PoolPriority {
  std::string tier;  // "P1" … "P4"
  double score = 0;
};
PoolPriority compute_priority(const Json& candidate, const Json& interaction,
                              const repo::JobIdSet& selected_job_ids,
                              const std::map<int64_t, int64_t>& jobs_priority_map);

// The invitation marker of a chat-list preview ("boss_preview_invite_…"), or
// nothing.
std::optional<std::string> preview_marker(std::string_view preview);

// The full-auto job selection and the job priorities of a tenant, loaded
// once per batch.
struct PoolSyncContext {
  repo::JobIdSet selected_job_ids;               // enabled "__auto_mode__" jobs
  std::map<int64_t, int64_t> jobs_priority_map;  // job → priority (5 when 0 or empty)
};
PoolSyncContext load_pool_sync_context(std::string_view tenant_id);

// Mirrors one candidate of `tenant_id` (required) into the pool: "created",
// "updated", "unchanged", or "skipped" when the tenant has no such
// candidate. Database errors propagate. `context` is loaded when not given.
std::string sync_one(std::string_view data_id, std::string_view tenant_id,
                     const PoolSyncContext* context = nullptr);

struct PoolSyncCounters {
  int64_t created = 0, updated = 0, unchanged = 0, skipped = 0;
  void add(std::string_view result);
  bool any() const { return created || updated || unchanged || skipped; }
  Json to_json() const;  // {created, updated, unchanged, skipped}
  bool operator==(const PoolSyncCounters&) const = default;
};

// Every candidate of the tenant; a failing candidate is logged and counted
// as skipped.
PoolSyncCounters backfill_all(std::string_view tenant_id = "default");

// The candidates whose candidate, interaction, dialogue or interview row
// changed in the last `since_minutes`, each synced in the tenant of its
// changed rows; only `tenant_id`'s when given.
PoolSyncCounters sync_incremental(std::optional<std::string> tenant_id = std::nullopt,
                                  int since_minutes = 5);

// The scheduler's 60-second run: {ok: true, created, updated, unchanged,
// skipped} over every tenant, or {ok: false, error} (logged).
Json run_candidate_pool_sync_once();

}  // namespace korvana::domains::hr::services
