// The local site-account operations against the headless chromium, a
// loopback fake site and a fake cloud server.
#include <gtest/gtest.h>

#include "src/browser/accounts/account_ops.hpp"
#include "tests/browser/accounts_fixture.hpp"

namespace korvana::testing {
namespace {

// Runs the account operations for real and checks each on up to four sides: the JSON answer, the
// stored row, the cookies left in the browser and the requests that reached the fake cloud server.
// Tests seed rows with account_row and cookies with browser_holds, then call the operation. Until
// default_chrome_is_chromium is called, operations that need a browser answer that CDP is not
// started, so several tests check that refusal first and only then bring the browser in. Cloud
// answers have to be registered on the server before the operation that asks for them.
class AccountOpsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                       "text/html"));
    site.on("GET", "/web/user/", FakeAnswer::text("<html><body>login</body></html>", 200,
                                                  "text/html"));
    // This page carries neither phone nor name, so a test that does not call personal_page ends up
    // with the placeholder phone.
    site.on("GET", "/web/chat/set/personal-information",
            FakeAnswer::text("<html><body>loading</body></html>", 200, "text/html"));
  }
  // Takes the place of the page registered in SetUp for the same path, so call it before the
  // operation that reads the page. The charset is spelled out because the text is Chinese and must
  // not be left to the browser's guess.
  void personal_page(const std::string& text) {
    site.on("GET", "/web/chat/set/personal-information",
            FakeAnswer::text("<html><body>" + text + "</body></html>", 200,
                             "text/html; charset=utf-8"));
  }
};

// The refusals come in the order of the checks: no Chrome, no cookies for the site, then cookies
// without a login token. Each step supplies just enough to reach the next one.
TEST_F(AccountOpsTest, AddingRefusesWithoutALoginAndStoresAPlaceholderPhone) {
  EXPECT_EQ(json_str(browser::add_account_from_current_chrome(5), "msg"),
            "Chrome CDP 未启动，请先打开 BOSS 登录页");
  default_chrome_is_chromium();
  EXPECT_EQ(json_str(browser::add_account_from_current_chrome(5), "msg"),
            "Chrome 中未找到 127.0.0.1 cookies，请先扫码登录");
  // One cookie gets past the "no cookies" check, but its name is none of wbg, wt2 and zp_at, so
  // the token check refuses it.
  browser_holds(Json::array({cookie("other", "1")}));
  EXPECT_EQ(json_str(browser::add_account_from_current_chrome(5), "msg"),
            "未检测到登录态 token（wbg/wt2/zp_at 至少 1 个），请确认已扫码登录成功");

  browser_holds(login("new"));
  // Recorded before as another owner's (adopted) login.
  browser::EnsureOptions adopt;
  adopt.cdp_url = browser::cdp_url();
  adopt.force_swap = true;
  ASSERT_EQ(browser::ensure(*ctx, 9, adopt).reason, "already_logged_in_reuse");
  server.on("POST", "/api/sync/boss-accounts/upload", FakeAnswer::json({{"ok", true}, {"id", 88}}));
  Json r = browser::add_account_from_current_chrome(5);
  // The new account's login: the record is inferred afresh, and now proves owner 5.
  EXPECT_EQ(browser::current_owner(browser::cdp_url()), std::nullopt);
  // No force_swap this time, unlike the adoption for owner 9: the login has to be matched to owner
  // 5 without being forced.
  browser::EnsureOptions own;
  own.cdp_url = browser::cdp_url();
  EXPECT_EQ(browser::ensure(*ctx, 5, own).reason, "same_owner_cache_hit");
  EXPECT_TRUE(browser::outbound_allowed(browser::cdp_url(), 5));
  ASSERT_TRUE(json_bool(r, "ok")) << r.dump();
  EXPECT_FALSE(json_bool(r, "phone_extracted"));
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows the
  // prefix differs and is not pinned.
  EXPECT_EQ(json_str(r, "phone").rfind("待识别_", 0), 0u);
  EXPECT_EQ(r["server_account_id"], 88);
  Json stored = row(json_int(r, "account_id"));
  EXPECT_EQ(stored["server_account_id"], 88);
  EXPECT_TRUE(stored["is_active"].get<bool>());
  Json upload = server.requests("POST", "/api/sync/boss-accounts/upload").at(0).json();
  EXPECT_EQ(upload["phone"], r["phone"]);
  EXPECT_EQ(upload["owner_user_id"], 5);
  EXPECT_EQ(upload["status"], "ok");
  EXPECT_EQ(upload["cookies"][0]["storeId"], "0");
  // The phone is taken from the answer because the placeholder is not known beforehand. The 1 is
  // the single login cookie and 88 is the id the fake upload returned.
  EXPECT_EQ(json_str(r, "msg"), "已保存账号 " + json_str(r, "phone") +
                                    "（1 条 cookies），已激活；已上云 server#88");
  EXPECT_TRUE(std::filesystem::exists(cookie_file()));
}

