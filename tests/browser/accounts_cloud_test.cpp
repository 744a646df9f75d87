// The client's half of the cloud account sync against a loopback fake of
// the server: pushing fresh logins from pooled Chromes, pulling the user's
// accounts into the local table, and probing the pool's logins.
#include <gtest/gtest.h>

#include "tests/browser/accounts_fixture.hpp"

namespace korvana::testing {
namespace {

using browser::login_fingerprint;
using browser::sync_fresh_logins_to_cloud;
using browser::sync_my_cloud_accounts;

TEST(LoginFingerprint, OnlyLoginKeysCountAndOrderDoesNot) {
  Json a = Json::array({{{"name", "wt2"}, {"value", "1"}}, {{"name", "zp_at"}, {"value", "2"}},
                        {{"name", "other"}, {"value", "x"}}});
  Json b = Json::array({{{"name", "zp_at"}, {"value", "2"}}, {{"name", "wt2"}, {"value", "1"}}});
  EXPECT_EQ(login_fingerprint(a), login_fingerprint(b));
  EXPECT_EQ(login_fingerprint(b).size(), 64u);
  EXPECT_NE(login_fingerprint(a), login_fingerprint(Json::array({{{"name", "wt2"}, {"value", "9"}}})));
  EXPECT_EQ(login_fingerprint(Json::array({{{"name", "other"}, {"value", "x"}}})), "");
}

class CloudSyncTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    server.on("POST", "/api/sync/boss-accounts/{id}/refresh-cookies", FakeAnswer::json({{"ok", true}}));
  }
  void serve_mine(const Json& items) {
    server.on("GET", "/api/sync/boss-accounts/mine",
              FakeAnswer::json({{"ok", true}, {"owner_user_id", 7}, {"items", items}}));
  }
  static Json item(int64_t sid, int64_t owner, const std::string& phone, const std::string& status,
                   const Json& label = "hr") {
    return {{"server_account_id", sid}, {"phone", phone}, {"label", label}, {"status", status},
            {"owner_user_id", owner}};
  }
  std::vector<Json> rows() {
    storage::SelectOptions o;
    o.order_by = "id";
    return storage::select(domains::hr::boss_accounts_table(), storage::Where(), o);
  }
};

TEST_F(CloudSyncTest, AFreshLoginInAPooledChromeIsPushedOnce) {
  int64_t id = account_row(7, "ok", Json(), 42, true, "13800000042");
  account_row(8, "ok", Json(), 43);  // no Chrome of its own here
  account_row(9, "ok", Json());      // local only
  pooled(42);
  default_chrome_is_chromium();  // never read for account 43
  browser_holds(login("fresh"));

  EXPECT_EQ(sync_fresh_logins_to_cloud(), Json({{"ok", true}, {"pushed", 1}, {"skipped", 0}}));
  auto pushes = server.requests("POST", "/api/sync/boss-accounts/42/refresh-cookies");
  ASSERT_EQ(pushes.size(), 1u);
  Json body = pushes[0].json();
  EXPECT_EQ(body["phone"], "13800000042");
  EXPECT_EQ(body["cookies"][0]["value"], "fresh");
  EXPECT_EQ(body["cookies"][0]["storeId"], "0");  // exported form
  EXPECT_EQ(pushes[0].header("Authorization"), "Bearer akt_test_token");
  EXPECT_EQ(stored_copy(id)[0]["value"], "fresh");
  EXPECT_EQ(server.count("POST", "/api/sync/boss-accounts/43/refresh-cookies"), 0u);

  // The same login again: skipped; after a restart: pushed once more.
  EXPECT_EQ(sync_fresh_logins_to_cloud(), Json({{"ok", true}, {"pushed", 0}, {"skipped", 1}}));
  browser::reset_cloud_accounts_state_for_tests();
  EXPECT_EQ(json_int(sync_fresh_logins_to_cloud(), "pushed"), 1);
}

TEST_F(CloudSyncTest, AFailedPushIsOfferedAgain) {
  account_row(7, "ok", Json(), 42);
  pooled(42);
  browser_holds(login("fresh"));
  server.on("POST", "/api/sync/boss-accounts/{id}/refresh-cookies",
            {FakeAnswer::status_only(409), FakeAnswer::json({{"ok", true}})});
  {
    LogCapture logs;
    EXPECT_EQ(json_int(sync_fresh_logins_to_cloud(), "pushed"), 0);
    EXPECT_TRUE(logs.has("[cloud_sync] server#42 推云端失败 HTTP 409")) << logs.text();
  }
  EXPECT_EQ(json_int(sync_fresh_logins_to_cloud(), "pushed"), 1);

  // No login in the Chrome: nothing to push, nothing counted.
  browser_holds(Json::array({cookie("other", "1")}));
  EXPECT_EQ(sync_fresh_logins_to_cloud(), Json({{"ok", true}, {"pushed", 0}, {"skipped", 0}}));
}

