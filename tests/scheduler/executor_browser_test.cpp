// The action executor's browser primitives on headless chromium with the
// chat-page fixture: a write primitive for a candidate whose interaction is
// open passes the executor's coarse gate, and still nothing reaches the
// site's send control.
#include <gtest/gtest.h>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/browser/chat_fixture.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/scheduler/page_site.hpp"
#include "tests/support/chromium_harness.hpp"

namespace korvana::scheduler {
namespace {

namespace hr = domains::hr;
using testing::FakeAnswer;

// The page under test is shared by both sides: the executor reaches it through the hook installed
// in SetUp, and the test reads the same page_ afterwards to see what an action left behind.
class ExecutorBrowserTest : public testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    link::resume();
    // The fake server's address is known only at run time, so the site origin is set here.
    iso_->env().set("BOSS_WEB_ORIGIN", site_.base_url());
    page_.emplace(testing::shared_browser().new_page("about:blank", limit()));
    Json rows = Json::array({{{"id", "1001"}, {"name", "张三"}, {"job", "客服"}, {"msg", "你好"}}});
    // The route must be registered before go_to asks for it. Row 1001 is preselected, so the open
    // chat belongs to the candidate the test acts on.
    site_.on("GET", "/web/chat/index",
             FakeAnswer::text(testing::chat_page_fixture({{"rows", rows}, {"selected", "1001"}}), 200,
                              "text/html; charset=utf-8"));
    page_->go_to(site_.base_url() + "/web/chat/index", limit());
    ExecutorHooks hooks;
    // The hook captures this, so it must not outlive the fixture. PageSite lives just for the
    // duration of fn.
    hooks.with_site = [this](std::optional<int64_t>, const std::string&, const core::CancelToken&,
                             const std::function<void(ExecutorSite&)>& fn) {
      testing::PageSite s(*page_);
      fn(s);
    };
    set_executor_hooks(hooks);
  }
  void TearDown() override {
    // Hooks go first, since they point at page_. The page is optional because SetUp may have
    // failed before creating it.
    reset_executor_hooks_for_tests();
    if (page_) page_->close(limit());
    HrDbTest::TearDown();
  }
  // The 15 seconds start anew at each call, so they bound one browser step, not the whole test.
  static core::Deadline limit() { return core::Deadline::after(std::chrono::seconds(15)); }

  testing::FakeHttpServer site_;
  std::optional<browser::cdp::Page> page_;
};

TEST_F(ExecutorBrowserTest, ClickOnTheSendControlIsRefusedForAnOpenCandidate) {
  // This row makes candidate 1001 open, so the refusals below come from the control being reached.
  storage::insert(hr::interactions_table(), {{"data_id", "1001"}, {"status", "new"}});
  const Json steps = Json::array(
      {{{"type", "type"}, {"params", {{"selector", ".boss-chat-editor-input"}, {"text", "你好"}}}},
       {{"type", "click"}, {"params", {{"selector", "#right > div:last-child"}}}}});
  struct Case {
    std::string type;
    Json params;
  };
  // Three routes to sending: a click by visible text, a click by selector, and typed text that
  // ends in a newline.
  for (const Case& c : {Case{"browser.click", {{"text", "发送"}}},
                        Case{"browser.click", {{"selector", "#right > div:last-child"}}},
                        Case{"browser.type", {{"selector", ".boss-chat-editor-input"}, {"text", "在吗\n"}}}}) {
    SCOPED_TRACE(c.type + " " + c.params.dump());
    Json r = execute_action(c.type, "1001", {{"boss_account_owner_user_id", 2}, {"params", c.params}}, {});
    EXPECT_EQ(r["success"], false);
    // rfind with position 0 is a starts-with test, so the rest of the message may vary.
    EXPECT_EQ(json_str(r, "error").rfind("permission_denied: critical ", 0), 0u) << r.dump();
  }
  Json batch = execute_action("browser.batch", "1001", {{"boss_account_owner_user_id", 2}, {"params", {{"steps", steps}}}}, {});
  EXPECT_EQ(batch["success"], false);
  EXPECT_EQ(batch["status"], "partial");
  // Typing into the chat editor is already refused: the batch ends there.
  EXPECT_EQ(json_str(batch["details"]["steps"].back(), "error").rfind("critical click 被拒: ", 0), 0u) << batch.dump();
  // The page is not reloaded between calls, so these three checks cover the single actions and the
  // batch together.
  EXPECT_EQ(page_->evaluate("document.querySelector('.boss-chat-editor-input').innerText.trim()"), "");
  EXPECT_EQ(page_->evaluate("window.log.sendClicks"), 0);
  EXPECT_EQ(page_->evaluate("S.conversation.length"), 0);
  // A read primitive runs.
  Json read = execute_action("browser.read_dom", "1001", {{"boss_account_owner_user_id", 2}}, {});
  // Same candidate, account and hook as the refused calls, so those did not fail for want of a
  // working page.
  EXPECT_EQ(read["success"], true) << read.dump();
}

}  // namespace
}  // namespace korvana::scheduler
