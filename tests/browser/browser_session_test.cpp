// Long-lived browser sessions on a headless chromium of their own: the
// bootstrap's page choice, re-bootstrap triggers, site dialogs, the owner
// switch with its server-lock release, and the cookie write-back guard.
#include "src/browser/session/browser_session.hpp"

#include "src/link/rpa_pause.hpp"
#include "tests/browser/login_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using browser::BrowserSession;

// The fixture looks at one chromium from two sides: the session under test reaches it through the
// endpoint in its SessionEnv, while own_browser_ and own_ctx_ connect on their own to arrange tabs
// and cookies and to check what the session did. The process lives for the whole suite, so
// whatever a test leaves in it has to be reset in SetUp.
class BrowserSessionTest : public SiteLoginTest {
 protected:
  static void SetUpTestSuite() { own_ = new Chromium(); }
  static void TearDownTestSuite() {
    delete own_;
    own_ = nullptr;
  }

  void SetUp() override {
    SiteLoginTest::SetUp();
    own_browser_.emplace(cdp::Browser::connect(own_->endpoint(), limit()));
    own_ctx_.emplace(*own_browser_);
    own_ctx_->clear_cookies(limit());
    // Start every test from one blank tab.
    auto pages = own_browser_->pages(limit());
    // The blank tab is opened after the old ones were listed and before they are closed: it is not
    // in the list, and chromium is at no point left without a tab.
    own_browser_->new_page("about:blank", limit());
    for (auto& p : pages) p.close(limit());
    ASSERT_TRUE(wait_until([&] { return own_browser_->page_targets(limit()).size() == 1; }));
    for (const char* path : {"/web/chat/index", "/web/chat/123", "/other"})
      site.on("GET", path, FakeAnswer::text("<html><body>ok</body></html>", 200, "text/html"));
    // A release succeeds for whichever sid is asked, so a test that switches owners only has to
    // register the claim answers.
    server.on("POST", "/api/sync/boss-accounts/{sid}/release", FakeAnswer::json({{"ok", true}}));
  }
  // Teardown runs against the order of SetUp: the session closes while its browser and the fake
  // servers still exist, the cookie context goes before the connection it was built on, and the
  // base comes last. A test that never called session() leaves session_ null.
  void TearDown() override {
    if (session_) session_->close();
    session_.reset();
    own_ctx_.reset();
    own_browser_.reset();
    SiteLoginTest::TearDown();
  }
  // A guard against a hung browser, not a budget: generous for a loaded machine.
  static core::Deadline limit() { return core::Deadline::after(std::chrono::seconds(60)); }

  // Replaces the current session, so a reference from an earlier call dangles after the next one.
  // The old session is destroyed only once its successor has been constructed. device_user is what
  // primary_user_id reports; nullopt stands for no such user.
  BrowserSession& session(std::optional<int64_t> sid, std::optional<int64_t> device_user) {
    browser::SessionEnv env;
    // Both address callbacks name the same chromium, so a session with a sid and one without end
    // up in the browser the fixture observes.
    env.pooled_address = [](int64_t) { return own_->endpoint(); };
    env.shared_address = [] { return own_->endpoint(); };
    env.primary_user_id = [device_user] { return device_user; };
    // Pauses take no time but still check the token, so a cancelled action stops where it would
    // have slept.
    env.sleep = [](std::chrono::milliseconds, const core::CancelToken& c) { c.check(); };
    env.keepalive_interval = std::chrono::milliseconds(50);
    session_ = std::make_unique<BrowserSession>(sid, env);
    return *session_;
  }
  std::vector<std::string> open_urls() {
    std::vector<std::string> out;
    for (const auto& p : own_browser_->pages(limit())) out.push_back(p.url());
    return out;
  }
  // Gives the value of the first cookie with that name, or an empty string if there is none. The
  // default, wt2, is the cookie in which login("tok7") shows up as "tok7".
  std::string own_value(const std::string& name = "wt2") {
    for (const auto& c : own_ctx_->cookies(limit()))
      if (json_str(c, "name") == name) return json_str(c, "value");
    return "";
  }

  // Static because the suite hooks create and delete it; the address lambdas in session() use it
  // without a capture.
  static Chromium* own_;
  std::optional<cdp::Browser> own_browser_;
  std::optional<browser::BrowserCookieContext> own_ctx_;
  std::unique_ptr<BrowserSession> session_;
};
Chromium* BrowserSessionTest::own_ = nullptr;

