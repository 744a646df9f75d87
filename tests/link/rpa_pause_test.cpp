/*
 * These tests cover a timed pause that is kept as a JSON flag file, ends by the clock and reports
 * pausing and resuming to the sync server. The fixture gives each test an isolated home, a fake
 * server and a manual clock, so end times can be compared exactly. Alerts are waited for before
 * they are read. A separate table checks which keyword is found in a message.
 */
#include "src/link/rpa_pause.hpp"

#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::link {
namespace {

using std::chrono::seconds;

class RpaPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("POST", "/api/sync/rpa-event", testing::FakeAnswer::json({{"ok", true}}));
    cfg.env().set("SYNC_SERVER_URL", server.base_url());
    cfg.env().set("AGENT_TOKEN", "agt_pause");
  }
  // Reads the overridden clock, so the value changes only when a test advances it.
  double now() { return core::epoch_seconds(); }
  // The alerts the server received, waiting for `n` of them.
  std::vector<Json> alerts(size_t n) {
    // Waits for `n` alerts but returns all that have arrived, in order. There may be more than
    // `n`, so a test that needs the exact number checks the size itself.
    EXPECT_TRUE(server.wait_for("POST", "/api/sync/rpa-event", n));
    std::vector<Json> out;
    for (const auto& r : server.requests("POST", "/api/sync/rpa-event"))
      out.push_back(r.json()["data"]);
    return out;
  }

  testing::FakeHttpServer server;
  testing::IsolatedConfig cfg;
  // Declared before the override that reads it, so it is destroyed after it.
  core::ManualClock clock{core::make_timestamp(2026, 12, 14, 12, 0, 0)};
  core::ClockOverride guard{[this] { return clock.now(); }};
};

TEST_F(RpaPauseTest, ALaterShorterPauseNeverShortensTheRunningOne) {
  EXPECT_FALSE(is_paused());
  const double start = now();
  pause(300, "账号异常");
  EXPECT_TRUE(std::filesystem::exists(cfg.home() / ".ai-korvana" / "rpa_pause.flag"));
  clock.advance(seconds(10));
  // This pause would end at start + 70, so the running end at start + 300 is kept and 290 s
  // remain. The reason and the trigger time still come from the later call.
  pause(60);
  auto info = pause_info();
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ((*info)["paused_until"].get<double>(), start + 300);
  EXPECT_EQ((*info)["remaining_seconds"], 290);
  EXPECT_EQ((*info)["reason"], "");
  EXPECT_DOUBLE_EQ((*info)["triggered_at"].get<double>(), start + 10);

  auto sent = alerts(2);
  EXPECT_EQ(sent[0]["title"], "RPA 已暂停 300s");
  EXPECT_EQ(sent[0]["message"], "原因: 账号异常\nHR 处理完后在 SPA 点「✓ 恢复 RPA」");
  EXPECT_EQ(sent[0]["level"], "warning");
  EXPECT_EQ(sent[0]["scope"], "rpa_paused");
  EXPECT_EQ(sent[0]["remaining_seconds"], 300);
  // The title gives the seconds asked for, while the remaining time below gives those really left:
  // 60 against 290.
  EXPECT_EQ(sent[1]["title"], "RPA 已暂停 60s");
  EXPECT_EQ(sent[1]["message"], "原因: 未指定\nHR 处理完后在 SPA 点「✓ 恢复 RPA」");
  EXPECT_DOUBLE_EQ(sent[1]["paused_until_ts"].get<double>(), start + 300);
  EXPECT_EQ(sent[1]["remaining_seconds"], 290);

  // 10 + 289 = 299 s after the start the pause still holds; at exactly 300 s it is over.
  clock.advance(seconds(289));
  EXPECT_TRUE(is_paused());
  clock.advance(seconds(1));
  EXPECT_FALSE(is_paused());
}

TEST_F(RpaPauseTest, ResumeRemovesEvenAnExpiredFlag) {
  EXPECT_FALSE(resume());  // no file: no alert
  pause(30, "验证");
  clock.advance(seconds(31));
  EXPECT_FALSE(is_paused());
  EXPECT_FALSE(pause_info());
  // The result tells whether a flag file was removed, not whether a pause was running.
  EXPECT_TRUE(resume());
  EXPECT_FALSE(std::filesystem::exists(rpa_pause_flag_path()));
  EXPECT_FALSE(resume());
  auto sent = alerts(2);
  // Three calls to resume() but just one resume alert: the two that found no file sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Json{{"level", "info"},
                           {"title", "RPA 已恢复"},
                           {"message", "HR 手动 resume — RPA 继续处理后续 PA"},
                           {"scope", "rpa_resumed"}}));
}

TEST_F(RpaPauseTest, UnusableFlagFilesMeanNoPause) {
  // In order: broken JSON, a value that is no object, a missing end time, and an end time that is
  // no number.
  for (const char* content :
       {"{not json", "[1, 2]", "{\"reason\": \"x\"}", "{\"paused_until\": \"later\"}"}) {
    testing::write_file(rpa_pause_flag_path(), content);
    EXPECT_FALSE(is_paused()) << content;
    EXPECT_FALSE(pause_info()) << content;
  }
  // The last unusable file is still there, so this also shows that pause() replaces it.
  pause(120, "滑动验证");
  Json rec = Json::parse(testing::read_file(rpa_pause_flag_path()));
  EXPECT_DOUBLE_EQ(rec["paused_until"].get<double>(), now() + 120);
  EXPECT_EQ(rec["reason"], "滑动验证");  // non-ASCII kept as is
  EXPECT_NE(testing::read_file(rpa_pause_flag_path()).find("滑动验证"), std::string::npos);
  EXPECT_TRUE(is_paused());
  EXPECT_EQ(alerts(1).at(0)["title"], "RPA 已暂停 120s");  // sent before the test ends
}

TEST(RpaPause, RiskKeywordsInListOrder) {
  // Matching ignores case and returns the keyword as listed, not as written: "Risk control" gives
  // "risk".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"请稍后再试", "请稍后再试"},
      {"请完成验证后继续", "验证"},
      {"Risk control triggered", "risk"},
      {"Please solve the CAPTCHA", "captcha"},
      {"您的账号异常，请重新登录", "账号异常"},
      {"操作过于频繁", "操作过于频繁"},
      {"", std::nullopt},
      {"你好，请问还在招人吗", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(check_risk_in_message(text), expected) << text;
  }
}

}  // namespace
}  // namespace korvana::link
