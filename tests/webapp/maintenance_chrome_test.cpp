// The orphan repair's chat-page work on the fake chat page in headless
// chromium, through the real site agent: the card look-up, scrolling and
// the candidate detail.
#include <fstream>
#include <sstream>

#include "src/browser/rpa/pacing.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/wait.hpp"
#include "webapp/maintenance_pages.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::kExamTenant;

// Serves a local copy of the chat page and opens it in a real browser tab. The repair then reads
// its cards through the same agent code that works on the live page.
class MaintenanceChromeTest : public testing::ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    // The origin must be in the environment before the configuration is reloaded, otherwise the
    // agent would keep the address read earlier.
    iso_->env().set("BOSS_WEB_ORIGIN", site_.base_url());
    config::reload_for_tests();
    std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) /
                     "tests/browser/fixtures/chat_page.html");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string html = ss.str();
    Json rows = Json::array();
    // Gives cards 1001 to 1003 with times 09:11 to 09:13, so a value found in the database can be
    // traced to its card.
    for (int i = 1; i <= 3; ++i)
      rows.push_back({{"id", std::to_string(1000 + i)},
                      {"name", "候选人" + std::to_string(i)},
                      {"job", "Java开发"},
                      {"msg", "消息"},
                      {"time", "09:1" + std::to_string(i)},
                      {"detail", "候选人" + std::to_string(i) + " 28岁 本科 5年经验"}});
    // The marker is 9 characters long, which is the length replaced. The page's own script then
    // finds its rows in window.SETUP.
    html.replace(html.find("/*SETUP*/"), 9,
                 "window.SETUP = " + dump_http(Json{{"rows", rows}}) + ";");
    site_.on("GET", "/web/chat/index",
             testing::FakeAnswer::text(html, 200, "text/html; charset=utf-8"));
    // The shared browser (and its chromium) starts before the page's
    // deadline is taken: a loaded machine can spend most of it starting.
    auto& browser = testing::shared_browser();
    // One limit of 20 seconds covers both opening the tab and loading the page.
    const auto limit = core::Deadline::after(std::chrono::seconds(20));
    page_.emplace(browser.new_page("about:blank", limit));
    page_->set_default_timeout(testing::kPageGuard);
    page_->go_to(site_.base_url() + "/web/chat/index", limit, core::CancelToken::none(),
                 browser::cdp::LoadState::kDomContentLoaded);
  }
  // Closing can throw if the tab or browser has already gone. The exception is swallowed so that
  // the base TearDown still runs.
  void TearDown() override {
    try {
      if (page_ && !page_->is_closed())
        page_->close(core::Deadline::after(testing::kPageGuard));
    } catch (const std::exception&) {
      // Nothing left to close.
    }
    ExamDbTest::TearDown();
  }

  testing::FakeHttpServer site_;
  std::optional<browser::cdp::Page> page_;
  // The sleep function returns at once, so the paced browser actions cost no waiting time.
  browser::Pacer pacer_{5, [](std::chrono::milliseconds, const core::CancelToken&) {}};
};

// Two of the three orphans have a card on the page. The third, 9999, has none and must be counted
// as skipped without a candidate row being made up for it.
TEST_F(MaintenanceChromeTest, OrphansAreRepairedFromTheirCardsOnTheChatPage) {
  // The title equals the job text on the cards, which is what lets the repair fill in job_id.
  const int64_t job = add_job("Java开发");
  browser::site_agent::LocalAgentOptions o;
  o.chat.cdp_url = testing::Chromium::shared().endpoint();
  o.chat.pacer = &pacer_;
  browser::site_agent::LocalBrowserAgent agent(*page_, o);
  MaintenanceServices s;
  s.push = [](const std::string&, bool) {};
  s.pause = [](std::chrono::milliseconds) {};
  s.step = [](int64_t, const std::string&) {};
  auto row = [](const std::string& id) {
    return Json{{"tenant_id", kExamTenant}, {"data_id", id}};
  };
  const Json r = repair_orphan_pages(agent, {row("1001"), row("1003"), row("9999")}, s);
  EXPECT_EQ(r["repaired"], 2) << r.dump();
  EXPECT_EQ(r["skipped"], 1);
  const auto c3 = domains::hr::repo::get_candidate("1003", kExamTenant);
  ASSERT_TRUE(c3);
  EXPECT_EQ((*c3)["name"], "候选人3");
  EXPECT_EQ((*c3)["job"], "Java开发");
  EXPECT_EQ((*c3)["job_id"], job);
  EXPECT_EQ((*c3)["time"], "09:13");
  // The years of experience appear in the row's detail text and not in its card fields, so finding
  // them proves that the detail was opened and read.
  EXPECT_NE(json_str(*c3, "base_info").find("5年经验"), std::string::npos) << c3->dump();
  EXPECT_FALSE(domains::hr::repo::get_candidate("9999", kExamTenant));
}

}  // namespace
}  // namespace korvana::webapp
