/*
 * Drives the routine, inbound and no-show ticks against a test database, with a scripted model
 * reply in place of a real one. A typical test opens the switch and job whitelist through the
 * environment, puts the job's owner online, seeds pool rows or message events at chosen ages, and
 * calls the tick. It then checks both the summary JSON the tick returns and the run rows it left
 * behind. Time comes from the movable clock, so debounce and grace limits are probed from either
 * side without sleeping.
 */
#include "src/agent_service/agent_ticks.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/agent_switches.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/agent_service/trigger_hints.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/link/rpa_pause.hpp"
#include "tests/agent_service/agent_service_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::agent_service {
namespace {

namespace repo = domains::hr::repo;
using std::chrono::minutes;
using std::chrono::seconds;

// Installs the fake model, tools and skills that a run started by a tick will use, and seeds one
// job owned by user 12. Tests still have to open the switches and call owner_online(12)
// themselves, or the ticks skip.
class AgentTicksTest : public testing::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    // Keeps the result independent of the clock's hour and weekday. RoutineTickGates turns it off
    // again to test that gate.
    env().set("ACTIVE_HOURS_ALWAYS_ON", "true");
    collab_.emplace(AgentRunCollaborators{
        .make_llm_call = [this](const core::CancelToken&) -> agent_runtime::LLMCall {
          // The reply carries text and nothing else, so the fake model asks for no tool. The
          // content of the second message is kept in queries_.
          return [this](const Json& messages, const Json&, const Json&) {
            queries_.push_back(json_str(messages[1], "content"));
            ai::LLMResponse r;
            r.content = "已处理";
            return r;
          };
        },
        .tools = &tools_,
        .skills = skills_.get()});
    // The job id comes from the insert, so tests build their whitelists from job7_ instead of a
    // fixed number.
    job7_ = seed(domains::hr::jobs_table(),
                 {{"tenant_id", "acme"}, {"title", "招聘专员"}, {"owner_user_id", 12}});
  }
  void TearDown() override {
    // The collaborators hold raw pointers to tools_ and skills_ and a lambda that captures this,
    // so they go before the base fixture is torn down.
    collab_.reset();
    AgentServiceTest::TearDown();
  }
  // Seeds an account row whose device lock starts now and lasts 86400 seconds, one day, which is
  // what makes the owner count as online. The owner id is part of the phone text, so different
  // owners get different phones.
  void owner_online(int64_t owner) {
    seed(domains::hr::boss_accounts_table(), {{"tenant_id", "acme"},
                                              {"owner_user_id", owner},
                                              {"phone", "1380000" + std::to_string(owner)},
                                              {"locked_by_device_id", 1},
                                              {"locked_at", core::to_stored_text(now())},
                                              {"lock_ttl_seconds", 86400}});
  }
  // write_event is given no time, so the clock is moved to the wanted moment for the write and
  // then put back. Without the second move, later offsets from now() in the same test would start
  // from the event's time.
  void message_event(const std::string& data_id, core::Timestamp at,
                     const std::string& tenant = "acme") {
    const core::Timestamp saved = now();
    at_utc(at);
    repo::write_event({.event_type = "candidate_message", .data_id = data_id}, tenant);
    at_utc(saved);
  }
  std::vector<Json> runs_with(const std::string& trigger) {
    std::vector<Json> out;
    for (const Json& r : run_rows()) {
      if (r["trigger"] == trigger) out.push_back(r);
    }
    return out;
  }

  agent::Registry tools_;
  std::vector<std::string> queries_;
  // Optional because it can be built only once SetUp has created skills_, and so that TearDown can
  // end it early.
  std::optional<ScopedAgentRunCollaborators> collab_;
  int64_t job7_ = 0;
};

// ---- Switches ----

