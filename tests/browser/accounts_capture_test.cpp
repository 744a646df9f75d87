// The controlled Chrome, the login page and cookie capture: conversions and
// paste imports as tables, the cookie file, and the operations against the
// headless chromium and a loopback fake site.
#include <gtest/gtest.h>

#include <cmath>

#include "src/core/clock.hpp"

#include "tests/browser/accounts_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using browser::cut_cookie_array;
using browser::normalize_imported_cookies;
using browser::to_cookie_md_format;

// ---- Conversions -----------------------------------------------------------

TEST(CookieConversion, CapturedCookiesBecomeExportRecords) {
  Json browser_cookies = Json::array(
      {{{"name", "wt2"}, {"value", "v"}, {"domain", ".zhipin.com"}, {"path", "/web"},
        {"expires", 1900000000.5}, {"secure", true}, {"httpOnly", true}},
       {{"name", "s"}, {"value", ""}, {"domain", "www.zhipin.com"}, {"expires", -1}},
       {{"name", "n"}, {"domain", "zhipin.com"}}});
  Json out = to_cookie_md_format(browser_cookies);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].dump(),
            R"({"domain":".zhipin.com","name":"wt2","path":"/web","value":"v","secure":true,)"
            R"("httpOnly":true,"session":false,"hostOnly":false,"storeId":"0",)"
            R"("sameSite":"unspecified","expirationDate":1900000000.5})");
  EXPECT_TRUE(out[1]["session"].get<bool>());
  EXPECT_FALSE(out[1].contains("expirationDate"));
  EXPECT_EQ(out[1]["path"], "/");
  EXPECT_EQ(out[2]["value"], "");
}

TEST(CookieConversion, PastedItemsAreNormalisedAndForeignOnesDropped) {
  EnvGuard env;
  env.set("BOSS_WEB_ORIGIN", "https://www.zhipin.com");
  struct Case {
    const char* what;
    Json item;
    bool kept;
    Json expect;  // keys checked when kept
  };
  const std::vector<Case> cases = {
      {"site cookie", {{"domain", ".zhipin.com"}, {"name", "wt2"}, {"value", "a"}}, true,
       {{"path", "/"}, {"storeId", "0"}, {"sameSite", "unspecified"}, {"session", false}}},
      {"empty value kept", {{"domain", "zhipin.com"}, {"name", "x"}, {"value", ""}}, true,
       {{"value", ""}}},
      {"Firefox host key", {{"Host raw", "https://www.zhipin.com/"}, {"name", "x"}, {"value", "1"}},
       false, nullptr},
      {"subdomain", {{"domain", "www.zhipin.com"}, {"name", "x"}, {"value", "1"}, {"HttpOnly", true}},
       true, {{"httpOnly", true}}},
      {"no name", {{"domain", ".zhipin.com"}, {"value", "1"}}, false, nullptr},
      {"no value", {{"domain", ".zhipin.com"}, {"name", "x"}}, false, nullptr},
      {"other site", {{"domain", ".example.com"}, {"name", "x"}, {"value", "1"}}, false, nullptr},
      {"look-alike domain", {{"domain", "evilzhipin.com"}, {"name", "x"}, {"value", "1"}}, false,
       nullptr},
      {"suffix trick", {{"domain", "zhipin.com.evil.net"}, {"name", "x"}, {"value", "1"}}, false,
       nullptr},
      {"not a map", Json("wt2=1"), false, nullptr},
      {"expires only",
       {{"domain", ".zhipin.com"}, {"name", "x"}, {"value", "1"}, {"expires", 1900000000},
        {"session", true}},
       true, {{"expirationDate", 1900000000}, {"session", false}}},
      {"unreadable expiry keeps session",
       {{"domain", ".zhipin.com"}, {"name", "x"}, {"value", "1"}, {"expirationDate", "soon"},
        {"session", true}},
       true, {{"session", true}}},
      {"non-positive expiry",
       {{"domain", ".zhipin.com"}, {"name", "x"}, {"value", "1"}, {"expirationDate", 0}}, true,
       {{"session", false}}},
      {"sameSite kept", {{"domain", ".zhipin.com"}, {"name", "x"}, {"value", "1"}, {"sameSite", "lax"}},
       true, {{"sameSite", "lax"}}},
  };
  for (const auto& c : cases) {
    Json out = normalize_imported_cookies(Json::array({c.item}));
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.what;
    if (!c.kept) continue;
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(out[0][k], v) << c.what << " " << k;
    if (!c.expect.contains("expirationDate")) {
      EXPECT_FALSE(out[0].contains("expirationDate")) << c.what;
    }
  }
}

