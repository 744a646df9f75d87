// Site login ownership, sources and the swap, on real headless chromium
// with a fresh HR database and a loopback fake of the cloud server.
#include <thread>

#include "tests/browser/login_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using browser::EnsureOptions;
using browser::InjectResult;
using browser::OwnerMismatchError;

// The table rows pass an empty address here because the loop fills in the fixture's address just
// before the call; the other tests pass the real one directly.
EnsureOptions ensure_options(const std::string& cdp_url, bool force_swap = false,
                             bool discover_only = false,
                             std::optional<int64_t> server_account_id = std::nullopt) {
  EnsureOptions o;
  o.cdp_url = cdp_url;
  o.force_swap = force_swap;
  o.discover_only = discover_only;
  o.server_account_id = server_account_id;
  return o;
}

// Each row starts with no owner on record, sets the browser's cookies, calls ensure for one target
// and then checks the answer, the recorded owner, the permission to send and the login token left
// in the browser.
TEST_F(SiteLoginTest, EnsureDecidesFromTheBrowserAndRecordsTheOwner) {
  account(7, login("tok7"));
  account(9, login("tok9"));
  // Owner 12 has an empty stored cookie list and server account 120, so no token comparison can
  // identify it. Its row can succeed only through the server account id passed in the options.
  account(12, Json::array(), 120);
  struct Case {
    const char* what;
    Json browser;  // what Chrome holds after a program restart
    int64_t target;
    EnsureOptions options;
    // When set, ensure must throw and name this owner as the one found in Chrome; action, reason
    // and count are then not looked at.
    std::optional<int64_t> mismatch_chrome_owner;
    // An empty reason is not checked, which the swap rows use.
    std::string action, reason;
    int count;
    // Empty means that no owner may be on record after the call.
    std::optional<int64_t> recorded;
    // Kept apart from the recorded owner because the two can differ: forcing owner 7 over the
    // unknown tokX records 7 but still refuses to send, since nothing proves the login is theirs.
    bool may_send;
    std::string token_after;
  };
  // A jar with site cookies but no login cookie, to show that having some cookies does not count
  // as being logged in.
  const Json no_key = Json::array({cookie("lastCity", "101010100")});
  // Rows two and three share one start, tok7 in the browser and 9 as target. Unforced, ensure
  // throws naming owner 7, records nothing and leaves tok7. Forced, it swaps, reports a count of
  // 1, records 9 and leaves tok9. Forcing over tokX, which matches no stored account, does not
  // swap: the login is kept and adopted.
  const std::vector<Case> cases = {
      {"holds the target's login",
       login("tok7"),
       7,
       {},
       {},
       "noop",
       "same_owner_cache_hit",
       0,
       7,
       true,
       "tok7"},
      {"holds another known owner's login", login("tok7"), 9, {}, 7, "", "", 0, {}, false, "tok7"},
      {"forced over another known owner",
       login("tok7"),
       9,
       ensure_options("", true),
       {},
       "swap",
       "",
       1,
       9,
       true,
       "tok9"},
      {"forced over a login nobody can tell",
       login("tokX"),
       7,
       ensure_options("", true),
       {},
       "noop",
       "already_logged_in_reuse",
       0,
       7,
       false,
       "tokX"},
      {"site cookies without a key cookie", no_key, 7, {}, {}, "swap", "", 1, 7, true, "tok7"},
      {"discover only on a logged-out Chrome",
       Json::array(),
       7,
       ensure_options("", false, true),
       {},
       "noop",
       "discover_only_no_login",
       0,
       {},
       false,
       ""},
      {"the owner's server account names it",
       login("tokZ"),
       12,
       ensure_options("", false, false, 120),
       {},
       "noop",
       "same_owner_cache_hit",
       0,
       12,
       true,
       "tokZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Owner records outlive a single call, so without this reset one row's owner would decide the
    // next row's answer. It also stands for the program restart, which makes ensure work out the
    // owner from the browser itself.
    browser::reset_owner_records_for_tests();
    browser_holds(c.browser);
    EnsureOptions o = c.options;
    o.cdp_url = address();
    if (c.mismatch_chrome_owner) {
      try {
        browser::ensure(*ctx, c.target, o);
        // Records the failure without leaving the test, so the checks below and the remaining rows
        // still run; FAIL would return at once.
        ADD_FAILURE() << "no mismatch raised";
      } catch (const OwnerMismatchError& e) {
        EXPECT_EQ(e.chrome_owner, *c.mismatch_chrome_owner);
        EXPECT_EQ(e.caller_target, c.target);
        EXPECT_NE(std::string(e.what()).find("Use ensure(ctx, target, force_swap=True)"),
                  std::string::npos);
      }
    } else {
      InjectResult r = browser::ensure(*ctx, c.target, o);
      EXPECT_EQ(r.action, c.action);
      if (!c.reason.empty()) {
        EXPECT_EQ(r.reason, c.reason);
      }
      EXPECT_EQ(r.count, c.count);
    }
    // These checks also follow a raised mismatch: the refusal must leave no owner record, no
    // permission to send and an unchanged browser.
    EXPECT_EQ(browser::current_owner(address()), c.recorded);
    EXPECT_EQ(browser::outbound_allowed(address(), c.target), c.may_send);
    EXPECT_EQ(browser_value(), c.token_after);
  }
}

// A first swap puts owner 7 on record, so the failing swap to owner 11 has both a record and
// browser cookies that it could wrongly destroy.
TEST_F(SiteLoginTest, AFailedSwapNeverClearsTheBrowserAndKeepsTheRecord) {
  account(7, login("tok7"));
  browser_holds(Json::array({cookie("lastCity", "101010100")}));
  EnsureOptions o = ensure_options(address());
  ASSERT_EQ(browser::ensure(*ctx, 7, o).action, "swap");

  // Owner 11 has no account and there is no cookie.md: nothing to inject.
  browser_holds(Json::array({cookie("lastCity", "101010100")}));
  // Cookies have to be found before the browser is cleared. Owner 11 has none, so the forced swap
  // must stop before that step.
  o.force_swap = true;
  InjectResult r = browser::ensure(*ctx, 11, o);
  EXPECT_EQ(r.action, "failed");
  // The exception from the swap does not reach the caller: ensure turns it into a failed result
  // whose reason is a prefix followed by the exception's message.
  EXPECT_EQ(r.reason,
            "swap_exception: 未拿到 owner_user_id=11 的 BOSS cookies，拒绝清空当前浏览器态");
  // A swap that had cleared the jar first would have lost this cookie.
  EXPECT_EQ(browser_value("lastCity"), "101010100");
  EXPECT_EQ(browser::current_owner(address()), 7);
  EXPECT_FALSE(browser::outbound_allowed(address(), 11));
}

// The discovery call must leave neither a cookie nor an owner record behind; a record would make
// the second call answer from it and skip the login the browser still lacks. The third call then
// shows that the swap did leave one.
TEST_F(SiteLoginTest, DiscoverOnlyLeavesALoggedOutChromeForTheRealEnsure) {
  account(7, login("tok7"));
  EnsureOptions o = ensure_options(address(), false, true);
  EXPECT_EQ(browser::ensure(*ctx, 7, o).reason, "discover_only_no_login");
  EXPECT_EQ(browser_value(), "");
  o.discover_only = false;
  InjectResult r = browser::ensure(*ctx, 7, o);
  EXPECT_EQ(r.action, "swap");
  EXPECT_EQ(browser_value(), "tok7");
  EXPECT_EQ(browser::ensure(*ctx, 7, o).reason, "same_owner_cache_hit");
}

// A login adopted without proof becomes established once the owner's
// stored copy carries the Chrome's token (a re-scan, or another device's
// cloud sync wrote it): the next ensure infers again instead of answering
// from its record until a restart.
TEST_F(SiteLoginTest, AnAdoptedLoginIsProvedAgainOnceTheStoredCopyMatches) {
  // The row id is kept so that the stored cookies can be changed later, behind ensure's back.
  const int64_t id = account(7, login("tok7"));
  browser_holds(login("tokX"));
  // tokX matches no stored copy, so forcing adopts it for owner 7 without proof: the owner is
  // recorded but sending stays refused.
  EnsureOptions o = ensure_options(address(), true);
  ASSERT_EQ(browser::ensure(*ctx, 7, o).reason, "already_logged_in_reuse");
  ASSERT_FALSE(browser::outbound_allowed(address(), 7));
  // The later calls go the ordinary way, so a changed answer can come only from the stored copy.
  o.force_swap = false;
  // Nothing new: still refused, the record stands.
  EXPECT_EQ(browser::ensure(*ctx, 7, o).reason, "same_owner_cache_hit");
  EXPECT_FALSE(browser::outbound_allowed(address(), 7));
  // Writes straight to the table and tells the browser code nothing, so the next ensure has to
  // notice by itself that the stored token now equals tokX.
  storage::update(domains::hr::boss_accounts_table(), {{"cookie_json", dump_stored(login("tokX"))}},
                  storage::Where().eq("id", id));
  EXPECT_EQ(browser::ensure(*ctx, 7, o).reason, "same_owner_reverified");
  EXPECT_TRUE(browser::outbound_allowed(address(), 7));
  EXPECT_EQ(browser_value(), "tokX");  // the browser is never touched
}

// A cookie store that never answers in time.
class HangingCookies : public browser::CookieContext {
 public:
  Json cookies(core::Deadline) override { throw core::DeadlineExceeded("Timeout 5000ms"); }
  void add_cookies(const Json&, core::Deadline) override { ++writes; }
  void clear_cookies(core::Deadline) override { ++writes; }
  std::vector<cdp::Page> pages(core::Deadline) override { return {}; }
  // Serves as the key under which the owner would be recorded.
  std::string endpoint() const override { return "http://127.0.0.1:1"; }
  int writes = 0;
};

// If the cookies can't be read, the browser may hold a live login, so even a forced ensure must
// not write. It also records no owner, as nothing was learned. Calling the swap directly must give
// the same protection, because that path does not pass through ensure.
TEST_F(SiteLoginTest, AnUnreadableCookieStoreCountsAsLoggedIn) {
  account(7, login("tok7"));
  HangingCookies hanging;
  EnsureOptions o = ensure_options(hanging.endpoint(), true);
  InjectResult r = browser::ensure(hanging, 7, o);
  EXPECT_EQ(r.action, "noop");
  EXPECT_EQ(r.reason, "login_state_unknown_fail_closed");
  EXPECT_FALSE(browser::current_owner(hanging.endpoint()));
  EXPECT_EQ(browser::swap_boss_account(hanging, std::nullopt, 7), 0);
  EXPECT_EQ(hanging.writes, 0);
}

// The browser and the stored copy hold the same token, so the lastCity cookie is what tells the
// outcomes apart: a swap clears the jar and writes back only the stored login. Without
// allow_relogin the count is 0 and lastCity stays; with it the count is 1 and lastCity is gone.
TEST_F(SiteLoginTest, SwapLeavesTheSameOwnersLoginUnlessTheUserLogsInAgain) {
  account(7, login("tok7-new"));
  browser_holds(Json::array({cookie("wt2", "tok7-new"), cookie("lastCity", "1")}));
  EXPECT_EQ(browser::swap_boss_account(*ctx, std::nullopt, 7), 0);
  EXPECT_EQ(browser_value("lastCity"), "1");
  browser::SwapOptions relogin;
  relogin.allow_relogin = true;
  EXPECT_EQ(browser::swap_boss_account(*ctx, std::nullopt, 7, relogin), 1);
  EXPECT_EQ(browser_value("lastCity"), "");
  EXPECT_EQ(browser_value(), "tok7-new");
}

// Every row has a local copy, tokL, and the server's copy is tokC, so the token returned shows
// which source was used.
TEST_F(SiteLoginTest, CloudClaimOutcomesDecideBetweenCloudLocalAndNothing) {
  struct Case {
    const char* what;
    int64_t sid;
    std::optional<FakeAnswer> claim;  // absent: the server cannot be reached
    bool registered;
    std::string expected_token;  // "" : nothing is injected
    std::string alert_code;      // "" : not checked (the alert cannot be delivered)
  };
  // A 409 or a 403 is a decision by the server, so the local tokL must not be used either. A 503,
  // a missing device id or an unreachable server decides nothing about the account, and there the
  // local copy is used.
  const std::vector<Case> cases = {
      {"claimed", 301, FakeAnswer::json({{"cookies", login("tokC")}}), true, "tokC", ""},
      {"locked elsewhere", 302,
       FakeAnswer::json({{"detail", {{"message", "held by device 9"}}}}, 409), true, "", "locked"},
      {"refused by authorisation", 303, FakeAnswer::status_only(403), true, "", "http_error"},
      {"server error", 304, FakeAnswer::status_only(503), true, "tokL", "http_error"},
      {"device not registered", 305, FakeAnswer::json({{"cookies", login("tokC")}}), false, "tokL",
       "no_device_id"},
      {"server unreachable", 306, std::nullopt, true, "tokL", ""},
  };
  // Raised before use, so the rows run as owners 21 to 26. With a new owner and server id per row,
  // accounts and claim paths don't mix and the request counts belong to one row.
  int64_t owner = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++owner;
    account(owner, login("tokL"), c.sid);
    const std::string claim_path = "/api/sync/boss-accounts/" + std::to_string(c.sid) + "/claim";
    // Lives for one pass of the loop, so the address override is set up in the unreachable row
    // alone.
    std::optional<EnvGuard> dead;
    if (c.claim) server.on("POST", claim_path, *c.claim);
    if (!c.claim) {
      dead.emplace();
      dead->set("SYNC_SERVER_URL", "http://127.0.0.1:9");
    }
    // Without this the device id cached by an earlier row would be used in place of the state
    // prepared below.
    link::reset_device_caches_for_tests();
    if (!c.registered) {
      // Removing the file is not enough, since registering could supply a new id; the failing
      // register answer closes that way too.
      std::filesystem::remove(iso_->data_root() / "device_id");
      server.on("POST", "/api/sync/device-register", FakeAnswer::status_only(500));
    } else {
      // The same 5 is expected as device_id in the claim body below.
      write_file(iso_->data_root() / "device_id", "5");
    }
    // The lock client collects heartbeats over the whole test, so the row is judged by the
    // difference.
    size_t heartbeats_before = lock_client->heartbeats.size();

    auto cookies = browser::resolve_boss_cookies(owner);
    // An absent result becomes an empty string, matching the rows where nothing may be injected.
    EXPECT_EQ(cookies ? json_str((*cookies)[0], "value") : "", c.expected_token);
    if (c.registered && c.claim) {
      ASSERT_EQ(server.count("POST", claim_path), 1u);
      Json body = server.requests("POST", claim_path)[0].json();
      EXPECT_EQ(body, (Json{{"device_id", 5}, {"user_id", owner}}));
    } else if (!c.registered) {
      // Without a device id there is nothing to claim with, so the request must not be sent at
      // all.
      EXPECT_EQ(server.count("POST", claim_path), 0u);
    }
    // A heartbeat belongs to a lock that was obtained: one after the successful claim, none when
    // the cookies are local or absent.
    EXPECT_EQ(lock_client->heartbeats.size() - heartbeats_before,
              c.expected_token == "tokC" ? 1u : 0u);
    if (!c.alert_code.empty()) {
      EXPECT_TRUE(wait_alert("cloud_claim_degraded", "server BossAccount#" + std::to_string(c.sid) +
                                                         " (owner=" + std::to_string(owner) +
                                                         ") claim 失败：" + c.alert_code +
                                                         "。RPA 暂时使用本机最后一次缓存"));
    }
  }
}