// Owner 5 and phone 13800000011 match the seeded row, so that row is reused: its id stays, while
// status, label and cookies are replaced.
TEST_F(AccountOpsTest, AddingTheSameOwnerAndPhoneUpdatesTheRow) {
  default_chrome_is_chromium();
  personal_page("手机号：13800000011<br>姓名：李四");
  int64_t old = account_row(5, "expired", login("old"), std::nullopt, false, "13800000011");
  browser_holds(login("fresh"));
  // The site tab the personal page is read in.
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index",
                                       core::Deadline::after(std::chrono::minutes(1)));
  loads_page = "personal-information";
  server.on("POST", "/api/sync/boss-accounts/upload", FakeAnswer::status_only(409));
  // The tab starts and ends on the same address, so the address alone could not show that it left
  // and came back. It is therefore marked before the call and waited for after it.
  mark_document(tab);
  Json r = browser::add_account_from_current_chrome(5);
  wait_navigated(tab, "/web/chat/index");
  ASSERT_TRUE(json_bool(r, "ok")) << r.dump();
  EXPECT_EQ(r["account_id"], old);
  EXPECT_EQ(r["name"], "李四");
  EXPECT_TRUE(json_bool(r, "phone_extracted"));
  // The cloud's 409 does not undo the local save: ok stays true and the failure is only appended
  // to the message. The text after the code is left open.
  EXPECT_NE(json_str(r, "msg").find("；⚠️ 云同步失败：server HTTP 409: "), std::string::npos) << r.dump();
  EXPECT_EQ(json_str(row(old), "status"), "ok");
  EXPECT_EQ(json_str(row(old), "label"), "李四");
  EXPECT_EQ(stored_copy(old)[0]["value"], "fresh");
  close_tab(tab);
}

TEST_F(AccountOpsTest, ALocalOnlyAccountIsActivatedByInjection) {
  int64_t id = account_row(5, "ok", login("mine"), std::nullopt, false);
  EXPECT_EQ(json_str(browser::activate_account(id), "msg"), "Chrome CDP 未启动");
  default_chrome_is_chromium();
  browser_holds(login("someone-else"));
  Json r = browser::activate_account(id);
  ASSERT_TRUE(json_bool(r, "ok")) << r.dump();
  // The one cookie cleared is "someone-else" and the one injected is "mine", so the browser is
  // emptied of the former login before the stored one goes in.
  EXPECT_EQ(json_int(r, "cleared"), 1);
  EXPECT_EQ(json_int(r, "injected"), 1);
  EXPECT_EQ(browser_value("wt2"), "mine");
  EXPECT_TRUE(row(id)["is_active"].get<bool>());
  EXPECT_EQ(json_str(r, "msg"), "已切换到账号 1385（清旧 1 条，注入 1 条，reload 0 个 tab）");
  EXPECT_TRUE(json_bool(browser::activate_account(id), "already_active"));
  // The plain repeat above stops at already_active. Passing true as the third argument goes past
  // that shortcut and reaches the restart path, which needs a server_account_id.
  EXPECT_EQ(json_str(browser::activate_account(id, std::nullopt, true), "msg"),
            "无 server_account_id（老 cookie.md 单 Chrome 路径不支持重启激活，请手动重启 launcher.command）");

  // Chrome is running by now, so the refusal can only come from the missing cookies. It also
  // changes the row, from ok to expired.
  int64_t empty = account_row(6, "ok", Json(), std::nullopt, false);
  EXPECT_EQ(json_str(browser::activate_account(empty), "msg"), "账号 cookies 为空，请重新扫码登录");
  EXPECT_EQ(json_str(row(empty), "status"), "expired");
  EXPECT_EQ(json_str(browser::activate_account(999), "msg"), "账号 #999 不存在");
}