TEST(CookieConversion, TheArrayIsCutOutOfSurroundingText) {
  EXPECT_EQ(cut_cookie_array("```json\n[ {\"a\":1} ]\n```").value_or(""), "[ {\"a\":1} ]");
  EXPECT_EQ(cut_cookie_array("x [1] y [\n{\"a\":[1]}\n] z").value_or(""), "[\n{\"a\":[1]}\n]");
  EXPECT_FALSE(cut_cookie_array("[1, 2]").has_value());
  EXPECT_FALSE(cut_cookie_array("{\"cookies\": []}").has_value());
}

// ---- Imports and the cookie file -------------------------------------------

TEST_F(AccountsTest, PastesAreImportedOrRefusedWithTheirMessage) {
  const std::string good = R"([{"domain":"127.0.0.1","name":"wt2","value":"tok"}])";
  struct Case {
    const char* what;
    Json input;
    bool ok;
    std::string msg_part;
  };
  const std::vector<Case> cases = {
      {"fenced", Json("```json\n" + good + "\n```"), true, "已导入 1 条 cookie（含登录态 wt2）"},
      {"text around", Json("copied: " + good + " -- end"), true, "已导入 1 条"},
      {"cookies key", Json("{\"cookies\": " + good + "}"), true, "已导入 1 条"},
      {"data key", Json{{"data", Json::parse(good)}}, true, "已导入 1 条"},
      {"list argument", Json::parse(good), true, "已导入 1 条"},
      {"single object", Json(R"({"domain":"127.0.0.1","name":"wt2","value":"tok"})"), false,
       "未找到 127.0.0.1 域名的有效 cookie，请确认导出来源是 BOSS 站点"},
      {"number", Json("42"), false, "格式错误：顶层应为 JSON 数组（cookies 列表）"},
      {"text", Json("\"abc\""), false, "格式错误：顶层应为 JSON 数组（cookies 列表）"},
      {"empty", Json("   "), false, "粘贴内容为空"},
      {"broken", Json("{oops"), false, "JSON 解析失败："},
      {"no login cookie", Json(R"([{"domain":"127.0.0.1","name":"other","value":"1"}])"), false,
       "缺少登录态 cookie（wbg/wt2/zp_at 至少需要一个），请确认导出时已登录"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(cookie_file());
    Json r = browser::import_cookies_from_json(c.input);
    EXPECT_EQ(json_bool(r, "ok"), c.ok) << c.what << ": " << r.dump();
    EXPECT_NE(json_str(r, "msg").find(c.msg_part), std::string::npos) << c.what << ": " << r.dump();
    EXPECT_EQ(std::filesystem::exists(cookie_file()), c.ok) << c.what;
  }
  // Chrome is offline here: the import still counts, and says so.
  Json r = browser::import_cookies_from_json(Json(good));
  EXPECT_EQ(json_str(r, "msg"),
            "已导入 1 条 cookie（含登录态 wt2）；Chrome CDP 未启动，下次开 Chrome 时会自动用 cookie.md");
  EXPECT_TRUE(json_bool(r["chrome_inject"], "skipped"));
  EXPECT_EQ(r["key_tokens"], Json::array({"wt2"}));
}

TEST_F(AccountsTest, ABrokenPasteNamesTheCharacterPosition) {
  Json r = browser::import_cookies_from_json(Json("[{\"名\": x}]"));
  EXPECT_FALSE(json_bool(r, "ok"));
  EXPECT_NE(json_str(r, "msg").find("（位置 7）"), std::string::npos) << r.dump();
}

TEST_F(AccountsTest, EachWriteKeepsThePreviousFileAsBackupOwnerOnly) {
  browser::write_cookie_file(Json::array({{{"name", "first"}, {"value", "中文"}}}));
  browser::write_cookie_file(Json::array({{{"name", "second"}}}));
  const std::string first = read_file(root_.path() / "cookie.md.bak");
  EXPECT_NE(first.find("first"), std::string::npos);
  EXPECT_NE(first.find("中文"), std::string::npos);  // not escaped
  EXPECT_NE(first.find("\n  {\n    \"name\""), std::string::npos);  // two-space indent
  EXPECT_NE(read_file(cookie_file()).find("second"), std::string::npos);
  EXPECT_EQ(file_mode(cookie_file()), 0600u);
  EXPECT_EQ(file_mode(root_.path() / "cookie.md.bak"), 0600u);
  // The file readers of the cookie loader accept what was written.
  EXPECT_EQ(browser::read_cookie_file(cookie_file())[0]["name"], "second");
}

// ---- Starting the default Chrome -------------------------------------------

TEST_F(AccountsTest, StartingTheDefaultChromeAnswersEachOutcome) {
  // No program on a client, then on a process without a browser.
  Json r = browser::ensure_cdp_chrome();
  EXPECT_EQ(r, Json({{"ok", false}, {"msg", "找不到 Chrome 浏览器，请先安装 Google Chrome"}}));
  iso_->env().set("LOCAL_BROWSER_AVAILABLE", "Off");
  iso_->env().set("CLOUD_WEB_ORIGIN", "https://hr.example.com");
  r = browser::ensure_cdp_chrome();
  EXPECT_TRUE(json_bool(r, "remote"));
  EXPECT_EQ(json_str(r, "msg"),
            "这里是服务器端（hr.example.com），本身没有 BOSS 浏览器。请在本机 webapp"
            "（http://localhost:8765）上完成 BOSS 登录。");

  // Started but never ready: 16 tests 0.5 s apart, and the log is named.
  chrome_program = "/opt/chrome";
  iso_->env().set("WEB_PORT", "8799");
  r = browser::ensure_cdp_chrome();
  EXPECT_FALSE(json_bool(r, "ok"));
  EXPECT_EQ(json_str(r, "msg"), "Chrome 启动了但 CDP 8 秒内未就绪，看 " + spawn_log);
  EXPECT_EQ(spawn_log, (iso_->data_root() / "chrome_cdp.log").string());
  EXPECT_EQ(waited.size(), 16u);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{
                            "/opt/chrome", "--remote-debugging-port=9222",
                            "--remote-allow-origins=http://localhost:8799,http://127.0.0.1:8799",
                            "--user-data-dir=" + (iso_->data_root() / "chrome-profile").string(),
                            "--no-first-run", "--no-default-browser-check", "--no-proxy-server"}));
  EXPECT_TRUE(std::filesystem::is_directory(iso_->data_root() / "chrome-profile"));

  // Ready on the third test.
  waited.clear();
  on_spawn = [this] { default_chrome_is_chromium(); };
  iso_->env().set("CHROME_CDP_URL", "http://127.0.0.1:1");
  r = browser::ensure_cdp_chrome();
  EXPECT_EQ(r, Json({{"ok", true}, {"msg", "已自动启动 CDP Chrome"}}));
  EXPECT_EQ(waited.size(), 1u);
  EXPECT_EQ(browser::ensure_cdp_chrome(), Json({{"ok", true}, {"msg", "CDP Chrome 已在线"}}));

  on_spawn = [] { throw std::runtime_error("no such file"); };
  iso_->env().set("CHROME_CDP_URL", "http://127.0.0.1:1");
  EXPECT_EQ(json_str(browser::ensure_cdp_chrome(), "msg"), "启动 Chrome 失败: no such file");
}

