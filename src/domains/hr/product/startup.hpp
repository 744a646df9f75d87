// Start-up work of the HR product on the cloud server: the handler of the
// candidate-profile task ("v2_profile" on channel "ai"), and the re-queueing
// of candidates whose resume arrived but whose AI profile was never built
// (tasks live in memory only, so a restart loses them). The scheduler runs
// the second one again every 300 s as its profile backfill. And the end of
// the agent runs an earlier process left "running": their threads died
// with it.
#pragma once
#include <functional>
#include <string>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::taskqueue {
class TaskQueue;
}

namespace korvana::domains::hr::product {

inline constexpr const char* kProfileTaskType = "v2_profile";
inline constexpr const char* kProfileTaskChannel = "ai";

// Runs one profile task; the default profiles the resume with the model.
using ProfileRunner = std::function<void(const Json& payload)>;

// Registers the "v2_profile" handler: it releases the candidate for the
// next recovery pass and runs the profiling (a failure is the task's).
void register_profile_handler(taskqueue::TaskQueue& queue, ProfileRunner run = {});
void register_profile_handler();

// Queues the profile task (payload {data_id, tenant_id}) for at most 50
// interactions of any tenant in "resume_received" or "resume_requested"
// with a resume file and no profile row, skipping candidates whose task is
// still waiting. Returns the number queued. Errors propagate.
int recover_orphan_profiles(taskqueue::TaskQueue& queue);
int recover_orphan_profiles();

// The text an orphaned run ends with.
inline constexpr const char* kOrphanedRunError = "服务重启，运行中断";

// Every `agent_runs` row of any tenant still "running" that started before
// `process_start` becomes "failed" with kOrphanedRunError, ended now.
// Returns the number changed. Errors propagate.
int fail_orphaned_agent_runs(core::Timestamp process_start);
// The same with the time this process installed the HR product.
int fail_orphaned_agent_runs();
// When this process installed the HR product (its start, for the rule
// above).
core::Timestamp hr_process_start();

}  // namespace korvana::domains::hr::product
