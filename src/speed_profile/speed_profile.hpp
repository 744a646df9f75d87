// Speed profiles in effect on the client. The jobs pull stores the profile
// names the server chose (tenant settings "SPEED_PROFILE" and
// "SPEED_PROFILE:<owner id>"); an application turns them into pacing:
// the tenant-wide values go into the process environment (read by the
// pipeline and the sourcing job at use time), per-owner values are answered
// from memory, the `active_sourcing` job is moved to the fastest owner's
// interval, and the applied state is reported to the server through the
// device registration.
//
// Applications are serialised by one process-wide lock and run where the
// scheduler's jobs may be touched (the scheduler build and the jobs-pull
// job). The local override (SPEED_PROFILE_LOCAL_OVERRIDE) leaves this
// machine's values alone and turns per-owner values off.
//
//   Json r = speed_profile::apply_speed_profile("jobs_pull", port);
//   auto budget = speed_profile::owner_value(owner_id, "ACTIVE_SOURCING_PER_OWNER_BUDGET");
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/speed_profile/profiles.hpp"

namespace korvana::speed_profile {

// {profile, state, applied_at} of the last application; all null before
// the first. `state`: "applied", "applied_no_sourcing", "unknown_fallback",
// "partial" or "local_override"; `applied_at`: local time, ISO to the
// second.
Json runtime_state();

// Owner user id → profile name, as of the last application.
std::map<int64_t, std::string> owner_profiles();
// Replaces the owner map whole.
void refresh_owner_profiles(std::map<int64_t, std::string> owners);

// The owner's value of `key`: nothing when the local override is on, no
// owner is given (or its text is not a whole number) or the owner has no
// profile; else the value of the owner's profile (an unknown name counting
// as standard), else the owner standard value (nothing for the daily
// limits). Callers fall back to the environment when given nothing.
std::optional<std::string> owner_value(std::optional<int64_t> owner_user_id, std::string_view key);
std::optional<std::string> owner_value(std::string_view owner_user_id, std::string_view key);

// The `active_sourcing` job as the application sees it.
struct SourcingTrigger {
  std::chrono::seconds interval{0};
  std::chrono::seconds jitter{0};
  bool operator==(const SourcingTrigger&) const = default;
};
struct SchedulerPort {
  // Whether a scheduler runs in this process.
  bool scheduler_running = false;
  // The job's trigger, or nothing when the job is not registered.
  std::function<std::optional<SourcingTrigger>()> sourcing_trigger;
  // Replaces only the job's trigger (next run one interval from now);
  // throws on failure.
  std::function<void(SourcingTrigger)> reschedule;
};

// Applies the stored profile names (current tenant). Answers {ok true,
// state, profile (the effective name), changed}, or {ok true, state
// "local_override"} under the local override. Reads of the owner rows that
// fail count as no rows; never throws for a failed trigger move or report.
Json apply_speed_profile(std::string_view source, const SchedulerPort& port);

// Whether the sourcing job should work `owner` now, and the interval used:
// the owner's ACTIVE_SOURCING_INTERVAL, else the environment's (1800 when
// unset or not a whole number). An owner never worked in this process is
// due at once. `now` defaults to the UTC clock.
std::pair<bool, long long> owner_sourcing_due(int64_t owner_user_id,
                                              std::optional<core::Timestamp> now = std::nullopt);
// The sourcing job notes when it starts an owner's greetings.
void note_owner_sourced(int64_t owner_user_id, core::Timestamp at);

// How the report reaches the server: `report` registers the device (its
// answer says whether the report took), `launch` runs it apart from the
// caller. Defaults: link::register_with_server on a thread named
// "speed-profile-report".
struct ReportHooks {
  std::function<Json()> report;
  std::function<void(std::function<void()>)> launch;
};
void set_report_hooks(ReportHooks hooks);

// Test seam: forgets state, baseline, owners, sourcing times and hooks.
void reset_for_tests();

}  // namespace korvana::speed_profile