TEST_F(AccountOpsTest, PhoneEditsAcceptFullAndMaskedNumbers) {
  int64_t id = account_row(5, "ok", Json());
  struct Case {
    std::string phone;
    bool ok;
  };
  // After trimming, a full number needs 11 digits starting with 1: 23812345678 and the ten-digit
  // 1381234567 fail. In a masked number the digits after the stars decide: two (138*56) and four
  // (138**6789) pass, one (138****5) and five (138**56789) do not, while one, two or four stars
  // are all accepted.
  for (const auto& c : {Case{"13812345678", true}, Case{" 138****5678 ", true}, Case{"138*56", true},
                        Case{"138**6789", true}, Case{"138**56789", false}, Case{"23812345678", false},
                        Case{"1381234567", false}, Case{"138****5", false}, Case{"abc", false}}) {
    Json r = browser::set_account_phone(id, c.phone);
    EXPECT_EQ(json_bool(r, "ok"), c.ok) << c.phone;
    if (!c.ok) {
      EXPECT_EQ(json_str(r, "msg"),
                "手机号格式不对：需 11 位完整号 (13812345678) 或 mask 格式 (138****5678)");
    }
  }
  // Blanks alone get the "empty" message, not the format one, so trimming comes before both
  // checks.
  EXPECT_EQ(json_str(browser::set_account_phone(id, "  "), "msg"), "手机号不能为空");
  EXPECT_EQ(json_str(browser::set_account_phone(999, "13812345678"), "msg"), "账号不存在");
  // An empty phone clears the column here, whereas set_account_phone refuses a blank one. The
  // label is trimmed, and a phone that is not empty still has to pass the format check, as "12"
  // below shows.
  Json info = browser::update_account_info(id, std::string(""), std::string(" 招聘一号 "));
  EXPECT_TRUE(json_bool(info, "ok"));
  EXPECT_EQ(json_str(row(id), "phone"), "");
  EXPECT_EQ(json_str(row(id), "label"), "招聘一号");
  EXPECT_FALSE(json_bool(browser::update_account_info(id, std::string("12"), std::nullopt), "ok"));
}

TEST_F(AccountOpsTest, StatusChangesByHand) {
  int64_t other = account_row(5, "ok", Json(), std::nullopt, false, "13800000001");
  int64_t id = account_row(5, "expired", Json(), std::nullopt, true, "13800000002");
  // This must run before the reset of the second account: both rows belong to owner 5, and
  // resetting one to ok archives the other.
  EXPECT_EQ(json_str(browser::clear_account_status(other), "msg"), "账号状态已是 ok，无需重置");
  EXPECT_EQ(json_str(browser::clear_account_status(id), "msg"), "已重置账号 13800000002 状态为 ok");
  EXPECT_EQ(json_str(row(other), "status"), "archived");
  EXPECT_EQ(json_str(browser::mark_account_expired(id), "msg"),
            "已标 13800000002 为 cookie 失效；请重新登录刷新");
  EXPECT_EQ(json_str(row(id), "status"), "expired");
  EXPECT_FALSE(row(id)["is_active"].get<bool>());
}

