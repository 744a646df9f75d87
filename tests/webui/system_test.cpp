// The installation's pages for a super administrator: settings saved with a
// stored secret kept, a connection test's text, the runner's state, the
// read-only operator views and the log tail; what others see of them.
#include <gtest/gtest.h>

#include "src/auth/security.hpp"
#include "src/config/config_io.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

class SystemTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    seed_super_admin();
  }
  void SetUp() override {
    WebUiTest::SetUp();
    // The settings page writes the installation's .env: a folder of the
    // test's own, not the source tree (the pages are already mounted).
    iso_->env().set("AI_KORVANA_PROJECT_ROOT", project_.path().string());
  }
  korvana::testing::TempDir project_;
};

TEST_F(SystemTest, TheInstallationSettingsAreSavedWithTheSecretKept) {
  config::config_io::save({{"DEEPSEEK_API_KEY", "sk-stored"}});
  open_as_super_admin("/app/system");
  wait_for("() => !!document.querySelector('[data-test=setting-JOB_CITY]')");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=setting-DEEPSEEK_API_KEY]').value"), "");
  EXPECT_NE(eval("() => document.querySelector('[data-test=setting-DEEPSEEK_API_KEY]').placeholder")
                .get<std::string>()
                .find("已保存"),
            std::string::npos);
  fill("[data-test=setting-JOB_CITY]", "杭州");
  click("[data-test=settings-save]");
  wait_text(".el-message--success", "已保存 1 项");
  const Json files = config::config_io::load();
  EXPECT_EQ(json_str(files, "JOB_CITY"), "杭州");
  EXPECT_EQ(json_str(files, "DEEPSEEK_API_KEY"), "sk-stored");

  click("[data-test=settings-test-imap]");
  wait_text("[data-test=settings-result-imap]", "IMAP 账号/授权码未配置");
}

TEST_F(SystemTest, TheRunnerTheOperatorViewsAndTheLogTail) {
  open_as_super_admin("/app/system?tab=runner");
  wait_text("[data-test=scheduler-state]", "已停止");
  EXPECT_TRUE(exists("[data-test=scheduler-start]"));
  go("/app/system?tab=info");
  wait_text("[data-test=info-body]", "{");
  click_text("[data-test=info-kind] label", "LLM 路由");
  wait_for("() => (document.querySelector('[data-test=info-body]')?.innerText || '').length > 2");

  click_text("[data-test=info-kind] label", "提示词");
  click("[data-test=info-reload]");
  wait_text(".el-message--success", "已重新载入");

  go("/app/logs");
  wait_for("() => /共 \\d+ 条/.test(document.querySelector('[data-test=logs-page]')?.innerText || '')");
  wait_for("() => !!document.querySelector('[data-test=logs-tail]')");
}

TEST_F(SystemTest, OnlyTheSuperAdministratorSeesThem) {
  open(Who::kAdmin, "/app/workspace");
  EXPECT_EQ(text(".frame__menu").find("运行日志"), std::string::npos);
  EXPECT_EQ(text(".frame__menu").find("系统"), std::string::npos);
  allow_console_error("403");
  go("/app/system");
  wait_text("[data-test=system-page]", "权限不足");
  EXPECT_FALSE(exists("[data-test=setting-JOB_CITY]"));
  // No control of the page is offered to anyone else, whatever the tab.
  for (Who who : {Who::kAdmin, Who::kHr, Who::kViewer}) {
    for (const char* path : {"/app/system", "/app/system?tab=runner", "/app/system?tab=feishu"}) {
      SCOPED_TRACE(path);
      open(who, path);
      wait_for("() => !!document.querySelector('[data-test=system-denied]')");
      EXPECT_EQ(count_visible("[data-test=system-page] button"), 0);
    }
  }

  open_as_super_admin("/app/workspace");
  wait_text(".frame__menu", "运行日志");
}

}  // namespace
}  // namespace korvana::webui
