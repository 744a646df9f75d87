// The site-account world of one test: the site-login world (fresh HR
// database, loopback fake site and cloud server, the shared headless
// chromium's cookies emptied) with only blank pages left in the chromium,
// the default Chrome pointing nowhere until a test points it at the
// chromium, a Chrome pool the test fills by hand, waits that return at once
// (or last until a page has loaded), and the process memory of the account
// code cleared.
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
    reset_pages();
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

  // Leaves the chromium with blank pages only, at least one. Closes every
  // other page (the site tabs earlier tests of this program left, and the
  // tabs they closed that Chrome still lists while they unload, with an
  // empty address) and waits until they have left the target list. The
  // code under test that takes "the first page" then takes a blank page
  // that stays open, and the site tabs a test sees are its own.
  void reset_pages() {
    std::set<std::string> closing, opened;
    ASSERT_TRUE(wait_until([&] {
      bool blank = false, others = false;
      for (const auto& t : cdp::list_targets(address(), patience())) {
        if (t.type != "page") continue;
        if (t.url == "about:blank" || opened.count(t.id) > 0) {
          blank = true;
          continue;
        }
        others = true;
        if (!closing.insert(t.id).second) continue;
        try {
          shared_browser().send("Target.closeTarget", {{"targetId", t.id}}, patience());
        } catch (const std::exception&) {
          // Gone meanwhile, or closing already: the next listing tells.
        }
      }
      if (!blank && !others) {
        Json r = shared_browser().send("Target.createTarget", {{"url", "about:blank"}}, patience());
        opened.insert(json_str(r, "targetId"));
      }
      return blank && !others;
    }));
  }
  // Marks the document a tab shows, for wait_navigated(), once it is a
  // loaded document and not the blank one a new tab starts with.
  static void mark_document(const cdp::Page& tab) {
    tab.main_frame().wait_for_function(
        "() => { if (location.href === 'about:blank' || document.readyState !== 'complete') "
        "return false; window.__korvanaTestMark = true; return true; }",
        Json::array(), patience());
  }
  // Waits until a marked tab shows a new document at an address containing
  // `part` that has finished loading. Chrome keeps a tab it was told to close
  // while a navigation sent over DevTools was still under way, so a test
  // waits for the navigations the code under test started before it
  // closes the tab.
  static void wait_navigated(const cdp::Page& tab, const std::string& part) {
    tab.main_frame().wait_for_function(
        "part => window.__korvanaTestMark === undefined && location.href.includes(part) && "
        "document.readyState === 'complete'",
        Json::array({part}), patience());
  }
  // Closes a tab the test opened and waits until Chrome no longer lists it,
  // so that no later step takes a page that is going away.
  void close_tab(const cdp::Page& tab) {
    tab.close(patience());
    ASSERT_TRUE(wait_until([&] {
      for (const auto& t : cdp::list_targets(address(), patience()))
        if (t.id == tab.target_id()) return false;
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
