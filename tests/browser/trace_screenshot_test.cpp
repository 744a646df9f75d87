/*
 * Drives take_trace_screenshot with a recording fake agent under an isolated config. A null agent
 * or an id that is not a plain name gives null before the browser is asked. A good id gives the
 * API path of the picture, while the file itself goes under the user data root.
 */
#include "src/browser/agent/trace_screenshot.hpp"

#include <gtest/gtest.h>

#include "src/config/config.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::browser {
namespace {

TEST(TraceScreenshotTest, SavesTheViewportUnderTheTraceIdOrAnswersNull) {
  korvana::testing::IsolatedConfig iso;
  korvana::testing::FakeBrowserAgent agent;
  EXPECT_EQ(take_trace_screenshot(nullptr, "0123456789ab"), nullptr);
  EXPECT_EQ(take_trace_screenshot(&agent, "../escape"), nullptr);
  EXPECT_EQ(agent.count("take_screenshot"), 0u);

  EXPECT_EQ(take_trace_screenshot(&agent, "0123456789ab"), "/api/action/screenshot/0123456789ab");
  auto call = agent.calls("take_screenshot").at(0);
  EXPECT_EQ(call.args["path"],
            (config::user_data_root() / "screenshots" / "0123456789ab.png").string());
  EXPECT_EQ(call.args["full_page"], false);
  EXPECT_EQ(call.args["timeout_ms"], 5000);

  // The same id succeeded just above, so null here comes from the capture itself: first a false
  // result, then a failing call.
  agent.script_one("take_screenshot", false);
  EXPECT_EQ(take_trace_screenshot(&agent, "0123456789ab"), nullptr);
  agent.fail_next("take_screenshot", "page gone");
  EXPECT_EQ(take_trace_screenshot(&agent, "0123456789ab"), nullptr);
}

}  // namespace
}  // namespace korvana::browser
