/*
 * Drives the scheduler's runner from outside: start, stop and rebuild, the one task slot shared by
 * triggered runs, scheduled runs and the executor, and the records shown by status(). Hooks stand
 * in for the polling work. Triggered runs go on after the trigger returns, so a test waits for the
 * slot to clear before it reads results. Whoever takes the slot gets a ticket and needs that
 * ticket to free it. This state outlives a test, so the fixture stops the scheduler and resets the
 * records after each one.
 */
#include "src/scheduler/runner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/log_ring.hpp"
#include "src/scheduler/watchdog.hpp"
#include "src/speed_profile/speed_profile.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::scheduler {
namespace {

// A local client without a server link: a small job table whose first runs
// are all 15 s or more away.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inherited values could link the client to a real server or change the job table and its
    // intervals.
    for (const char* k : {"DEPLOY_MODE", "SYNC_SERVER_URL", "AGENT_TOKEN", "SYNC_TOKEN",
                          "BOSS_POLL_INTERVAL", "IMAP_POLL_INTERVAL", "FEISHU_SYNC_INTERVAL",
                          "HR_FEEDBACK_SYNC_INTERVAL", "ENABLE_TRACE_PROXY"}) {
      env_.unset(k);
    }
    reset_run_state_for_tests();
  }
  void TearDown() override {
    // Stopped before the reset, so that the scheduler starts no further job that would write into
    // the fresh state.
    stop_scheduler();
    reset_run_state_for_tests();
  }
  // Waits (bounded) until nothing stands in the slot.
  static bool slot_clears() {
    // Gives false when the time runs out, so callers assert on it before they read what a run left
    // behind.
    return testing::wait_until([] { return !current_task(); });
  }
  // The startup applies the stored speed profile: settings of a data root
  // of the test's own.
  testing::IsolatedConfig iso_;
  // Refers into iso_, which therefore has to be declared first.
  testing::EnvGuard& env_ = iso_.env();
};

// A polling pass that runs until it is cancelled or released.
struct BlockingPass {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  // Reports the start under the lock and then waits, giving up the lock meanwhile. There is no
  // deadline: only `released` or the cancel token ends the wait.
  Json run(const core::CancelToken& cancel) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    core::wait_for_condition(
        cv, lock, [this] { return released; }, cancel, core::Deadline::never());
    return Json{{"ok", true}};
  }
  // The flag is checked as well as the signal, so a pass that began earlier is not missed. The
  // limit keeps a pass that never begins from hanging the test run.
  void wait_started() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, korvana::testing::kHangGuard, [this] { return started; });
  }
};

TEST_F(RunnerTest, StartAndStopAnswerAndTheWatchdogFollows) {
  EXPECT_EQ(stop_scheduler(), (Json{{"ok", false}, {"msg", "未在运行"}}));
  EXPECT_EQ(start_scheduler(), (Json{{"ok", true}, {"msg", "调度器已启动"}}));
  EXPECT_EQ(start_scheduler(), (Json{{"ok", false}, {"msg", "已在运行"}}));
  EXPECT_TRUE(status()["scheduler_running"].get<bool>());
  EXPECT_TRUE(watchdog_running());
  std::vector<std::string> jobs;
  for (const auto& j : scheduled_jobs()) jobs.push_back(j.id);
  EXPECT_NE(std::find(jobs.begin(), jobs.end(), "jobs_pull"), jobs.end());
  // Accepted while the scheduler runs; the same call is refused after the stop below.
  EXPECT_TRUE(reschedule_job("active_sourcing", Interval{std::chrono::seconds(600)}));

  EXPECT_EQ(stop_scheduler(), (Json{{"ok", true}, {"msg", "调度器已停止"}}));
  EXPECT_FALSE(status()["scheduler_running"].get<bool>());
  EXPECT_FALSE(watchdog_running());  // a stopped scheduler is never rebuilt
  rebuild_scheduler();               // not even by a check already under way
  EXPECT_FALSE(scheduler_running());
  EXPECT_TRUE(loop_alive());  // the loop stays for the next start
  EXPECT_FALSE(reschedule_job("active_sourcing", Interval{std::chrono::seconds(600)}));
}

