// The setup page in headless chromium: the install link of the cloud server
// (/setup?install_code=…&server=…) opened on this computer's web shell,
// against the program itself in remote mode on loopback. The page looks at
// the code on the cloud server, installs only when the user confirms, and
// stores the address and token the server answers through this computer's
// configuration route.
#include <gtest/gtest.h>

#include "src/auth/security.hpp"
#include "src/browser/cdp/page/browser.hpp"
#include "src/config/config_io.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/client_sync/remote_server.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/loopback.hpp"
#include "webapp/pages.hpp"
#include "webapp/routers/local_console_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

class SetupPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"},
                                                    {"CHROME_CDP_URL", "http://127.0.0.1:1"}});
    iso_->env().unset("SYNC_SERVER_URL");
    iso_->env().unset("AGENT_TOKEN");
    domains::hr::register_hr_tables();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    LocalConsoleDeps deps = default_local_console_deps();
    deps.exit_process = [] {};
    app_.mount(local_console_router(std::move(deps)));
    app_.mount(page_router(static_dir()));
    local_ = std::make_unique<http::Server>(app_);
    local_->start();
    const std::string endpoint = korvana::testing::Chromium::shared().endpoint();
    browser_.emplace(browser::cdp::Browser::connect(endpoint, limit(20)));
    page_.emplace(browser_->new_page("about:blank", limit()));
  }
  void TearDown() override {
    page_->close(limit());
    browser_->disconnect();
    local_->stop(1s);
    local_.reset();
    iso_.reset();
    storage::reset_connections_for_tests();
  }
  static core::Deadline limit(int seconds = 10) {
    return core::Deadline::after(std::chrono::seconds(seconds));
  }
  // The cloud server. The real client's console listens on port 8765, an
  // origin the server's CORS list names; this one listens on a free port,
  // which the server is told as its own web origin so that the list holds it.
  std::unique_ptr<korvana::testing::RemoteServer> cloud(const std::string& public_base, int port) {
    auto server = std::make_unique<korvana::testing::RemoteServer>(
        std::map<std::string, std::string>{{"CLOUD_WEB_ORIGIN", local_->base_url()},
                                           {"EXAM_PUBLIC_BASE_URL", public_base}},
        port);
    storage::Connection c(server->db_path());
    storage::insert(c, storage::companies_table(), {{"id", "coA"}, {"name", "示例科技"}});
    storage::insert(c, storage::users_table(), {{"id", 7},
                                                {"company_id", "coA"},
                                                {"name", "王经理"},
                                                {"phone", "13800000007"},
                                                {"password_hash", "x"}});
    // A recruiter: a user who may hold a client credential.
    storage::insert(c, storage::user_product_roles_table(),
                    {{"company_id", "coA"}, {"user_id", 7}, {"product", "hr"}, {"role", "hr"}});
    return server;
  }
  static void add_code(korvana::testing::RemoteServer& server, const std::string& code,
                       std::chrono::minutes valid_for) {
    storage::Connection c(server.db_path());
    storage::insert(c, storage::install_codes_table(),
                    {{"code", code},
                     {"user_id", 7},
                     {"company_id", "coA"},
                     {"device_name", "前台电脑"},
                     {"expires_at", core::to_stored_text(core::now_utc() + valid_for)}});
  }
  void open(const std::string& code, const std::string& server) {
    page_->go_to(local_->base_url() + "/setup?install_code=" + code + "&server=" + server,
                 limit());
  }
  std::string text(const std::string& id) {
    return page_
        ->evaluate("(id) => document.getElementById(id).textContent", Json::array({id}), limit())
        .get<std::string>();
  }
  // Waits until the element's text holds `needle`.
  void wait_text(const std::string& id, const std::string& needle) {
    try {
      page_->main_frame().wait_for_function(
          "([id, needle]) => document.getElementById(id).textContent.includes(needle)",
          Json::array({Json::array({id, needle})}), limit(20));
    } catch (const std::exception& e) {
      Json body = page_->evaluate("() => document.body.innerText", Json::array(), limit());
      FAIL() << e.what() << " waiting for " << needle << " in #" << id << "\npage: " << body.dump();
    }
  }
  static Json config_file() {
    return config::config_io::read_file(config::config_io::config_env_path());
  }

  std::optional<korvana::testing::IsolatedConfig> iso_;
  http::App app_;
  std::unique_ptr<http::Server> local_;
  std::optional<browser::cdp::Browser> browser_;
  std::optional<browser::cdp::Page> page_;
};

TEST_F(SetupPageTest, TheInstallLinkShowsTheCodeAndInstallsOnConfirm) {
  const int port = korvana::testing::free_loopback_port();
  // The server's public address differs in form from the link's `server`:
  // what is stored is the address the server answers.
  const std::string answered = "http://localhost:" + std::to_string(port);
  auto server = cloud(answered + "/", port);
  const std::string link_server = server->base_url();
  add_code(*server, "CodeForTheFrontDeskComputer01234", 30min);

  open("CodeForTheFrontDeskComputer01234", link_server);
  wait_text("info-company", "示例科技");
  EXPECT_NE(text("info-user").find("王经理"), std::string::npos);
  EXPECT_EQ(text("info-device"), "前台电脑");
  EXPECT_EQ(text("info-server"), link_server);
  // Nothing is consumed or stored before the user confirms.
  EXPECT_TRUE(server->select(storage::agent_tokens_table()).empty());
  EXPECT_FALSE(config_file().contains("AGENT_TOKEN"));

  page_->click("#confirm", {}, limit());
  wait_text("install-result", "安装完成");
  auto tokens = server->select(storage::agent_tokens_table());
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["user_id"], 7);
  Json file = config_file();
  EXPECT_EQ(file["SYNC_SERVER_URL"], answered);
  ASSERT_TRUE(file["AGENT_TOKEN"].is_string());
  EXPECT_EQ(auth::hash_agent_token(file["AGENT_TOKEN"].get<std::string>()),
            tokens[0]["token_hash"]);
  EXPECT_EQ(env::get_or("AGENT_TOKEN"), file["AGENT_TOKEN"]);  // used at once, no restart
  EXPECT_EQ(page_->evaluate("() => location.search", Json::array(), limit()), "");

  // The same link again, and an expired one: the server's own words.
  open("CodeForTheFrontDeskComputer01234", link_server);
  wait_text("install-info", "装机码已被使用（一次性），请重新生成");
  add_code(*server, "CodeThatRanOutAlready0123456789A", -1min);
  open("CodeThatRanOutAlready0123456789A", link_server);
  wait_text("install-info", "装机码已过期，请重新生成");
  EXPECT_EQ(config_file()["AGENT_TOKEN"], file["AGENT_TOKEN"]);
}

// A server that answers an address other than http(s): nothing is stored.
TEST_F(SetupPageTest, AnAnsweredAddressThatIsNotWebIsNotStored) {
  const int port = korvana::testing::free_loopback_port();
  auto server = cloud("ftp://files.example", port);
  add_code(*server, "CodeOfAServerWithAnOddAddress012", 30min);
  open("CodeOfAServerWithAnOddAddress012", server->base_url());
  wait_text("info-company", "示例科技");
  page_->click("#confirm", {}, limit());
  wait_text("install-result", "不是 http(s) 地址");
  Json file = config_file();
  EXPECT_FALSE(file.contains("SYNC_SERVER_URL"));
  EXPECT_FALSE(file.contains("AGENT_TOKEN"));
  EXPECT_EQ(env::get_or("SYNC_SERVER_URL"), "");
}

}  // namespace
}  // namespace korvana::webapp
