#include "src/scheduler/runner.hpp"

#include <time.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "src/auth/product_host.hpp"
#include "src/core/background_work.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/pool.hpp"
#include "src/core/text.hpp"
#include "src/link/event_pusher.hpp"
#include "src/scheduler/job_table.hpp"
#include "src/scheduler/log_ring.hpp"
#include "src/scheduler/watchdog.hpp"

namespace korvana::scheduler {
namespace {

auto runner_log() { return core::logger("src.scheduler.runner"); }

constexpr size_t kLoopThreads = 16;
// Jobs run seconds or minutes apart: a loop worker idle this long leaves,
// and with it what its runs left in its heap; the next run starts one.
constexpr auto kLoopWorkerIdle = std::chrono::seconds(10);
constexpr auto kBuildWait = std::chrono::seconds(5);

// Every logger feeds the ring from the moment this module is linked in.
const bool g_ring_installed = (install_log_ring(), true);

struct Runner {
  std::mutex lifecycle_mu;  // serialises start, stop and rebuild

  std::mutex mu;  // guards everything below
  std::shared_ptr<core::WorkerPool> loop;
  std::shared_ptr<JobEngine> engine;
  std::optional<std::pair<uint64_t, std::string>> one_off;
  std::vector<std::pair<uint64_t, std::string>> executor_labels;
  uint64_t next_ticket = 1;
  std::shared_ptr<AsyncRun> current_future;
  // The latest console one-off run: {task, state, started_at[, ended_at,
  // error]} and the ticket it ran under.
  Json one_off_run;
  uint64_t one_off_run_ticket = 0;
  std::map<std::string, double> last_run;
  std::map<std::string, Json> last_result;
  Json progress;
  int sync_failures = 0;
  PipelineHooks hooks = default_pipeline_hooks();

  // REQUIRES: mu held.
  std::optional<std::string> current_locked() const {
    if (one_off) return one_off->second;
    if (!executor_labels.empty()) return executor_labels.back().second;
    return std::nullopt;
  }
};

Runner& runner() {
  static Runner* r = new Runner();  // job threads may outlive static destruction
  return *r;
}

// Lets a pool go without waiting for what runs on it.
void abandon(std::shared_ptr<core::WorkerPool> pool) {
  if (!pool) return;
  std::thread([p = std::move(pool)]() mutable {
    p->stop(true);
    p.reset();
  }).detach();
}

std::shared_ptr<core::WorkerPool> ensure_loop() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  // Its workers give nothing back as they park: what a job read (megabytes
  // after a pass over a company) stays in the page caches until the
  // server's next idle spell, which comes once the job (background work)
  // and every request have ended. Given back 4 s after each job, it went
  // while requests ran, and the next request read its pages again.
  if (!r.loop) r.loop = std::make_shared<core::WorkerPool>(
        kLoopThreads, "ai-korvana-loop", core::WorkerPool::Shrink{0, kLoopWorkerIdle});
  return r.loop;
}

std::string local_time_text(double epoch, const char* fmt) {
  time_t t = static_cast<time_t>(epoch);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &local);
  return buf;
}

std::string runner_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Algorithm of the one-off bodies: runs `pass` holding `ticket`, records
// the result under `job`, frees the slot however it ends.
Json run_one_off(const std::string& job, SlotTicket ticket, const std::shared_ptr<AsyncRun>& run,
                 const std::function<Json(const core::CancelToken&)>& pass,
                 const char* stopped_text, const char* failed_text) {
  Json result;
  auto tenant = enter_tenant_context();
  try {
    run->token().check();
    Json r = pass(run->token());
    result = Json{{"ok", true}, {"ts", core::epoch_seconds()}};
    if (r.is_object() && r.contains("skipped")) result["skipped"] = r["skipped"];
  } catch (const core::Cancelled&) {
    runner_log()->warn(stopped_text);
    result = Json{{"ok", false}, {"error", "用户手动停止"}};
  } catch (...) {
    std::string why = runner_failure_text(std::current_exception());
    runner_log()->error("{}: {}", failed_text, why);
    result = Json{{"ok", false}, {"error", why}};
  }
  exit_tenant_context(tenant);
  release_current_task(ticket);
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    if (r.current_future == run) r.current_future.reset();
    if (r.one_off_run_ticket == ticket.id && r.one_off_run.is_object()) {
      const bool ok = json_bool(result, "ok", false);
      r.one_off_run["state"] = ok ? "done" : result["error"] == "用户手动停止" ? "stopped" : "failed";
      r.one_off_run["ended_at"] = core::to_event_ts(core::now_utc());
      if (!ok) r.one_off_run["error"] = result.value("error", Json());
    }
  }
  record_run(job, result);
  run->mark_done();
  return result;
}

