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

#include "src/core/cancel.hpp"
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

// The restart's end of what an earlier process left, in two steps so that
// nothing whose cost grows with the stored rows runs before the listen:
//
// note_orphaned_agent_runs, before the listen and before this process can
// start any run: the ids of the runs now "running" (each a run of an
// earlier process), read from the status index without a trace. Its cost
// follows those runs, not the stored ones. Returns how many were noted.
size_t note_orphaned_agent_runs();
// sweep_orphaned_agent_runs, after the listen: the candidates' run claims
// taken before `process_start` are released, then each noted run still
// "running" that started before `process_start` becomes "failed" with
// kOrphanedRunError, ended now, `batch` runs per write transaction (each
// write rewrites its runs' traces). Only noted runs are touched, so a run
// of this process, even one resumed from an earlier queue, is never
// failed. The noted runs handled are forgotten. `cancel` is looked at
// before each batch: a stop throws core::Cancelled and the next start
// notes the rest again. Returns the runs failed.
inline constexpr size_t kOrphanSweepBatch = 200;
int sweep_orphaned_agent_runs(core::Timestamp process_start,
                              const core::CancelToken& cancel = core::CancelToken::none(),
                              size_t batch = kOrphanSweepBatch);
// Both at once: every run still "running" that started before
// `process_start` ends "failed". Returns the runs failed. Errors propagate.
int fail_orphaned_agent_runs(core::Timestamp process_start);
// The server's after-listen hook: sweep_orphaned_agent_runs with this
// process's start on a thread of its own (a busy database is waited out,
// 30 s at a time); returns at once. `stop` ends it before its next batch
// and joins it; `wait` joins it, letting it finish.
void start_orphaned_agent_run_sweep();
void stop_orphaned_agent_run_sweep();
void wait_orphaned_agent_run_sweep();
// Test seam: called on the sweep's thread before each batch with the runs
// failed so far. Empty: nothing is called.
void set_orphaned_agent_run_sweep_hook(std::function<void(int failed)> hook);
// When this process installed the HR product (its start, for the rule
// above).
core::Timestamp hr_process_start();

}  // namespace korvana::domains::hr::product
