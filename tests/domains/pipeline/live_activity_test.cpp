/*
 * Drives the shared activity record through its begin and end calls and reads it back as a Json
 * snapshot. The functions keep their state outside the test object, so it is reset before and
 * after each test. Pass, candidate and step each have their own start time, and a manual clock
 * makes the elapsed seconds exact.
 */
#include "src/domains/hr/pipeline/live_activity.hpp"

#include <gtest/gtest.h>

#include "src/core/clock.hpp"

namespace korvana::domains::hr::pipeline::live {
namespace {

class LiveActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
  void advance(double seconds) {
    clock_.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  }
  // Declared before override_, whose lambda reads it. Members are destroyed in reverse order, so
  // the override ends while the clock still exists.
  core::ManualClock clock_{core::make_timestamp(2026, 12, 14, 4, 0)};
  core::ClockOverride override_{[this] { return clock_.now(); }};
};

TEST_F(LiveActivityTest, SnapshotBeforeAnyPassHasNoElapsedTime) {
  Json s = snapshot();
  EXPECT_EQ(s["worker"], "boss");
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_TRUE(s["poll_started_at"].is_null());
  for (const char* key : {"step_elapsed_sec", "candidate_elapsed_sec", "poll_elapsed_sec"})
    EXPECT_EQ(s[key], 0.0) << key;
}

// The duration shown is the one passed to end_step, not one measured: the clock stands still in
// this test. It is cut to one decimal, and an empty result leaves no trailing space.
TEST_F(LiveActivityTest, EndStepFormatsTheLastAction) {
  struct Case {
    double seconds;
    std::string result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {2.345, "OK", "打开候选人对话页 (2.3s) OK"},
      {2.345, "", "打开候选人对话页 (2.3s)"},
      {0.04, "失败", "打开候选人对话页 (0.0s) 失败"},
  };
  for (const auto& c : cases) {
    begin_step("打开候选人对话页");
    end_step("打开候选人对话页", c.seconds, c.result);
    Json s = snapshot();
    EXPECT_EQ(s["last_action"], c.expected);
    EXPECT_EQ(s["current_step"], "");
    EXPECT_TRUE(s["step_started_at"].is_null());
    EXPECT_FALSE(s["last_action_at"].is_null());
  }
}

// A missing status is shown as 新 and a missing id as an empty string, not as null.
TEST_F(LiveActivityTest, PhaseNamesTheCandidateStatusOrNew) {
  begin_candidate(3, "张三", std::nullopt, std::nullopt);
  EXPECT_EQ(snapshot()["phase"], "处理候选人（状态=新）");
  EXPECT_EQ(snapshot()["candidate_data_id"], "");
  begin_candidate(4, "李四", "c4", "greeted");
  Json s = snapshot();
  EXPECT_EQ(s["phase"], "处理候选人（状态=greeted）");
  EXPECT_EQ(s["current_index"], 4);
  EXPECT_EQ(s["candidate_data_id"], "c4");
}

TEST_F(LiveActivityTest, APassRunsThroughItsPhasesAndKeepsPollTimeAfterwards) {
  begin_poll(7);
  Json s = snapshot();
  EXPECT_EQ(s["phase"], "运行中");
  EXPECT_EQ(s["current_step"], "扫描候选人列表");
  EXPECT_EQ(s["total_in_batch"], 7);
  advance(1.0);
  begin_candidate(1, "张三", "c1", "new");
  advance(2.0);
  begin_step("读取对话");
  advance(0.56);
  s = snapshot();
  // The three starts lie 0.56, 2.56 and 3.56 seconds back, and each value is rounded to one
  // decimal.
  EXPECT_DOUBLE_EQ(s["step_elapsed_sec"].get<double>(), 0.6);
  EXPECT_DOUBLE_EQ(s["candidate_elapsed_sec"].get<double>(), 2.6);
  EXPECT_DOUBLE_EQ(s["poll_elapsed_sec"].get<double>(), 3.6);
  end_step("读取对话", 0.56, "OK");
  end_poll();
  advance(10.0);
  s = snapshot();
  EXPECT_EQ(s["worker"], "idle");
  EXPECT_EQ(s["phase"], "等待下一轮");
  EXPECT_EQ(s["candidate_name"], "");
  EXPECT_EQ(s["current_index"], 0);
  EXPECT_EQ(s["total_in_batch"], 7);
  EXPECT_EQ(s["last_action"], "读取对话 (0.6s) OK");
  EXPECT_EQ(s["candidate_elapsed_sec"], 0.0);
  // Ending the pass clears the candidate but keeps the pass start, so this goes on growing: 3.56 +
  // 10 = 13.56, shown as 13.6.
  EXPECT_DOUBLE_EQ(s["poll_elapsed_sec"].get<double>(), 13.6);
  begin_mail(5);
  s = snapshot();
  EXPECT_EQ(s["worker"], "mail");
  EXPECT_EQ(s["phase"], "邮件处理");
  EXPECT_EQ(s["current_step"], "并发解析简历");
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline::live
