/*
 * Turns the parsed switches into process settings and then runs either one job or two repeating
 * loops. The settings are applied first, because the preparation, the log lines and the jobs come
 * after them. A single run reports failure through its exit code, while a scheduled run only logs
 * it and waits for its next turn. The mailbox loop gets its own thread and the polling loop keeps
 * the calling one; both share the runners and the stop token.
 */
#include "src/site_pipeline/command_line.hpp"

#include <thread>

#include <CLI/CLI.hpp>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/site_pipeline/mailbox_job.hpp"
#include "src/site_pipeline/polling_pass.hpp"

namespace korvana::site_pipeline {
namespace {

auto& cli_log() {
  static auto l = core::logger("src.site_pipeline.command_line");
  return l;
}

// Runs `job` now and then every `interval_s` until `stop`.
void cli_every(const char* name, double interval_s, const std::function<void()>& job,
               const CliRunners& r, const core::CancelToken& stop) {
  try {
    do {  // the first run is at start
      // The inner handler covers the job alone, so a failed run still reaches the wait and is
      // retried one interval later.
      try {
        job();
      } catch (const std::exception& e) {
        cli_log()->error("[{}] 运行失败: {}", name, e.what());
      }
      // The interval counts from the end of a run: a 40 s job with a 600 s interval starts about
      // every 640 s. Cancellation thrown here leaves the loop through the outer handler.
      r.wait(interval_s, stop);
    } while (!stop.cancelled());
  } catch (const core::Cancelled&) {
  }
}

}  // namespace

int parse_command_line(int argc, const char* const* argv, CliOptions& out) {
  CLI::App app{"AI Korvana 候选人流水线（独立运行）"};
  app.add_flag("--once", out.once, "只跑一次 BOSS 轮询");
  app.add_flag("--mail-only", out.mail_only, "只跑邮箱");
  app.add_flag("--dry-run", out.dry_run, "强制干跑（覆盖 .env）");
  app.add_flag("--force", out.force, "忽略工作时段限制（仅测试用）");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help also arrives as a ParseError; exit prints the text and gives 0, so callers must test
    // for >= 0, not for nonzero.
    return app.exit(e);
  }
  return -1;
}

CliRunners default_cli_runners() {
  CliRunners r;
  r.prepare = [] {};
  r.poll_once = [] { job_boss_poll({}); };
  r.poll_multi = [] { job_boss_poll_multi(false); };
  r.mailbox = [] { job_mailbox_poll(); };
  r.wait = [](double s, const core::CancelToken& stop) {
    // Converted to whole milliseconds, so 0.5 becomes 500 and any finer fraction is dropped.
    core::sleep_for(std::chrono::milliseconds(static_cast<long long>(s * 1000)), stop);
  };
  return r;
}

int run_command_line(const CliOptions& o, const CliRunners& r, const core::CancelToken& stop) {
  if (o.force) env::set("BOSS_FORCE_RUN", "1");
  if (o.dry_run) {
    env::set("DRY_RUN", "true");
    config::force_dry_run();
  }
  if (r.prepare) r.prepare();
  cli_log()->info("启动。DeepSeek={} 岗位={} DRY_RUN={}", env::get_or("DEEPSEEK_MODEL_FAST"),
                  env::get_or("JOB_TITLE"), config::is_dry_run() ? "True" : "False");
  // The questions are only logged, joined as "A | B", so failing to read them must not stop the
  // start.
  try {
    std::string questions;
    for (const auto& q : config::config().screening_questions())
      questions += (questions.empty() ? "" : " | ") + q;
    cli_log()->info("初筛问题: {}", questions);
  } catch (const std::exception& e) {
    cli_log()->warn("初筛问题读取失败: {}", e.what());
  }
  try {
    if (o.mail_only) {
      r.mailbox();
      return 0;
    }
    if (o.once) {
      r.poll_once();
      return 0;
    }
  } catch (const std::exception& e) {
    cli_log()->error("运行失败: {}", e.what());
    return 1;
  }
  double boss_s = static_cast<double>(env::get_int("BOSS_POLL_INTERVAL", 600));
  double imap_s = static_cast<double>(env::get_int("IMAP_POLL_INTERVAL", 300));
  cli_log()->info("调度器启动：BOSS {}s，邮箱 {}s [DRY_RUN={}]", static_cast<long long>(boss_s),
                  static_cast<long long>(imap_s), config::is_dry_run() ? "True" : "False");
  // The lambda captures locals by reference, so this function must not return before the join
  // below.
  std::thread mail = context::spawn([&] { cli_every("mail_poll", imap_s, r.mailbox, r, stop); });
  cli_every("boss_poll", boss_s, r.poll_multi, r, stop);
  mail.join();
  return 0;
}

}  // namespace korvana::site_pipeline
