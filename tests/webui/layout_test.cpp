// Outside text stays inside its box: an unbroken name thousands of
// characters long, long tags and summaries, and a long critical alert
// neither widen the page nor cover the window.
#include <gtest/gtest.h>

#include "src/domains/hr/tables/core_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

class LayoutTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    storage::insert(hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                             {"data_id", "c-long"},
                                             {"name", std::string(3000, 'W')},
                                             {"job_id", World::kJobBackend},
                                             {"owner_user_id", 1}});
    storage::insert(hr::interactions_table(), {{"tenant_id", World::kCompanyA},
                                               {"data_id", "c-long"},
                                               {"job_id", World::kJobBackend},
                                               {"status", "evaluated"},
                                               {"ai_score", 99}});
    storage::insert(hr::candidate_profile_v2_table(),
                    {{"tenant_id", World::kCompanyA},
                     {"data_id", "c-long"},
                     {"job_id", World::kJobBackend},
                     {"signals_json", Json::object()},
                     {"tags", Json::array({std::string(400, 'T'), "稳定"})},
                     {"summary", std::string(3000, 'S')},
                     {"signal_version", "v2"},
                     {"avg_score", 99}});
  }
  // How far the page reaches past the window's width, in CSS pixels.
  int overflow() {
    return eval("() => document.documentElement.scrollWidth - document.documentElement.clientWidth")
        .get<int>();
  }
};

TEST_F(LayoutTest, LongUnbrokenTextsWrapInsideTheirBoxes) {
  struct Case {
    const char* path;
    const char* ready;  // the text that shows the page has its data
  };
  for (const Case& c : {Case{"/app/candidates/c-long", "WWWWWWWW"},
                        Case{"/app/eval", "WWWWWWWW"},
                        Case{"/app/workspace", "WWWWWWWW"}}) {
    SCOPED_TRACE(c.path);
    open(Who::kHr, c.path);
    wait_text("body", c.ready);
    EXPECT_LE(overflow(), 1);
  }
  // In the list a long tag and summary are cut, the whole text on hover.
  open(Who::kHr, "/app/eval");
  wait_text("[data-test=candidate-table]", "稳定");
  EXPECT_EQ(text("[data-test=candidate-table]").find(std::string(400, 'T')), std::string::npos);
  EXPECT_EQ(text("[data-test=candidate-table]").find(std::string(200, 'S')), std::string::npos);
}

TEST_F(LayoutTest, ALongCriticalAlertShowsABoundedExcerpt) {
  open(Who::kHr, "/app/jobs");
  wait_for("() => document.querySelector('.frame')?.dataset.live === 'on'");
  wait_text("[data-test=job-table]", "Java 后端工程师");
  const int before = overflow();
  events::publish(World::kCompanyA,
                  events::make_event("alert", {{"level", "critical"},
                                               {"title", std::string(3000, 'A')},
                                               {"message", std::string(3000, 'M')}}));
  // Once it has slid in.
  wait_for("() => { const n = document.querySelector('.el-notification');"
           " return !!n && n.getAnimations().length === 0 && n.getBoundingClientRect().right <= innerWidth }");
  const Json box = eval(
      "() => { const r = document.querySelector('.el-notification').getBoundingClientRect();"
      " return { h: r.height, w: r.width, top: r.top, vh: innerHeight, vw: innerWidth } }");
  EXPECT_LT(box["h"].get<double>(), box["vh"].get<double>() / 2) << box.dump();
  EXPECT_LT(box["w"].get<double>(), box["vw"].get<double>() / 2) << box.dump();
  // The notification stays below the top bar and widens nothing.
  EXPECT_GE(box["top"].get<double>(), 52) << box.dump();
  EXPECT_LE(overflow(), before);
  // The bell keeps the alert, wrapped within its popover.
  click("[data-test=bell]");
  wait_text(".alerts", "MMMMMMMM");
  EXPECT_EQ(eval("() => { const a = document.querySelector('.alerts'); return a.scrollWidth <= a.clientWidth + 1 }"),
            true);
}

}  // namespace
}  // namespace korvana::webui