TEST_F(AgentTicksTest, WhitelistsComeFromFullAutoRowsPerTenantElseTheEnvironment) {
  // The switch is accepted despite the spaces and the capital letter.
  env().set("AGENT_ROUTINE_ENABLED", " Yes ");
  // Entries are trimmed, and those that are empty or not a number are dropped, which leaves 4 and
  // 7.
  env().set("AGENT_ROUTINE_JOB_IDS", " 4, x ,, 7 ");
  EXPECT_EQ(routine_job_whitelist().fallback, (std::set<int64_t>{4, 7}));
  // The environment list is not tied to a tenant, so any tenant name passes for job 4.
  EXPECT_TRUE(routine_job_whitelist().allows("anyone", 4));
  EXPECT_TRUE(routine_enabled());
  EXPECT_FALSE(inbound_enabled());  // its own switch is off

  // One disabled full-auto row anywhere: the environment list no longer counts.
  repo::create_auto_invite_rule(12, std::string(repo::kAutoModeRuleName),
                                {{"enabled", false}, {"job_ids", Json::array({4})}}, "acme");
  // The environment still says yes and still lists job 4, as does the row itself, yet both answers
  // are now no because the only row is disabled.
  EXPECT_FALSE(routine_enabled());
  EXPECT_FALSE(routine_job_whitelist().allows("acme", 4));

  // Enabled rows whitelist their own tenant's jobs only.
  repo::create_auto_invite_rule(13, std::string(repo::kAutoModeRuleName),
                                {{"enabled", true}, {"job_ids", Json::array({7, 8})}}, "acme");
  // Read again after the second rule was added. Job 4 stays out because it appears only in the
  // disabled row, and job 7 is refused for another tenant. A missing job id is refused too.
  const TickWhitelist wl = routine_job_whitelist();
  EXPECT_TRUE(routine_enabled());
  EXPECT_TRUE(wl.allows("acme", 7));
  EXPECT_FALSE(wl.allows("acme", 4));
  EXPECT_FALSE(wl.allows("other", 7));
  EXPECT_FALSE(wl.allows("acme", std::nullopt));
}

TEST_F(AgentTicksTest, ActiveGreetingNeedsTheSwitchAndTheOwnersRow) {
  // An empty row means no settings row is seeded; otherwise it is the row's enabled value. For
  // owner only its presence counts, since the loop supplies the actual id.
  struct Case {
    const char* label;
    const char* env_switch;
    std::optional<bool> row;
    std::optional<int64_t> owner;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"switch on, no row", "true", std::nullopt, 12, false},
      {"switch on, row on", "true", true, 12, true},
      {"switch off, row on", "false", true, 12, false},
      {"switch on, row off", "on", false, 12, false},
      {"no owner", "true", true, std::nullopt, false},
  };
  // Each case gets its own owner, 101 to 105, so a row seeded for one case cannot decide the next.
  // In the last case an enabled row exists for 105, but no owner is passed, so the answer is still
  // no.
  int64_t owner = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++owner;
    env().set("AGENT_ACTIVE_GREETING_ENABLED", c.env_switch);
    if (c.row) {
      seed(domains::hr::auto_process_settings_table(), {{"tenant_id", "acme"},
                                                        {"owner_user_id", owner},
                                                        {"name", "__active_greeting__"},
                                                        {"enabled", *c.row}});
    }
    EXPECT_EQ(
        active_greeting_enabled("acme", c.owner ? std::optional<int64_t>(owner) : std::nullopt),
        c.enabled);
  }
}

// ---- Routine tick ----

TEST_F(AgentTicksTest, RoutineTickGates) {
  // The gates are opened one at a time, and each call is expected to stop at the next one. A skip
  // still reports ok as true, because it is not a failure.
  EXPECT_EQ(agent_routine_tick(),
            (Json{{"ok", true}, {"skipped", "AGENT_ROUTINE_ENABLED=false"}, {"dispatched", 0}}));
  env().set("AGENT_ROUTINE_ENABLED", "1");
  env().set("AGENT_ROUTINE_JOB_IDS", std::to_string(job7_));
  env().set("ACTIVE_HOURS_ALWAYS_ON", "false");
  at_cn(2026, 12, 19, 12, 0);  // a Saturday
  EXPECT_EQ(agent_routine_tick()["skipped"], "outside_active_hours");
  env().set("ACTIVE_HOURS_ALWAYS_ON", "true");
  // No account row has been seeded, so with the switch, whitelist and hours all open, the missing
  // online owner is what stops the tick.
  const Json offline = agent_routine_tick();
  EXPECT_EQ(offline["skipped"], "no_owner_online");
  EXPECT_EQ(offline["total_eligible"], 0);
}

