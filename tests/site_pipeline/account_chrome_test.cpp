// A site account whose login lives in a Chrome of its own (a pooled
// account), its actions run by this client's executor on the chat-page
// fixture with two headless chromiums: the configured one and the
// account's. Every read, click and send of the account's actions lands on
// the account's page; the other Chrome's page, which shows the same
// candidates, is never read or touched.
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <utility>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/site_pipeline/pipeline_install.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/browser/chat_fixture.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/scheduler/page_site.hpp"
#include "tests/support/chromium_harness.hpp"

namespace korvana::site_pipeline {
namespace {

namespace hr = domains::hr;
namespace cdp = browser::cdp;

core::Deadline account_chrome_limit() { return core::Deadline::after(testing::kPageGuard); }

// The pooled account's Chrome: a second headless chromium, started once for
// the test program.
struct SecondChrome {
  testing::Chromium process;
  cdp::Browser browser =
      cdp::Browser::connect(process.endpoint(), core::Deadline::after(std::chrono::minutes(1)));
};
SecondChrome& second_chrome() {
  static SecondChrome c;
  return c;
}

// Counts the page's DOM look-ups from here on (every reader and every click
// finds its element through one): window.__reads.
const char* const kCountReadsJs = R"JS(() => {
  window.__reads = 0;
  for (const proto of [Document.prototype, Element.prototype])
    for (const name of ['querySelector', 'querySelectorAll', 'getElementsByClassName',
                        'getElementsByTagName']) {
      const own = proto[name];
      proto[name] = function (...args) { window.__reads++; return own.apply(this, args); };
    }
})JS";

// What a page shows of the actions: DOM look-ups, the fixture's click log
// and each row's conversation.
const char* const kPageStateJs = R"JS(() => ({
  reads: window.__reads,
  log: window.log,
  chats: Object.fromEntries(S.rows.map(r => [r.id, r.conversation]))
}))JS";

class AccountChromeTest : public testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    iso_->env().set("BOSS_WEB_ORIGIN", site_.base_url());
    iso_->env().set("DRY_RUN", "false");
    iso_->env().set("RPA_FAST_MODE", "true");
    // The configured Chrome of the client: the shared headless chromium.
    iso_->env().set("CHROME_CDP_URL", testing::Chromium::shared().endpoint());
    config::reload_for_tests();
    link::resume();
    browser::reset_owner_records_for_tests();
    for (auto [id, name] : {std::pair{"1001", "张三"}, std::pair{"1002", "李四"}}) {
      storage::insert(hr::candidates_table(), {{"data_id", id}, {"name", name}});
      storage::insert(hr::interactions_table(), {{"data_id", id}, {"status", "new"}});
    }
    scheduler::ExecutorHooks hooks;
    hooks.with_site = [this](std::optional<int64_t>, const std::string&, const core::CancelToken&,
                             const std::function<void(scheduler::ExecutorSite&)>& fn) {
      testing::PageSite s(*account_page_, account_cdp_url_);
      fn(s);
    };
    hooks.candidate_handler = pipeline_candidate_handler();
    scheduler::set_executor_hooks(hooks);
  }
  void TearDown() override {
    scheduler::reset_executor_hooks_for_tests();
    for (auto* p : {&account_page_, &other_page_})
      if (*p) (*p)->close(account_chrome_limit());
    browser::reset_owner_records_for_tests();
    config::reload_for_tests();
    HrDbTest::TearDown();
  }

  // The chat page at `path` of the site, in `chrome`, with both candidates
  // in the list (none open) and their DOM look-ups counted; `job` tells the
  // two pages' lists apart.
  std::optional<cdp::Page> open_chat(const cdp::Browser& chrome, const std::string& path,
                                     const std::string& job) {
    Json rows = Json::array();
    for (auto [id, name, said] : {std::tuple{"1001", "张三", "这个岗位还招人吗"},
                                  std::tuple{"1002", "李四", "你好，想了解一下这个岗位"}})
      rows.push_back({{"id", id},
                      {"name", name},
                      {"job", job},
                      {"msg", said},
                      {"detail", std::string(name) + " 28岁 本科"},
                      {"conversation", Json::array({{{"role", "candidate"}, {"text", said}}})}});
    site_.on("GET", path,
             testing::FakeAnswer::text(testing::chat_page_fixture({{"rows", rows}}), 200,
                                       "text/html; charset=utf-8"));
    std::optional<cdp::Page> page(chrome.new_page("about:blank", account_chrome_limit()));
    page->set_default_timeout(testing::kPageGuard);
    page->go_to(site_.base_url() + path, account_chrome_limit());
    page->evaluate(kCountReadsJs, Json::array(), account_chrome_limit());
    return page;
  }
  Json page_state(const cdp::Page& page) {
    return page.evaluate(kPageStateJs, Json::array(), account_chrome_limit());
  }

  testing::FakeHttpServer site_;
  std::optional<cdp::Page> account_page_;
  std::optional<cdp::Page> other_page_;
  std::string account_cdp_url_;
};

