// The short-lived take-over: connection retries, the chat-page check and the
// cookie write-back with its guards, on real headless chromium.
#include "src/browser/takeover/chrome_takeover.hpp"

#include "src/browser/guards/site_errors.hpp"
#include "tests/browser/login_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using browser::ChromeTakeOver;

// Sets the owner and the DevTools address and leaves the other options at their defaults. An owner
// of nullopt gives the take-over that can read but not send.
browser::TakeOverOptions take_over_options(std::optional<int64_t> owner, const std::string& url) {
  browser::TakeOverOptions o;
  o.owner_user_id = owner;
  o.cdp_url = url;
  return o;
}

// The connect callable throws on each call, so a case can end in two ways: CdpRetriesExhausted
// once the retries are used up, or the site's own error straight from the first attempt.
TEST(ChromeTakeOverRetryTest, RetriesWithBackOffAndNeverRetriesSiteErrors) {
  struct Case {
    const char* what;
    int retries;
    bool site_error;
    int attempts;
    std::vector<long long> waits_s;
  };
  // The first attempt is not a retry, so N retries mean N + 1 attempts with N waits between them.
  // Past the third wait the last back-off value repeats: 4 retries wait 30, 60, 120 and 120
  // seconds. A site error ends the loop after one attempt with no wait, although 3 retries were
  // allowed.
  const std::vector<Case> cases = {
      {"Chrome never answers", 3, false, 4, {30, 60, 120}},
      {"more retries than back-off values", 4, false, 5, {30, 60, 120, 120}},
      {"no retries", 0, false, 1, {}},
      {"the site sent a login page", 3, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int attempts = 0;
    std::vector<long long> waits;
    browser::RetryOptions o;
    o.retries = c.retries;
    // Records the wait in whole seconds and returns at once, so the 330 seconds of the longest
    // case cost no test time.
    o.sleep = [&waits](std::chrono::milliseconds d, const core::CancelToken&) {
      waits.push_back(d.count() / 1000);
    };
    auto connect = [&](core::Deadline attempt) -> cdp::Browser {
      ++attempts;
      // The deadline handed to connect belongs to the single attempt and has at most 20 seconds
      // left, so one hanging connection cannot use up the time of the later ones.
      EXPECT_LE(attempt.remaining().count(), 20000);
      if (c.site_error) throw browser::BossCookieExpired("login page");
      throw std::runtime_error("connect ECONNREFUSED 127.0.0.1:9");
    };
    try {
      browser::connect_cdp_with_retry(connect, "http://127.0.0.1:9", o);
      ADD_FAILURE() << "connected";
    } catch (const browser::CdpRetriesExhausted& e) {
      EXPECT_FALSE(c.site_error);
      EXPECT_EQ(e.attempts, c.attempts);
      // The message counts attempts, not retries: with retries = 3 it says 4.
      EXPECT_EQ(std::string(e.what()),
                "CDP 连接重试 " + std::to_string(c.attempts) + " 次仍失败: http://127.0.0.1:9");
      try {
        // Throws the nested cause if there is one and otherwise just returns, which is why the
        // line after it is a failure. The connection error has to survive inside the final
        // exception, or its reader would not learn why connecting failed.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const std::runtime_error& cause) {
        EXPECT_NE(std::string(cause.what()).find("ECONNREFUSED"), std::string::npos);
      }
    } catch (const browser::BossCookieExpired&) {
      EXPECT_TRUE(c.site_error);
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, c.waits_s);
  }
}

class ChromeTakeOverTest : public SiteLoginTest {
 protected:
  // Serves a plain page at `path` on the fake site.
  void serve(const std::string& path, const std::string& body = "<p>chat</p>") {
    site.on("GET", path,
            FakeAnswer::text("<html><body>" + body + "</body></html>", 200,
                             "text/html; charset=utf-8"));
  }
};

// Write-back needs both conditions: the take-over may send, and the page is off the login address
// when it ends. The first two cases differ in the exit path alone; the last two never get
// permission to send, so leaving from the chat page does not help them.
TEST_F(ChromeTakeOverTest, CookiesAreWrittenBackOnlyForAnEnsuredOwnerOffTheLoginPage) {
  serve("/web/chat/index");
  serve("/web/user/login", "<p>APP扫码登录</p>");
  struct Case {
    const char* what;
    int64_t owner;
    std::optional<Json> account_cookies;  // the owner's active local account
    Json browser;
    std::string exit_path;
    bool may_send;
    bool written;
  };
  const std::vector<Case> cases = {
      {"ensured owner on the chat page", 31, login("tok31"), login("tok31"), "/web/chat/index",
       true, true},
      {"page on the login address at exit", 32, login("tok32"), login("tok32"), "/web/user/login",
       true, false},
      {"owner without an active local account", 33, std::nullopt, login("tok31"), "/web/chat/index",
       false, false},
      {"a login nobody can tell", 34, login("tok34"), login("tokX"), "/web/chat/index", false,
       false},
  };
  // Raised before use, so the cases run with 3101 to 3104. Each has its own claim and push
  // address, and a push counted for one case cannot be mistaken for that of another.
  int64_t sid = 3100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    browser::reset_owner_records_for_tests();
    ++sid;
    std::optional<int64_t> id;
    // Without account cookies no local account is made and id stays empty. That case has no stored
    // copy to look at and is judged by the push count alone.
    if (c.account_cookies) id = account(c.owner, *c.account_cookies, sid);
    const std::string claim = "/api/sync/boss-accounts/" + std::to_string(sid) + "/claim";
    const std::string push = "/api/sync/boss-accounts/" + std::to_string(sid) + "/cookies";
    server.on("POST", claim,
              FakeAnswer::json({{"cookies", login("tok" + std::to_string(c.owner))}}));
    server.on("POST", push, FakeAnswer::json({{"ok", true}}));
    browser_holds(c.browser);
    {
      // The inner block matters: the cookies are written back when the take-over goes out of
      // scope, so the checks on the stored copy and on the push must come after the closing brace.
      ChromeTakeOver t(take_over_options(c.owner, address()));
      EXPECT_EQ(t.may_send(), c.may_send);
      // Fresh cookies the site set during the work.
      ctx->add_cookies(Json::array({{{"name", "__zp_stoken__"},
                                     {"value", "fresh"},
                                     {"domain", "127.0.0.1"},
                                     {"path", "/"}}}),
                       core::Deadline::after(std::chrono::seconds(5)));
      // This has to be the last step in the block, because the address the page is on when the
      // take-over ends decides whether the cookies are kept.
      t.page().go_to(site.base_url() + c.exit_path,
                     core::Deadline::after(testing::kPageGuard));
    }
    if (id) {
      bool stored_fresh = false;
      for (const auto& ck : stored_copy(*id)) stored_fresh |= json_str(ck, "value") == "fresh";
      // The local copy and the push to the server must agree: a case either updates both or leaves
      // both alone.
      EXPECT_EQ(stored_fresh, c.written);
    }
    EXPECT_EQ(server.count("POST", push), c.written ? 1u : 0u);
  }
}