// The sources are tried from strongest to weakest: with neither, the result is empty; the file
// serves an owner without an account; an account's stored cookies come before the file.
TEST_F(SiteLoginTest, CookieFileAndAccountlessOwnersFallBackInOrder) {
  // No account at all and no cookie.md: nothing.
  EXPECT_FALSE(browser::resolve_boss_cookies(40));
  // cookie.md with a fenced array between other text.
  write_file(root_.path() / "cookie.md",
             "# cookies\n```json\n[ {\"domain\": \"127.0.0.1\", \"name\": \"wt2\", \"value\": "
             "\"tokF\"} ]\n```\nmore text ]");
  // The text after the fence ends in a stray bracket, so the array must end at its own closing
  // bracket and not at the last one in the file.
  auto from_file = browser::resolve_boss_cookies(40);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(json_str((*from_file)[0], "value"), "tokF");
  // A local account without server id wins over the file.
  account(40, login("tokA"));
  EXPECT_EQ(json_str((*browser::resolve_boss_cookies(40))[0], "value"), "tokA");

  // This does contain a JSON array, but of numbers; without cookie objects it counts as no array
  // found.
  write_file(root_.path() / "bad.md", "no array here [1, 2]");
  EXPECT_THROW(
      {
        try {
          browser::read_cookie_file(root_.path() / "bad.md");
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("cookie.md 里没找到 JSON 数组: "),
                    std::string::npos);
          // Rethrown after the message check so that EXPECT_THROW still sees the exception.
          throw;
        }
      },
      std::runtime_error);
}