void build_scheduler() {
  std::vector<auth::ScheduledJob> product_jobs;
  try {
    product_jobs = auth::get_product_host().collect_scheduled_jobs();
  } catch (const std::exception& e) {
    runner_log()->warn("[scheduler] product jobs 读取失败（不致命）: {}", e.what());
  }
  JobPlan plan = plan_jobs(product_jobs, [] { run_mail_poll_job(); });

  auto loop = ensure_loop();
  std::weak_ptr<core::WorkerPool> weak_loop = loop;
  JobEngine::Options opt;
  opt.executor = [weak_loop](std::function<void()> task) {
    auto pool = weak_loop.lock();
    return pool && pool->post(std::move(task));
  };
  opt.thread_name = "ai-korvana-loop";
  auto engine = std::make_shared<JobEngine>(std::move(opt));
  Timestamp now = core::now_utc();
  for (auto& pj : plan.jobs) {
    JobSpec spec;
    spec.id = pj.id;
    spec.trigger = pj.trigger;
    spec.fn = pj.fn;
    spec.options = pj.options;
    if (pj.first_delay) spec.first_run = now + *pj.first_delay;
    engine->add_job(std::move(spec));
  }
  engine->start();
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    r.engine = engine;
  }
  runner_log()->info("调度器已启动（启用任务: {}）", core::join(plan.texts, " / "));
  if (plan.local) {
    try {
      apply_speed_profile("startup");
    } catch (const std::exception& e) {
      runner_log()->warn("[speed_profile] startup apply 失败（不致命，jobs_pull 会重试）: {}",
                         e.what());
    }
  }
}

// REQUIRES: lifecycle_mu held.
Json start_locked() {
  auto& r = runner();
  {
    std::lock_guard lock(r.mu);
    if (r.engine) return Json{{"ok", false}, {"msg", "已在运行"}};
  }
  ensure_loop();
  // The build gets a thread of its own, so loop workers busy with jobs of a
  // stopped scheduler cannot hold it up; the caller waits at most 5 s, and
  // a late build still completes (and records its scheduler) on its own.
  std::promise<void> done;
  std::future<void> built = done.get_future();
  std::thread([done = std::move(done)]() mutable {
    try {
      build_scheduler();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }).detach();
  if (built.wait_for(kBuildWait) != std::future_status::ready) {
    throw std::runtime_error("scheduler build did not finish within 5 s");
  }
  built.get();
  try {
    watchdog_start([] { rebuild_scheduler(); });
  } catch (const std::exception& e) {
    runner_log()->warn("[watchdog] 启动失败（不致命）: {}", e.what());
  }
  return Json{{"ok", true}, {"msg", "调度器已启动"}};
}

}  // namespace

// --- AsyncRun -----------------------------------------------------------------

bool AsyncRun::cancel() {
  // The request took when the run had not finished by then; the run may
  // well finish at once because of it.
  if (done_) return false;
  token_.cancel();
  return true;
}
bool AsyncRun::done() const { return done_; }
void AsyncRun::mark_done() { done_ = true; }

// --- start, stop, rebuild -------------------------------------------------

Json start_scheduler() {
  std::lock_guard lifecycle(runner().lifecycle_mu);
  return start_locked();
}

