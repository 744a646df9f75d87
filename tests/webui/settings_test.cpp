// The user's own devices (/app/me) and the company's settings (/app/co):
// an install link consumed by a client and revoked from the list, the
// company mailbox saved with its password kept and its IMAP test passed
// against dovecot on loopback, and each role shown only what it may use.
#include <gtest/gtest.h>

#include "src/auth/security.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

class SettingsTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    seed_super_admin();
  }
};

std::string after(const std::string& text, const std::string& mark) {
  size_t at = text.find(mark);
  return at == std::string::npos ? "" : text.substr(at + mark.size());
}

TEST_F(SettingsTest, AnInstallLinkBecomesADeviceThatCanBeRevoked) {
  open(Who::kHr, "/app/me");
  wait_text("[data-test=device-table]", "暂无设备");
  EXPECT_FALSE(exists("[data-test=company-tokens]"));  // an hr user sees only their own
  wait_text("[data-test=voiceprint-status]", "未录入");
  fill("[data-test=device-name]", "前台电脑");
  click("[data-test=install-make]");
  wait_text("[data-test=install-link]", "前台电脑");
  // The QR code is an image the server drew, and the one-line instruction
  // names the client's own setup page.
  wait_for("() => { const i = document.querySelector('[data-test=install-qr]');"
           " return i && i.complete && i.naturalWidth > 0 }");
  EXPECT_NE(text("[data-test=install-hint]").find("http://localhost:8765/setup?install_code="),
            std::string::npos);
  const std::string url = text("[data-test=install-url]");
  const std::string code = after(url, "/install/");
  ASSERT_EQ(code.size(), 32u) << url;

  // The desktop client consumes the code: the new token is this user's device.
  Reply consumed = call(std::nullopt, "POST", "/api/install/" + code + "/consume");
  ASSERT_EQ(consumed.status, 200) << consumed.body.dump();
  go("/app/me");
  wait_text("[data-test=device-table]", "前台电脑");
  EXPECT_NE(text("[data-test=device-table]").find(json_str(consumed.body, "token_prefix")),
            std::string::npos);
  EXPECT_NE(text("[data-test=device-table]").find("有效"), std::string::npos);

  click("[data-test=device-revoke]");
  click_text(".el-message-box__btns button", "确定");
  wait_text("[data-test=device-table]", "已撤销");
  EXPECT_EQ(call(std::nullopt, "GET", "/api/install/" + code).status, 409);
}