TEST_F(AgentTicksTest, RoutineTickWaitsOutTheRecentRunDebounce) {
  env().set("AGENT_ROUTINE_ENABLED", "1");
  env().set("AGENT_ROUTINE_JOB_IDS", std::to_string(job7_));
  owner_online(12);
  struct Case {
    const char* data_id;
    int last_run_seconds_ago;
    bool picked;
  };
  // Both rows became due one second ago and differ only in their last run. At 29 seconds the
  // candidate is held back and at 31 it is picked, which puts the limit at about 30 seconds.
  for (const Case& c : {Case{"r29", 29, false}, Case{"r31", 31, true}}) {
    seed_candidate(c.data_id);
    seed_pool(c.data_id, {{"job_id", job7_},
                          {"current_stage", "greeted"},
                          {"next_action_at", core::to_stored_text(now() - seconds(1))},
                          {"last_agent_run_at",
                           core::to_stored_text(now() - seconds(c.last_run_seconds_ago))}});
  }
  // Not due, blocked, or at a stage the tick does not scan.
  seed_pool("later", {{"job_id", job7_},
                      {"current_stage", "greeted"},
                      {"next_action_at", core::to_stored_text(now() + seconds(60))}});
  seed_pool("blocked", {{"job_id", job7_},
                        {"current_stage", "greeted"},
                        {"next_action_at", core::to_stored_text(now())},
                        {"blocked_reason", "awaiting_hr"}});
  seed_pool("closed", {{"job_id", job7_},
                       {"current_stage", "closed"},
                       {"next_action_at", core::to_stored_text(now())}});

  // A total of 1 shows that r29 and the three rows above were filtered out before counting, not
  // merely left undispatched.
  const Json r = agent_routine_tick();
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"dispatched", 1},
                     {"failed", 0},
                     {"total_eligible", 1},
                     {"skipped_offline_job", 0}}));
  const auto runs = runs_with("scheduled");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["data_id"], "r31");
  // The pool row carries only the job id, so the owner and the title on the run come from the job
  // seeded in SetUp.
  EXPECT_EQ(runs[0]["owner_user_id"], 12);
  EXPECT_EQ(runs[0]["job_title"], "招聘专员");
  EXPECT_NE(json_str(runs[0], "user_query").find(kTriggerHintScheduled), std::string::npos);
  // A routine run gets no job facts (the candidate did not write).
  EXPECT_EQ(json_str(runs[0], "system_prompt").find("## [Dynamic] job_facts_faq"),
            std::string::npos);
}

// ---- Inbound tick ----

TEST_F(AgentTicksTest, InboundTickAnswersTheNewestMessageOnce) {
  env().set("AGENT_INBOUND_ENABLED", "true");
  env().set("AGENT_INBOUND_JOB_IDS", std::to_string(job7_));
  owner_online(12);
  seed_candidate("c1", {{"job_id", job7_}});
  // Three messages from one candidate must lead to a single run. No pool row exists for c1, so the
  // tick has to work without one.
  for (int s : {80, 50, 10}) message_event("c1", now() - seconds(s));
  seed_candidate("stale", {{"job_id", job7_}});
  message_event("stale", now() - seconds(200));  // never run, beyond the look-back
  // The message is fresh, but this job id is not in the whitelist.
  seed_candidate("other_job", {{"job_id", job7_ + 100}});
  message_event("other_job", now() - seconds(5));

  const Json r = agent_inbound_tick();
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"dispatched", 1},
                     {"failed", 0},
                     {"skipped_offline_owner", 0},
                     {"total_eligible", 1}}));
  const auto runs = runs_with("inbound");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["data_id"], "c1");
  EXPECT_NE(json_str(runs[0], "user_query").find(kTriggerHintInbound), std::string::npos);
}

