// Cookie health checks against a loopback fake of the site: the two checks
// as tables, the outcome of whole runs per account status, the job body,
// and the page helpers against the headless chromium.
#include <gtest/gtest.h>

#include "src/storage/db.hpp"
#include "tests/browser/accounts_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using browser::check_chat_page_alive;
using browser::check_cookie_alive;
using browser::health_check_all_accounts;

class CookieHealthTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The site's verdict follows the wt2 token: "good" works everywhere,
    // "bad" fails the interfaces and answers the page with 500, "gone" is
    // sent to the ticket login, "half" passes the interfaces only.
    auto token = [](const RecordedRequest& r) {
      std::string c = r.header("Cookie");
      auto p = c.find("wt2=");
      if (p == std::string::npos) return std::string();
      auto e = c.find(';', p);
      return c.substr(p + 4, e == std::string::npos ? std::string::npos : e - p - 4);
    };
    auto api = [token](const RecordedRequest& r) {
      std::string t = token(r);
      return FakeAnswer::json({{"code", t == "good" || t == "half" ? 0 : 7}});
    };
    site.on("GET", "/wapi/zpchat/boss/userLastMsg", api);
    site.on("GET", "/wapi/zpchat/boss/systemMsg", api);
    site.on("GET", "/web/chat/index", [token](const RecordedRequest& r) {
      std::string t = token(r);
      if (t == "good") return FakeAnswer::text("<html>chat</html>", 200, "text/html");
      if (t == "gone" || t == "half")
        return FakeAnswer::text("", 302).with_header("Location", "/user/?ka=bticket");
      return FakeAnswer::text("oops", 500);
    });
  }
};

