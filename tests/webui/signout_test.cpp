// Signing out: the next user of the same tab inherits nothing of the one
// who left (alerts, last event, rights), and every other open tab of the
// browser follows the sign-out to the sign-in page.
#include <gtest/gtest.h>

#include "src/events/event_bus.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

class SignOutTest : public WebUiTest {
 protected:
  void sign_in_by_password(Who who) {
    wait_for("() => location.pathname === '/app/login'");
    click_text(".el-tabs__item", "密码登录");
    fill("[data-test=phone]", seeded(who).phone);
    fill("[data-test=password]", World::kPassword);
    click("[data-test=submit]");
    wait_text("[data-test=user]", seeded(who).name);
  }
};

TEST_F(SignOutTest, TheNextUserOfTheTabSeesNothingOfThePreviousOne) {
  open(Who::kAdmin, "/app/workspace");
  wait_for("() => document.querySelector('.frame')?.dataset.live === 'on'");
  events::publish(World::kCompanyA,
                  events::make_event("alert", {{"level", "critical"},
                                               {"title", "甲公司机密告警"},
                                               {"message", "候选人王某的面试安排"},
                                               {"scope", "rpa_paused"}}));
  wait_text(".el-notification", "甲公司机密告警");
  wait_text("[data-test=last-event]", "甲公司机密告警");

  // Out and in again as another company's administrator, in the same
  // document (no reload between them).
  eval("() => { window.__sameDocument = true; return true }");
  click_text(".topbar button", "退出");
  sign_in_by_password(Who::kOtherAdmin);
  EXPECT_EQ(eval("() => window.__sameDocument === true"), true);
  wait_text("[data-test=company]", World::kCompanyBName);
  EXPECT_EQ(text("body").find("甲公司机密告警"), std::string::npos);
  EXPECT_EQ(text("body").find("王某"), std::string::npos);
  EXPECT_FALSE(exists("[data-test=risk-paused]"));
  EXPECT_EQ(eval("() => document.querySelector('[data-test=bell]')?.closest('.el-badge')"
                 "?.querySelector('sup')?.innerText || ''"),
            "");
  click("[data-test=bell]");
  wait_text(".alerts", "暂无告警");
  EXPECT_EQ(text(".alerts").find("甲公司机密告警"), std::string::npos);
}

TEST_F(SignOutTest, EveryOtherTabFollowsASignOut) {
  open(Who::kHr, "/app/jobs");
  // Two more tabs of the same browser, signed in by the same stored token.
  std::vector<browser::cdp::Page> tabs;
  for (const char* path : {"/app/eval", "/app/interviews"}) {
    tabs.push_back(browser()->new_page(base_url() + path, limit()));
    tabs.back().main_frame().wait_for_function(
        "() => !!document.querySelector('.frame .topbar [data-test=user]')", Json::array(), limit());
  }
  // The first of them signs out.
  tabs[0].evaluate(
      "() => { [...document.querySelectorAll('.topbar button')].find(b => b.innerText.includes('退出')).click();"
      " return true }",
      Json::array(), limit());
  for (auto& tab : tabs)
    tab.main_frame().wait_for_function("() => location.pathname === '/app/login'", Json::array(),
                                       limit());
  wait_for("() => location.pathname === '/app/login'");
  // The tab that followed keeps the page it was on for after the next sign-in.
  EXPECT_EQ(eval("() => new URLSearchParams(location.search).get('redirect')"), "/jobs");
  EXPECT_EQ(eval("() => localStorage.getItem('korvana.access_token')"), nullptr);
  for (auto& tab : tabs) tab.close(limit());
}

}  // namespace
}  // namespace korvana::webui
