// The frame's live part: alerts from the event stream as notifications and in
// the bell, the last event, the client's risk pause, and a page that reads
// its data again when an event says it changed.
#include <gtest/gtest.h>

#include "src/domains/hr/tables/core_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/events/remote_flags.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

class LiveTest : public WebUiTest {
 protected:
  // Opens the page and waits until its event stream is subscribed.
  void open_live(Who who, const std::string& path) {
    open(who, path);
    wait_for("() => document.querySelector('.frame')?.dataset.live === 'on'");
  }
};

TEST_F(LiveTest, AlertsRingTheBellAndARiskPauseCanBeLifted) {
  open_live(Who::kHr, "/app/workspace");
  events::publish(World::kCompanyA,
                  events::make_event("alert", {{"level", "warning"},
                                               {"title", "RPA 已暂停 1800s"},
                                               {"message", "原因: BOSS dialog: 请完成验证"},
                                               {"scope", "rpa_paused"}}));
  wait_text(".el-notification", "RPA 已暂停 1800s");
  wait_text("[data-test=risk-paused]", "风控暂停");
  wait_text("[data-test=last-event]", "RPA 已暂停");
  wait_for("() => document.querySelector('[data-test=bell]')?.closest('.el-badge')"
           "?.querySelector('sup')?.innerText === '1'");
  click("[data-test=bell]");
  wait_text(".alerts", "原因: BOSS dialog: 请完成验证");

  click("[data-test=resume-rpa]");
  click_text(".el-message-box__btns button", "确定");
  wait_text(".el-message", "已下发恢复指令");
  // The client acknowledges: the server's own alert ends the pause.
  events::publish(World::kCompanyA,
                  events::make_alert("info", "RPA 已恢复", "BOSS 风控已解除，自动化恢复运行。"));
  wait_for("() => !document.querySelector('[data-test=risk-paused]')");
}

TEST_F(LiveTest, ANameHoldingAnOverrideLeavesTheTimeBesideItAsWritten) {
  open_live(Who::kHr, "/app/workspace");
  // A title stored before names were cleaned, ending in a right-to-left
  // override (published here as it was then).
  events::publish(World::kCompanyA,
                  events::make_event("progress", {{"title", "王五\u202e"}, {"step", "x"}}));
  wait_text("[data-test=last-event-subject]", "王五");
  // The time's first character stays left of its last one.
  EXPECT_EQ(eval("() => { const n = document.querySelector('[data-test=last-event-time]').firstChild;"
                 " const at = (i) => { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);"
                 " return r.getBoundingClientRect().left };"
                 " return at(0) < at(n.length - 1) }"),
            true);
}

TEST_F(LiveTest, OtherCompaniesEventsNeverArrive) {
  open_live(Who::kHr, "/app/workspace");
  events::publish(World::kCompanyB, events::make_alert("error", "远山的告警", "不该看到"));
  events::publish(World::kCompanyA, events::make_alert("info", "星河的告警", "应该看到"));
  wait_text(".el-notification", "星河的告警");
  EXPECT_EQ(text("body").find("远山的告警"), std::string::npos);
}

TEST_F(LiveTest, TheWorkQueueReadsAgainWhenAnActionIsReported) {
  open_live(Who::kHr, "/app/workspace");
  wait_text("[data-test=queue-table]", "张三");
  storage::insert(domains::hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                                    {"data_id", "c-new"},
                                                    {"name", "孙七"},
                                                    {"job_id", World::kJobBackend},
                                                    {"owner_user_id", 1}});
  storage::insert(domains::hr::interactions_table(), {{"tenant_id", World::kCompanyA},
                                                      {"data_id", "c-new"},
                                                      {"job_id", World::kJobBackend},
                                                      {"status", "greeted"}});
  events::publish(World::kCompanyA,
                  events::make_event("candidate_action", {{"candidate_name", "孙七"},
                                                          {"stage", "greeted"}}));
  wait_text("[data-test=queue-table]", "孙七");
}

}  // namespace
}  // namespace korvana::webui
