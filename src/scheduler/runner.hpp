// The process's background scheduler: one job engine with the jobs of the
// mode, its worker "loop", the run state the consoles read, the current-task
// slot for work that runs alone, and the one-off runs fired from the
// consoles.
//
// Start builds the job table (at most 5 s) and starts the watchdog; stop
// shuts the engine down without waiting for running jobs and stops the
// watchdog; the watchdog's rebuild replaces engine and loop. The run state
// (slot, last runs and results, progress) and the log ring survive stops
// and rebuilds.
//
// The slot: one one-off holder at a time (taken only when empty, cleared
// only by its holder), plus the action executor's labels, kept apart so the
// executor never clobbers a console run. While either stands, both one-off
// triggers refuse with "已有任务在跑: <name>" and `status().current_task`
// shows it.
//
//   Json r = scheduler::start_scheduler();        // {ok, msg}
//   scheduler::trigger_boss_once();               // throws when busy
//   Json s = scheduler::status();
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/job_engine.hpp"

namespace korvana::scheduler {

// --- start, stop, rebuild ------------------------------------------------

// {ok false, "已在运行"} when a scheduler is recorded; else builds a new one
// from the job table (waiting at most 5 s), starts the watchdog and answers
// {ok true, "调度器已启动"}. A failing or late build throws (no watchdog
// then; a late build still records its scheduler when it completes).
Json start_scheduler();
// {ok false, "未在运行"} when none is recorded; else shuts it down without
// waiting for running jobs, stops the watchdog, {ok true, "调度器已停止"}.
Json stop_scheduler();
// The watchdog's rebuild: shuts down engine and loop and starts anew from
// the environment as it now stands. Throws when the new start fails.
void rebuild_scheduler();
bool scheduler_running();

// Replaces the trigger of a job of the running scheduler in place (the
// next run one interval later); false when no scheduler or no such job.
bool reschedule_job(const std::string& job_id, Trigger trigger);
// The jobs of the running scheduler (empty while stopped).
std::vector<JobInfo> scheduled_jobs();

// --- the loop --------------------------------------------------------------

// A run handed to the loop; cancel() asks it to stop at its next wait.
class AsyncRun {
 public:
  // True when the run had not finished (the request took).
  bool cancel();
  bool done() const;
  const core::CancelToken& token() const { return token_; }
  void mark_done();

 private:
  core::CancelToken token_;
  std::atomic<bool> done_{false};
};

// Runs `fn` on the scheduler's loop (created when needed) under the
// caller's tenant. Throws std::runtime_error when the loop refuses.
std::shared_ptr<AsyncRun> run_async(std::function<void(const core::CancelToken&)> fn);
// Whether the loop exists.
bool loop_alive();

// --- the current-task slot ----------------------------------------------

struct SlotTicket {
  uint64_t id = 0;
};
// Takes the one-off slot for `name` when nothing stands in it (neither a
// one-off holder nor an executor label); nothing otherwise.
std::optional<SlotTicket> try_take_current_task(const std::string& name);
// Clears the slot only when `ticket` still holds it.
void release_current_task(SlotTicket ticket);
// The executor's label for the action it runs ("全自动 · ..."); cleared by
// its own ticket only.
SlotTicket set_executor_task(const std::string& label);
void clear_executor_task(SlotTicket ticket);
// The one-off holder's name, else the newest executor label.
std::optional<std::string> current_task();

// --- one-off runs ----------------------------------------------------------

// A one-off trigger's refusal while the slot is taken; the local console
// answers it with HTTP 409 and the text as the detail.
class TaskBusyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One polling run through the slot: with a candidate key for that
// candidate, with only an owner for that owner, else every owner. Throws
// TaskBusyError("已有任务在跑: <name>") when the slot is taken.
void trigger_boss_once(std::optional<std::string> target_data_id = std::nullopt,
                       std::optional<int64_t> owner_user_id = std::nullopt);
// One mailbox run through the slot; refuses the same way.
void trigger_mail_once();
// Cancels the one-off in the slot: {ok false, "当前没有运行中的任务"}, or
// {ok true, "已请求停止 <name>", cancelled}.
Json stop_current_task();
// The mail_poll job's body: skips with {ok true, skipped "slot_busy",
// current_task} while the slot is taken, else one mailbox run holding it.
Json run_mail_poll_job();

// The pipeline passes the one-off runs call (the job_bodies functions by
// default). Tests install their own.
struct PipelineHooks {
  std::function<Json(const BossPollArgs&, const core::CancelToken&)> boss_poll;
  std::function<Json(bool, const core::CancelToken&)> boss_poll_multi;
  std::function<Json(const core::CancelToken&)> mailbox_poll;
};
void set_pipeline_hooks(PipelineHooks hooks);
PipelineHooks default_pipeline_hooks();

// --- run state ---------------------------------------------------------------

// {scheduler_running, current_task, last_run (local "%Y-%m-%d %H:%M:%S"
// per job), last_result, rpa_progress, one_off, log_count}. `one_off` is the
// latest console one-off run, null before one: {task, state ("running",
// "done", "failed", "stopped"), started_at, ended_at, error} (times UTC ISO
// + "Z"; ended_at and error once it ended, error only when it failed).
Json status();
// Records a job's run: last_run = now, last_result = `result`.
void record_run(const std::string& job, Json result);
// Data-push runs in a row that ended in an exception.
int consecutive_sync_failures();
void set_consecutive_sync_failures(int n);
// Stores the progress record (null clears it) and hands the server a
// "progress" event with it, or "task_done" with {} for null.
void update_rpa_progress(Json progress);
Json rpa_progress();

// The log ring from position `after_index` on, as {ts, level, name, msg}.
Json logs(size_t after_index = 0);
size_t log_total();

// --- business-job switches (no switchable jobs are registered) ----------
Json list_business_jobs();
Json enable_business_job(const std::string& name, long long interval_sec);
Json disable_business_job(const std::string& name);

// --- job tenant context ----------------------------------------------------
context::TenantToken enter_tenant_context(std::string_view tenant_id = context::DEFAULT_TENANT_ID);
// Ignores a failed reset.
void exit_tenant_context(const context::TenantToken& token);

// Test seam: forgets run state, slot and hooks (the scheduler must be
// stopped).
void reset_run_state_for_tests();

}  // namespace korvana::scheduler
