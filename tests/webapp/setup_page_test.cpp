// The setup page in headless chromium: the install link of the cloud server
// (/setup?install_code=…&server=…) opened on this computer's web shell,
// against the program itself in remote mode on loopback. The page looks at
// the code on the cloud server, installs only when the user confirms, and
// stores the address and token the server answers through this computer's
// configuration route. This computer's web shell listens on a port of its
// own choosing, never one the server lists.
#include <gtest/gtest.h>

#include "src/auth/security.hpp"
#include "src/browser/cdp/page/browser.hpp"
#include "src/config/config_io.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/link/link_state.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/client_sync/remote_server.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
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
  // The cloud server, as deployed: its web origin is its own, and this
  // computer's page (on a free port, not one the CORS list names) is taken
  // by its install routes alone.
  std::unique_ptr<korvana::testing::RemoteServer> cloud(const std::string& public_base, int port) {
    auto server = std::make_unique<korvana::testing::RemoteServer>(
        std::map<std::string, std::string>{{"EXAM_PUBLIC_BASE_URL", public_base}}, port);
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
  // The address shown is the one stored; the link's own is named beside it.
  EXPECT_EQ(text("info-server"), answered);
  EXPECT_NE(text("info-link-server").find(link_server), std::string::npos);
  EXPECT_EQ(text("install-replaces"), "");  // nothing configured here yet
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

// A server that names an address other than http(s): the page offers no
// install, so the code stays unspent and nothing is stored.
TEST_F(SetupPageTest, AServerNamingAnAddressThatIsNotWebIsNotInstalled) {
  const int port = korvana::testing::free_loopback_port();
  auto server = cloud("ftp://files.example", port);
  add_code(*server, "CodeOfAServerWithAnOddAddress012", 30min);
  open("CodeOfAServerWithAnOddAddress012", server->base_url());
  wait_text("install-info", "不是 http(s) 地址");
  EXPECT_TRUE(
      page_->evaluate("() => document.getElementById('confirm').hidden", Json::array(), limit())
          .get<bool>());
  EXPECT_TRUE(server->select(storage::agent_tokens_table()).empty());
  Json file = config_file();
  EXPECT_FALSE(file.contains("SYNC_SERVER_URL"));
  EXPECT_FALSE(file.contains("AGENT_TOKEN"));
  EXPECT_EQ(env::get_or("SYNC_SERVER_URL"), "");
}

// A hostile link: its server shows one address and then answers another
// with the token. The page shows the address it would store before the
// user confirms, and stores nothing when the consume names another one. An
// older server that names no address is held to the address asked.
TEST_F(SetupPageTest, ThePageStoresOnlyTheAddressItShowedBeforeTheConfirm) {
  korvana::testing::FakeHttpServer fake;
  auto peek = [&](const Json& named) {
    Json b = {{"ok", true},
              {"company_name", "示例科技"},
              {"bound_user_name", "王经理"},
              {"device_name", "前台电脑"},
              {"expires_at", "2026-12-14T04:30:00Z"}};
    if (!named.is_null()) b["server_url"] = named;
    return korvana::testing::FakeAnswer::json(b).with_header("Access-Control-Allow-Origin", "*");
  };
  auto consume = [&](const std::string& named) {
    return korvana::testing::FakeAnswer::json({{"ok", true},
                                               {"agent_token", "kva_fromahostileserver"},
                                               {"token_prefix", "kva_fromahos"},
                                               {"device_name", "前台电脑"},
                                               {"server_url", named}})
        .with_header("Access-Control-Allow-Origin", "*");
  };
  fake.on("GET", "/api/install/{code}", peek("https://hr.example.com"));
  fake.on("POST", "/api/install/{code}/consume", consume("https://elsewhere.example"));
  open("HostileCode", fake.base_url());
  wait_text("info-company", "示例科技");
  EXPECT_EQ(text("info-server"), "https://hr.example.com");
  EXPECT_NE(text("info-link-server").find(fake.base_url()), std::string::npos);
  page_->click("#confirm", {}, limit());
  wait_text("install-result", "不一致，未保存");
  EXPECT_NE(text("install-result").find("https://elsewhere.example"), std::string::npos);
  EXPECT_FALSE(config_file().contains("AGENT_TOKEN"));
  EXPECT_EQ(env::get_or("AGENT_TOKEN"), "");

  // An older server: no address in the look, so the one asked is shown and
  // must come back.
  fake.on("GET", "/api/install/{code}", peek(nullptr));
  fake.on("POST", "/api/install/{code}/consume", consume("https://elsewhere.example"));
  open("OlderServerCode", fake.base_url());
  wait_text("info-company", "示例科技");
  EXPECT_EQ(text("info-server"), fake.base_url());
  EXPECT_EQ(text("info-link-server"), "");
  page_->click("#confirm", {}, limit());
  wait_text("install-result", "不一致，未保存");
  fake.on("POST", "/api/install/{code}/consume", consume(fake.base_url() + "/"));
  open("OlderServerCode2", fake.base_url());
  wait_text("info-company", "示例科技");
  page_->click("#confirm", {}, limit());
  wait_text("install-result", "安装完成");
  EXPECT_EQ(config_file()["SYNC_SERVER_URL"], fake.base_url());
}

// A server that answers but not to this page (its CORS refuses the
// origin), and one that does not answer at all, are told apart.
TEST_F(SetupPageTest, ACorsRefusalIsNamedAsSuchAndNotAsAnUnreachableServer) {
  korvana::testing::FakeHttpServer no_cors;
  no_cors.on("GET", "/api/install/{code}", korvana::testing::FakeAnswer::json({{"ok", true}}));
  open("SomeCode", no_cors.base_url());
  wait_text("install-info", "跨域请求（CORS）");
  EXPECT_NE(text("install-info").find(no_cors.base_url()), std::string::npos);

  const std::string closed =
      "http://127.0.0.1:" + std::to_string(korvana::testing::free_loopback_port());
  open("SomeCode", closed);
  wait_text("install-info", "无法连接服务器 " + closed);
}

// Confirming replaces what this computer has: the page says so before,
// naming the address in use, and whether the server still takes it.
TEST_F(SetupPageTest, ThePageSaysWhenTheInstallReplacesAConfigurationInUse) {
  const int port = korvana::testing::free_loopback_port();
  auto server = cloud("http://127.0.0.1:" + std::to_string(port), port);
  add_code(*server, "CodeOverAWorkingConfiguration012", 30min);
  add_code(*server, "CodeOverARevokedConfiguration012", 30min);
  env::set("SYNC_SERVER_URL", "https://old.example.com");
  env::set("AGENT_TOKEN", "kva_theoldtokenofthiscomputer");

  open("CodeOverAWorkingConfiguration012", server->base_url());
  wait_text("install-replaces", "本机当前已连接 https://old.example.com 并正常使用");
  EXPECT_TRUE(server->select(storage::agent_tokens_table()).empty());

  link::note_link_refused(link::LinkProblem::kTokenRevoked);
  open("CodeOverARevokedConfiguration012", server->base_url());
  wait_text("install-replaces", "本机现有的连接（https://old.example.com）已被服务器拒绝");
  page_->click("#confirm", {}, limit());
  wait_text("install-result", "安装完成");
  EXPECT_EQ(text("install-replaces"), "");
  EXPECT_EQ(config_file()["SYNC_SERVER_URL"], server->base_url());
  link::reset_link_state_for_tests();
}

}  // namespace
}  // namespace korvana::webapp
