// The working-hours gate and the per-owner automation switches.
//
// Switch rows: "__auto_mode__" in `auto_process_settings` (which jobs the
// client's chat scan may work) and in `auto_invite_rules` (the invitation
// chain, and the tenant's default minimum AI score); "__active_greeting__"
// in `auto_process_settings` (proactive outreach). `job_ids` of a row is a
// JSON list of job ids; a list that does not parse counts as none.
//
//   if (!repo::in_active_hours()) return skipped("off_hours");
//   auto [any, jobs] = repo::auto_mode_job_whitelist_union();   // all tenants
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

inline constexpr std::string_view kAutoModeRuleName = "__auto_mode__";
inline constexpr std::string_view kActiveGreetingRuleName = "__active_greeting__";
inline constexpr double kDefaultInviteMinScore = 75;

using JobIdSet = std::set<int64_t>;

// True when ACTIVE_HOURS_ALWAYS_ON is on (read at each call); else false on
// Saturday and Sunday (China wall clock) and otherwise whether the China
// hour lies in [ACTIVE_HOUR_START, ACTIVE_HOUR_END). Not per tenant.
bool in_active_hours();

// The owner's "__active_greeting__" switch: nothing when never set.
std::optional<bool> active_greeting_setting(std::optional<int64_t> owner_user_id,
                                            std::string_view tenant_id = {});
// AGENT_ACTIVE_GREETING_ENABLED on and that switch enabled; false without
// an owner or a row.
bool active_greeting_enabled(std::optional<int64_t> owner_user_id,
                             std::string_view tenant_id = {});
// The job ids of that row, whether enabled or not; empty without a row.
JobIdSet active_greeting_job_ids_for_owner(std::optional<int64_t> owner_user_id,
                                           std::string_view tenant_id = {});

struct JobUnion {
  bool any_row = false;  // a switch row exists, enabled or not
  JobIdSet job_ids;      // union over the enabled rows
};
// Over the tenant's "__auto_mode__" rows of `auto_process_settings`.
JobUnion local_auto_mode_job_ids_union(std::string_view tenant_id = {});

// The client's copy of a server switch row: creates or updates the
// (owner, name) row; `job_ids` (JSON text) is stored only when given.
// Nothing without an owner; else the row id.
std::optional<int64_t> upsert_auto_process_setting_sync(std::optional<int64_t> owner_user_id,
                                                        std::string_view name, bool enabled,
                                                        std::optional<std::string> job_ids,
                                                        std::string_view tenant_id = {});

struct AutoModeSetting {
  bool exists = false;
  bool enabled = false;
  JobIdSet job_ids;
};
// The invitation switch of `tenant_id` ("default" when empty, never the
// current tenant): the newest "__auto_mode__" rule (updated last, then
// highest id).
AutoModeSetting auto_mode_setting(std::string_view tenant_id = "default");

// Over the "__auto_mode__" invitation rules of the tenant, or of every
// tenant when `tenant_id` is nothing.
JobUnion auto_mode_job_whitelist_union(std::optional<std::string> tenant_id = std::nullopt);

// The "__auto_mode__" invitation rules of every tenant, their columns
// tenant_id, enabled and job_ids as stored, in table order.
std::vector<Json> auto_mode_rule_rows();

// Owner → job ids of the enabled, non-empty "__auto_mode__" rows of
// `auto_process_settings` (every tenant when `tenant_id` is nothing).
std::map<int64_t, JobIdSet> auto_mode_whitelist_by_owner(
    std::optional<std::string> tenant_id = std::nullopt);

// The minimum AI score for an automatic invitation: the job's
// `invite_min_score`, else the newest "__auto_mode__" rule's `min_ai_score`,
// else AUTO_INVITE_MIN_SCORE (read at each call), else 75. A non-numeric
// AUTO_INVITE_MIN_SCORE throws std::invalid_argument.
double get_invite_score_threshold(std::optional<int64_t> job_id, std::string_view tenant_id = {});

struct ThresholdMap {
  double default_threshold = kDefaultInviteMinScore;
  std::map<int64_t, double> by_job;  // jobs with their own invite_min_score
};
ThresholdMap get_invite_score_threshold_map(std::string_view tenant_id = {});

// ---- The switch rows of one owner (the workbench's switches) ----

// The owner's first (by id) `auto_invite_rules` / `auto_process_settings`
// row of that name, as stored.
std::optional<Json> owner_invite_rule(int64_t owner_user_id, std::string_view name,
                                      std::string_view tenant_id = {});
std::optional<Json> owner_process_setting(int64_t owner_user_id, std::string_view name,
                                          std::string_view tenant_id = {});

// The owner's continuous-monitoring setting: the `auto_process_settings`
// row without a name (empty or null).
std::optional<Json> owner_monitor_setting(int64_t owner_user_id, std::string_view tenant_id = {});
// Writes `values` on that row, or creates it with them.
void save_owner_monitor_setting(int64_t owner_user_id, const Json& values,
                                std::string_view tenant_id = {});

struct AutoModeWrite {
  Json rule_id;
  Json setting_id;
  Json min_ai_score;               // as stored on the rule after the write
  bool threshold_changed = false;  // a new minimum score was stored
};
// Turns the owner's full-auto mode on or off in one transaction: the
// "__auto_mode__" invitation rule (created when missing, with
// `min_ai_score` when given) and the "__auto_mode__" process setting
// (created with a 15-minute interval and working hours 8 to 22) both take
// `enabled` and `job_ids_text`; a given score differing from the stored
// one is written.
AutoModeWrite set_owner_auto_mode(int64_t owner_user_id, bool enabled,
                                  const std::string& job_ids_text,
                                  std::optional<int64_t> min_ai_score,
                                  std::string_view tenant_id = {});
// Writes the owner's "__active_greeting__" process setting (created when
// missing) in one transaction; its id.
Json set_owner_active_greeting(int64_t owner_user_id, bool enabled, const std::string& job_ids_text,
                               std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