Json stop_scheduler() {
  auto& r = runner();
  {
    std::lock_guard lifecycle(r.lifecycle_mu);
    std::shared_ptr<JobEngine> engine;
    {
      std::lock_guard lock(r.mu);
      engine = std::move(r.engine);
    }
    if (!engine) return Json{{"ok", false}, {"msg", "未在运行"}};
    engine->shutdown();
  }
  // Outside the lifecycle lock: the watchdog may be inside a rebuild that
  // waits for it, and stopping waits for the watchdog's thread to end.
  watchdog_stop();
  runner_log()->info("调度器已停止");
  return Json{{"ok", true}, {"msg", "调度器已停止"}};
}

void rebuild_scheduler() {
  auto& r = runner();
  runner_log()->warn("[watchdog] 开始重建 scheduler...");
  {
    std::lock_guard lifecycle(r.lifecycle_mu);
    std::shared_ptr<JobEngine> engine;
    std::shared_ptr<core::WorkerPool> loop;
    {
      std::lock_guard lock(r.mu);
      if (!r.engine) {
        // Stopped meanwhile: a stopped scheduler stays stopped until started.
        runner_log()->info("[watchdog] scheduler 未在运行，跳过重建");
        return;
      }
      engine = std::move(r.engine);
      loop = std::move(r.loop);
    }
    if (engine) {
      try {
        engine->shutdown();
      } catch (const std::exception& e) {
        runner_log()->warn("[watchdog] 旧 scheduler shutdown 异常: {}", e.what());
      }
    }
    // Nobody waits for the old loop: what is queued on it still runs on its
    // free workers, and a worker stuck inside a job keeps its thread.
    abandon(std::move(loop));
    start_locked();
  }
  runner_log()->info("[watchdog] scheduler 重建完成");
}

bool scheduler_running() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  return r.engine != nullptr;
}

bool reschedule_job(const std::string& job_id, Trigger trigger) {
  std::shared_ptr<JobEngine> engine;
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    engine = r.engine;
  }
  return engine && engine->reschedule(job_id, std::move(trigger));
}

std::vector<JobInfo> scheduled_jobs() {
  std::shared_ptr<JobEngine> engine;
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    engine = r.engine;
  }
  return engine ? engine->jobs() : std::vector<JobInfo>{};
}

// --- the loop ---------------------------------------------------------------

std::shared_ptr<AsyncRun> run_async(std::function<void(const core::CancelToken&)> fn) {
  auto run = std::make_shared<AsyncRun>();
  auto loop = ensure_loop();
  bool posted = loop->post(context::carry([run, fn = std::move(fn)] {
    try {
      fn(run->token());
    } catch (...) {
      // The run's own body reports its failures; nothing escapes to the loop.
    }
    run->mark_done();
  }));
  if (!posted) throw std::runtime_error("scheduler loop is closed");
  return run;
}

bool loop_alive() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  return r.loop != nullptr;
}

// --- the slot -------------------------------------------------------------------

std::optional<SlotTicket> try_take_current_task(const std::string& name) {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  if (r.current_locked()) return std::nullopt;
  SlotTicket t{r.next_ticket++};
  r.one_off = std::make_pair(t.id, name);
  return t;
}

void release_current_task(SlotTicket ticket) {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  if (r.one_off && r.one_off->first == ticket.id) r.one_off.reset();
}

SlotTicket set_executor_task(const std::string& label) {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  SlotTicket t{r.next_ticket++};
  r.executor_labels.emplace_back(t.id, label);
  return t;
}

void clear_executor_task(SlotTicket ticket) {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  std::erase_if(r.executor_labels, [&](const auto& e) { return e.first == ticket.id; });
}

std::optional<std::string> current_task() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  return r.current_locked();
}

// --- one-off runs -------------------------------------------------------------

