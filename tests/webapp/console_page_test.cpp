// The local console page in headless chromium against the real server on
// loopback: it loads its state from /api/local and its buttons act.
#include <gtest/gtest.h>

#include "src/browser/cdp/page/browser.hpp"
#include "src/config/config_io.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/link/link_state.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "webapp/pages.hpp"
#include "webapp/routers/local_console_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

// Drives the console page in a headless Chromium against a real loopback server that has both the
// console API and the static pages mounted. Each test gets its own configuration, server, browser
// connection and page, while the Chromium process is shared. A test acts through the page's
// controls or through fetch, waits for the text the page shows, and then checks the effect in the
// database, the config file or the environment.
class ConsolePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"},
                                                    {"CHROME_CDP_URL", "http://127.0.0.1:1"}});
    // Settings from the surrounding shell must not reach the page; the first test types both of
    // these in itself.
    iso_->env().unset("SYNC_SERVER_URL");
    iso_->env().unset("AGENT_TOKEN");
    // A known starting value: the toggle must turn it to fast, and the request from a foreign page
    // must leave it as it is.
    iso_->env().set("RPA_FAST_MODE", "false");
    domains::hr::register_hr_tables();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // The shell mounts the API routers before the pages.
    LocalConsoleDeps deps = default_local_console_deps();
    // Replaced by a function that does nothing, so the console cannot end the test process through
    // this hook.
    deps.exit_process = [] {};
    app_.mount(local_console_router(std::move(deps)));
    app_.mount(page_router(static_dir()));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    const std::string endpoint = korvana::testing::Chromium::shared().endpoint();  // started first
    browser_.emplace(browser::cdp::Browser::connect(endpoint, limit(20)));
    page_.emplace(browser_->new_page("about:blank", limit()));
  }
  void TearDown() override {
    // The page is closed while the browser connection is still up, and the configuration goes only
    // after the server that uses it.
    page_->close(limit());
    browser_->disconnect();
    server_->stop(1s);
    server_.reset();
    iso_.reset();
    storage::reset_connections_for_tests();
  }
  // The time runs from the call, so a new deadline is made for each browser step and not shared
  // between them.
  static core::Deadline limit(int seconds = 10) {
    return core::Deadline::after(std::chrono::seconds(seconds));
  }
  // Waits until the page's expression is truthy.
  void wait_for(const std::string& fn) {
    // A timeout becomes a test failure that quotes the expression and the page's visible text.
    // FAIL leaves only this helper; the calling test goes on with its next line.
    try {
      page_->main_frame().wait_for_function(fn, Json::array(), limit());
    } catch (const std::exception& e) {
      Json text = page_->evaluate("() => document.body.innerText", Json::array(), limit());
      FAIL() << e.what() << " waiting for " << fn << "\npage: " << text.dump();
    }
  }

  std::optional<korvana::testing::IsolatedConfig> iso_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  std::optional<browser::cdp::Browser> browser_;
  std::optional<browser::cdp::Page> page_;
};

TEST_F(ConsolePageTest, ThePageShowsTheStateAndItsButtonsAct) {
  // The id returned here is used twice: to find the account's row on the page and to read the
  // record back.
  int64_t id = storage::insert(domains::hr::boss_accounts_table(),
                               {{"owner_user_id", 1}, {"phone", "13800000001"}, {"label", "招聘一号"},
                                {"status", "ok"}, {"is_active", true}});
  page_->go_to(server_->base_url() + "/console", limit());
  wait_for("() => document.getElementById('status').textContent.includes('调度')");
  wait_for("() => document.querySelector('#accounts tr') !== null");
  EXPECT_NE(page_->evaluate("() => document.getElementById('accounts').textContent", Json::array(),
                            limit())
                .get<std::string>()
                .find("招聘一号"),
            std::string::npos);
  // Port 1 of the loopback address was configured as the Chrome address and nothing answers there,
  // so the page has to say that Chrome is not started.
  wait_for("() => document.getElementById('cookie-status').textContent.includes('CDP Chrome 未启动')");

  // Marking the account expired goes through PUT with the page's origin.
  page_->click("#accounts tr[data-account-id='" + std::to_string(id) + "'] button:nth-of-type(4)",
               {}, limit());
  // The message appears after the request has been answered, so the record read next already holds
  // the new status.
  wait_for("() => document.getElementById('message').textContent.includes('cookie 失效')");
  auto row = storage::select_one(domains::hr::boss_accounts_table(), storage::Where().eq("id", id));
  EXPECT_EQ(json_str(*row, "status"), "expired");

  // Saving the server address writes config.env.
  page_->main_frame().fill("#cfg-server", "https://hr.example.com", limit());
  page_->main_frame().fill("#cfg-token", "akt_console_test_token", limit());
  page_->click("#config-form button", {}, limit());
  // The file is read only after the page reports the save; an earlier read could miss the new
  // values.
  wait_for("() => document.getElementById('config-msg').textContent.includes('已保存')");
  Json file = config::config_io::read_file(config::config_io::config_env_path());
  EXPECT_EQ(file["SYNC_SERVER_URL"], "https://hr.example.com");
  EXPECT_EQ(file["AGENT_TOKEN"], "akt_console_test_token");

  // The typing speed toggles.
  page_->click("#rpa-mode", {}, limit());
  // The fixture started with fast mode off, so one click must lead to the fast setting.
  wait_for("() => document.getElementById('message').textContent.includes('快速')");
}

// What the cloud server refuses is shown on the first screen.
TEST_F(ConsolePageTest, TheServersRefusalsAreShown) {
  // The link state outlives a test and the fixture does not reset it, so it is cleared here before
  // use and again at the end.
  link::reset_link_state_for_tests();
  link::note_link_refused(link::LinkProblem::kDeviceHeld);
  page_->go_to(server_->base_url() + "/console", limit());
  wait_for("() => document.getElementById('link-problems').textContent.includes("
           "'已绑定其他用户的有效凭证')");
  link::reset_link_state_for_tests();
}

TEST_F(ConsolePageTest, AnotherSiteCannotDriveTheConsole) {
  // A page of another origin in the same browser: its request is refused.
  page_->go_to(server_->base_url() + "/console", limit());
  // A POST from the console's own page, as the counterpart to the foreign one below. Any status
  // but 403 will do, as only the origin check matters here.
  Json status = page_->evaluate(
      "async (url) => { const r = await fetch(url, {method: 'POST', headers: "
      "{'Content-Type': 'application/json'}, body: '{}'}); return r.status; }",
      Json::array({server_->base_url() + "/api/local/scheduler/stop"}), limit());
  EXPECT_NE(status, 403);  // same origin passes
  // A blank page has an origin of its own that differs from the server's. In no-cors mode the
  // browser sends the POST without a preflight but hides the answer from the script, so the status
  // cannot be read there.
  auto other = browser_->new_page("about:blank", limit());
  other.evaluate(
      "async (url) => { try { const r = await fetch(url, {method: 'POST', mode: 'no-cors', "
      "body: 'x'}); return 'sent'; } catch (e) { return 'failed'; } }",
      Json::array({server_->base_url() + "/api/local/rpa-mode/fast"}), limit());
  // The refusal is therefore judged by its effect: the fixture set the value to false, and a
  // request let through would have made it true.
  EXPECT_NE(env::get_or("RPA_FAST_MODE"), "true");
  other.close(limit());
}

}  // namespace
}  // namespace korvana::webapp