TEST_F(RunnerTest, TheStartAppliesTheStoredSpeedProfileToTheSourcingJob) {
  storage::init_db();
  // Stored before the start, because the start is what applies the profile.
  storage::set_config("SPEED_PROFILE", "aggressive", "", "default", "cloud-pull");
  // With these keys removed, the values found after the start can only come from the profile.
  for (auto key : speed_profile::PROFILE_KEYS) env_.unset(std::string(key));
  speed_profile::reset_for_tests();
  // The second hook runs the report at once on the calling thread, so no report work is left over
  // when the test ends.
  speed_profile::set_report_hooks(
      {[] { return Json{{"skipped", true}}; }, [](std::function<void()> fn) { fn(); }});
  ASSERT_TRUE(start_scheduler()["ok"].get<bool>());
  // Stays empty when the job is missing, which keeps that failure apart from a trigger of the
  // wrong kind, where get_if gives null.
  std::optional<Trigger> sourcing;
  for (const auto& j : scheduled_jobs())
    if (j.id == "active_sourcing") sourcing = j.trigger;
  ASSERT_TRUE(sourcing);
  auto* every = std::get_if<Interval>(&*sourcing);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->every, std::chrono::seconds(600));
  EXPECT_EQ(every->jitter, std::chrono::seconds(300));
  EXPECT_EQ(speed_profile::runtime_state()["state"], "applied");
  EXPECT_EQ(env::get("ACTIVE_SOURCING_PER_OWNER_BUDGET"), "8");
  // Stopped here and not left to TearDown, so that the profile is reset with no scheduler running
  // on it.
  stop_scheduler();
  speed_profile::reset_for_tests();
}

TEST_F(RunnerTest, AFailingBuildRecordsNothingAndStartsNoWatchdog) {
  // Not a number: building the job table throws, and the caller sees the exception. Neither the
  // scheduler nor the watchdog may be left half started.
  env_.set("BOSS_POLL_INTERVAL", "soon");
  EXPECT_THROW(start_scheduler(), std::invalid_argument);
  EXPECT_FALSE(scheduler_running());
  EXPECT_FALSE(watchdog_running());
}

TEST_F(RunnerTest, RebuildReplacesEngineAndKeepsRunState) {
  ASSERT_TRUE(start_scheduler()["ok"].get<bool>());
  // Both the record and the executor's label are set before the rebuild and must outlast it. If
  // the label were lost, a second task could start beside the one still running.
  record_run("jobs_pull", Json{{"ok", true}});
  auto ticket = set_executor_task("全自动 · 发送消息 · 王五");
  rebuild_scheduler();
  EXPECT_TRUE(scheduler_running());
  EXPECT_EQ(status()["last_result"]["jobs_pull"], (Json{{"ok", true}}));
  EXPECT_EQ(current_task().value_or(""), "全自动 · 发送消息 · 王五");
  clear_executor_task(ticket);
}

TEST_F(RunnerTest, TriggersRefuseWhileAnythingHoldsTheSlot) {
  // The executor's label: both triggers refuse with its text.
  auto exec = set_executor_task("全自动 · 打招呼 · 张三");
  // The plus sign turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  for (auto trigger : {+[] { trigger_boss_once(); }, +[] { trigger_mail_once(); }}) {
    try {
      trigger();
      ADD_FAILURE() << "trigger accepted while the executor runs";
    } catch (const TaskBusyError& e) {
      EXPECT_STREQ(e.what(), "已有任务在跑: 全自动 · 打招呼 · 张三");
    }
  }
  EXPECT_EQ(status()["current_task"], "全自动 · 打招呼 · 张三");
  // A maintenance task cannot take the slot beside it either.
  EXPECT_FALSE(try_take_current_task("screening_backfill"));
  clear_executor_task(SlotTicket{exec.id + 1000});  // not its ticket: stays
  EXPECT_TRUE(current_task());
  clear_executor_task(exec);
  EXPECT_FALSE(current_task());

  // A maintenance task holds the slot; the scheduled mailbox run skips.
  auto maint = try_take_current_task("screening_backfill");
  ASSERT_TRUE(maint);
  // A busy slot is normal for a scheduled run: it answers ok with the reason for skipping, where a
  // trigger throws TaskBusyError.
  EXPECT_EQ(run_mail_poll_job(),
            (Json{{"ok", true}, {"skipped", "slot_busy"}, {"current_task", "screening_backfill"}}));
  release_current_task(SlotTicket{maint->id + 1});  // compare-and-clear: not the holder
  EXPECT_EQ(current_task().value_or(""), "screening_backfill");
  release_current_task(*maint);
  EXPECT_FALSE(current_task());
}