namespace {

// A one-off handed to the loop. Should the loop drop it unrun (a rebuild
// abandons the old loop), it still frees the slot it was given.
struct PendingOneOff {
  SlotTicket ticket;
  std::shared_ptr<AsyncRun> run;
  bool ran = false;
  ~PendingOneOff() {
    if (ran) return;
    release_current_task(ticket);
    auto& r = runner();
    {
      std::lock_guard lock(r.mu);
      if (r.current_future == run) r.current_future.reset();
    }
    run->mark_done();
  }
};

// Takes the slot for `name` and hands `body` to the loop with a handle in
// current_future; throws "已有任务在跑: ..." when the slot is taken.
void trigger_one_off(const std::string& name,
                     std::function<void(SlotTicket, const std::shared_ptr<AsyncRun>&)> body) {
  auto& r = runner();
  auto pending = std::make_shared<PendingOneOff>();
  pending->run = std::make_shared<AsyncRun>();
  {
    std::lock_guard lock(r.mu);
    if (auto busy = r.current_locked()) {
      pending->ran = true;  // nothing taken, nothing to free
      throw TaskBusyError("已有任务在跑: " + *busy);
    }
    pending->ticket = SlotTicket{r.next_ticket++};
    r.one_off = std::make_pair(pending->ticket.id, name);
    r.current_future = pending->run;
    r.one_off_run = Json{{"task", name},
                         {"state", "running"},
                         {"started_at", core::to_event_ts(core::now_utc())}};
    r.one_off_run_ticket = pending->ticket.id;
  }
  auto loop = ensure_loop();
  bool posted = loop->post([pending, body = std::move(body)] {
    core::BackgroundWork busy;
    pending->ran = true;
    body(pending->ticket, pending->run);
  });
  if (!posted) throw std::runtime_error("scheduler loop is closed");
}

}  // namespace

void trigger_boss_once(std::optional<std::string> target_data_id,
                       std::optional<int64_t> owner_user_id) {
  trigger_one_off("boss_poll", [target_data_id, owner_user_id](
                                   SlotTicket ticket, const std::shared_ptr<AsyncRun>& run) {
    PipelineHooks hooks;
    {
      auto& r = runner();
      std::lock_guard lock(r.mu);
      hooks = r.hooks;
    }
    run_one_off(
        "boss_poll", ticket, run,
        [&](const core::CancelToken& cancel) {
          if (target_data_id || owner_user_id) {
            return hooks.boss_poll(BossPollArgs{true, owner_user_id, target_data_id}, cancel);
          }
          return hooks.boss_poll_multi(true, cancel);
        },
        "BOSS 轮询被手动停止", "BOSS 轮询失败");
  });
}

void trigger_mail_once() {
  trigger_one_off("mailbox_poll", [](SlotTicket ticket, const std::shared_ptr<AsyncRun>& run) {
    PipelineHooks hooks;
    {
      auto& r = runner();
      std::lock_guard lock(r.mu);
      hooks = r.hooks;
    }
    run_one_off("mailbox_poll", ticket, run, hooks.mailbox_poll, "邮箱轮询被手动停止",
                "邮箱轮询失败");
  });
}

Json stop_current_task() {
  auto& r = runner();
  std::shared_ptr<AsyncRun> run;
  std::string name;
  {
    std::lock_guard lock(r.mu);
    if (!r.current_future || !r.one_off) {
      return Json{{"ok", false}, {"msg", "当前没有运行中的任务"}};
    }
    run = r.current_future;
    name = r.one_off->second;
  }
  bool cancelled = run->cancel();
  return Json{{"ok", true}, {"msg", "已请求停止 " + name}, {"cancelled", cancelled}};
}

Json run_mail_poll_job() {
  auto ticket = try_take_current_task("mailbox_poll");
  if (!ticket) {
    std::string busy = current_task().value_or("");
    runner_log()->info("[mail_poll] 已有任务在跑: {}，本轮跳过", busy);
    return Json{{"ok", true}, {"skipped", "slot_busy"}, {"current_task", busy}};
  }
  PipelineHooks hooks;
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    hooks = r.hooks;
  }
  return run_one_off("mailbox_poll", *ticket, std::make_shared<AsyncRun>(), hooks.mailbox_poll,
                     "邮箱轮询被手动停止", "邮箱轮询失败");
}

