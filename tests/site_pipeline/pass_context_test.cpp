/*
 * Runs the helpers that wrap a polling pass: the step timer, the handling of an interrupted
 * candidate and the progress record. One PassContext carries the state between them: timed_step
 * sets its outbound flag, and mark_needs_human_followup reads that flag to choose between a later
 * retry and handing the candidate to a person. The context's service callbacks append to vectors,
 * while interaction and event rows go to the fixture's database. Step durations come from the
 * fixture's clock, so a step must call advance() to take any time.
 */
#include "src/site_pipeline/pass_context.hpp"

#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/scheduler/runner.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace live = domains::hr::pipeline::live;

// Live activity is reached through free functions and outlives a test, so it is reset both before
// and after each one. The callbacks capture this, which is valid because ctx_ lives inside the
// fixture.
class PassContextTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    live::reset_for_tests();
    ctx_.owner_id = 7;
    ctx_.services.trace = [this](const Json& r) { traces_.push_back(r); };
    ctx_.services.push_event = [this](std::string_view type, Json data) {
      events_.push_back({{"type", type}, {"data", data}});
    };
    // The first argument is dropped here, so these tests check only an alert's title, message and
    // scope.
    ctx_.services.push_alert = [this](std::string_view, std::string_view title,
                                      std::string_view message, std::string_view scope) {
      alerts_.push_back({{"title", title}, {"message", message}, {"scope", scope}});
    };
    candidate_.item.data_id = "c1";
    candidate_.item.name = "张三";
  }
  void TearDown() override {
    live::reset_for_tests();
    RepoTest::TearDown();
  }
  void advance(std::chrono::microseconds d) { now_ += d; }
  // A missing row and a row with a null status both give nullopt; a test that must tell them apart
  // has to read the row itself.
  std::optional<std::string> status() {
    auto row = repo::get_interaction("c1");
    if (!row || (*row)["status"].is_null()) return std::nullopt;
    return (*row)["status"].get<std::string>();
  }

  PassContext ctx_;
  PassCandidate candidate_;
  std::vector<Json> traces_, events_, alerts_;
};

