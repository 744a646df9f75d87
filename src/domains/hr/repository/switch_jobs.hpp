// The automation switches follow the jobs they name: full-auto mode
// ("__auto_mode__" invitation rule and process setting) and proactive
// outreach ("__active_greeting__") hold only jobs that exist. A job's
// removal takes its id off every owner's list in the same transaction; a
// full-auto mode left without a job is switched off, and its owner finds
// why on the workbench (auto_mode_notice).
//
//   storage::db().transaction([&](Connection& c) {
//     storage::remove(c, jobs_table(), ...);
//     drop_job_from_switches(c, job_id, "", tenant);
//   });
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::repo {

// Event type of the note left for an owner whose full-auto mode went off.
inline constexpr std::string_view kAutoModeSwitchedOffEvent = "auto_mode_switched_off";

// On the caller's connection (inside its transaction): removes `job_id`
// from the job lists of the tenant's switches; every owner's full-auto mode
// left with no job is switched off and gets a note naming `job_title`.
// Returns those owners.
std::vector<int64_t> drop_job_from_switches(storage::Connection& c, int64_t job_id,
                                            const std::string& job_title,
                                            std::string_view tenant_id);

// The start-up mend of lists stored before jobs were followed: in every
// tenant, ids of jobs that no longer exist leave the lists, with the same
// switching off and note. Returns the switch rows changed.
int mend_switch_job_lists(storage::Connection& c);

// What the owner's workbench says about a full-auto mode switched off by a
// job's removal ("岗位「X」已删除，端到端全自动已自动关闭…"), while it
// stays off with no job chosen since; nothing otherwise.
std::optional<std::string> auto_mode_notice(int64_t owner_user_id, std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