TEST_F(SettingsTest, ACompanyAdminSeesTheCompanysClientTokens) {
  Reply made = call(Who::kHr, "POST", "/api/auth/agent-tokens", {{"name", "韩梅的笔记本"}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  open(Who::kAdmin, "/app/me");
  wait_text("[data-test=company-token-table]", "韩梅的笔记本");
  EXPECT_EQ(text("[data-test=device-table]").find("韩梅的笔记本"), std::string::npos);
  // A token made here is shown once, in full.
  fill("[data-test=token-name]", "前台机");
  click("[data-test=token-create]");
  wait_text("[data-test=token-made]", "前台机");
  wait_text("[data-test=company-token-table]", "前台机");
  auto shown = text("[data-test=token-made] code");
  auto row = storage::select_one(storage::agent_tokens_table(),
                                 storage::Where().eq("name", "前台机"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(shown.rfind(json_str(*row, "token_prefix"), 0), 0u) << shown;
  go("/app/me");
  wait_text("[data-test=company-token-table]", "前台机");
  EXPECT_FALSE(exists("[data-test=token-made]"));

  click("[data-test=company-token-revoke][data-token='韩梅的笔记本']");
  click_text(".el-message-box__btns button", "确定");
  wait_text("[data-test=company-token-table]", "已撤销");
}

// A refusal of a field on a page that tells it as a message names the
// field by the page's own words, never by its path in the body.
TEST_F(SettingsTest, ARefusalToldAsAMessageNamesTheFieldInThePagesWords) {
  allow_console_error("422");
  open(Who::kAdmin, "/app/me");
  wait_for("() => !!document.querySelector('[data-test=token-name]')");
  // Past the box's limit (pasted by a script, say): the route refuses it.
  eval(
      "() => { const t = document.querySelector('[data-test=token-name]');"
      " t.value = 'x'.repeat(65); t.dispatchEvent(new Event('input')); return true }");
  click("[data-test=token-create]");
  wait_text(".api-error", "凭证名称：最多 64 字");
  EXPECT_EQ(text(".api-error"), "凭证名称：最多 64 字");
  EXPECT_FALSE(exists("[data-test=token-made]"));
  EXPECT_EQ(storage::count(storage::agent_tokens_table(),
                           storage::Where().eq("name", std::string(65, 'x'))),
            0);
}

TEST_F(SettingsTest, TheCompanyMailboxIsSavedAndPassesItsImapTest) {
  testing::DovecotImap imap("hr@xinghe.cn", "app-pass");
  // The connection test trusts the throw-away CA of the loopback server,
  // which a company mailbox may name only where private hosts are allowed.
  iso_->env().set("SSL_CERT_FILE", imap.ca_file());
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
  // Passwords are kept encrypted with the server's master key.
  iso_->env().unset("APP_MASTER_KEY_FILE");
  iso_->env().set("APP_MASTER_KEY", std::string(43, 'A') + "=");
  storage::reset_master_key_for_tests();

  open(Who::kAdmin, "/app/co");
  wait_for("() => !!document.querySelector('[data-test=mail-save]')");
  click("[data-test=mail-test-imap]");
  wait_text("[data-test=mail-result-imap]", "IMAP 账号/授权码未配置");

  fill("[data-test=mail-IMAP_HOST]", "127.0.0.1");
  fill("[data-test=mail-IMAP_PORT]", std::to_string(imap.port()));
  fill("[data-test=mail-IMAP_USER]", "hr@xinghe.cn");
  fill("[data-test=mail-IMAP_PASSWORD]", "app-pass");
  click("[data-test=mail-save]");
  wait_text(".el-message--success", "已保存 4 项");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "app-pass");

  // Opened again, the password is not shown; changing another field keeps it.
  go("/app/co");
  wait_for("() => !!document.querySelector('[data-test=mail-stored-IMAP_PASSWORD]')");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=mail-IMAP_PASSWORD]').value"), "");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=mail-IMAP_USER]').value"),
            "hr@xinghe.cn");
  fill("[data-test=mail-IMAP_FOLDER]", "INBOX");
  click("[data-test=mail-save]");
  wait_text(".el-message--success", "已保存 1 项");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "app-pass");

  click("[data-test=mail-test-imap]");
  wait_for("() => !!document.querySelector('[data-test=mail-result-imap] .el-alert--success')");

  // A bad port or server is said under its field before anything is sent;
  // the route refuses the same values itself.
  fill("[data-test=mail-IMAP_PORT]", "99999");
  click("[data-test=mail-save]");
  wait_text("[data-test=mail-item-IMAP_PORT] .el-form-item__error", "须为 1-65535 的端口号");
  fill("[data-test=mail-IMAP_PORT]", std::to_string(imap.port()));
  fill("[data-test=mail-SMTP_HOST]", "smtp.example.com/x");
  click("[data-test=mail-save]");
  wait_text("[data-test=mail-item-SMTP_HOST] .el-form-item__error", "须为主机名或 IP 地址");
  wait_for("() => !document.querySelector('[data-test=mail-item-IMAP_PORT] .el-form-item__error')");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "app-pass");
  EXPECT_EQ(call(Who::kAdmin, "GET", "/api/config/mailbox").body["config"]["IMAP_PORT"],
            std::to_string(imap.port()));
  for (const auto& [key, value] : {std::pair{"IMAP_PORT", "99999"}, std::pair{"SMTP_HOST", "smtp.example.com/x"}})
    EXPECT_EQ(call(Who::kAdmin, "POST", "/api/config/mailbox", {{"updates", {{key, value}}}}).status, 422) << key;

  // The company's name: required, at most the column's 128 characters.
  fill("[data-test=company-name]", "  ");
  click("[data-test=company-save]");
  wait_text("[data-test=company-name-item] .el-form-item__error", "请填写公司名称");
  EXPECT_EQ(call(Who::kAdmin, "PATCH", "/api/auth/company", {{"name", std::string(129, 'x')}}).status, 422);
}

