// Signing up and in, the frame, the pages every user reaches.
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

// Drives the web frame in a real page: sign-up, sign-in by code or password, the menu, the top bar
// and the not-found page. The tests act through data-test selectors and then wait for text or a
// URL, since the page changes asynchronously; plain EXPECT checks come after such a wait, once the
// content is there. Tests that begin signed out use go and fill in the form, while those that need
// a role start with open and a seeded user. A second fixture runs the same frame as a desktop
// client, where no sign-in form may appear.
class FrameTest : public WebUiTest {};

TEST_F(FrameTest, ACompanySignsUpWithTheMockCode) {
  go("/app/register");
  fill("[data-test=company-name]", "晨光网络");
  fill("[data-test=phone]", "13700000009");
  click("[data-test=send-code]");
  // The code arrives after the click, so the test waits for a run of at least four digits. This
  // also guarantees that the digit search below finds a position.
  wait_for("() => /\\d{4,}/.test(document.querySelector('[data-test=mock-code]')?.innerText || '')");
  std::string shown = text("[data-test=mock-code]");
  // Cuts from the first digit to the end of the text: a label followed by 4821 gives 4821. Any
  // text shown after the code would be typed in with it.
  std::string code = shown.substr(shown.find_first_of("0123456789"));
  fill("[data-test=code]", code);
  fill("[data-test=password]", "secret-123");
  fill("[data-test=name]", "陈晨");
  click("[data-test=submit]");
  wait_text("[data-test=company]", "晨光网络");
  wait_text("[data-test=user]", "陈晨");
  EXPECT_NE(text("[data-test=role]").find("公司管理员"), std::string::npos);
  EXPECT_NE(page().main_frame().url().find("/app/workspace"), std::string::npos);
  auto company =
      storage::select_one(storage::companies_table(), storage::Where().eq("name", "晨光网络"));
  EXPECT_TRUE(company.has_value());
}

TEST_F(FrameTest, SignInWithTheCodeReturnsToThePageAsked) {
  go("/app/jobs?show_all=1");
  wait_for("() => location.pathname === '/app/login'");
  EXPECT_NE(page().main_frame().url().find("redirect="), std::string::npos);
  fill("[data-test=phone]", seeded(Who::kHr).phone);
  click("[data-test=send-code]");
  wait_for("() => /\\d{4,}/.test(document.querySelector('[data-test=mock-code]')?.innerText || '')");
  std::string shown = text("[data-test=mock-code]");
  fill("[data-test=code]", shown.substr(shown.find_first_of("0123456789")));
  click("[data-test=submit]");
  // The query string has to survive the detour through sign-in, so both the path and the search
  // part are compared.
  wait_for("() => location.pathname === '/app/jobs' && location.search === '?show_all=1'");
  wait_text("[data-test=company]", World::kCompanyAName);
  wait_text("[data-test=user]", seeded(Who::kHr).name);
}

TEST_F(FrameTest, AWrongPasswordShowsTheServersText) {
  // Registered before the failing sign-in, because the 401 it provokes also shows up as a console
  // error.
  allow_console_error("401");
  go("/app/login");
  click_text(".el-tabs__item", "密码登录");
  fill("[data-test=phone]", seeded(Who::kLeader).phone);
  fill("[data-test=password]", "not-the-password");
  click("[data-test=submit]");
  wait_text("[data-test=error]", "手机号或密码错误");
  // The phone number stays in the form after the refusal, so replacing the password is enough to
  // sign in.
  fill("[data-test=password]", World::kPassword);
  click("[data-test=submit]");
  wait_for("() => location.pathname === '/app/workspace'");
  wait_text("[data-test=user]", seeded(Who::kLeader).name);
}

TEST_F(FrameTest, AnExpiredSessionGoesToSignInAndBack) {
  open(Who::kHr, "/app/admin");
  wait_text("[data-test=admin-note]", "不在本服务器上管理");
  // The token goes bad: the next call's 401 leads to sign-in, keeping the page.
  allow_console_error("401");
  // Local storage belongs to the origin, so a page of the application must already be open when
  // the token is overwritten.
  eval("() => { localStorage.setItem('korvana.access_token', 'not-a-token'); return true }");
  go("/app/eval?page=2");
  wait_for("() => location.pathname === '/app/login'");
  // The redirect value is relative to the application's base: /eval?page=2 here becomes
  // /app/eval?page=2 after sign-in.
  EXPECT_EQ(eval("() => new URLSearchParams(location.search).get('redirect')"), "/eval?page=2");
  // Signing in again lands there.
  click_text(".el-tabs__item", "密码登录");
  fill("[data-test=phone]", seeded(Who::kHr).phone);
  fill("[data-test=password]", World::kPassword);
  click("[data-test=submit]");
  wait_for("() => location.pathname === '/app/eval' && location.search === '?page=2'");
}