// Three tabs are open when the session starts: the blank one of SetUp, the site page and another
// blank one. Acquiring a lease must settle on the site page and close the other two.
TEST_F(BrowserSessionTest, BootstrapKeepsTheSitePageAndLeavesALoggedOutChromeToEnsureAccount) {
  // The session finds the site page by its address: the page has loaded it
  // before the session starts.
  auto site_page = own_browser_->new_page("about:blank", limit());
  site_page.go_to(site.base_url() + "/web/chat/123", limit());
  own_browser_->new_page("about:blank", limit());
  // The local row holds tokL while the claim answers tok7, so the value found in Chrome later
  // tells which of the two was injected: the claimed one.
  account(7, login("tokL"), 70);
  server.on("POST", "/api/sync/boss-accounts/70/claim",
            FakeAnswer::json({{"cookies", login("tok7")}}));
  BrowserSession& s = session(70, 7);
  {
    auto lease = s.acquire("test");
    EXPECT_EQ(lease.page().target_id(), site_page.target_id());
    EXPECT_EQ(open_urls(), std::vector<std::string>{site.base_url() + "/web/chat/123"});
    // Acquiring alone logs nobody in, although the device user is 7: no owner is recorded and no
    // login cookie set until ensure_account runs.
    EXPECT_FALSE(browser::current_owner(own_->endpoint()));
    EXPECT_EQ(own_value(), "");
    EXPECT_EQ(s.ensure_account(7).action, "swap");
    EXPECT_EQ(own_value(), "tok7");
    EXPECT_TRUE(browser::outbound_allowed(own_->endpoint(), 7));
  }
  // Exactly one heartbeat is expected: 70 is the account's id on the server, 5 the device id that
  // release and cookie pushes carry too.
  EXPECT_EQ(lock_client->heartbeats, (std::vector<std::pair<int64_t, int64_t>>{{70, 5}}));
}

// The owner is looked up by endpoint, not by session or page, so it would outlive a lost page
// unless the next acquire clears it. Each case records owner 7, spoils the leased page, ends the
// lease and acquires again.
TEST_F(BrowserSessionTest, AnUnhealthyPageIsReplacedAndItsOwnerForgotten) {
  struct Case {
    const char* what;
    std::function<void(const cdp::Page&)> spoil;
  };
  const std::vector<Case> cases = {
      {"page closed by the user", [](const cdp::Page& p) { p.close(limit()); }},
      {"blank current page", [](const cdp::Page& p) { p.go_to("about:blank", limit()); }},
  };
  account(7, login("tok7"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrowserSession& s = session(70, std::nullopt);
    std::string first;
    {
      auto lease = s.acquire("first");
      first = lease.page().target_id();
      s.ensure_account(7);
      EXPECT_EQ(browser::current_owner(own_->endpoint()), 7);
      c.spoil(lease.page());
    }
    auto lease = s.acquire("second");
    EXPECT_NE(lease.page().url().find("/web/chat/index"), std::string::npos);
    EXPECT_FALSE(browser::current_owner(own_->endpoint()));
    EXPECT_FALSE(lease.page().is_closed());
  }
}

TEST_F(BrowserSessionTest, SiteDialogsAreDismissedAndRiskDialogsPauseTheAutomation) {
  BrowserSession& s = session(70, std::nullopt);
  auto lease = s.acquire("dialogs");
  // The timer lets evaluate return before the dialog opens; a confirm called directly would hold
  // the script, and with it the call, until it was answered.
  lease.page().evaluate("() => { setTimeout(() => confirm('确定离开此页面吗'), 10); return 1; }");
  ASSERT_TRUE(wait_alert("dialog"));
  EXPECT_EQ(json_str(alerts("dialog")[0], "title"), "BOSS 弹出风控提示");
  // This text raises an alert but matches no risk keyword, so automation goes on. The next dialog
  // contains 账号异常 and does pause it.
  EXPECT_FALSE(link::is_paused());

  lease.page().evaluate(
      "() => { setTimeout(() => alert('您的账号异常，请完成验证'), 10); return 1; }");
  ASSERT_TRUE(wait_alert("rpa_paused", "匹配关键词「账号异常」"));
  Json critical;
  // More than one alert of this kind may have been raised; the checks below are about the one of
  // level critical.
  for (const auto& a : alerts("rpa_paused"))
    if (json_str(a, "level") == "critical") critical = a;
  EXPECT_EQ(json_str(critical, "title"), "BOSS 风控触发 - RPA 已暂停");
  EXPECT_EQ(json_str(critical, "message"),
            "匹配关键词「账号异常」: 您的账号异常，请完成验证\n请扫码登录 BOSS 过验证，然后在 SPA "
            "点「✓ 恢复 RPA」");
  ASSERT_TRUE(link::is_paused());
  EXPECT_EQ(json_str(*link::pause_info(), "reason"), "BOSS dialog: 您的账号异常，请完成验证");
  // The page is usable again: the dialog was dismissed.
  EXPECT_EQ(lease.page().evaluate("1 + 1"), 2);
}

TEST_F(BrowserSessionTest, SwitchingOwnersReleasesThePreviousOwnersServerLockFirst) {
  account(7, login("tok7L"), 70);
  account(9, login("tok9L"), 90);
  server.on("POST", "/api/sync/boss-accounts/70/claim",
            FakeAnswer::json({{"cookies", login("tok7")}}));
  server.on("POST", "/api/sync/boss-accounts/90/claim",
            FakeAnswer::json({{"cookies", login("tok9")}}));
  BrowserSession& s = session(70, std::nullopt);
  auto lease = s.acquire("switch");
  ASSERT_EQ(s.ensure_account(7).action, "swap");
  ASSERT_EQ(s.ensure_account(9).action, "swap");
  EXPECT_EQ(own_value(), "tok9");
  // The server's request log gives the order across both accounts. Comparing the whole list also
  // rules out a repeated claim or a release of 90.
  std::vector<std::string> order;
  for (const auto& r : server.requests())
    if (r.path.find("/boss-accounts/") != std::string::npos) order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/api/sync/boss-accounts/70/claim",
                                             "/api/sync/boss-accounts/70/release",
                                             "/api/sync/boss-accounts/90/claim"}));
  EXPECT_EQ(server.requests("POST", "/api/sync/boss-accounts/70/release")[0].json(),
            (Json{{"device_id", 5}}));
}

