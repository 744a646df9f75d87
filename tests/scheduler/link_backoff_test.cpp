// The action poll against a server that refuses this device's token: it
// says so once, asks less and less often (never stopping), and is back to
// its own interval at the first success, with no restart.
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/link/link_state.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/action_poller.hpp"
#include "src/scheduler/runner.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::scheduler {
namespace {

using korvana::testing::FakeAnswer;
using namespace std::chrono_literals;

class RevokedTokenPollTest : public korvana::testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    iso_->env().set("SYNC_SERVER_URL", server_.base_url());
    iso_->env().set("AGENT_TOKEN", "agt_revoked");
    iso_->env().unset("SYNC_TOKEN");
    link::resume();
    link::reset_link_state_for_tests();
    reset_run_state_for_tests();
    ActionPollHooks hooks;
    hooks.poll_lost_locks = [] { return Json::array(); };
    hooks.handle_lost_locks = [](const Json&) {};
    set_action_poll_hooks(hooks);
    server_.on("GET", "/api/action-queue/pending",
               FakeAnswer::json({{"detail", "invalid or revoked agent token"}}, 401));
    // Registered before its token was revoked.
    server_.on("POST", "/api/sync/device-register",
               FakeAnswer::json({{"ok", true}, {"device_id", 5}}));
  }
  void TearDown() override {
    reset_action_poll_hooks_for_tests();
    link::reset_link_state_for_tests();
    reset_run_state_for_tests();
    HrDbTest::TearDown();
  }
  size_t fetches() { return server_.count("GET", "/api/action-queue/pending"); }

  korvana::testing::FakeHttpServer server_;
  core::ManualClock clock_{core::make_timestamp(2026, 12, 14, 8, 0)};
  core::ClockOverride clock_override_{[this] { return clock_.now(); }};
  // The holds run on the steady clock; here it moves with the test clock.
  struct SteadyFollows {
    core::ManualClock& clock;
    explicit SteadyFollows(core::ManualClock& c) : clock(c) {
      link::set_link_steady_clock_for_tests([this] {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                clock.now().time_since_epoch()));
      });
    }
    ~SteadyFollows() { link::set_link_steady_clock_for_tests(nullptr); }
  } steady_{clock_};
};

TEST_F(RevokedTokenPollTest, BacksOffWithoutStoppingAndResumesAtTheFirstSuccess) {
  korvana::testing::LogCapture logs;
  EXPECT_EQ(poll_actions_once()["reason"], "fetch failed: HTTP 401");
  // Polls every interval tick, but asks the server only when the hold ends.
  EXPECT_EQ(poll_actions_once(),
            (Json{{"skipped", true}, {"reason", "token_revoked"}, {"retry_in_seconds", 30}}));
  clock_.advance(29s);
  EXPECT_EQ(poll_actions_once()["retry_in_seconds"], 1);
  EXPECT_EQ(fetches(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(poll_actions_once()["reason"], "fetch failed: HTTP 401");
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(poll_actions_once()["retry_in_seconds"], 60);
  // Never longer than ten minutes between two tries.
  for (int i = 0; i < 8; ++i) {
    clock_.advance(10min);
    poll_actions_once();
  }
  EXPECT_EQ(fetches(), 10u);
  EXPECT_EQ(poll_actions_once()["retry_in_seconds"], 600);

  // Said once, with how to install the token again; shown on the console.
  EXPECT_EQ(logs.count("本设备的令牌被服务器拒绝（HTTP 401）"), 1) << logs.text();
  EXPECT_EQ(logs.count("请在云端为本机重新生成安装码，在本机 /setup 页面重新安装"), 1);
  ASSERT_EQ(link::link_problems().size(), 1u);
  EXPECT_EQ(link::link_problems()[0]["code"], "token_revoked");

  // The server takes the token again (re-installed on the server side):
  // the next try succeeds and the poll is back to every tick.
  server_.on("GET", "/api/action-queue/pending", FakeAnswer::json({{"items", Json::array()}}));
  clock_.advance(10min);
  EXPECT_EQ(poll_actions_once()["fetched"], 0);
  EXPECT_EQ(poll_actions_once()["fetched"], 0);
  EXPECT_EQ(fetches(), 12u);
  EXPECT_EQ(link::link_problems(), Json::array());
}

TEST_F(RevokedTokenPollTest, ANewTokenIsTriedAtOnce) {
  EXPECT_EQ(poll_actions_once()["reason"], "fetch failed: HTTP 401");
  EXPECT_EQ(poll_actions_once()["reason"], "token_revoked");
  server_.on("GET", "/api/action-queue/pending", FakeAnswer::json({{"items", Json::array()}}));
  iso_->env().set("AGENT_TOKEN", "agt_reinstalled");
  EXPECT_EQ(poll_actions_once()["fetched"], 0);
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(server_.requests("GET", "/api/action-queue/pending")[1].header("Authorization"),
            "Bearer agt_reinstalled");
}

}  // namespace
}  // namespace korvana::scheduler
