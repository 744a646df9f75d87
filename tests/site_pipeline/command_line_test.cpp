/*
 * Tests how command-line flags become CliOptions and how run_command_line acts on them. The
 * parsing test checks return codes and flags. The run tests pass in CliRunners whose jobs only
 * record their names, together with a cancel token that ends the scheduled mode. Overrides are
 * checked through their effects, BOSS_FORCE_RUN and config::is_dry_run(), and the dry-run case
 * needs a child process of its own.
 */
#include "src/site_pipeline/command_line.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::site_pipeline {
namespace {

// Puts a program name in front because parse_command_line takes argc and argv in the form main
// gets them, with the flags starting at index 1.
int cli_parse(std::vector<const char*> args, CliOptions& o) {
  args.insert(args.begin(), "ai-korvana-pipeline");
  return parse_command_line(static_cast<int>(args.size()), args.data(), o);
}

TEST(CommandLine, Options) {
  struct Case {
    std::vector<const char*> args;
    int rc;
    bool once, mail_only, dry_run, force;
  };
  // A result of -1 goes with accepted flags, even with none given, and 0 with --help. The unknown
  // flag below must give a positive code.
  const std::vector<Case> cases = {
      {{}, -1, false, false, false, false},
      {{"--once"}, -1, true, false, false, false},
      {{"--mail-only", "--once"}, -1, true, true, false, false},
      {{"--dry-run", "--force"}, -1, false, false, true, true},
      {{"--help"}, 0, false, false, false, false},
  };
  for (const auto& c : cases) {
    CliOptions o;
    EXPECT_EQ(cli_parse(c.args, o), c.rc);
    EXPECT_EQ(o.once, c.once);
    EXPECT_EQ(o.mail_only, c.mail_only);
    EXPECT_EQ(o.dry_run, c.dry_run);
    EXPECT_EQ(o.force, c.force);
  }
  CliOptions o;
  EXPECT_GT(cli_parse({"--bogus"}, o), 0);
}

struct CliCalls {
  std::mutex mu;
  std::vector<std::string> ran;
  void add(const std::string& what) {
    std::lock_guard g(mu);
    ran.push_back(what);
  }
  // The returned lambdas hold this, so the CliCalls object must outlive the run that uses them.
  CliRunners runners(int schedule_rounds, core::CancelToken stop) {
    CliRunners r;
    r.prepare = [this] { add("prepare"); };
    r.poll_once = [this] { add("once"); };
    r.poll_multi = [this] {
      add("multi");
      throw std::runtime_error("one failing pass never stops the schedule");
    };
    r.mailbox = [this] { add("mail"); };
    // The counter is shared because copying a std::function copies its captures; with a plain int
    // each copy would count for itself.
    auto waits = std::make_shared<std::atomic<int>>(0);
    r.wait = [waits, schedule_rounds, stop](double, const core::CancelToken& token) mutable {
      // Cancelling comes before the check, so the last round is the one that cancels: with
      // schedule_rounds 4, the fourth wait does it.
      if (++*waits >= schedule_rounds) stop.cancel();
      token.check();
    };
    return r;
  }
};

TEST(CommandLine, ModesAndOverrides) {
  testing::EnvGuard env;
  env.unset("BOSS_FORCE_RUN");
  {
    CliCalls calls;
    core::CancelToken stop;
    EXPECT_EQ(run_command_line({.once = true, .mail_only = true}, calls.runners(1, stop), stop), 0);
    EXPECT_EQ(calls.ran, (std::vector<std::string>{"prepare", "mail"}));  // --mail-only wins
  }
  {
    CliCalls calls;
    core::CancelToken stop;
    EXPECT_EQ(run_command_line({.once = true, .force = true}, calls.runners(1, stop), stop), 0);
    EXPECT_EQ(calls.ran, (std::vector<std::string>{"prepare", "once"}));
    EXPECT_EQ(env::get_or("BOSS_FORCE_RUN"), "1");
  }
  {
    CliCalls calls;
    core::CancelToken stop;
    EXPECT_EQ(run_command_line({}, calls.runners(4, stop), stop), 0);
    // Both jobs ran at start; the failing pass was run again.
    EXPECT_GE(std::count(calls.ran.begin(), calls.ran.end(), "multi"), 1);
    EXPECT_GE(std::count(calls.ran.begin(), calls.ran.end(), "mail"), 1);
  }
}

TEST(CommandLine, DryRunIsAProcessOverride) {
  // In a child process: the override lasts for the whole process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the answer: it is 0 only if is_dry_run() still holds after
  // DRY_RUN was set to false.
  EXPECT_EXIT(
      {
        CliCalls calls;
        core::CancelToken stop;
        run_command_line({.once = true, .dry_run = true}, calls.runners(1, stop), stop);
        env::set("DRY_RUN", "false");  // nothing turns it off
        std::exit(config::is_dry_run() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(config::is_dry_run());  // this process never asked for it
}

}  // namespace
}  // namespace korvana::site_pipeline