// A local account exists and the browser starts without cookies. With no owner named, the
// take-over must not pick that account and log the browser in with it.
TEST_F(ChromeTakeOverTest, WithoutAnOwnerTheTakeOverOnlyReads) {
  account(7, login("tok7"));
  browser_holds(Json::array());
  ChromeTakeOver t(take_over_options(std::nullopt, address()));
  EXPECT_FALSE(t.may_send());
  EXPECT_EQ(browser_value(), "");
}

TEST_F(ChromeTakeOverTest, EnsureBossChatRaisesTheSiteErrorOfTheLandingPage) {
  struct Case {
    const char* what;
    std::string redirect;  // where the chat index sends the browser; "" none
    std::string body;
    std::string error;  // "" none; else "expired:" or "risk:" and a part of the message
  };
  const std::vector<Case> cases = {
      {"the chat list", "", "<div class='geek-item'>张三</div>", ""},
      {"the login page", "/web/user/login?ka=header", "", "expired:HR 需到本机 /console 重新扫码"},
      {"the verification page", "/web/passport/zp/verify.html", "",
       "expired:BOSS web redirect 到风控验证页"},
      {"a body that is the login page", "", "APP扫码登录 验证码登录 我要找工作",
       "expired:BOSS page body 是登录页"},
      {"an inline risk prompt", "", "为了您的账号安全，请拖动滑块完成验证",
       "risk:BOSS inline 风控验证（关键词「拖动滑块」）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.reset();
    if (c.redirect.empty()) {
      serve("/web/chat/index", c.body);
    } else {
      site.on("GET", "/web/chat/index",
              FakeAnswer::text("", 302).with_header("Location", site.base_url() + c.redirect));
      // Serves the redirect's target without its query, so "/web/user/login?ka=header" is
      // registered as "/web/user/login". The page gets the default body, which has no login or
      // risk text, so the error must come from the address reached.
      serve(c.redirect.substr(0, c.redirect.find('?')));
    }
    cdp::Page page =
        shared_browser().new_page("about:blank", core::Deadline::after(testing::kPageGuard));
    std::string error;
    try {
      browser::ensure_boss_chat(page, [](std::chrono::milliseconds, const core::CancelToken&) {});
    } catch (const browser::BossCookieExpired& e) {
      error = std::string("expired:") + e.what();
    } catch (const browser::BossRiskTriggered& e) {
      error = std::string("risk:") + e.what();
    }
    // Closed after the handlers, so a case that raises one of the two site errors still gives its
    // page back to the shared browser.
    page.close(core::Deadline::after(std::chrono::seconds(5)));
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // The part before the first colon is the exception type and must match exactly. The rest
      // needs only to occur in the message, which must also name the address of the page it was
      // raised on.
      EXPECT_EQ(error.substr(0, error.find(':')), c.error.substr(0, c.error.find(':')));
      EXPECT_NE(error.find(c.error.substr(c.error.find(':') + 1)), std::string::npos) << error;
      EXPECT_NE(error.find("url='" + site.base_url()), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace korvana::testing