TEST_F(CookieHealthTest, ThePageCheckNamesEachOutcome) {
  struct Case {
    FakeAnswer answer;
    Json cookies;
    bool alive;
    std::string reason;
  };
  const std::string long_loc = "/somewhere/" + std::string(100, 'x');
  const std::vector<Case> cases = {
      {FakeAnswer::text("ok", 200), login("t"), true, "200_ok"},
      {FakeAnswer::text("", 302).with_header("Location", "https://x/user/login"), login("t"), false,
       "redirect_to_login: https://x/user/login"},
      {FakeAnswer::text("", 307).with_header("Location", long_loc), login("t"), false,
       "redirect_307: " + long_loc.substr(0, 80)},
      {FakeAnswer::text("", 403), login("t"), false, "http_403"},
      {FakeAnswer::text("", 204), login("t"), false, "http_204"},
      {FakeAnswer::text("ok", 200), Json::array(), false, "no_cookies"},
      {FakeAnswer::text("ok", 200), Json::array({{{"name", "wt2"}, {"value", nullptr}}}), false,
       "empty_cookie_jar"},
  };
  for (const auto& c : cases) {
    site.on("GET", "/web/chat/index", c.answer);
    auto [alive, reason] = check_chat_page_alive(c.cookies);
    EXPECT_EQ(alive, c.alive) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  site.on("GET", "/web/chat/index", FakeAnswer::dropped());
  auto [alive, reason] = check_chat_page_alive(login("t"));
  EXPECT_FALSE(alive);
  EXPECT_EQ(reason.rfind("err_network: ", 0), 0u) << reason;
  // The request carries the jar and no redirect was followed.
  site.on("GET", "/web/chat/index", FakeAnswer::text("ok", 200));
  check_chat_page_alive(Json::array({cookie("a", "1"), cookie("wt2", "old"), cookie("wt2", "new")}));
  auto reqs = site.requests("GET", "/web/chat/index");
  EXPECT_EQ(reqs.back().header("Cookie"), "a=1; wt2=new");
  EXPECT_NE(reqs.back().header("User-Agent").find("Chrome/147.0.0.0 Safari/537.36"), std::string::npos);
}

TEST_F(CookieHealthTest, TheInterfaceCheckTriesBothPaths) {
  struct Case {
    FakeAnswer first;
    FakeAnswer second;
    bool alive;
  };
  const std::vector<Case> cases = {
      {FakeAnswer::json({{"code", 0}}), FakeAnswer::json({{"code", 1}}), true},
      {FakeAnswer::json({{"code", 1}}), FakeAnswer::json({{"code", 0}}), true},
      {FakeAnswer::text("<html>", 200), FakeAnswer::json({{"code", 0}}, 302), false},
      {FakeAnswer::status_only(500), FakeAnswer::dropped(), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    site.on("GET", "/wapi/zpchat/boss/userLastMsg", cases[i].first);
    site.on("GET", "/wapi/zpchat/boss/systemMsg", cases[i].second);
    EXPECT_EQ(check_cookie_alive(login("t")), cases[i].alive) << i;
  }
  EXPECT_FALSE(check_cookie_alive(Json::array()));
  auto r = site.requests("GET", "/wapi/zpchat/boss/userLastMsg").back();
  EXPECT_EQ(r.header("Referer"), site.base_url() + "/web/chat/index");
  EXPECT_EQ(r.header("Accept"), "application/json, text/plain, */*");
}

TEST_F(CookieHealthTest, EachStatusMovesAsTheLoginDoes) {
  struct Case {
    const char* what;
    std::string status;
    std::string token;
    int runs;
    std::string status_after;
    int counter_after;
    Json counts;  // of the last run
  };
  const std::vector<Case> cases = {
      {"one timeout-like failure stays ok", "ok", "bad", 1, "ok", 1,
       {{"checked", 1}, {"newly_expired", 0}}},
      {"two failures expire", "ok", "bad", 2, "expired", 2, {{"checked", 1}, {"newly_expired", 1}}},
      {"login redirect expires at once", "ok", "gone", 1, "expired", 1, {{"newly_expired", 1}}},
      {"interfaces alone are not enough", "ok", "half", 1, "expired", 1, {{"newly_expired", 1}}},
      {"expired recovers", "expired", "good", 1, "ok", 0, {{"recovered", 1}, {"checked", 1}}},
      {"pending login recovers", "pending_login", "good", 1, "ok", 0, {{"recovered", 1}}},
      {"archived stays archived", "archived", "good", 1, "archived", 0,
       {{"recovered", 0}, {"checked", 1}}},
      {"expired keeps failing quietly", "expired", "bad", 2, "expired", 2, {{"newly_expired", 0}}},
      {"quota exhausted is never examined", "quota_exhausted", "bad", 2, "quota_exhausted", 0,
       {{"checked", 0}}},
      {"good stays ok", "ok", "good", 1, "ok", 0, {{"checked", 1}, {"recovered", 0}}},
  };
  int64_t owner = 100;
  for (const auto& c : cases) {
    ++owner;
    int64_t id = account_row(owner, c.status, login(c.token), std::nullopt, /*active=*/false);
    Json last;
    for (int i = 0; i < c.runs; ++i) last = health_check_all_accounts(owner);
    EXPECT_EQ(json_str(row(id), "status"), c.status_after) << c.what;
    EXPECT_EQ(browser::health_failure_count(id), c.counter_after) << c.what;
    for (const auto& [k, v] : c.counts.items()) EXPECT_EQ(last[k], v) << c.what << " " << k;
    if (json_int(c.counts, "checked", 1) > 0) {
      EXPECT_FALSE(row(id)["last_health_check_at"].is_null()) << c.what;
    }
  }
}

TEST_F(CookieHealthTest, AccountsWithoutACookieCopyAreNotCounted) {
  account_row(9, "ok", Json(), std::nullopt, /*active=*/false);
  int64_t broken = account_row(10, "ok", Json(), std::nullopt, false);
  storage::update(domains::hr::boss_accounts_table(), {{"cookie_json", "{not json"}},
                  storage::Where().eq("id", broken));
  EXPECT_EQ(health_check_all_accounts(9),
            Json({{"ok", true}, {"checked", 0}, {"newly_expired", 0}, {"recovered", 0},
                  {"fresh_synced", 0}}));
  EXPECT_EQ(json_int(health_check_all_accounts(10), "checked"), 0);
}

TEST_F(CookieHealthTest, TheActiveAccountIsCheckedWithItsChromesFreshCookies) {
  default_chrome_is_chromium();
  int64_t id = account_row(5, "expired", login("bad"));
  browser_holds(login("good"));
  Json r = health_check_all_accounts(5);
  EXPECT_EQ(r, Json({{"ok", true}, {"checked", 1}, {"newly_expired", 0}, {"recovered", 1},
                     {"fresh_synced", 1}}));
  EXPECT_EQ(json_str(row(id), "status"), "ok");
  Json copy = stored_copy(id);
  EXPECT_EQ(copy[0]["value"], "good");
  EXPECT_TRUE(copy[0].contains("expires"));  // browser form, not converted

  // A cloud account without its own Chrome here falls back to its copy;
  // the default Chrome is never read for it.
  int64_t cloud = account_row(6, "ok", login("bad"), 60);
  Json r2 = health_check_all_accounts(6);
  EXPECT_EQ(json_int(r2, "fresh_synced"), 0);
  EXPECT_EQ(browser::health_failure_count(cloud), 1);
}

TEST_F(CookieHealthTest, TheDefaultOwnerIsThePrimaryUser) {
  int64_t one = account_row(1, "ok", login("good"), std::nullopt, false);
  int64_t seven = account_row(7, "ok", login("good"), std::nullopt, false);
  iso_->env().unset("SYNC_SERVER_URL");
  EXPECT_EQ(browser::default_owner_user_id(), 1);
  health_check_all_accounts();
  EXPECT_FALSE(row(one)["last_health_check_at"].is_null());
  write_file(iso_->data_root() / "primary_user_id", "7");
  link::reset_device_caches_for_tests();
  EXPECT_EQ(browser::default_owner_user_id(), 7);
  health_check_all_accounts();
  EXPECT_FALSE(row(seven)["last_health_check_at"].is_null());
}

TEST_F(CookieHealthTest, OneAccountsFailureDoesNotEndTheCheck) {
  // Two rows of one owner: the first (active) one's status change fails in
  // the database, the second one is still checked.
  int64_t first = account_row(3, "ok", login("gone"), std::nullopt, true, "13800000001");
  int64_t second = account_row(3, "expired", login("good"), std::nullopt, false, "13800000002");
  exec_sql(
      "CREATE TRIGGER boss_health_fail BEFORE UPDATE OF status ON boss_accounts "
      "WHEN NEW.id = " + std::to_string(first) + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
  Json r = health_check_all_accounts(3);
  EXPECT_EQ(json_int(r, "checked"), 2);
  EXPECT_EQ(json_int(r, "recovered"), 0);  // reviving archives the first, which fails too
  EXPECT_EQ(json_str(row(first), "status"), "ok");
  exec_sql("DROP TRIGGER boss_health_fail");
  r = health_check_all_accounts(3);
  EXPECT_EQ(json_str(row(first), "status"), "expired");
  EXPECT_EQ(json_str(row(second), "status"), "ok");
}

TEST_F(CookieHealthTest, TheJobLogsNewExpiriesAndSurvivesAFailedUpload) {
  account_row(1, "ok", login("gone"), std::nullopt, false);
  account_row(2, "ok", login("good"), 77, false);
  iso_->env().unset("SYNC_SERVER_URL");
  {
    LogCapture logs;
    Json r = browser::run_boss_cookie_health_check_once();
    EXPECT_EQ(json_int(r, "newly_expired"), 1);
    EXPECT_TRUE(logs.has("[boss_cookie_health] checked=1 expired=1")) << logs.text();
  }
  {
    LogCapture logs;
    Json r = browser::run_boss_cookie_health_check_once();
    EXPECT_TRUE(json_bool(r, "ok"));
    EXPECT_FALSE(logs.has("[boss_cookie_health] checked=")) << logs.text();
  }
  // The upload fails on the server: the health record still comes back.
  iso_->env().set("SYNC_SERVER_URL", server.base_url());
  server.on("POST", "/api/sync/boss-accounts/{id}/refresh-cookies", FakeAnswer::status_only(500));
  pooled(77);
  browser_holds(login("good"));
  Json r = browser::run_boss_cookie_health_check_once();
  EXPECT_TRUE(json_bool(r, "ok"));
  EXPECT_TRUE(r.contains("fresh_synced"));
  EXPECT_EQ(server.count("POST", "/api/sync/boss-accounts/77/refresh-cookies"), 1u);
}

// ---- Page helpers against the chromium --------------------------------------

TEST_F(CookieHealthTest, PhoneAndNameAreReadFromThePersonalInfoFrame) {
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                     "text/html"));
  site.on("GET", "/web/chat/set/personal-information",
          FakeAnswer::text("<html><body><h1>设置</h1><iframe src=\"/frame\"></iframe></body></html>",
                           200, "text/html; charset=utf-8"));
  site.on("GET", "/frame",
          FakeAnswer::text("<html><body>手机号：138****5678<br>姓名： 张三 </body></html>", 200,
                           "text/html; charset=utf-8"));
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index?from=me",
                                       core::Deadline::after(testing::kPageGuard));
  loads_page = "personal-information";
  mark_document(tab);
  auto info = browser::extract_personal_info_via_page(address());
  EXPECT_EQ(info.phone, "138****5678");
  EXPECT_EQ(info.name, "张三");
  // The tab went back where it was.
  wait_navigated(tab, "/web/chat/index?from=me");
  EXPECT_EQ(site.count("GET", "/web/chat/index"), 2u);

  // A page that never shows the information: an empty reading after 16
  // tries, and the tab still goes back.
  waited.clear();
  site.on("GET", "/web/chat/set/personal-information",
          FakeAnswer::text("<html><body>loading</body></html>", 200, "text/html"));
  mark_document(tab);
  auto none = browser::extract_personal_info_via_page(address());
  EXPECT_TRUE(none.phone.empty());
  EXPECT_TRUE(none.name.empty());
  EXPECT_EQ(waited.size(), 16u);
  wait_navigated(tab, "/web/chat/index?from=me");
  close_tab(tab);

  EXPECT_TRUE(browser::extract_personal_info_via_page("http://127.0.0.1:1").phone.empty());
}

