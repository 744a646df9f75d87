// The site-account world of one test: the site-login world (fresh HR
// database, loopback fake site and cloud server, the shared headless
// chromium emptied) with the default Chrome pointing nowhere until a test
// points it at the chromium, a Chrome pool the test fills by hand, waits
// that return at once (or last until a page has loaded), and the process
// memory of the account code cleared.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <vector>

#include "src/browser/accounts/cloud_accounts.hpp"
#include "src/browser/accounts/controlled_chrome.hpp"
#include "src/browser/accounts/cookie_capture.hpp"
#include "src/browser/accounts/cookie_health.hpp"
#include "src/browser/accounts/devtools_raw.hpp"
#include "tests/browser/login_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {

class AccountsTest : public SiteLoginTest {
 protected:
  void SetUp() override {
    SiteLoginTest::SetUp();
    iso_->env().set("CHROME_CDP_URL", "http://127.0.0.1:1");
    browser::AccountHost host;
    host.list_pool = [this] { return pool; };
    host.sleep = [this](std::chrono::milliseconds d, const core::CancelToken&) {
      waited.push_back(d);
      // The code's pause stands for a page loading: with `loads_page` set,
      // the first pause lasts until that page has loaded, later ones pass.
      if (!loads_page.empty()) {
        wait_until([this] { return page_loaded(loads_page); });
        loads_page.clear();
      }
    };
    host.find_chrome = [this] { return chrome_program; };
    host.spawn = [this](const std::vector<std::string>& argv, const std::string& log) {
      spawned.push_back(argv);
      spawn_log = log;
      if (on_spawn) on_spawn();
    };
    host.fire_and_forget = [](const std::vector<std::string>&) {};
    // A chromium that answers late on a loaded machine is still online; a
    // closed port fails at once whatever the limit.
    host.online_probe = std::chrono::minutes(1);
    browser::set_account_host_for_tests(host);
    browser::reset_cookie_health_state_for_tests();
    browser::reset_cloud_accounts_state_for_tests();
    close_site_tabs();
  }
  void TearDown() override {
    browser::set_account_host_for_tests(std::nullopt);
    browser::reset_cookie_health_state_for_tests();
    browser::reset_cloud_accounts_state_for_tests();
    SiteLoginTest::TearDown();
  }

  // Makes the shared chromium the default Chrome.
  void default_chrome_is_chromium() { iso_->env().set("CHROME_CDP_URL", address()); }
  // A live pool entry for `sid` on `port` (the chromium's by default).
  void pooled(long long sid, std::optional<int> port = std::nullopt, bool cdp_alive = true) {
    browser::ActiveChrome e;
    e.sid = sid;
    e.entry.port = port ? *port : Chromium::shared().port();
    e.cdp_alive = cdp_alive;
    e.pid_alive = cdp_alive;
    pool.push_back(e);
  }
  std::filesystem::path cookie_file() const { return root_.path() / "cookie.md"; }
  static unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  Json row(int64_t id) {
    return *storage::select_one(domains::hr::boss_accounts_table(),
                                storage::Where().eq("id", id));
  }
  // A row with status and server id as given.
  int64_t account_row(int64_t owner, const std::string& status, const Json& cookies,
                      std::optional<int64_t> sid = std::nullopt, bool active = true,
                      const std::string& phone = "") {
    Json values{{"owner_user_id", owner},
                {"phone", phone.empty() ? "138" + std::to_string(owner) : phone},
                {"status", status},
                {"is_active", active},
                {"cookie_json", cookies.is_null() ? Json("") : Json(dump_stored(cookies))}};
    if (sid) values["server_account_id"] = *sid;
    return storage::insert(domains::hr::boss_accounts_table(), values);
  }

  // Whether a tab of the chromium shows a document whose address contains
  // `part` and has finished loading (its frames included).
  bool page_loaded(const std::string& part) {
    try {
      for (const auto& t : browser::list_targets_of(address())) {
        if (t.type != "page" || t.ws_url.empty()) continue;
        Json r = browser::cdp_send(
            t.ws_url, "Runtime.evaluate",
            {{"expression", "location.href.includes(" + Json(part).dump() +
                                ") && document.readyState === 'complete'"},
             {"returnByValue", true}});
        if (r.contains("result") && r["result"].value("value", Json(false)) == true) return true;
      }
    } catch (const std::exception&) {
      // A tab closing or navigating meanwhile: look again.
    }
    return false;
  }

  // Closes every loopback page earlier tests of this program left open, so
  // that the site tabs a test sees are its own. A close completes after the
  // command answers: waits until the closed tabs have left the target list,
  // so that no code under test picks a tab that is going away.
  void close_site_tabs() {
    const std::string ws = browser::browser_ws(address());
    std::set<std::string> closed;
    for (const auto& t : browser::list_targets_of(address())) {
      if (t.type != "page" || t.url.find("127.0.0.1") == std::string::npos) continue;
      closed.insert(t.id);
      try {
        browser::cdp_send(ws, "Target.closeTarget", {{"targetId", t.id}});
      } catch (const std::exception&) {
        // Closed meanwhile (a close still under way when the list was read).
      }
    }
    ASSERT_TRUE(wait_until([&] {
      for (const auto& t : browser::list_targets_of(address()))
        if (closed.count(t.id) > 0) return false;
      return true;
    }));
  }
  static void exec_sql(const std::string& sql) {
    storage::db().read([&](storage::Connection& c) { c.exec_script(sql); });
  }

  std::vector<browser::ActiveChrome> pool;
  std::vector<std::chrono::milliseconds> waited;
  std::string loads_page;
  std::optional<std::string> chrome_program;
  std::vector<std::vector<std::string>> spawned;
  std::string spawn_log;
  std::function<void()> on_spawn;
};

}  // namespace korvana::testing