TEST_F(AccountsTest, ALivePooledChromeCountsAsOnline) {
  EXPECT_FALSE(browser::cdp_online());
  pooled(42, 1, /*cdp_alive=*/true);
  EXPECT_TRUE(browser::cdp_online());
  pool[0].pid_alive = false;
  EXPECT_FALSE(browser::cdp_online());
}

// ---- Against the chromium ---------------------------------------------------

TEST_F(AccountsTest, ImportSetsTheCookiesIntoChromeAndReloadsSiteTabs) {
  default_chrome_is_chromium();
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                     "text/html"));
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index",
                                       core::Deadline::after(testing::kPageGuard));
  // Chrome keeps expiries up to 400 days ahead.
  const double expiry = std::floor(core::epoch_seconds()) + 30 * 86400;
  Json paste = Json::array({{{"domain", "127.0.0.1"}, {"name", "wt2"}, {"value", "fresh"},
                             {"sameSite", " LAX "}, {"expirationDate", expiry}}});
  mark_document(tab);
  // The default Chrome was recorded as holding owner 9's login (adopted).
  browser_holds(login("old"));
  browser::EnsureOptions adopt;
  adopt.cdp_url = browser::cdp_url();
  adopt.force_swap = true;
  ASSERT_EQ(browser::ensure(*ctx, 9, adopt).reason, "already_logged_in_reuse");
  Json r = browser::import_cookies_from_json(paste);
  wait_navigated(tab, "/web/chat/index");
  // It holds the imported login now: the record is gone, to be inferred again.
  EXPECT_EQ(browser::current_owner(browser::cdp_url()), std::nullopt);
  close_tab(tab);
  ASSERT_TRUE(json_bool(r, "ok")) << r.dump();
  EXPECT_EQ(json_str(r, "msg"),
            "已导入 1 条 cookie（含登录态 wt2）；并已注入到 Chrome，BOSS 登录态立即生效");
  EXPECT_GE(json_int(r["chrome_inject"], "reloaded"), 1);
  EXPECT_EQ(browser_value("wt2"), "fresh");
  for (const auto& c : ctx->cookies(patience())) {
    if (json_str(c, "name") != "wt2") continue;
    EXPECT_EQ(json_str(c, "sameSite"), "Lax");
    EXPECT_NEAR(json_num(c, "expires"), expiry, 1.0);
  }
}