// Chrome holds owner 2's login; an action for owner 1, whose login cannot
// be had, is not ensured (after the forced attempt) and Chrome keeps what
// it held; owner 3's stored login is swapped in.
TEST_F(BrowserSessionTest, AnOwnerWhoseLoginCannotBeHadIsNotEnsured) {
  account(2, login("tok2"));
  // Owner 1 has a row, but its cookie list is empty, so there is nothing to inject.
  account(1, Json::array());
  account(3, login("tok3"));
  own_ctx_->add_cookies(browser::to_browser_cookies(login("tok2")), limit());
  BrowserSession& s = session(std::nullopt, std::nullopt);
  auto lease = s.acquire("wrong-login");
  // The same request ends in two ways: unforced it throws, forced it returns a result whose action
  // is "failed" and whose reason starts with the prefix checked below.
  EXPECT_THROW(s.ensure_account(1), browser::OwnerMismatchError);
  browser::InjectResult forced = s.ensure_account(1, true);
  EXPECT_EQ(forced.action, "failed");
  EXPECT_EQ(forced.reason.rfind("swap_exception: ", 0), 0u) << forced.reason;
  EXPECT_FALSE(browser::owner_ensured(forced));
  try {
    // require_account turns the failed result into an exception; its message names the owner and
    // carries the reason on.
    s.require_account(1, "test");
    ADD_FAILURE() << "owner 1 ensured";
  } catch (const browser::OwnerNotEnsured& e) {
    EXPECT_EQ(std::string(e.what()).rfind("无法切到指定 BOSS 账号(owner=1),已中止以避免用错账号: swap_exception: ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(own_value(), "tok2");
  EXPECT_FALSE(browser::outbound_allowed(own_->endpoint(), 1));

  // The failures leave the session usable: under the same lease, owner 3 is swapped in.
  browser::InjectResult three = s.require_account(3, "test");
  EXPECT_EQ(three.action, "swap");
  EXPECT_EQ(own_value(), "tok3");
  EXPECT_TRUE(browser::outbound_allowed(own_->endpoint(), 3));
}

TEST_F(BrowserSessionTest, WriteBackNeedsAKeyCookieOfTheEstablishedOwner) {
  // Three ids are in play: 7 is the owner, 70 the account on the server, and id the local row that
  // stored_copy reads.
  int64_t id = account(7, login("tok7"), 70);
  server.on("POST", "/api/sync/boss-accounts/70/claim",
            FakeAnswer::json({{"cookies", login("tok7")}}));
  server.on("POST", "/api/sync/boss-accounts/70/cookies", FakeAnswer::json({{"ok", true}}));
  BrowserSession& s = session(70, std::nullopt);
  auto lease = s.acquire("writeback");
  ASSERT_EQ(s.ensure_account(7).action, "swap");

  // Logged out by the site: only cookies without a key cookie remain.
  own_ctx_->clear_cookies(limit());
  own_ctx_->add_cookies(
      Json::array({{{"name", "lastCity"}, {"value", "1"}, {"domain", "127.0.0.1"}, {"path", "/"}}}),
      limit());
  s.writeback_cookies();
  EXPECT_EQ(server.count("POST", "/api/sync/boss-accounts/70/cookies"), 0u);
  EXPECT_EQ(json_str(stored_copy(id)[0], "value"), "tok7");

  // Rotated login cookies reach the local row and the server.
  own_ctx_->add_cookies(
      Json::array(
          {{{"name", "wt2"}, {"value", "tok7"}, {"domain", "127.0.0.1"}, {"path", "/"}},
           {{"name", "zp_at"}, {"value", "rotated"}, {"domain", "127.0.0.1"}, {"path", "/"}}}),
      limit());
  s.writeback_cookies();
  ASSERT_EQ(server.count("POST", "/api/sync/boss-accounts/70/cookies"), 1u);
  Json pushed = server.requests("POST", "/api/sync/boss-accounts/70/cookies")[0].json();
  EXPECT_EQ(pushed["device_id"], 5);
  EXPECT_EQ(pushed["cookies"].size(), 3u);
  EXPECT_EQ(stored_copy(id).size(), 3u);
}

}  // namespace
}  // namespace korvana::testing