TEST_F(AccountChromeTest, ReadsClicksAndSendsRunInTheAccountsOwnChrome) {
  struct Case {
    const char* label;
    bool pooled;  // the account has a Chrome of its own; else it uses the configured one
  };
  const std::string configured = testing::Chromium::shared().endpoint();
  const std::string own = second_chrome().process.endpoint();
  const std::string greeting = "您好，方便聊聊这个岗位吗？";
  const Json owner = {{"boss_account_owner_user_id", 2}};
  for (const Case& c :
       {Case{"a pooled account's own Chrome", true}, Case{"the configured Chrome", false}}) {
    SCOPED_TRACE(c.label);
    storage::remove(hr::candidate_messages_table(), storage::Where());
    const cdp::Browser& account_chrome =
        c.pooled ? second_chrome().browser : testing::shared_browser();
    const cdp::Browser& other_chrome =
        c.pooled ? testing::shared_browser() : second_chrome().browser;
    account_page_ = open_chat(account_chrome, "/web/chat/index", "客服");
    // Another owner's chat page in the other Chrome: a stand-in any
    // misdirected read or click would land on.
    other_page_ = open_chat(other_chrome, "/web/chat/other", "另一账号的岗位");
    account_cdp_url_ = c.pooled ? own : "";
    browser::set_owner_record_for_tests(c.pooled ? own : configured, 2, true);
    browser::set_owner_record_for_tests(c.pooled ? configured : own, 3, true);
    const Json other_before = page_state(*other_page_);

    // A read of the chat list.
    Json scan = scheduler::execute_action(
        "browser.scan", "1001",
        {{"boss_account_owner_user_id", 2}, {"params", {{"bundle", "unread_list"}}}},
        core::CancelToken::none());
    ASSERT_EQ(scan["success"], true) << scan.dump();
    const Json& listed = scan["details"]["data"];
    ASSERT_EQ(listed.size(), 2u) << scan.dump();
    for (const Json& row : listed) EXPECT_EQ(row["job"], "客服") << scan.dump();

    // Open and send; open and read the chat; open and click the resume
    // request; a primitive click on the candidate's row.
    Json sent = scheduler::execute_action("send_greeting", "1001",
                                          {{"boss_account_owner_user_id", 2}, {"text", greeting}},
                                          core::CancelToken::none());
    EXPECT_EQ(sent["success"], true) << sent.dump();
    EXPECT_EQ(sent["details"]["sent_text"], greeting);
    Json bundle =
        scheduler::execute_action("scan_state_bundle", "1001", owner, core::CancelToken::none());
    EXPECT_EQ(bundle["success"], true) << bundle.dump();
    Json asked =
        scheduler::execute_action("request_resume", "1002", owner, core::CancelToken::none());
    EXPECT_EQ(asked["success"], true) << asked.dump();
    EXPECT_FALSE(asked["details"].contains("skipped_by_perception")) << asked.dump();
    Json clicked =
        scheduler::execute_action("browser.click", "1001",
                                  {{"boss_account_owner_user_id", 2},
                                   {"params", {{"selector", ".geek-item[data-id=\"1001\"]"}}}},
                                  core::CancelToken::none());
    EXPECT_EQ(clicked["success"], true) << clicked.dump();

    // The other Chrome's page: not read, nothing clicked, nothing sent.
    EXPECT_EQ(page_state(*other_page_), other_before);
    const Json mine = page_state(*account_page_);
    EXPECT_EQ(mine["log"]["sendClicks"], 1);
    EXPECT_EQ(mine["log"]["askClicks"], 1);
    // Each open clicks the candidate's row when it is not open already.
    std::set<std::string> rows_clicked;
    for (const Json& id : mine["log"]["rowClicks"]) rows_clicked.insert(id.get<std::string>());
    ASSERT_EQ(rows_clicked, (std::set<std::string>{"1001", "1002"})) << mine.dump();
    EXPECT_EQ(mine["log"]["rowClicks"].back(), "1001");  // the primitive's click came last
    EXPECT_EQ(mine["chats"]["1001"].back(), (Json{{"role", "self"}, {"text", greeting}}));
    EXPECT_EQ(mine["chats"]["1002"].back(), (Json{{"role", "system"}, {"text", "简历请求已发送"}}));

    for (auto* p : {&account_page_, &other_page_}) {
      (*p)->close(account_chrome_limit());
      p->reset();
    }
  }
}

}  // namespace
}  // namespace korvana::site_pipeline