TEST_F(AccountsTest, SavingWritesTheFileAndThePrimaryUsersActiveAccount) {
  default_chrome_is_chromium();
  // Nothing of the site in Chrome, then no login cookie.
  Json r = browser::save_cookies();
  EXPECT_EQ(json_str(r, "msg"), "Chrome 中未找到 127.0.0.1 的 cookies，请先在 Chrome 里登录");
  browser_holds(Json::array({cookie("other", "1")}));
  r = browser::save_cookies();
  EXPECT_EQ(json_str(r, "msg"),
            "未检测到登录态 cookies（{'wbg', 'wt2', 'zp_at'}），请确认已扫码登录成功");
  EXPECT_FALSE(std::filesystem::exists(cookie_file()));

  write_file(iso_->data_root() / "primary_user_id", "7");
  link::reset_device_caches_for_tests();
  int64_t mine = account(7, Json::array());
  browser_holds(Json::array({cookie("wt2", "one"), cookie("other", "1")}));
  r = browser::save_cookies();
  ASSERT_TRUE(json_bool(r, "ok")) << r.dump();
  EXPECT_EQ(json_str(r, "msg"), "已保存 2 条 cookies 到 cookie.md + DB");
  EXPECT_TRUE(json_bool(r, "db_written"));
  EXPECT_EQ(r["key_tokens"], Json::array({"wt2"}));
  // The account keeps the browser's own form; the file the exported form.
  Json copy = stored_copy(mine);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy[0].contains("expires"));
  Json file = Json::parse(read_file(cookie_file()));
  EXPECT_TRUE(file[0].contains("storeId"));

  // Again: the first file survives as the backup.
  browser_holds(Json::array({cookie("wt2", "two")}));
  r = browser::save_cookies();
  EXPECT_NE(read_file(root_.path() / "cookie.md.bak").find("\"one\""), std::string::npos);
  EXPECT_NE(read_file(cookie_file()).find("\"two\""), std::string::npos);
}

TEST_F(AccountsTest, WithoutARecordedUserTheAccountOfOwnerOneIsWritten) {
  default_chrome_is_chromium();
  iso_->env().unset("SYNC_SERVER_URL");
  int64_t one = account(1, Json::array());
  browser_holds(login("tok"));
  Json r = browser::save_cookies();
  EXPECT_TRUE(json_bool(r, "db_written")) << r.dump();
  EXPECT_EQ(stored_copy(one)[0]["value"], "tok");
}

TEST_F(AccountsTest, WithOnlyAPooledChromeTheDefaultChromeOperationsFail) {
  pooled(42, 1);
  Json saved = browser::save_cookies();
  EXPECT_FALSE(json_bool(saved, "ok"));
  EXPECT_EQ(json_str(saved, "msg").rfind("保存失败: ", 0), 0u) << saved.dump();
  EXPECT_FALSE(json_bool(browser::reset_overlay_killer(), "ok"));
  Json imported = browser::import_cookies_from_json(login("x"));
  EXPECT_TRUE(json_bool(imported, "ok"));
  EXPECT_NE(json_str(imported, "msg").find("；但注入 Chrome 失败：注入 Chrome 失败: "),
            std::string::npos)
      << imported.dump();
  EXPECT_TRUE(std::filesystem::exists(cookie_file()));
}

