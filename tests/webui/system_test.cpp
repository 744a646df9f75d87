// The installation's pages for a super administrator: settings saved with a
// stored secret kept, a connection test's text, the runner's state, the
// read-only operator views and the log tail; what others see of them.
#include <gtest/gtest.h>

#include "src/auth/security.hpp"
#include "src/config/config_io.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/secrets.hpp"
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

// The settings page keeps a stored mail code with the server it was
// entered for: a server or account changed with the code left empty is
// refused at the code's field (or, for the sending code the page does not
// show, in a message naming it), nothing is stored and no success is said.
TEST_F(SystemTest, AMailServerChangedWithTheCodeLeftEmptyIsRefusedAndTheCodeKept) {
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
  iso_->env().unset("APP_MASTER_KEY_FILE");
  iso_->env().set("APP_MASTER_KEY", std::string(43, 'S') + "=");
  storage::reset_master_key_for_tests();
  config::config_io::save({{"DEEPSEEK_API_KEY", "sk-stored"}});
  // SMTP has no code of its own: it logs in with the IMAP code.
  Reply saved = call(Who::kAdmin, "POST", "/api/config/mailbox",
                     {{"updates",
                       {{"IMAP_HOST", "imap.xinghe.cn"},
                        {"IMAP_PORT", "993"},
                        {"IMAP_USER", "hr@xinghe.cn"},
                        {"IMAP_PASSWORD", "old-pass"}}}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  // Another company's mailbox, which nothing here touches.
  ASSERT_NO_THROW(domains::hr::mail::save_company_mailbox(World::kCompanyB,
                                                          {{"IMAP_HOST", "imap.yuanshan.cn"},
                                                           {"IMAP_USER", "hr@yuanshan.cn"},
                                                           {"IMAP_PASSWORD", "b-pass"}},
                                                          "***FILLED***", "", {}));
  allow_console_error("422");

  const std::string reenter = "修改邮箱服务器、端口或账号后，请重新输入授权码";
  struct Case {
    const char* label;
    const char* field;
    const char* value;
    const char* at;  // where the refusal is shown
    std::string says;
  };
  const Case cases[] = {
      {"another IMAP server", "IMAP_HOST", "imap2.xinghe.cn",
       "[data-test=setting-item-IMAP_PASSWORD] .el-form-item__error", reenter},
      {"another IMAP port", "IMAP_PORT", "143",
       "[data-test=setting-item-IMAP_PASSWORD] .el-form-item__error", reenter},
      {"another IMAP account", "IMAP_USER", "jobs@xinghe.cn",
       "[data-test=setting-item-IMAP_PASSWORD] .el-form-item__error", reenter},
      // The sending code has no field here: a message names it in HR's words.
      {"an SMTP server on the IMAP code", "SMTP_HOST", "smtp2.xinghe.cn", ".api-error",
       "发件授权码：" + reenter},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (first)
      open_as_super_admin("/app/system");
    else
      go("/app/system");
    first = false;
    wait_for(
        "() => (document.querySelector('[data-test=setting-IMAP_PASSWORD]')?.placeholder || '')"
        ".includes('已保存')");
    fill(std::string("[data-test=setting-") + c.field + "]", c.value);
    click("[data-test=settings-save]");
    wait_text(c.at, c.says);
    EXPECT_EQ(text(c.at), c.says);
    EXPECT_EQ(count_visible(".el-message--success"), 0);
    // Only there, and in HR's words (the page shows each setting's key
    // under its field, but a refusal names none).
    EXPECT_EQ(count_visible(".el-form-item__error"), std::string(c.at) == ".api-error" ? 0 : 1);
    EXPECT_EQ(text("[data-test=system-page]").find("updates"), std::string::npos);
    // Nothing was stored: the old server and its code stand together.
    EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "old-pass");
    const auto now = domains::hr::mail::company_mailbox(World::kCompanyA, "");
    EXPECT_EQ(now.at("IMAP_HOST"), "imap.xinghe.cn");
    EXPECT_EQ(now.at("IMAP_PORT"), "993");
    EXPECT_EQ(now.at("IMAP_USER"), "hr@xinghe.cn");
    EXPECT_EQ(now.at("SMTP_HOST"), "");
  }

  // With the code typed again the same change is saved, both of them, and
  // the other stored secret stays.
  go("/app/system");
  wait_for(
      "() => (document.querySelector('[data-test=setting-IMAP_PASSWORD]')?.placeholder || '')"
      ".includes('已保存')");
  fill("[data-test=setting-IMAP_HOST]", "imap2.xinghe.cn");
  fill("[data-test=setting-IMAP_PASSWORD]", "new-pass");
  click("[data-test=settings-save]");
  wait_text(".el-message--success", "已保存 2 项");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "new-pass");
  EXPECT_EQ(domains::hr::mail::company_mailbox(World::kCompanyA, "").at("IMAP_HOST"),
            "imap2.xinghe.cn");
  EXPECT_EQ(json_str(config::config_io::load(), "DEEPSEEK_API_KEY"), "sk-stored");
  EXPECT_EQ(count_visible(".el-form-item__error"), 0);
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyB), "b-pass");
  EXPECT_EQ(domains::hr::mail::company_mailbox(World::kCompanyB, "").at("IMAP_HOST"),
            "imap.yuanshan.cn");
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
