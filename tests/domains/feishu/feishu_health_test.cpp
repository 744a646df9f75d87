/*
 * Runs FeishuHealth against a clock and an alert list held by the fixture, so no test sleeps or
 * sends anything. Results go in through record_feishu_result, alerts come out through the callback
 * into alerts_, and should_skip_now tells whether the pause is still on. The tests pin the
 * threshold of five failures, the 300-second pause and the alert cooldown.
 */
#include "src/domains/hr/feishu/feishu_health.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "src/core/clock.hpp"

namespace korvana::domains::hr::feishu {
namespace {

struct SentAlert {
  std::string message;
  std::string key;
};

class FeishuHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now_ afresh on each call, so advance() takes effect without a new override.
    clock_.emplace([this] { return now_; });
  }
  void TearDown() override { clock_.reset(); }
  void advance(int seconds) { now_ += std::chrono::seconds(seconds); }
  void fail(int times, const std::string& err = "HTTP 500") {
    for (int i = 0; i < times; ++i) health_.record_feishu_result(false, "c1", err);
  }

  core::Timestamp now_ = core::make_timestamp(2026, 12, 14, 4, 0);
  std::vector<SentAlert> alerts_;
  FeishuHealth health_{[this](const std::string& m, const std::string& k) {
    alerts_.push_back({m, k});
  }};

 private:
  std::optional<core::ClockOverride> clock_;
};

TEST_F(FeishuHealthTest, FiveFailuresAlertOnceAndPauseFiveMinutes) {
  fail(4);
  EXPECT_TRUE(alerts_.empty());
  EXPECT_FALSE(health_.should_skip_now());
  // The fifth failure carries 150 characters, of which the message below keeps 120.
  fail(1, std::string(150, 'x'));
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].key, "feishu_sync_streak_5");
  EXPECT_EQ(alerts_[0].message,
            "连续 5 次失败 (累计 5). 最近错误: " + std::string(120, 'x') + ". 暂停同步 5 分钟。");
  EXPECT_TRUE(health_.should_skip_now());
  // The pause ends at exactly 300 seconds: 299 still skips, 299 + 1 does not.
  advance(299);
  EXPECT_TRUE(health_.should_skip_now());
  advance(1);
  EXPECT_FALSE(health_.should_skip_now());
}

TEST_F(FeishuHealthTest, ASixthFailureInsideTheCooldownOnlyExtendsThePause) {
  fail(5);
  advance(200);
  fail(1);
  EXPECT_EQ(alerts_.size(), 1u);
  advance(250);  // 450 s after the alert, 250 s after the sixth failure
  EXPECT_TRUE(health_.should_skip_now());
  // 250 + 51 = 301 s since the sixth failure, which had started the 300 s again.
  advance(51);
  EXPECT_FALSE(health_.should_skip_now());
  fail(1);  // more than 300 s since the alert: a new one
  ASSERT_EQ(alerts_.size(), 2u);
  // The key carries the streak at the time of the alert: 5 + 1 + 1 = 7, so the silent sixth
  // failure still counted.
  EXPECT_EQ(alerts_[1].key, "feishu_sync_streak_7");
}

TEST_F(FeishuHealthTest, ASuccessResetsTheStreakButNotARunningPause) {
  fail(5);
  health_.record_feishu_result(true, "c2");
  FeishuSyncStats s = health_.stats();
  EXPECT_EQ(s.fail_streak, 0);
  EXPECT_EQ(s.total_ok, 1);
  EXPECT_EQ(s.total_fail, 5);
  EXPECT_TRUE(health_.should_skip_now());
  fail(4);
  EXPECT_EQ(alerts_.size(), 1u);  // the streak starts again from zero
}

TEST_F(FeishuHealthTest, AFailingAlertIsDropped) {
  FeishuHealth broken(
      [](const std::string&, const std::string&) { throw std::runtime_error("no pusher"); });
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(broken.record_feishu_result(false, "c", "e"));
  // The pause has to start even though the callback threw on the fifth failure.
  EXPECT_TRUE(broken.should_skip_now());
}

}  // namespace
}  // namespace korvana::domains::hr::feishu