TEST_F(AccountOpsTest, StoppingAndDeletingClearTheDefaultChrome) {
  // Nothing is active yet, so the answer is already_idle even though no Chrome has been set up.
  EXPECT_TRUE(json_bool(browser::stop_active_account(5), "already_idle"));
  default_chrome_is_chromium();
  int64_t id = account_row(5, "ok", login("x"), 42, true, "13800000005");
  pooled(42, 1);  // its own Chrome is left as it was
  browser_holds(login("x"));
  Json r = browser::stop_active_account(5);
  EXPECT_EQ(json_str(r, "msg"), "已停止账号 13800000005，清空 Chrome 端 1 条 cookies");
  EXPECT_FALSE(row(id)["is_active"].get<bool>());
  EXPECT_EQ(browser_value(), "");

  // Stopping left the row inactive. It is set active again directly and a new login put in the
  // browser, so that deletion starts from an account in use and has a cookie to clear.
  storage::update(domains::hr::boss_accounts_table(), {{"is_active", true}},
                  storage::Where().eq("id", id));
  browser_holds(login("y"));
  EXPECT_EQ(json_str(browser::delete_account(id), "msg"), "已删除账号 13800000005");
  EXPECT_EQ(browser_value(), "");
  EXPECT_FALSE(storage::select_one(domains::hr::boss_accounts_table(), storage::Where().eq("id", id)));
}

TEST_F(AccountOpsTest, RefreshingCookiesStoresThemAndPushesToTheCloud) {
  default_chrome_is_chromium();
  int64_t other = account_row(5, "ok", Json(), std::nullopt, true, "13800000001");
  int64_t id = account_row(5, "expired", login("old"), std::nullopt, false, "13800000002");
  // The local row has no server id, so the refresh finds it in this list by owner 5 and phone
  // 13800000002. That gives 90, which becomes part of the push address.
  server.on("GET", "/api/sync/boss-accounts/mine",
            FakeAnswer::json({{"items", Json::array({{{"server_account_id", 90},
                                                      {"owner_user_id", 5},
                                                      {"phone", "13800000002"}}})}}));
  server.on("POST", "/api/sync/boss-accounts/90/refresh-cookies", FakeAnswer::json({{"ok", true}}));
  browser_holds(login("scanned"));
  Json r = browser::refresh_account_cookies(id);
  ASSERT_TRUE(json_bool(r, "ok")) << r.dump();
  EXPECT_EQ(json_str(r, "msg"), "已刷新「13800000002」cookies；已同步 server");
  EXPECT_EQ(json_str(row(id), "status"), "ok");
  EXPECT_TRUE(row(id)["is_active"].get<bool>());
  // As with a reset by hand, the owner's other account is archived once this one becomes ok.
  EXPECT_EQ(json_str(row(other), "status"), "archived");
  EXPECT_EQ(stored_copy(id)[0]["storeId"], "0");
  EXPECT_TRUE(row(id)["server_account_id"].is_null());  // used for this push only
  EXPECT_EQ(server.requests("POST", "/api/sync/boss-accounts/90/refresh-cookies").at(0).json()["phone"],
            "13800000002");

  // The scan has not finished: twelve readings one second apart.
  browser_holds(Json::array({cookie("other", "1")}));
  waited.clear();
  EXPECT_EQ(json_str(browser::refresh_account_cookies(id), "msg"),
            "未检测到登录态 token（wbg/wt2/zp_at 至少需要一个），请确认已扫码");
  // Twelve readings have eleven pauses between them. The list was cleared before the call so that
  // pauses from the earlier refresh are not counted.
  EXPECT_EQ(waited.size(), 11u);

  // A cloud account without a pool entry reads no Chrome.
  int64_t cloud = account_row(6, "ok", Json(), 61);
  // The default Chrome holds a valid login on purpose: if the operation fell back to it, account
  // 61 would be given someone else's cookies instead of this refusal.
  browser_holds(login("not-for-61"));
  EXPECT_EQ(json_str(browser::refresh_account_cookies(cloud), "msg"),
            "Chrome 中未找到 127.0.0.1 cookies，请先扫码登录");
}