TEST_F(AgentTicksTest, MessageThatArrivedDuringARunIsAnsweredByALaterTick) {
  env().set("AGENT_INBOUND_ENABLED", "true");
  env().set("AGENT_INBOUND_JOB_IDS", std::to_string(job7_));
  owner_online(12);
  // Ages are in seconds before now. A message counts as unseen when it is newer than the start of
  // the last run, not its end: "during" came 50 seconds ago, after the start at 60 but before the
  // end at 40, so it still needs an answer.
  struct Case {
    const char* data_id;
    int run_started_ago;
    int run_ended_ago;
    int message_ago;
    bool picked;
  };
  const std::vector<Case> cases = {
      {"during", 60, 40, 50, true},       // arrived while the run was in flight
      {"before", 60, 40, 70, false},      // the run saw it
      {"long_run", 400, 200, 300, true},  // older than the look-back, still unseen
      {"just_ended", 60, 10, 20, false},  // inside the claim window: a later tick
  };
  for (const Case& c : cases) {
    seed_candidate(c.data_id, {{"job_id", job7_}});
    // Both times are needed. The start decides whether the run saw the message, and the end
    // decides whether the candidate was released long enough ago to be picked again.
    seed_pool(c.data_id,
              {{"job_id", job7_},
               {"agent_run_started_at", core::to_stored_text(now() - seconds(c.run_started_ago))},
               {"last_agent_run_at", core::to_stored_text(now() - seconds(c.run_ended_ago))}});
    message_event(c.data_id, now() - seconds(c.message_ago));
  }
  agent_inbound_tick();
  std::set<std::string> picked;
  for (const Json& run : runs_with("inbound")) picked.insert(json_str(run, "data_id"));
  for (const Case& c : cases) EXPECT_EQ(picked.count(c.data_id) > 0, c.picked) << c.data_id;

  // The run recorded its start: the same message does not start another.
  at_utc(now() + seconds(60));
  // By now the run of "just_ended" finished 70 seconds ago and its message is still unseen, so it
  // is picked. "during" and "long_run" have newer starts recorded and stay out, which makes three
  // runs in total.
  agent_inbound_tick();
  EXPECT_EQ(runs_with("inbound").size(), picked.size() + 1);  // only "just_ended" now
}

// Holds a run inside its model call on a second thread, cancels it from the test thread, and only
// then lets the call return. This order guarantees that the cancel reaches a run that is still
// active.
TEST_F(AgentTicksTest, TickRunsCanBeStoppedThroughTheRunRegistry) {
  env().set("AGENT_INBOUND_ENABLED", "true");
  env().set("AGENT_INBOUND_JOB_IDS", std::to_string(job7_));
  owner_online(12);
  seed_candidate("c1", {{"job_id", job7_}});
  message_event("c1", now() - seconds(5));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  // Replaces the fixture's collaborators for this test. The fake ignores its cancel token, so it
  // stays blocked until the test releases it.
  ScopedAgentRunCollaborators holding(AgentRunCollaborators{
      .make_llm_call = [&](const core::CancelToken&) -> agent_runtime::LLMCall {
        return [&](const Json&, const Json&, const Json&) {
          std::unique_lock<std::mutex> lock(mu);
          entered = true;
          cv.notify_all();
          // The predicate covers a spurious wake-up as well as a release that happens before the
          // wait begins.
          cv.wait(lock, [&] { return released; });
          ai::LLMResponse r;
          r.content = "已回复";
          return r;
        };
      },
      .tools = &tools_,
      .skills = skills_.get()});
  Json result;
  std::thread tick([&] { result = agent_inbound_tick(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The wait has a time limit because the model call never comes if the tick finds nothing to
    // run.
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return entered; }));
  }
  // The run row can already be read while the model call is blocked, and its id is the key for
  // cancelling through the registry.
  const auto running = runs_with("inbound");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(run_registry().cancel(json_str(running[0], "id")));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // The thread writes result and uses locals of this test by reference, so the join comes before
  // any of the checks below.
  tick.join();
  // The model did return a reply, but the cancelled run counts as failed, not as dispatched.
  EXPECT_EQ(result["dispatched"], 0);
  EXPECT_EQ(result["failed"], 1);
  const Json row = runs_with("inbound")[0];
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["error_message"], "task cancelled");
  // A cancelled run must also leave the registry, or it would go on being counted as active.
  EXPECT_EQ(run_registry().active(), 0u);
}