TEST_F(FrameTest, UnknownPathsAndTheSiblingProductShowTheNotFoundPage) {
  for (const char* path : {"/app/qln", "/app/no/such/page"}) {
    SCOPED_TRACE(path);
    open(Who::kHr, path);
    wait_text("[data-test=not-found]", "页面不存在");
    click_text("[data-test=not-found] a", "回到工作台");
    wait_for("() => location.pathname === '/app/workspace'");
  }
}

TEST_F(FrameTest, TheMenuOffersOnlyWhatTheRoleMayUse) {
  open(Who::kAdmin, "/app/workspace");
  wait_text(".frame__menu", "用户与权限");
  EXPECT_NE(text(".frame__menu").find("候选人"), std::string::npos);
  open(Who::kHr, "/app/workspace");
  wait_text(".frame__menu", "候选人");
  // Checked after the wait for another entry; on a menu not yet drawn, the absence would prove
  // nothing.
  EXPECT_EQ(text(".frame__menu").find("用户与权限"), std::string::npos);
}

TEST_F(FrameTest, TheTopBarCountsClientsSeenInTheLastMinute) {
  // A revoked row uses its last-seen time as the revocation time too; otherwise revoked_at is
  // stored as null.
  auto token = [](const char* hash, std::chrono::seconds ago, bool revoked) {
    const std::string seen = core::to_stored_text(core::now_utc() - ago);
    storage::insert(storage::agent_tokens_table(),
                    {{"company_id", World::kCompanyA},
                     {"user_id", 1},
                     {"token_hash", hash},
                     {"token_prefix", "kva_"},
                     {"last_seen_at", seen},
                     {"revoked_at", revoked ? Json(seen) : Json()}});
  };
  open(Who::kHr, "/app/workspace");
  // The offline state is confirmed before any token is inserted, so the later count comes from the
  // rows below.
  wait_text("[data-test=client-state]", "客户端离线");
  token("h-recent", std::chrono::seconds(5), false);
  token("h-old", std::chrono::seconds(180), false);
  // Seen one second ago, so its age cannot exclude it; the revocation must. The 180-second row
  // tests the age limit instead, which leaves the 5-second one to count.
  token("h-revoked", std::chrono::seconds(1), true);
  // Fresh and not revoked, but of another company: if the count ignored the company, the bar would
  // show 2 instead of 1.
  storage::insert(storage::agent_tokens_table(), {{"company_id", World::kCompanyB},
                                                  {"user_id", 5},
                                                  {"token_hash", "h-other"},
                                                  {"last_seen_at", core::to_stored_text(core::now_utc())}});
  open(Who::kHr, "/app/workspace");
  wait_text("[data-test=client-state]", "客户端在线 1");
}

// On a desktop client the business routes do not exist: /app says where the
// daily work is done.
class LocalClientPageTest : public WebUiTest {
 protected:
  bool remote_mode() const override { return false; }
};

TEST_F(LocalClientPageTest, PointsToTheCloudApplicationAndTheLocalPages) {
  allow_console_error("404");  // /api/system/info is a route of the server only
  for (const char* path : {"/app", "/app/jobs"}) {
    SCOPED_TRACE(path);
    go(path);
    wait_text("[data-test=local-client]", "桌面客户端");
    EXPECT_NE(text("[data-test=local-client]").find("云端"), std::string::npos);
    EXPECT_TRUE(exists("[data-test=local-client] a[href='/console']"));
    EXPECT_TRUE(exists("[data-test=local-client] a[href='/setup']"));
    // On the server a signed-out visit to /app/jobs leads to the sign-in form with its phone
    // field; here that field must be absent.
    EXPECT_FALSE(exists("[data-test=phone]"));
  }
}

}  // namespace
}  // namespace korvana::webui
