// The bodies of the client's link jobs: the data push ("sync_push"), the
// pulls of jobs, switches and speed profile ("jobs_pull"), the application
// of the speed profile, which moves the sourcing job, and the update check
// ("hot_update_check"), which restarts into a newly installed bundle.
#include <ctime>
#include <fstream>

#include "src/client_sync/pulls.hpp"
#include "src/client_sync/push.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/server_auth.hpp"
#include "src/paths/paths.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/speed_profile/speed_profile.hpp"
#include "src/update/update_client.hpp"

namespace korvana::scheduler {
namespace {

// The logger name is shared with the maintenance jobs, so the lines of both groups appear under
// one name.
auto link_jobs_log() { return core::logger("src.scheduler.jobs"); }

// Drops the fraction of a second, then formats in the machine's local zone. localtime_r fills the
// caller's own tm, so job threads formatting at the same time do not overwrite each other's
// result.
std::string link_jobs_local_time(core::Timestamp t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Every third failed push in a row leaves a line for a person to look at.
void link_jobs_note_push_failures(int count, const std::string& reason) {
  // Counts 3, 6 and 9 pass, while 1, 2 and 4 return. Zero has to be excluded by hand because 0 % 3
  // is also 0.
  if (count <= 0 || count % 3 != 0) return;
  // Runs inside the catch block of run_sync_push_once. An exception escaping from here would skip
  // that function's tenant reset and its record_run, so a failed write only becomes a warning.
  try {
    auto file = paths::manual_interventions_log();
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot open " + file.string());
    out << link_jobs_local_time(core::now_utc()) << " | sync_push_failure | consecutive=" << count
        << " | reason=" << core::utf8_prefix(reason, 200) << "\n";
    // Pushes the buffered text out so that the check below sees a write error. Left to the
    // stream's destructor, such an error would pass unnoticed.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    link_jobs_log()->warn("[sync_push] 连续失败 {} 次 已记录到 {}", count, file.string());
  } catch (const std::exception& e) {
    link_jobs_log()->warn("写干预日志失败: {}", e.what());
  }
}

// Gives the speed profile code its access to the sourcing job. scheduler_running is a snapshot
// taken here, whereas the two callbacks look up the engine when they are called, so a port should
// be built fresh for each use.
speed_profile::SchedulerPort link_jobs_scheduler_port() {
  speed_profile::SchedulerPort port;
  port.scheduler_running = scheduler_running();
  port.sourcing_trigger = []() -> std::optional<speed_profile::SourcingTrigger> {
    // Three answers are possible: the interval and jitter of an interval job, a default
    // SourcingTrigger when the job has another kind of trigger, and nullopt when no such job is
    // scheduled or no engine exists.
    for (const auto& job : scheduled_jobs()) {
      if (job.id != "active_sourcing") continue;
      if (auto* iv = std::get_if<Interval>(&job.trigger))
        return speed_profile::SourcingTrigger{iv->every, iv->jitter};
      return speed_profile::SourcingTrigger{};
    }
    return std::nullopt;
  };
  port.reschedule = [](speed_profile::SourcingTrigger t) {
    // reschedule_job returns false when there is no engine as well as when the engine declines.
    // Both become an exception, which run_jobs_pull and build_scheduler log as non-fatal.
    if (!reschedule_job("active_sourcing", Interval{t.interval, t.jitter}))
      throw std::runtime_error("active_sourcing 不在调度器中");
  };
  return port;
}

}  // namespace

// Returns failures as a result instead of throwing them. A success resets the failure count, a
// failure adds one, and a skip leaves it alone: two failures, a skip and another failure give 3,
// which writes an intervention line.
Json run_sync_push_once() {
  // No address or token yet (a fresh install before its setup link): a
  // quiet skip each tick, so the first push follows the setup without a
  // restart.
  {
    const link::ServerAuth auth = link::server_auth();
    if (auth.base_url.empty() || auth.headers.empty()) {
      Json result{{"ok", true},
                  {"ts", core::epoch_seconds()},
                  {"stats", {{"skipped", true}, {"reason", "env not set"}}}};
      // The skip is recorded too, so status() shows that the job ran. The tenant context has not
      // been entered yet, so this early return has nothing to restore.
      record_run("sync_push", result);
      return result;
    }
  }
  auto tenant = enter_tenant_context();
  Json result;
  try {
    Json stats = client_sync::push_once();
    result = Json{{"ok", true}, {"ts", core::epoch_seconds()}, {"stats", stats}};
    link_jobs_log()->info("[sync_push] {}", dump_http(stats));
    set_consecutive_sync_failures(0);
  } catch (const std::exception& e) {
    link_jobs_log()->error("sync_push 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}, {"ts", core::epoch_seconds()}};
    int count = consecutive_sync_failures() + 1;
    set_consecutive_sync_failures(count);
    link_jobs_note_push_failures(count, e.what());
  }
  // Reached after success and after a caught failure alike, so the pooled thread gets its previous
  // tenant back before its next job.
  exit_tenant_context(tenant);
  record_run("sync_push", result);
  return result;
}

// The job pull decides the overall result. If it throws, the two settings pulls are skipped; if
// one of those throws, the job pull's counts are still returned.
Json run_jobs_pull() {
  auto tenant = enter_tenant_context();
  Json result;
  try {
    result = client_sync::pull_jobs();
    if (json_int(result, "written") > 0) {
      link_jobs_log()->info(
          "[jobs_pull] fetched={} written={} errors={}", result.value("fetched", Json()).dump(),
          result.value("written", Json()).dump(), result.value("errors", Json()).dump());
    }
    // Has its own try so that a failure here neither discards the counts already in result nor
    // prevents the speed profile pull below.
    try {
      result["auto_process_settings"] = client_sync::pull_auto_process_settings();
    } catch (const std::exception& e) {
      link_jobs_log()->warn("[jobs_pull] auto_process_settings pull 失败（不致命）: {}", e.what());
    }
    try {
      Json speed = client_sync::pull_speed_profile();
      // Stored before it is applied, so the pulled profile stays visible in the recorded result
      // even if applying it throws.
      result["speed_profile"] = speed;
      // A reply carrying "error" is kept in the result but not applied, which leaves the current
      // sourcing schedule as it is.
      if (!speed.contains("error")) apply_speed_profile("jobs_pull");
    } catch (const std::exception& e) {
      link_jobs_log()->warn("[jobs_pull] speed_profile pull/apply 失败（不致命）: {}", e.what());
    }
  } catch (const std::exception& e) {
    link_jobs_log()->error("jobs_pull 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  exit_tenant_context(tenant);
  record_run("jobs_pull", result);
  return result;
}

// Goes through check, apply and restart, and returns the record of the last step reached. It does
// not call record_run, so status() has no entry from this function.
Json run_hot_update_check() {
  try {
    Json check = update::check_update();
    if (!json_bool(check, "ok") || !json_bool(check, "has_update")) return check;
    link_jobs_log()->info("[hot-update] 发现新版本 {}（当前 {}），开始拉取...",
                          json_str(check, "latest_version"), json_str(check, "current_version"));
    Json applied = update::apply_update();
    if (!json_bool(applied, "ok")) {
      link_jobs_log()->warn("[hot-update] 更新失败: {}", json_str(applied, "reason"));
      return applied;
    }
    link_jobs_log()->info("[hot-update] ✓ 已更新到 {}，重启进入新版本",
                          json_str(applied, "new_version"));
    // Must follow an apply that reported ok, since the restart goes into whatever bundle is
    // installed. The return below matters only if this call comes back.
    update::restart_into_installed();
    return applied;
  } catch (const std::exception& e) {
    link_jobs_log()->warn("[hot-update] 检查异常: {}", e.what());
    return Json{{"ok", false}, {"reason", e.what()}};
  }
}

// build_scheduler stores the new engine before calling this with "startup". Called earlier, the
// port would report a stopped scheduler and its reschedule callback would throw.
void apply_speed_profile(std::string_view source) {
  speed_profile::apply_speed_profile(source, link_jobs_scheduler_port());
}

}  // namespace korvana::scheduler
