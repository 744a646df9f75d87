/*
 * Checks which jobs a plan holds, when they run and what the start log says for a given set of
 * environment variables. A test builds a TableEnv, which clears the known keys and sets the given
 * ones, then calls plan_jobs() and looks up jobs by id and log lines by their full text. The
 * environment belongs to the whole process, so the TableEnv has to be in place before the call and
 * stay alive until it returns. The tests inspect the plan and hand it to no engine.
 */
#include "src/scheduler/job_table.hpp"

#include <gtest/gtest.h>

#include "src/auth/product_spec.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::scheduler {
namespace {

// Cleared before each plan so that a value from the developer's shell cannot change the result. A
// key that plan_jobs() starts to read belongs here too, or the tests will depend on the machine.
const char* kTableKeys[] = {"DEPLOY_MODE",
                            "ENABLE_HUMAN_SCHEDULER",
                            "SYNC_SERVER_URL",
                            "SYNC_TOKEN",
                            "AGENT_TOKEN",
                            "BOSS_POLL_INTERVAL",
                            "IMAP_POLL_INTERVAL",
                            "FEISHU_SYNC_INTERVAL",
                            "HR_FEEDBACK_SYNC_INTERVAL",
                            "SYNC_PUSH_INTERVAL",
                            "ENABLE_ACTION_POLL",
                            "ACTION_POLL_INTERVAL",
                            "ENABLE_POOL_DISPATCH",
                            "POOL_DISPATCH_INTERVAL",
                            "CLOSE_DISPATCH_INTERVAL",
                            "ENABLE_AUTO_INVITE_ENGINE",
                            "PROMOTION_EVAL_BACKFILL_INTERVAL",
                            "DB_BACKUP_ENABLED",
                            "DB_BACKUP_HOUR",
                            "DB_BACKUP_MINUTE",
                            "DISABLE_BOSS_COOKIE_HEALTH",
                            "DISABLE_HOT_UPDATE",
                            "ENABLE_TRACE_PROXY",
                            "INCIDENT_SCAN_INTERVAL",
                            "ENABLE_AI_AUTOMATION",
                            "HUMAN_SCHEDULER_INTERVAL",
                            "ACTIVE_SOURCING_INTERVAL",
                            "ACTIVE_SOURCING_JITTER",
                            "AGENT_ROUTINE_INTERVAL",
                            "AGENT_INBOUND_INTERVAL",
                            "NO_SHOW_CHECK_INTERVAL",
                            "PROFILE_BACKFILL_INTERVAL",
                            "AGENT_ROUTINE_ENABLED",
                            "AGENT_INBOUND_ENABLED"};

struct TableEnv {
  testing::EnvGuard env;
  explicit TableEnv(const std::map<std::string, std::string>& values) {
    // Clearing comes first; the other way round it would wipe the values the test asked for.
    for (const char* k : kTableKeys) env.unset(k);
    for (const auto& [k, v] : values) env.set(k, v);
  }
};

// Keeps the plan's order, so comparing the result with a list checks the order of the jobs as
// well.
std::vector<std::string> ids(const JobPlan& plan) {
  std::vector<std::string> out;
  for (const auto& j : plan.jobs) out.push_back(j.id);
  return out;
}

// Returns a pointer into plan.jobs, or null if the id is absent. It is valid while the plan lives
// and its job list is unchanged.
const PlannedJob* find(const JobPlan& plan, const std::string& id) {
  for (const auto& j : plan.jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

// A server address together with a token is what counts as a configured link.
const std::map<std::string, std::string> kLink = {{"SYNC_SERVER_URL", "https://cloud.example"},
                                                  {"AGENT_TOKEN", "agt_x"}};

// The base is taken by value, so kLink itself stays unchanged. On a shared key the entry from more
// wins.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

TEST(JobTable, WholeStartLogOfBothModes) {
  {
    // Each mode has its own block, so the first environment is gone before the second is set up.
    TableEnv env(kLink);
    JobPlan plan = plan_jobs({}, [] {});
    EXPECT_TRUE(plan.local);
    // The list is compared whole and in order. Switched-off features also get a line, which is why
    // there are eleven lines here but nine jobs below.
    EXPECT_EQ(plan.texts, (std::vector<std::string>{
                              "sync_push 300s",
                              "action_poll 2s (human_scheduler coexist)",
                              "candidate_pool_sync 60s",
                              "pool_dispatch/close_dispatch DISABLED (local executor / "
                              "ENABLE_POOL_DISPATCH=false)",
                              "auto_invite engine(系统A) DISABLED — 收敛为 agent 唯一大脑(P0-4)",
                              "screening_backfill 1800s",
                              "boss_cookie_health 300s",
                              "jobs_pull 1800s",
                              "hot_update_check 600s",
                              "human_scheduler 30s",
                              "active_sourcing 1800s (env AGENT_ACTIVE_GREETING_ENABLED 内部判)",
                          }));
    EXPECT_EQ(ids(plan),
              (std::vector<std::string>{"sync_push", "action_poll", "candidate_pool_sync",
                                        "screening_backfill", "boss_cookie_health", "jobs_pull",
                                        "hot_update_check", "human_scheduler", "active_sourcing"}));
  }
  {
    // The mode is trimmed and compared without regard to case, so the padded word still means
    // remote. No link is configured, hence no sync_push line.
    TableEnv env({{"DEPLOY_MODE", " Remote "},
                  {"AGENT_ROUTINE_ENABLED", "1"},
                  {"AGENT_ROUTINE_JOB_IDS", "4"}});
    JobPlan plan = plan_jobs({}, [] {});
    EXPECT_FALSE(plan.local);
    // The agent lines report their flag next to the interval. A flag that is off does not take the
    // job out of the plan: the remote case in the next test finds agent_routine_tick and
    // no_show_check with no flag set.
    EXPECT_EQ(plan.texts, (std::vector<std::string>{
                              "candidate_pool_sync 60s",
                              "pool_dispatch 60s",
                              "close_dispatch 60s",
                              "auto_invite engine(系统A) DISABLED — 收敛为 agent 唯一大脑(P0-4)",
                              "screening_backfill 1800s",
                              "promotion_eval_backfill 600s (remote)",
                              "db_backup daily 04:17",
                              "agent_routine_tick 30s (ENABLED)",
                              "agent_inbound_tick 10s (flag=off)",
                              "no_show_check 3600s (flag=off)",
                              "profile_backfill 300s",
                          }));
  }
}

// Each case names just the jobs and log lines it is about; whatever else the plan holds goes
// unchecked.
TEST(JobTable, SwitchesAndGates) {
  struct Case {
    const char* name;
    // Applied on top of the cleared keys, so an empty map means a local desktop client without a
    // link.
    std::map<std::string, std::string> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::string> texts;  // each must appear in the start log
  };
  // The switches do not share one set of words or one default. \"off\" stops the action poll but
  // not human mode, which takes \"no\"; human mode is on locally and off remotely when unset. An
  // interval of zero or less leaves its job out. The backup case shows two more rules: a padded \"
  // 7\" is read as 7, and an empty minute falls back to 17, giving 07:17.
  const std::vector<Case> cases = {
      {"remote without a link: no sync_push, no action_poll, no gate text",
       {{"DEPLOY_MODE", "remote"}},
       {"pool_dispatch"},
       {"sync_push", "action_poll"},
       {}},
      {"a desktop client without a link plans both link jobs: a later setup needs no restart",
       {},
       {"sync_push", "action_poll"},
       {},
       {"sync_push 300s", "action_poll 2s (human_scheduler coexist)"}},
      {"action poll switched off",
       with(kLink, {{"ENABLE_ACTION_POLL", "off"}}),
       {"sync_push"},
       {"action_poll"},
       {"action_poll DISABLED (ENABLE_ACTION_POLL=false)"}},
      {"action poll interval not a number: the build goes on",
       with(kLink, {{"ACTION_POLL_INTERVAL", "fast"}}),
       {"sync_push"},
       {"action_poll"},
       {"action_poll DISABLED (invalid ACTION_POLL_INTERVAL='fast')"}},
      {"action poll interval zero",
       with(kLink, {{"ACTION_POLL_INTERVAL", "0"}}),
       {},
       {"action_poll"},
       {"action_poll DISABLED (ACTION_POLL_INTERVAL<=0)"}},
      {"remote with a link: the gate refuses by mode",
       with(kLink, {{"DEPLOY_MODE", "remote"}}),
       {"sync_push"},
       {"action_poll"},
       {"action_poll DISABLED (DEPLOY_MODE!=local)"}},
      {"the older sync token also configures the link",
       {{"SYNC_SERVER_URL", "http://s"}, {"SYNC_TOKEN", "t"}, {"ENABLE_HUMAN_SCHEDULER", "no"}},
       {"sync_push", "action_poll"},
       {"human_scheduler", "active_sourcing"},
       {"action_poll 2s"}},
      {"\"off\" does not switch human mode off locally",
       {{"ENABLE_HUMAN_SCHEDULER", "off"}},
       {"human_scheduler", "active_sourcing"},
       {},
       {}},
      {"\"on\" does not switch human mode on remotely",
       {{"DEPLOY_MODE", "remote"}, {"ENABLE_HUMAN_SCHEDULER", "on"}},
       {},
       {"human_scheduler", "active_sourcing"},
       {}},
      {"automation off",
       {{"ENABLE_AI_AUTOMATION", "false"}},
       {"jobs_pull"},
       {"human_scheduler", "active_sourcing"},
       {"human_scheduler DISABLED (D38.5 ENABLE_AI_AUTOMATION=false)"}},
      {"sourcing interval off",
       {{"ACTIVE_SOURCING_INTERVAL", "0"}},
       {"human_scheduler"},
       {"active_sourcing"},
       {}},
      {"empty human interval takes the default",
       {{"HUMAN_SCHEDULER_INTERVAL", ""}},
       {"human_scheduler"},
       {},
       {"human_scheduler 30s"}},
      {"optional polls",
       {{"BOSS_POLL_INTERVAL", "120"},
        {"IMAP_POLL_INTERVAL", "600"},
        {"FEISHU_SYNC_INTERVAL", "0"},
        {"HR_FEEDBACK_SYNC_INTERVAL", "900"}},
       {"boss_poll", "mail_poll", "hr_feedback_sync"},
       {"feishu_periodic_sync"},
       {"boss_poll 120s（自动观测）", "mail_poll 600s", "hr_feedback_sync 900s"}},
      {"pool dispatch forced on locally",
       {{"ENABLE_POOL_DISPATCH", "yes"}},
       {"pool_dispatch", "close_dispatch"},
       {},
       {}},
      {"pool dispatch forced off remotely",
       {{"DEPLOY_MODE", "remote"}, {"ENABLE_POOL_DISPATCH", "OFF"}},
       {},
       {"pool_dispatch", "close_dispatch"},
       {}},
      {"invitation engine on",
       {{"ENABLE_AUTO_INVITE_ENGINE", "true"}},
       {"auto_invite_dispatch", "auto_invite_tick"},
       {},
       {"auto_invite_dispatch 60s (ENABLE_AUTO_INVITE_ENGINE=true)",
        "auto_invite_tick 30s (ENABLE_AUTO_INVITE_ENGINE=true)"}},
      {"local backup at a set time; empty minute is the default",
       {{"DB_BACKUP_ENABLED", "yes"}, {"DB_BACKUP_HOUR", " 7"}, {"DB_BACKUP_MINUTE", ""}},
       {"db_backup"},
       {},
       {"db_backup daily 07:17"}},
      {"remote backup switched off",
       {{"DEPLOY_MODE", "remote"}, {"DB_BACKUP_ENABLED", "0"}},
       {},
       {"db_backup"},
       {}},
      {"cookie health off (not trimmed)",
       {{"DISABLE_BOSS_COOKIE_HEALTH", "TRUE"}},
       {},
       {"boss_cookie_health"},
       {}},
      {"cookie health with a padded word stays on",
       {{"DISABLE_BOSS_COOKIE_HEALTH", " 1"}},
       {"boss_cookie_health"},
       {},
       {}},
      {"hot update off",
       {{"DISABLE_HOT_UPDATE", "yes"}},
       {},
       {"hot_update_check"},
       {"hot_update_check DISABLED (DISABLE_HOT_UPDATE=1)"}},
      {"incident scan with the trace proxy",
       {{"ENABLE_TRACE_PROXY", "on"}},
       {"incident_scan"},
       {},
       {"incident_scan 30s"}},
      {"remote agent intervals",
       {{"DEPLOY_MODE", "remote"}, {"AGENT_INBOUND_INTERVAL", "-1"}},
       {"agent_routine_tick", "no_show_check", "profile_backfill"},
       {"agent_inbound_tick"},
       {}},
      {"a broken agent interval leaves the rest of the four out",
       {{"DEPLOY_MODE", "remote"}, {"AGENT_INBOUND_INTERVAL", "x"}},
       {"agent_routine_tick"},
       {"agent_inbound_tick", "no_show_check", "profile_backfill"},
       {}},
  };
  // The agent jobs are planned one after another, so in the last case the unreadable inbound
  // interval comes after agent_routine_tick was added and cuts off the ones behind it. The build
  // itself still succeeds.
  for (const auto& c : cases) {
    // Rebuilt for each case, so no value carries over into the next one.
    TableEnv env(c.env);
    JobPlan plan = plan_jobs({}, [] {});
    // find() returns a pointer, so true means the job is planned and false means it is absent.
    for (const auto& id : c.present) EXPECT_TRUE(find(plan, id)) << c.name << ": " << id;
    for (const auto& id : c.absent) EXPECT_FALSE(find(plan, id)) << c.name << ": " << id;
    for (const auto& t : c.texts) {
      // The whole line has to match, so a change in the wording of the start log must be repeated
      // in the table.
      EXPECT_NE(std::find(plan.texts.begin(), plan.texts.end(), t), plan.texts.end())
          << c.name << ": " << t;
    }
    // This extra check is tied to the words \"no gate text\" in the case's name: renaming that
    // case, or giving it texts, silently drops it. It asserts that no log line mentions
    // action_poll at all.
    if (c.texts.empty() && std::string(c.name).find("no gate text") != std::string::npos) {
      for (const auto& t : plan.texts) EXPECT_EQ(t.find("action_poll"), std::string::npos) << t;
    }
  }
}

// An unreadable number in these keys stops the whole plan, unlike ACTION_POLL_INTERVAL, where the
// job is left out with a log line.
TEST(JobTable, BadWholeNumbersFailTheBuild) {
  for (const char* key : {"BOSS_POLL_INTERVAL", "SYNC_PUSH_INTERVAL", "HUMAN_SCHEDULER_INTERVAL"}) {
    TableEnv env(with(kLink, {{key, "fast"}}));
    EXPECT_THROW(plan_jobs({}, [] {}), std::invalid_argument) << key;
  }
  // An empty value is treated key by key: here it is an error, while an empty
  // HUMAN_SCHEDULER_INTERVAL takes its default of 30.
  TableEnv empty_is_not_default(std::map<std::string, std::string>{{"BOSS_POLL_INTERVAL", ""}});
  EXPECT_THROW(plan_jobs({}, [] {}), std::invalid_argument);
}

TEST(JobTable, FirstRunsTriggersAndProductJobs) {
  // Replaces the default of 2 s. The first delay of 15 s expected below does not follow the
  // interval.
  TableEnv env(with(kLink, {{"ACTION_POLL_INTERVAL", "5"}}));
  auth::ScheduledJob nightly;
  nightly.job_id = "hr_nightly";
  // Product jobs bring auth's own trigger type; the plan turns it into the engine's Cron, which is
  // read back at the end.
  nightly.trigger = auth::CronTrigger{3, 30, std::nullopt, std::nullopt};
  nightly.fn = [] {};
  // Copied while enabled still has its default, so the two jobs differ in id and predicate. The
  // first is planned with that default untouched.
  auth::ScheduledJob off = nightly;
  off.job_id = "hr_disabled";
  // The predicate is given the environment and answers false here, which keeps the job out of the
  // plan.
  off.enabled = [](const auth::EnvMap& e) { return e.count("HR_NIGHTLY_ON") > 0; };
  JobPlan plan = plan_jobs({nightly, off}, [] {});

  struct Expect {
    const char* id;
    long long every;
    // Seconds until the first run; empty would mean that the plan sets none.
    std::optional<long long> first;
  };
  // First delays are set apart from the intervals: jobs_pull repeats every 1800 s but starts after
  // 15. Without a delay the engine would wait one full interval first.
  for (const Expect& e : std::vector<Expect>{{"sync_push", 300, 30},
                                             {"action_poll", 5, 15},
                                             {"candidate_pool_sync", 60, 40},
                                             {"jobs_pull", 1800, 15},
                                             {"active_sourcing", 1800, 90}}) {
    const PlannedJob* j = find(plan, e.id);
    // Stops the test here, since the next lines dereference the pointer.
    ASSERT_TRUE(j) << e.id;
    // std::get throws if the trigger is a Cron, so this also checks the kind of trigger.
    EXPECT_EQ(std::get<Interval>(j->trigger).every.count(), e.every) << e.id;
    // The count is converted to the type used in the table, so that an absent delay and an
    // expected number compare as different, not as an error.
    EXPECT_EQ(j->first_delay ? std::optional<long long>(j->first_delay->count()) : std::nullopt,
              e.first)
        << e.id;
  }
  // The jitter comes from the default, as ACTIVE_SOURCING_JITTER is cleared: a run falls up to 600
  // s after its grid time.
  EXPECT_EQ(std::get<Interval>(find(plan, "active_sourcing")->trigger).jitter.count(), 600);
  const PlannedJob* product = find(plan, "hr_nightly");
  ASSERT_TRUE(product);
  EXPECT_EQ(std::get<Cron>(product->trigger).hour, 3);
  EXPECT_FALSE(find(plan, "hr_disabled"));
  // Product jobs are announced by id with a fixed suffix, without their time.
  EXPECT_NE(std::find(plan.texts.begin(), plan.texts.end(), "hr_nightly (product)"),
            plan.texts.end());
}

}  // namespace
}  // namespace korvana::scheduler