// Each refusal of the mailbox save is shown under the field it refuses, in
// HR's words (no setting key), with nothing stored and no success said.
TEST_F(SettingsTest, EachMailboxRefusalIsShownAtItsFieldInChinese) {
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
  iso_->env().unset("APP_MASTER_KEY_FILE");
  iso_->env().set("APP_MASTER_KEY", std::string(43, 'C') + "=");
  storage::reset_master_key_for_tests();
  // SMTP has its own server and no code of its own: it logs in with the
  // IMAP code.
  Reply saved = call(Who::kAdmin, "POST", "/api/config/mailbox",
                     {{"updates",
                       {{"IMAP_HOST", "imap.xinghe.cn"},
                        {"IMAP_PORT", "993"},
                        {"IMAP_USER", "hr@xinghe.cn"},
                        {"IMAP_PASSWORD", "old-pass"},
                        {"SMTP_HOST", "smtp.xinghe.cn"}}}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  allow_console_error("422");

  const std::string reenter = "修改邮箱服务器、端口或账号后，请重新输入授权码";
  struct Case {
    const char* label;
    bool private_hosts;  // the installation allows internal mail hosts
    std::vector<std::pair<const char*, const char*>> typed;
    const char* at;  // the field that shows the refusal
    std::string says;
  };
  const Case cases[] = {
      {"IMAP server, code left", true, {{"IMAP_HOST", "imap2.xinghe.cn"}}, "IMAP_PASSWORD", reenter},
      {"IMAP port, code left", true, {{"IMAP_PORT", "143"}}, "IMAP_PASSWORD", reenter},
      {"IMAP account, code left", true, {{"IMAP_USER", "jobs@xinghe.cn"}}, "IMAP_PASSWORD", reenter},
      {"SMTP server on the IMAP code", true, {{"SMTP_HOST", "smtp2.xinghe.cn"}}, "SMTP_PASSWORD",
       reenter},
      {"SMTP port on the IMAP code", true, {{"SMTP_PORT", "587"}}, "SMTP_PASSWORD", reenter},
      {"SMTP account on the IMAP code", true, {{"SMTP_USER", "send@xinghe.cn"}}, "SMTP_PASSWORD",
       reenter},
      {"an internal IMAP server", false, {{"IMAP_HOST", "127.0.0.1"}, {"IMAP_PASSWORD", "new-pass"}},
       "IMAP_HOST", "邮箱服务器 127.0.0.1 指向本机或内网地址，云端不允许连接"},
      {"an internal SMTP server", false, {{"SMTP_HOST", "127.0.0.2"}, {"SMTP_PASSWORD", "s-pass"}},
       "SMTP_HOST", "邮箱服务器 127.0.0.2 指向本机或内网地址，云端不允许连接"},
      // A bad port never leaves the page: its own rule says so first.
      {"a bad port", true, {{"SMTP_PORT", "70000"}}, "SMTP_PORT", "须为 1-65535 的端口号"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.private_hosts)
      iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
    else
      iso_->env().unset("MAIL_ALLOW_PRIVATE_HOSTS");
    if (first)
      open(Who::kAdmin, "/app/co");
    else
      go("/app/co");
    first = false;
    wait_for("() => !!document.querySelector('[data-test=mail-stored-IMAP_PASSWORD]')");
    for (const auto& [key, value] : c.typed) fill(std::string("[data-test=mail-") + key + "]", value);
    click("[data-test=mail-save]");
    const std::string at = std::string("[data-test=mail-item-") + c.at + "] .el-form-item__error";
    wait_text(at, c.says);
    EXPECT_EQ(text(at), c.says);
    // Only that field says so, and no setting key reaches the page.
    EXPECT_EQ(count_visible(".el-form-item__error"), 1);
    EXPECT_EQ(text("[data-test=mailbox-card]").find("_PASSWORD"), std::string::npos);
    EXPECT_EQ(text("[data-test=mailbox-card]").find("MAIL_ALLOW"), std::string::npos);
    EXPECT_EQ(count_visible(".el-message--success"), 0);
    EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "old-pass");
    Reply now = call(Who::kAdmin, "GET", "/api/config/mailbox");
    EXPECT_EQ(now.body["config"]["IMAP_HOST"], "imap.xinghe.cn");
    EXPECT_EQ(now.body["config"]["SMTP_HOST"], "smtp.xinghe.cn");
    EXPECT_EQ(now.body["config"]["SMTP_PORT"], "");
    EXPECT_EQ(now.body["config"]["SMTP_PASSWORD"], "");
  }
}

// A mailbox refusal with an item the page places and one it has no field
// for: the first stands under its field, the other is told as a message.
// The server's answer is replaced in the browser.
TEST_F(SettingsTest, AMailboxRefusalPlacesWhatItCanAndTellsTheRest) {
  auto refused = page().route("*/api/config/mailbox", [](browser::cdp::Route& r) {
    if (r.request().method() != "POST") return r.continue_();
    r.fulfill(
        422,
        R"({"detail":[{"loc":["body","updates","IMAP_PORT"],"msg":"IMAP_PORT 必须是 1-65535 的端口号",)"
        R"("type":"value_error.mailbox.port"},)"
        R"({"loc":["body","updates"],"msg":"一次最多 20 项","type":"value_error.too_many"}]})",
        Json::object(), "application/json");
  });
  allow_console_error("422");
  open(Who::kAdmin, "/app/co");
  wait_for("() => !!document.querySelector('[data-test=mail-IMAP_FOLDER]')");
  fill("[data-test=mail-IMAP_FOLDER]", "Jobs");
  click("[data-test=mail-save]");
  wait_text("[data-test=mail-item-IMAP_PORT] .el-form-item__error", "须为 1-65535 的端口号");
  wait_text(".el-message.api-error", "一次最多 20 项");
  EXPECT_EQ(text(".el-message.api-error").find("updates"), std::string::npos);
  EXPECT_EQ(text(".el-message.api-error").find("端口"), std::string::npos);
  EXPECT_EQ(count_visible(".el-form-item__error"), 1);
  EXPECT_EQ(count_visible(".el-message--success"), 0);
}

TEST_F(SettingsTest, EachRoleSeesOnlyWhatItsRightsAllow) {
  // An hr user: the company's name read-only, no mailbox, no Feishu.
  open(Who::kHr, "/app/co");
  wait_text("[data-test=company-card]", "仅公司管理员可修改公司设置");
  EXPECT_FALSE(exists("[data-test=mailbox-card]"));
  EXPECT_FALSE(exists("[data-test=feishu-card]"));
  EXPECT_FALSE(exists("[data-test=company-save]"));
  EXPECT_EQ(eval("() => document.querySelector('[data-test=company-name]').disabled"), true);

  // A viewer: their own devices only, and no install link offered (the
  // server refuses a read-only role a client credential).
  open(Who::kViewer, "/app/me");
  wait_text("[data-test=device-table]", "暂无设备");
  EXPECT_FALSE(exists("[data-test=company-tokens]"));
  wait_text("[data-test=install-card]", "只读角色不能安装桌面客户端");
  EXPECT_FALSE(exists("[data-test=install-make]"));
  EXPECT_EQ(call(Who::kViewer, "POST", "/api/me/install-link", Json::object()).status, 403);

  // The company administrator renames the company.
  open(Who::kAdmin, "/app/co");
  wait_for("() => !!document.querySelector('[data-test=mailbox-card]')");
  EXPECT_FALSE(exists("[data-test=feishu-card]"));
  fill("[data-test=company-name]", "星河科技集团");
  click("[data-test=company-save]");
  wait_text("[data-test=company]", "星河科技集团");
  auto company = storage::select_one(storage::companies_table(),
                                     storage::Where().eq("id", World::kCompanyA));
  ASSERT_TRUE(company.has_value());
  EXPECT_EQ((*company)["name"], "星河科技集团");

  // The super administrator also sees the installation's Feishu state.
  open_as_super_admin("/app/co");
  wait_for("() => !!document.querySelector('[data-test=feishu-status]')");
  EXPECT_TRUE(exists("[data-test=mailbox-card]"));
}

}  // namespace
}  // namespace korvana::webui