PipelineHooks default_pipeline_hooks() {
  return PipelineHooks{job_boss_poll, job_boss_poll_multi, job_mailbox_poll};
}

void set_pipeline_hooks(PipelineHooks hooks) {
  auto defaults = default_pipeline_hooks();
  if (!hooks.boss_poll) hooks.boss_poll = defaults.boss_poll;
  if (!hooks.boss_poll_multi) hooks.boss_poll_multi = defaults.boss_poll_multi;
  if (!hooks.mailbox_poll) hooks.mailbox_poll = defaults.mailbox_poll;
  auto& r = runner();
  std::lock_guard lock(r.mu);
  r.hooks = std::move(hooks);
}

// --- run state ------------------------------------------------------------------

Json status() {
  auto& r = runner();
  Json last_run = Json::object();
  Json last_result = Json::object();
  Json out;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [job, t] : r.last_run) last_run[job] = local_time_text(t, "%Y-%m-%d %H:%M:%S");
    for (const auto& [job, res] : r.last_result) last_result[job] = res;
    auto cur = r.current_locked();
    out = Json{{"scheduler_running", r.engine != nullptr},
               {"current_task", cur ? Json(*cur) : Json()},
               {"last_run", last_run},
               {"last_result", last_result},
               {"rpa_progress", r.progress},
               {"one_off", r.one_off_run},
               {"log_count", 0}};
  }
  out["log_count"] = log_ring().size();
  return out;
}

void record_run(const std::string& job, Json result) {
  double now = core::epoch_seconds();
  auto& r = runner();
  std::lock_guard lock(r.mu);
  r.last_run[job] = now;
  r.last_result[job] = std::move(result);
}

int consecutive_sync_failures() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  return r.sync_failures;
}

void set_consecutive_sync_failures(int n) {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  r.sync_failures = n;
}

void update_rpa_progress(Json progress) {
  {
    auto& r = runner();
    std::lock_guard lock(r.mu);
    r.progress = progress;
  }
  try {
    if (progress.is_null())
      link::push_event("task_done", Json::object());
    else
      link::push_event("progress", std::move(progress));
  } catch (...) {
    // Progress stays in the run state whether or not the server hears of it.
  }
}

Json rpa_progress() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  return r.progress;
}

Json logs(size_t after_index) {
  Json out = Json::array();
  for (const auto& e : log_ring().since(after_index)) out.push_back(e.to_json());
  return out;
}

size_t log_total() { return log_ring().size(); }

// --- business-job switches ------------------------------------------------------

Json list_business_jobs() { return Json::object(); }

Json enable_business_job(const std::string& name, long long) {
  return Json{{"ok", false}, {"msg", "未知任务名: " + name + "（合法: []）"}};
}

Json disable_business_job(const std::string& name) {
  return Json{{"ok", false}, {"msg", "未知任务名: " + name}};
}

// --- job tenant context ---------------------------------------------------------

context::TenantToken enter_tenant_context(std::string_view tenant_id) {
  return context::set_tenant(tenant_id);
}

void exit_tenant_context(const context::TenantToken& token) {
  try {
    context::reset_tenant(token);
  } catch (...) {
    // A token from another thread cannot be reset; the thread keeps its tenant.
  }
}

void reset_run_state_for_tests() {
  auto& r = runner();
  std::lock_guard lock(r.mu);
  r.one_off.reset();
  r.executor_labels.clear();
  r.current_future.reset();
  r.last_run.clear();
  r.last_result.clear();
  r.progress = Json();
  r.one_off_run = Json();
  r.one_off_run_ticket = 0;
  r.sync_failures = 0;
  r.hooks = default_pipeline_hooks();
}

}  // namespace korvana::scheduler