// Stored cookies come in two shapes, one with expires and one with expirationDate and session;
// both must end up in the form the browser accepts.
TEST_F(SiteLoginTest, StoredRecordsOfBothShapesBecomeBrowserCookies) {
  // The fraction shows that the expiry is cut to whole seconds: 2000000000.7 becomes 2000000000,
  // not 2000000001.
  const double future = 2'000'000'000.7;
  struct Case {
    const char* what;
    Json stored;
    // Empty means the output must have no expires key, which makes it a session cookie; passing on
    // -1 or 0 would not say that.
    std::optional<int64_t> expires;
  };
  const std::vector<Case> cases = {
      {"browser session cookie", {{"expires", -1}}, std::nullopt},
      {"browser cookie with an expiry", {{"expires", future}}, 2'000'000'000},
      {"exported cookie with an expiry",
       {{"expirationDate", future}, {"session", false}},
       2'000'000'000},
      {"exported session cookie", {{"session", true}, {"expirationDate", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json stored = c.stored;
    // Lays the common cookie fields over the row's expiry fields, so the rows differ in nothing
    // else.
    stored.update(cookie("wt2", "v"));
    stored["sameSite"] = "no_restriction";
    Json out = browser::to_browser_cookies(Json::array({stored}))[0];
    EXPECT_EQ(out["sameSite"], "Lax");
    EXPECT_EQ(out["path"], "/");
    EXPECT_EQ(out["secure"], false);
    EXPECT_EQ(out.contains("expires") ? std::optional<int64_t>(out["expires"].get<int64_t>())
                                      : std::nullopt,
              c.expires);
  }
  // A record with a name and a value but no domain is refused with an exception, not given a
  // default host.
  EXPECT_THROW(browser::to_browser_cookies(Json::array({{{"name", "wt2"}, {"value", "v"}}})),
               std::invalid_argument);
}

// The function must report success whether or not it navigates, so the test detects a page load by
// other means.
TEST_F(SiteLoginTest, GotoBossNavigatesOnlyWhenTheLoginOrTheRouteNeedsIt) {
  struct Case {
    const char* what;
    bool logged_in;
    std::string from, to;
    bool navigates;
  };
  // The query is ignored when routes are compared: /web/chat/index already satisfies
  // /web/chat/index?ka=1. The path is not matched loosely, though: /web/chat/geek/123 is not the
  // index, and the recommend frame does not stand in for the recommend page.
  const std::vector<Case> cases = {
      {"logged out on the chat index", false, "/web/chat/index", "/web/chat/index?ka=1", true},
      {"on the chat index already", true, "/web/chat/index", "/web/chat/index?ka=1", false},
      {"on one candidate's chat", true, "/web/chat/geek/123", "/web/chat/index", true},
      {"stuck on the recommend frame", true, "/web/frame/recommend/", "/web/chat/index", true},
      {"recommend needed from the chat index", true, "/web/chat/index", "/web/chat/recommend",
       true},
      {"recommend page from the recommend frame", true, "/web/frame/recommend/",
       "/web/chat/recommend", true},
      {"on the recommend page already", true, "/web/chat/recommend", "/web/chat/recommend", false},
      {"logged in but off the site", true, "", "/web/chat/index", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A site of its own per case (every loopback port is the site's host).
    FakeHttpServer pages;
    for (const char* path :
         {"/web/chat/index", "/web/chat/geek/123", "/web/frame/recommend/", "/web/chat/recommend"})
      pages.on("GET", path, FakeAnswer::text("<html><body>page</body></html>", 200, "text/html"));
    cdp::Page page =
        shared_browser().new_page("about:blank", core::Deadline::after(testing::kPageGuard));
    // The cookies are set before the first page is opened, so the login state is in place when
    // goto_boss looks.
    browser_holds(c.logged_in ? login("tok") : Json::array());
    if (!c.from.empty())
      page.go_to(pages.base_url() + c.from, core::Deadline::after(testing::kPageGuard));
    // A value on window is lost when a new document loads. Its survival proves that no navigation
    // took place, even a reload of the same address.
    page.evaluate("() => { window.__stay = 1; }");
    EXPECT_TRUE(browser::goto_boss(page, pages.base_url() + c.to, "test"));
    EXPECT_EQ(page.evaluate("() => window.__stay === 1") == Json(true), !c.navigates);
    // Without navigation the old address stays as it was, so the wanted ?ka=1 must not appear in
    // it.
    EXPECT_EQ(page.url(), pages.base_url() + (c.navigates ? c.to : c.from));
    page.close(core::Deadline::after(std::chrono::seconds(5)));
  }
}

TEST_F(SiteLoginTest, CookiesTravelOnlyOverHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool safe;
  };
  for (const auto& c : std::vector<Case>{{"https://korvana.example.com", true},
                                         {"http://127.0.0.1:8765", true},
                                         {"http://localhost", true},
                                         {"http://[::1]:8000/x", true},
                                         {"http://korvana.example.com", false},
                                         {"http://127.0.0.1.evil.com", false},
                                         {"ftp://127.0.0.1", false}}) {
    EXPECT_EQ(browser::cookie_safe_server_address(c.url), c.safe) << c.url;
  }
  // A plain-http remote server never receives the cookies.
  EnvGuard env;
  env.set("SYNC_SERVER_URL", "http://korvana.example.com");
  // The push reports false for the remote plain-http address set above.
  EXPECT_FALSE(browser::HttpAccountLockClient().push_cookies(70, 5, login("tok")));
}

}  // namespace
}  // namespace korvana::testing