TEST_F(AgentTicksTest, OfflineOwnersAreCountedNotRun) {
  env().set("AGENT_INBOUND_ENABLED", "true");
  env().set("AGENT_INBOUND_JOB_IDS", std::to_string(job7_));
  seed_candidate("c1", {{"job_id", job7_}});
  message_event("c1", now() - seconds(5));
  // The switch, whitelist and message are as in the other inbound tests, and only owner_online is
  // absent. The candidate is counted as skipped and not as eligible, and no run row is created.
  EXPECT_EQ(
      agent_inbound_tick(),
      (Json{{"ok", true}, {"dispatched", 0}, {"skipped_offline_owner", 1}, {"total_eligible", 0}}));
  EXPECT_TRUE(run_rows().empty());
}

// ---- No-show check ----

TEST_F(AgentTicksTest, NoShowCheckAfterTheGraceAndNotAgainWithinTheDebounce) {
  // The check is opened with the inbound switch and job list; the test sets none that is specific
  // to no-shows.
  env().set("AGENT_INBOUND_ENABLED", "true");
  env().set("AGENT_INBOUND_JOB_IDS", std::to_string(job7_));
  owner_online(12);
  seed_candidate("c1", {{"job_id", job7_}});
  seed_pool("c1", {{"job_id", job7_}});
  repo::create_interview("c1",
                         {{"round", 1},
                          {"scheduled_at", "2026-12-14 14:00:00"},
                          {"match_code", repo::generate_match_code(12, "acme")}},
                         "acme");
  // The interview is at 14:00 on the same local clock that at_cn sets. At 29 minutes past nothing
  // is eligible and at 31 the check runs, so the grace is about half an hour.
  at_cn(2026, 12, 14, 14, 29);
  EXPECT_EQ(no_show_check()["total_eligible"], 0);
  at_cn(2026, 12, 14, 14, 31);
  EXPECT_EQ(no_show_check()["dispatched"], 1);
  const auto runs = runs_with("no_show_check");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(json_str(runs[0], "user_query").find("hr-invite-handle-no-show"), std::string::npos);
  at_cn(2026, 12, 14, 15, 31);
  EXPECT_EQ(no_show_check()["total_eligible"], 0);  // 60 minutes after the run
  // This is 94 minutes after the run at 14:31. The fake model changed nothing about the interview,
  // so the check comes due again once the debounce has passed.
  at_cn(2026, 12, 14, 16, 5);
  EXPECT_EQ(no_show_check()["dispatched"], 1);
}

TEST_F(AgentTicksTest, PauseStopsEveryTick) {
  env().set("AGENT_ROUTINE_ENABLED", "1");
  env().set("AGENT_INBOUND_ENABLED", "1");
  env().set("AGENT_ROUTINE_JOB_IDS", "7");
  env().set("AGENT_INBOUND_JOB_IDS", "7");
  // The switches are on, so a disabled tick cannot explain the skip. No owner is online either,
  // yet the routine tick reports the pause, which shows that the pause is tested first.
  link::pause(300, "test");
  for (const Json& r : {agent_routine_tick(), agent_inbound_tick(), no_show_check()}) {
    EXPECT_EQ(r, (Json{{"ok", true}, {"skipped", "rpa_paused"}, {"dispatched", 0}}));
  }
  // Lifted explicitly, since the TearDown of this class does not do it.
  link::resume();
}

}  // namespace
}  // namespace korvana::agent_service