// The flag marks steps after which a message may already be with the candidate. A step wrongly
// listed as false would let an interrupted send be retried, and the candidate could get it twice.
TEST(OutboundSteps, OnlySendingStepsSetTheFlag) {
  struct Case {
    std::string step;
    bool outbound;
  };
  const std::vector<Case> cases = {
      {"handle_new_candidate", true},
      {"handle_screening_judge", true},
      {"safe_request_resume", true},
      {"ai_assisted_reply", true},
      {"send_missing_final_rejection", true},
      {"close_after_profile", true},
      {"open_candidate", false},
      {"scan_state_bundle", false},
      {"fetch_detail", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_outbound_step(c.step), c.outbound) << c.step;
}

// The successful step that sends nothing runs first, because the flag set by the second step stays
// set and would hide a wrong value from the first.
TEST_F(PassContextTest, StepRunnerTimesTracesAndRethrows) {
  testing::LogLines logs;
  int value = timed_step(
      ctx_, "open_candidate",
      [&] {
        advance(std::chrono::milliseconds(1234));
        return 42;
      },
      "张三", "c1", "打开候选人对话页");
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(ctx_.outbound_flag);
  EXPECT_EQ(live::snapshot()["last_action"], "打开候选人对话页 (1.2s) OK");

  // This step returns void where the first returned int, so timed_step has to handle both kinds.
  // The exception must reach the caller after the failure has been recorded.
  EXPECT_THROW(timed_step(
                   ctx_, "handle_screening_judge",
                   [&]() -> void {
                     advance(std::chrono::milliseconds(10));
                     throw std::runtime_error(std::string(300, 'x'));
                   },
                   "张三", "c1", "初筛判定"),
               std::runtime_error);
  // The flag is set even though the step threw, since an exception does not prove that nothing was
  // sent.
  EXPECT_TRUE(ctx_.outbound_flag);
  // 10 ms shows as 0.0s at one decimal, while the trace below keeps the exact 10.
  EXPECT_EQ(live::snapshot()["last_action"], "初筛判定 (0.0s) 失败");

  ASSERT_EQ(traces_.size(), 2u);
  // Comparing the whole object also proves that a successful trace has no reason field.
  EXPECT_EQ(traces_[0], (Json{{"source", "scheduler"},
                              {"action", "open_candidate"},
                              {"step_cn", "打开候选人对话页"},
                              {"candidate_name", "张三"},
                              {"candidate_data_id", "c1"},
                              {"duration_ms", 1234},
                              {"success", true}}));
  EXPECT_EQ(traces_[1]["success"], false);
  EXPECT_EQ(traces_[1]["duration_ms"], 10);
  // The error text had 300 characters and the trace keeps the first 200.
  EXPECT_EQ(traces_[1]["reason"], std::string(200, 'x'));

  ctx_.services.trace = nullptr;  // no trace store: still runs
  EXPECT_EQ(timed_step(
                ctx_, "scan_state_bundle", [] { return 1; }, "张三", "c1"),
            1);

  EXPECT_TRUE(logs.has("⏱ open_candidate 耗时 1.2s"));
  EXPECT_TRUE(logs.has("⏱ handle_screening_judge 异常 0.0s"));
  // This step neither failed nor moved the clock, and such a step leaves no timing line in the
  // log. The failed step above was logged after only 10 ms.
  EXPECT_FALSE(logs.has("scan_state_bundle"));
}

// Before a send, an interruption is counted and the candidate keeps its status until the third one
// since the last lifted block. After a send, the first one already goes to a person. A candidate
// already at "evaluated" keeps that status in both the row and the table, but the alert is still
// raised.
TEST_F(PassContextTest, InterruptionHandling) {
  struct Case {
    std::string label{};
    bool outbound = false;
    // Without a value no interaction row is written beforehand, so that case also shows the row
    // being created.
    std::optional<std::string> prev{};
    int earlier_interruptions = 0;  // before this one, since the last lifted block
    std::optional<std::string> status_after{};
    // Left empty, it skips the checks on the row's text and job id.
    std::string reason_prefix{};  // of rejection_text
    bool alerted = false;
  };
  const std::vector<Case> cases = {
      {.label = "first before send", .prev = "greeted", .status_after = "greeted"},
      {.label = "second before send",
       .prev = "greeted",
       .earlier_interruptions = 1,
       .status_after = "greeted"},
      {.label = "third before send",
       .prev = "greeted",
       .earlier_interruptions = 2,
       .status_after = "needs_human_followup",
       .reason_prefix = "[RPA中断·已重试3次] 超时",
       .alerted = true},
      {.label = "after send",
       .outbound = true,
       .prev = "greeted",
       .status_after = "needs_human_followup",
       .reason_prefix = "[RPA中断] 超时，消息可能已发出，请进BOSS核对",
       .alerted = true},
      {.label = "new candidate after send",
       .outbound = true,
       .status_after = "needs_human_followup",
       .reason_prefix = "[RPA中断] 超时",
       .alerted = true},
      {.label = "evaluated untouched",
       .outbound = true,
       .prev = "evaluated",
       .status_after = "evaluated",
       .alerted = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases use candidate c1, so rows left by one case would change the interruption count of
    // the next.
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM events");
    });
    alerts_.clear();
    events_.clear();
    // An old failure before a lifted block does not count.
    repo::write_event({.event_type = "rpa_interrupted", .data_id = "c1", .success = false});
    repo::write_event({.event_type = "block_resolved", .data_id = "c1"});
    for (int i = 0; i < c.earlier_interruptions; ++i)
      repo::write_event({.event_type = "rpa_interrupted", .data_id = "c1", .success = false});
    if (c.prev) repo::update_interaction("c1", Json{{"status", *c.prev}});
    ctx_.outbound_flag = c.outbound;
    ctx_.scope_job = Json{{"id", 5}, {"title", "销售"}};
    mark_needs_human_followup(ctx_, candidate_, c.prev, "超时", "销售");
    EXPECT_EQ(status(), c.status_after);
    auto row = repo::get_interaction("c1");
    if (!c.reason_prefix.empty()) {
      ASSERT_TRUE(row);
      EXPECT_TRUE((*row)["rejection_text"].get<std::string>().starts_with(c.reason_prefix))
          << (*row)["rejection_text"];
      // The id comes from scope_job, set above, not from the candidate.
      EXPECT_EQ((*row)["job_id"], 5);
    }
    ASSERT_EQ(alerts_.size(), c.alerted ? 1u : 0u);
    ASSERT_EQ(events_.size(), c.alerted ? 1u : 0u);
    if (c.alerted) {
      EXPECT_EQ(alerts_[0]["scope"], "rpa_exception_orphan");
      EXPECT_EQ(alerts_[0]["message"],
                "张三 (scope=销售) RPA 异常退出 (超时)，之前 status=" +
                    (c.prev ? *c.prev : std::string("None")) +
                    "。可能消息已发至 BOSS 但 DB 未更新，请进 BOSS 确认对话状态。");
      EXPECT_EQ(events_[0]["data"]["stage"], "needs_human_followup");
    }
    // Before a send, each interruption is one more failed event.
    auto failures = repo::list_events({.data_id = "c1", .event_type = "rpa_interrupted"});
    // The leading 1 is the old failure before the lifted block. The third interruption before a
    // send gives 1 + 2 + 1 = 4; an interruption after a send adds no event, which leaves 1.
    EXPECT_EQ(failures.size(), 1u + c.earlier_interruptions + (c.outbound ? 0 : 1));
  }
}

// The progress record is merged key by key: scope, written by the pass, survives, while the old
// candidate name is replaced.
TEST_F(PassContextTest, ProgressKeepsThePassPartAndReplacesTheCandidate) {
  scheduler::update_rpa_progress(Json{{"scope", "销售"}, {"candidate_name", "旧"}});
  update_candidate_progress(candidate_, "greeted", "读取对话");
  Json p = scheduler::rpa_progress();
  EXPECT_EQ(p["scope"], "销售");
  EXPECT_EQ(p["candidate_name"], "张三");
  EXPECT_EQ(p["db_status"], "greeted");
  EXPECT_EQ(p["action"], "读取对话");
  EXPECT_EQ(p["updated_at"], core::to_iso(now()));
  // The record is shared by the whole process, so it is cleared to keep it out of later tests.
  scheduler::update_rpa_progress(nullptr);
}

}  // namespace
}  // namespace korvana::site_pipeline
