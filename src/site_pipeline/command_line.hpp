// The stand-alone command line of the candidate pipeline: one polling
// pass, one mailbox run, or both on a schedule of their own, without the
// web application.
//
//   --once       只跑一次 BOSS 轮询
//   --mail-only  只跑邮箱 (wins over --once)
//   --dry-run    强制干跑（覆盖 .env）: a process-level dry run nothing turns off
//   --force      忽略工作时段限制（仅测试用）: BOSS_FORCE_RUN=1
//
// On the schedule each job runs in its own loop (first run at start, then
// every BOSS_POLL_INTERVAL / IMAP_POLL_INTERVAL seconds), so a job never
// overlaps its own previous run; `stop` ends both loops.
//
//   CliOptions o;
//   if (int rc = parse_command_line(argc, argv, o); rc >= 0) return rc;
//   return run_command_line(o, default_cli_runners(), stop);
#pragma once
#include <functional>

#include "src/core/cancel.hpp"

namespace korvana::site_pipeline {

struct CliOptions {
  bool once = false;
  bool mail_only = false;
  bool dry_run = false;
  bool force = false;
};

// Fills `out`; -1 when the program should go on, else the exit code (help
// printed: 0; a bad option: the parser's code, with the message on stderr).
int parse_command_line(int argc, const char* const* argv, CliOptions& out);

struct CliRunners {
  std::function<void()> prepare;      // tables, start log
  std::function<void()> poll_once;    // one pass, owner 1, local scopes
  std::function<void()> poll_multi;   // the scheduled pass
  std::function<void()> mailbox;      // one mailbox run
  // Waits the seconds or until `stop` (then throws core::Cancelled).
  std::function<void(double, const core::CancelToken&)> wait;
};
CliRunners default_cli_runners();

// Applies --force and --dry-run, prepares, then runs the chosen mode. A
// failing run on the schedule is logged and tried again at its next time.
int run_command_line(const CliOptions& options, const CliRunners& runners,
                     const core::CancelToken& stop);

}  // namespace korvana::site_pipeline