TEST_F(RunnerTest, OneOffRunCanBeStoppedAndFreesTheSlot) {
  EXPECT_EQ(stop_current_task(), (Json{{"ok", false}, {"msg", "当前没有运行中的任务"}}));
  // Shared with the hook, so the pass lives as long as the hook that uses it.
  auto pass = std::make_shared<BlockingPass>();
  PipelineHooks hooks;
  std::optional<bool> forced;
  hooks.boss_poll_multi = [pass, &forced](bool force, const core::CancelToken& cancel) {
    forced = force;
    return pass->run(cancel);
  };
  set_pipeline_hooks(hooks);

  // Without a candidate or an owner the trigger goes to boss_poll_multi.
  trigger_boss_once();
  // The second trigger is refused at once, even before the first run began.
  EXPECT_THROW(trigger_boss_once(), TaskBusyError);
  // Stopping before the hook was entered would leave `forced` empty and cancel a run that did no
  // work.
  pass->wait_started();
  EXPECT_EQ(status()["current_task"], "boss_poll");

  // The stop only asks the run to end; the slot is freed later, when the run has ended, hence the
  // wait that follows.
  EXPECT_EQ(stop_current_task(),
            (Json{{"ok", true}, {"msg", "已请求停止 boss_poll"}, {"cancelled", true}}));
  ASSERT_TRUE(slot_clears());
  EXPECT_EQ(forced, std::optional<bool>(true));
  Json st = status();
  // A stopped run is recorded as a failure with its own text, so it can be told from an error in
  // the polling itself.
  EXPECT_EQ(st["last_result"]["boss_poll"], (Json{{"ok", false}, {"error", "用户手动停止"}}));
  EXPECT_TRUE(st["last_run"]["boss_poll"].is_string());
  EXPECT_EQ(stop_current_task()["ok"], false);
}

TEST_F(RunnerTest, OneOffRunsRouteByTheirArgumentsAndRecordResults) {
  struct Call {
    std::string hook;
    BossPollArgs args;
  };
  // Filled by the hook during a run, hence the lock. The test reads it without the lock only after
  // the slot has cleared for the last time.
  std::vector<Call> calls;
  std::mutex mu;
  PipelineHooks hooks;
  hooks.boss_poll = [&](const BossPollArgs& a, const core::CancelToken&) {
    std::lock_guard lock(mu);
    calls.push_back({"boss_poll", a});
    // A null result still counts as success: the record becomes ok with a numeric "ts".
    return Json();
  };
  hooks.mailbox_poll = [&](const core::CancelToken&) -> Json {
    throw std::runtime_error("IMAP login failed");
  };
  set_pipeline_hooks(hooks);

  // A candidate or an owner sends the run to boss_poll with both values passed on. Each run must
  // clear the slot before the next trigger, which would otherwise throw TaskBusyError.
  trigger_boss_once(std::string("geek_1"), 7);
  ASSERT_TRUE(slot_clears());
  trigger_boss_once(std::nullopt, 9);
  ASSERT_TRUE(slot_clears());
  trigger_mail_once();
  ASSERT_TRUE(slot_clears());

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.target_data_id.value_or(""), "geek_1");
  EXPECT_EQ(calls[0].args.owner_user_id.value_or(0), 7);
  EXPECT_TRUE(calls[0].args.force);
  EXPECT_FALSE(calls[1].args.target_data_id);
  EXPECT_EQ(calls[1].args.owner_user_id.value_or(0), 9);
  Json st = status();
  EXPECT_EQ(st["last_result"]["boss_poll"]["ok"], true);
  EXPECT_TRUE(st["last_result"]["boss_poll"]["ts"].is_number());
  // The whole object is compared, so a failure record holds the error and no "ts".
  EXPECT_EQ(st["last_result"]["mailbox_poll"],
            (Json{{"ok", false}, {"error", "IMAP login failed"}}));
  // The scheduled mailbox run takes the free slot the same way, and frees it.
  EXPECT_EQ(run_mail_poll_job(), (Json{{"ok", false}, {"error", "IMAP login failed"}}));
  EXPECT_FALSE(current_task());
}