TEST_F(CloudSyncTest, CookiesAreNeverSentToAPlainRemoteAddress) {
  EXPECT_TRUE(browser::push_login_to_cloud(42, "", login("x")));
  EXPECT_EQ(server.count("POST", "/api/sync/boss-accounts/42/refresh-cookies"), 1u);
  iso_->env().set("SYNC_SERVER_URL", "http://hr.example.com");
  EXPECT_FALSE(browser::push_login_to_cloud(42, "", login("x")));
  iso_->env().unset("AGENT_TOKEN");
  iso_->env().set("SYNC_SERVER_URL", server.base_url());
  EXPECT_FALSE(browser::push_login_to_cloud(42, "", login("x")));
  EXPECT_EQ(server.count("POST", "/api/sync/boss-accounts/42/refresh-cookies"), 1u);
}

TEST_F(CloudSyncTest, ThePullWritesReconcilesAndSkips) {
  serve_mine(Json::array({item(70, 7, "13800000070", "ok"), item(71, 8, "", "expired", nullptr)}));
  Json r = sync_my_cloud_accounts(true);
  EXPECT_EQ(r, Json({{"ok", true}, {"fetched", 2}, {"written", 2}, {"reconciled", 0},
                     {"merged", 0}, {"demoted", 0}, {"skipped", 0}}));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["server_account_id"], 70);
  EXPECT_EQ(all[0]["label"], "hr");
  EXPECT_FALSE(all[0]["is_active"].get<bool>());
  EXPECT_EQ(all[1]["status"], "expired");
  EXPECT_EQ(all[1]["label"], "");

  // Unchanged items are skipped; a changed status or label is reconciled,
  // and a label the item does not carry is left alone.
  Json r2 = sync_my_cloud_accounts(true);
  EXPECT_EQ(json_int(r2, "skipped"), 2);
  serve_mine(Json::array({item(70, 7, "", "ok", "renamed"), item(71, 8, "", "archived", nullptr)}));
  Json r3 = sync_my_cloud_accounts(true);
  EXPECT_EQ(json_int(r3, "reconciled"), 2);
  all = rows();
  EXPECT_EQ(all[0]["label"], "renamed");
  EXPECT_EQ(all[0]["phone"], "13800000070");  // an empty phone keeps the row's
  EXPECT_EQ(all[1]["status"], "archived");
  EXPECT_EQ(all[1]["label"], "");
}

TEST_F(CloudSyncTest, ALocalRowWithTheSamePhoneIsMergedNotDuplicated) {
  int64_t old = account_row(7, "ok", login("keep"), std::nullopt, true, "13800000070");
  serve_mine(Json::array({item(70, 7, "13800000070", "ok")}));
  LogCapture logs;
  Json r = sync_my_cloud_accounts(true);
  EXPECT_EQ(json_int(r, "merged"), 1) << r.dump();
  EXPECT_EQ(json_int(r, "written"), 0);
  EXPECT_EQ(json_int(r, "demoted"), 0);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(row(old)["server_account_id"], 70);
  EXPECT_TRUE(row(old)["is_active"].get<bool>());   // never touched by the pull
  EXPECT_EQ(stored_copy(old)[0]["value"], "keep");  // nor the cookie copy
  EXPECT_TRUE(logs.has("MERGE: 反向写 server_id=70 到老 BossAccount #" + std::to_string(old) +
                       " (owner=7 phone=13800000070 server_id 之前=None)"))
      << logs.text();
}

TEST_F(CloudSyncTest, TheOwnersOtherLiveRowsAreArchivedBeforeTheLiveOneArrives) {
  struct Case {
    const char* what;
    std::optional<int64_t> local_sid;
  };
  for (const Case& c : {Case{"older server account", 5}, Case{"local-only row", std::nullopt}}) {
    exec_sql("DELETE FROM boss_accounts");
    int64_t stale = account_row(7, "ok", Json(), c.local_sid, true, "13900000001");
    serve_mine(Json::array({item(7, 7, "13800000007", "ok")}));
    Json r = sync_my_cloud_accounts(true);
    EXPECT_TRUE(json_bool(r, "ok")) << c.what << r.dump();
    EXPECT_EQ(json_int(r, "demoted"), 1) << c.what;
    EXPECT_EQ(json_int(r, "written"), 1) << c.what;
    EXPECT_EQ(json_str(row(stale), "status"), "archived") << c.what;
    EXPECT_FALSE(row(stale)["is_active"].get<bool>()) << c.what;
  }
  // An owner without a live server account: a new live row without a server
  // id still archives the owner's live row that has one.
  exec_sql("DELETE FROM boss_accounts");
  int64_t with_sid = account_row(8, "ok", Json(), 5, false, "13900000003");
  serve_mine(Json::array({{{"phone", "13900000009"}, {"status", "ok"}, {"owner_user_id", 8}}}));
  Json r = sync_my_cloud_accounts(true);
  EXPECT_EQ(json_int(r, "written"), 1) << r.dump();
  EXPECT_EQ(json_int(r, "demoted"), 1);
  EXPECT_EQ(json_str(row(with_sid), "status"), "archived");
}