TEST_F(CookieHealthTest, SiteCookiesAreClearedAndSiteTabsReloaded) {
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                     "text/html"));
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index",
                                       core::Deadline::after(testing::kPageGuard));
  browser_holds(Json::array({cookie("wt2", "x"), cookie("zp_at", "y")}));
  EXPECT_EQ(browser::clear_zhipin_cookies_in_chrome(), 0);  // default Chrome offline
  EXPECT_EQ(browser::clear_zhipin_cookies_in_chrome(address()), 2);
  EXPECT_EQ(browser_value("wt2"), "");
  EXPECT_EQ(browser::clear_zhipin_cookies_in_chrome(address()), 0);
  mark_document(tab);
  EXPECT_EQ(browser::reload_zhipin_tabs(address()), 1);
  wait_navigated(tab, "/web/chat/index");
  close_tab(tab);
}

TEST_F(CookieHealthTest, ThePhoneIsFoundInTheSiteInterfaces) {
  default_chrome_is_chromium();
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                     "text/html"));
  site.on("GET", "/wapi/zpboss/h5/account/info", FakeAnswer::status_only(404));
  site.on("GET", "/wapi/zpboss/account/myInfo.json",
          FakeAnswer::json({{"zpData", {{"name", "x"}, {"mobile", "15912345678"}}}}));
  EXPECT_EQ(browser::extract_phone_via_api(), "");  // no site tab yet
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index",
                                       core::Deadline::after(testing::kPageGuard));
  EXPECT_EQ(browser::extract_phone_via_api(), "15912345678");
  close_tab(tab);
}

}  // namespace
}  // namespace korvana::testing