TEST_F(AccountsTest, TheLoginPageReusesTheSiteTabAndInstallsTheOverlayScript) {
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                     "text/html"));
  site.on("GET", "/web/user/", FakeAnswer::text("<html><body>login</body></html>", 200,
                                                "text/html"));
  auto limit = [] { return core::Deadline::after(testing::kPageGuard); };
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index", limit());
  const size_t before = shared_browser().page_targets(limit()).size();

  Json r = browser::open_login_page(address());
  EXPECT_EQ(json_str(r, "msg"), "已在 Chrome 中打开 BOSS 登录页，请扫码登录");
  ASSERT_TRUE(site.wait_for("GET", "/web/user/"));
  EXPECT_EQ(site.requests("GET", "/web/user/").at(0).query, "ka=header-login");
  EXPECT_EQ(shared_browser().page_targets(limit()).size(), before);
  EXPECT_TRUE(wait_until([&] {
    return tab.evaluate("() => window.__boss_overlay_killer__ === true", Json::array(), limit()) == Json(true);
  }));

  Json all = browser::inject_overlay_killer_to_all_zhipin_tabs(address());
  EXPECT_TRUE(json_bool(all, "ok"));
  EXPECT_GE(json_int(all, "total"), 1);
  close_tab(tab);

  // An address that does not answer.
  Json down = browser::open_login_page("http://127.0.0.1:1");
  EXPECT_EQ(json_str(down, "msg").rfind("目标 Chrome CDP 未启动 (http://127.0.0.1:1): ", 0), 0u);
  site.on("GET", "/json/version", FakeAnswer::status_only(500));
  Json not_ready = browser::open_login_page(site.base_url());
  EXPECT_EQ(json_str(not_ready, "msg"), "目标 Chrome CDP 未就绪 (" + site.base_url() + ")");
}

TEST_F(AccountsTest, ResetWithoutSiteTabsChangesNothing) {
  default_chrome_is_chromium();
  Json r = browser::reset_overlay_killer();
  EXPECT_EQ(r, Json({{"ok", true}, {"closed", 0}, {"opened", 0}, {"msg", "没有 zhipin tab，无需 reset"}}));
}

TEST_F(AccountsTest, ResetClosesAndReopensSiteTabs) {
  default_chrome_is_chromium();
  site.on("GET", "/web/chat/index", FakeAnswer::text("<html><body>chat</body></html>", 200,
                                                     "text/html"));
  auto tab = shared_browser().new_page(site.base_url() + "/web/chat/index",
                                       core::Deadline::after(testing::kPageGuard));
  Json r = browser::reset_overlay_killer();
  EXPECT_EQ(json_str(r, "msg"), "已关 1 个旧 tab，重开 1 个新 tab（已注入新版拦截器）") << r.dump();
  EXPECT_EQ(waited, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600),
                                                             std::chrono::milliseconds(1000)}));
  reset_pages();
}

TEST_F(AccountsTest, TheFirstLoggedInChromeIsFoundInThePool) {
  auto [none, no_source] = browser::read_logged_in_cookies_from_any_cdp();
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(no_source.has_value());

  browser_holds(login("pooled"));
  pooled(7, 1);  // endpoint dead: skipped
  pooled(42);
  auto [cookies, source] = browser::read_logged_in_cookies_from_any_cdp();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(*source, Json({{"scope", "chrome_pool"}, {"server_account_id", 42}, {"cdp_base", address()}}));
  EXPECT_EQ(cookies[0]["value"], "pooled");

  default_chrome_is_chromium();
  auto [legacy, legacy_source] = browser::read_logged_in_cookies_from_any_cdp();
  EXPECT_EQ(json_str(*legacy_source, "scope"), "legacy");
}

TEST_F(AccountsTest, CommandErrorsNameTheMethod) {
  auto own = shared_browser().new_page("about:blank", core::Deadline::after(testing::kPageGuard));
  auto targets = browser::list_targets_of(address());
  std::string ws;
  for (const auto& t : targets) {
    if (t.type == "page" && !t.ws_url.empty()) ws = t.ws_url;
  }
  ASSERT_FALSE(ws.empty());
  try {
    browser::cdp_send(ws, "Nope.method");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CDP Nope.method 失败: ", 0), 0u) << e.what();
  }
  close_tab(own);
}

}  // namespace
}  // namespace korvana::testing