TEST_F(CloudSyncTest, ThePullIsThrottledOnlyAfterASuccess) {
  server.on("GET", "/api/sync/boss-accounts/mine",
            {FakeAnswer::status_only(502), FakeAnswer::text("not json", 200),
             FakeAnswer::json({{"ok", true}, {"items", Json::array()}})});
  EXPECT_EQ(sync_my_cloud_accounts(), Json({{"ok", false}, {"reason", "server HTTP 502"}}));
  Json broken = sync_my_cloud_accounts();
  EXPECT_EQ(json_str(broken, "reason").rfind("request failed: ", 0), 0u) << broken.dump();
  EXPECT_TRUE(json_bool(sync_my_cloud_accounts(), "ok"));
  EXPECT_EQ(sync_my_cloud_accounts(), Json({{"ok", true}, {"skipped", "throttled"}}));
  EXPECT_EQ(server.count("GET", "/api/sync/boss-accounts/mine"), 3u);
  EXPECT_EQ(json_int(sync_my_cloud_accounts(true), "fetched"), 0);
  EXPECT_EQ(server.count("GET", "/api/sync/boss-accounts/mine"), 4u);
  // Sixty seconds later the next one runs.
  core::ManualClock clock(core::now_utc() + std::chrono::seconds(61));
  core::ClockOverride over([&] { return clock.now(); });
  EXPECT_TRUE(json_bool(sync_my_cloud_accounts(), "ok"));
  EXPECT_EQ(server.count("GET", "/api/sync/boss-accounts/mine"), 5u);

  iso_->env().unset("AGENT_TOKEN");
  EXPECT_EQ(sync_my_cloud_accounts(true),
            Json({{"ok", false}, {"reason", "SYNC_SERVER_URL / AGENT_TOKEN 未配置"}}));
}

TEST_F(CloudSyncTest, AFailedCommitChangesNothing) {
  int64_t stale = account_row(7, "ok", Json(), 5, true, "13900000001");
  exec_sql(
      "CREATE TRIGGER cloud_pull_fail BEFORE INSERT ON boss_accounts "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  serve_mine(Json::array({item(7, 7, "13800000007", "ok")}));
  LogCapture logs;
  Json r = sync_my_cloud_accounts(true);
  EXPECT_FALSE(json_bool(r, "ok"));
  EXPECT_EQ(json_str(r, "reason").rfind("commit failed: ", 0), 0u) << r.dump();
  EXPECT_EQ(json_int(r, "fetched"), 1);
  EXPECT_EQ(json_str(row(stale), "status"), "ok");  // the demotion was rolled back
  EXPECT_TRUE(logs.has("[sync_my_cloud_accounts] commit 失败(已回滚, 本机未改)"));
  exec_sql("DROP TRIGGER cloud_pull_fail");
  // A failed pull does not throttle.
  EXPECT_TRUE(json_bool(sync_my_cloud_accounts(), "ok"));
}

TEST_F(CloudSyncTest, TheProbeTellsLoggedInFromLoggedOutAndFromUnreadable) {
  pooled(42);                        // the chromium
  pooled(43, 1);                     // says alive, but cannot be read
  pooled(44, std::nullopt, false);   // endpoint down: absent
  browser_holds(login("in"));
  auto states = browser::probe_login_states();
  EXPECT_EQ(states, (std::map<int64_t, std::string>{{42, "in_use"}, {43, "error"}}));
  EXPECT_EQ(browser::probe_in_use_sids(), std::set<int64_t>{42});
  browser_holds(Json::array({cookie("other", "1")}));
  EXPECT_EQ(browser::probe_login_states().at(42), "logged_out");

  pool.clear();
  browser::AccountHost failing;
  failing.list_pool = []() -> std::vector<browser::ActiveChrome> {
    throw std::runtime_error("pool file unreadable");
  };
  browser::set_account_host_for_tests(failing);
  LogCapture logs;
  EXPECT_TRUE(browser::probe_login_states().empty());
  EXPECT_TRUE(logs.has("[probe_login_states] 探测失败(降级:本轮无 login 真态): pool file unreadable"));
}

}  // namespace
}  // namespace korvana::testing