TEST_F(RunnerTest, ProgressIsStoredAndForwardedToTheServer) {
  testing::FakeHttpServer server;
  server.on("POST", "/api/sync/rpa-event", testing::FakeAnswer::json({{"ok", true}}));
  env_.set("SYNC_SERVER_URL", server.base_url());
  env_.set("AGENT_TOKEN", "agt_progress");

  Json progress{{"scope", "Java 工程师"}, {"idx", 2}, {"total", 9}, {"candidate_name", "李四"}};
  update_rpa_progress(progress);
  EXPECT_EQ(rpa_progress(), progress);
  // Null clears the stored progress and reaches the server as "task_done" with an empty object,
  // not as a "progress" event.
  update_rpa_progress(Json());
  EXPECT_TRUE(status()["rpa_progress"].is_null());

  // The calls above may return before their events arrive. The checks by index also need the
  // events to arrive in the order of the calls.
  ASSERT_TRUE(server.wait_for("POST", "/api/sync/rpa-event", 2));
  auto sent = server.requests("POST", "/api/sync/rpa-event");
  EXPECT_EQ(sent[0].json()["type"], "progress");
  EXPECT_EQ(sent[0].json()["data"], progress);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer agt_progress");
  EXPECT_EQ(sent[1].json()["type"], "task_done");
  EXPECT_EQ(sent[1].json()["data"], Json::object());
}

TEST_F(RunnerTest, LogRingKeepsTheLast2000Records) {
  testing::LogCapture quiet;  // the ring still sees every record
  // Records of earlier tests would otherwise be counted too.
  log_ring().clear();
  auto lg = core::logger("tests.scheduler.ring");
  for (int i = 0; i <= 2000; ++i) lg->info("ring line {}", i);
  // The total is the number of records held, not of all records written.
  EXPECT_EQ(log_total(), 2000u);
  Json all = logs();
  ASSERT_EQ(all.size(), 2000u);
  bool first_gone = true, last_there = false;
  // Looks the lines up by their text and not by position.
  for (const auto& e : all) {
    if (e["msg"] == "ring line 0") first_gone = false;
    if (e["msg"] == "ring line 2000") {
      last_there = true;
      EXPECT_EQ(e["level"], "INFO");
      EXPECT_EQ(e["name"], "tests.scheduler.ring");
      EXPECT_EQ(e["ts"].get<std::string>().size(), 8u);  // "HH:MM:SS"
    }
  }
  EXPECT_TRUE(first_gone);
  EXPECT_TRUE(last_there);
  // The argument is the number of records to pass over: 2000 less 1998 leaves 2, and a number
  // beyond the end gives an empty list, not an error.
  EXPECT_EQ(logs(1998).size(), 2u);
  EXPECT_TRUE(logs(5000).empty());
  EXPECT_EQ(status()["log_count"], 2000);
}

TEST_F(RunnerTest, BusinessJobSwitchesKnowNoJobs) {
  EXPECT_EQ(list_business_jobs(), Json::object());
  // The brackets list the valid names, none here. The answer to disabling leaves that list out.
  EXPECT_EQ(enable_business_job("daily_report", 60),
            (Json{{"ok", false}, {"msg", "未知任务名: daily_report（合法: []）"}}));
  EXPECT_EQ(disable_business_job("daily_report"),
            (Json{{"ok", false}, {"msg", "未知任务名: daily_report"}}));
}

}  // namespace
}  // namespace korvana::scheduler

namespace korvana::scheduler {
namespace {

TEST_F(RunnerTest, HrFeedbackJobRecordsItsSummaryOrItsFailure) {
  // A second set of settings within the fixture's own, with no HR tables created in it.
  testing::IsolatedConfig iso;
  iso.env().set("FEISHU_SYNC_ENABLED", "false");
  // No hook is installed here. With the switch off the pull is skipped, yet the run counts as ok
  // and is recorded with the reason in its summary.
  Json r = run_hr_feedback_sync();
  EXPECT_TRUE(json_bool(r, "ok"));
  EXPECT_EQ(r["summary"], (Json{{"skipped", true}, {"reason", "FEISHU_SYNC_ENABLED 未开"}}));
  EXPECT_EQ(status()["last_result"]["hr_feedback_sync"], r);
  EXPECT_FALSE(status()["last_run"]["hr_feedback_sync"].is_null());

  // Switched on without the HR tables: the database failure is the job's.
  iso.env().set("FEISHU_SYNC_ENABLED", "true");
  Json failed = run_hr_feedback_sync();
  EXPECT_FALSE(json_bool(failed, "ok"));
  // The text comes from the database layer, so the test only asks that there is one.
  EXPECT_FALSE(json_str(failed, "error").empty());
  EXPECT_EQ(status()["last_result"]["hr_feedback_sync"], failed);
}

}  // namespace
}  // namespace korvana::scheduler