TEST_F(AccountOpsTest, ThePhoneOfAnInactiveAccountIsNotRead) {
  // No Chrome is set up in this test, so the message about activation shows that the active flag
  // is checked first. The active account below gets further and fails on the connection.
  int64_t id = account_row(5, "ok", Json(), std::nullopt, false);
  EXPECT_EQ(json_str(browser::refresh_account_phone(id), "msg"),
            "只能在「使用中」的账号上刷新手机号（确保 Chrome 端就是它的登录态）。请先「切换激活」到这个账号。");
  int64_t active = account_row(6, "ok", Json());
  EXPECT_EQ(json_str(browser::refresh_account_phone(active), "msg").rfind("Chrome CDP 未启动 (", 0), 0u);
}

TEST_F(AccountOpsTest, PreparingANewLoginLogsTheBrowserOut) {
  EXPECT_EQ(json_str(browser::prepare_new_login(5), "msg"),
            "Chrome CDP 未启动，请先启动 Chrome（双击 launcher）");
  default_chrome_is_chromium();
  int64_t id = account_row(5, "ok", login("x"));
  browser_holds(login("x"));
  Json r = browser::prepare_new_login(5);
  EXPECT_EQ(json_str(r, "msg"), "已退出当前账号（清 1 条 Chrome cookies），请在 Chrome 用新账号扫码登录");
  EXPECT_EQ(json_int(r, "cleared_active"), 1);
  EXPECT_FALSE(row(id)["is_active"].get<bool>());
  // The login page is loaded by the browser, so its request is waited for instead of being
  // expected at once.
  EXPECT_TRUE(site.wait_for("GET", "/web/user/"));
}

TEST_F(AccountOpsTest, TheCookieStatusAndTheListing) {
  Json off = browser::cookie_status();
  EXPECT_FALSE(json_bool(off, "cdp_online"));
  EXPECT_EQ(json_str(off, "msg"), "CDP Chrome 未启动（点「打开 BOSS 登录页」会自动拉起）");
  default_chrome_is_chromium();
  browser_holds(login("x"));
  Json on = browser::cookie_status();
  EXPECT_TRUE(json_bool(on, "logged_in"));
  EXPECT_EQ(json_str(on, "msg"), "已登录（1 条 cookies）");
  EXPECT_EQ(json_str(on["cookie_source"], "scope"), "legacy");

  iso_->env().unset("SYNC_SERVER_URL");
  int64_t id = account_row(5, "ok", login("x"), 42);
  // The pool entry carries the same server id, 42, as the row, which is what in_use reports below.
  pooled(42);
  Json list = browser::list_accounts();
  EXPECT_TRUE(json_bool(list, "ok"));
  EXPECT_EQ(list["active_id"], id);
  ASSERT_EQ(list["accounts"].size(), 1u);
  EXPECT_TRUE(list["accounts"][0]["in_use"].get<bool>());
  // The row was stored with a login, so a missing key means the listing leaves the cookies out.
  EXPECT_FALSE(list["accounts"][0].contains("cookie_json"));
}

TEST_F(AccountOpsTest, RestoringNeedsACloudAccount) {
  int64_t local = account_row(5, "ok", login("x"));
  EXPECT_EQ(json_str(browser::restore_account_session(local), "msg"),
            "该账号没有 server_account_id，无法走云端 cookie 恢复，请重新扫码登录");
  EXPECT_EQ(json_str(browser::restore_account_session(999), "msg"), "账号 #999 不存在");
  EXPECT_EQ(json_str(browser::prepare_account_login(999), "msg"), "账号 #999 不存在");
  // Unlike restoring, preparing a login accepts an account without a server id and gets as far as
  // the Chrome check.
  EXPECT_EQ(json_str(browser::prepare_account_login(local), "msg"),
            "Chrome CDP 未启动，请先启动 Chrome（双击 launcher）");
}

}  // namespace
}  // namespace korvana::testing
