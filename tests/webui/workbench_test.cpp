// The workbench: the seeded work queue, its funnel, the coming interviews,
// the screened candidates, the pool monitor and the automation switches.
#include <gtest/gtest.h>

#include "src/context/tenant.hpp"
#include "src/domains/hr/services/action_trace.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

// Fixture of the workbench tests. Switches, pool and client controls ask for confirmation in a
// message box, so those tests pair a click on the control with confirm() before they look for an
// effect.
class WorkbenchTest : public WebUiTest {
 protected:
  // The box's buttons share one container, so the button is picked by its text.
  void confirm() { click_text(".el-message-box__btns button", "确定"); }
};

// Follows the HR user of company A through the panels of the workspace. 赵六 belongs to company B,
// so his name must not appear in the queue or among the screened candidates.
TEST_F(WorkbenchTest, ShowsTheCompanysQueueFunnelInterviewsAndProfiles) {
  open(Who::kHr, "/app/workspace");
  wait_text("[data-test=queue-table]", "张三");
  wait_text("[data-test=queue-table]", "李四");
  // Absence is read once, without waiting. It means something only because the two waits above
  // have shown that the rows are loaded; an empty table would pass too.
  EXPECT_EQ(text("[data-test=queue-table]").find("赵六"), std::string::npos);
  // The chart is drawn on a canvas, which has no text to search, so the test only asks that the
  // canvas exists.
  wait_for("() => !!document.querySelector('[data-test=funnel-chart] canvas')");
  wait_text("[data-test=upcoming]", "李四");
  wait_text("[data-test=screened]", "张三");
  EXPECT_EQ(text("[data-test=screened]").find("赵六"), std::string::npos);
  EXPECT_NE(text("[data-test=company]").find(World::kCompanyAName), std::string::npos);
  EXPECT_NE(text("[data-test=client-state]").find("客户端离线"), std::string::npos);

  // A stage of the funnel filters the queue, and the filter is in the URL.
  go("/app/workspace?stage=awaiting_booking");
  wait_text("[data-test=queue-table]", "张三");
  // 李四 was in the unfiltered queue above, so his absence here shows that the stage filter took
  // effect.
  EXPECT_EQ(text("[data-test=queue-table]").find("李四"), std::string::npos);
  EXPECT_NE(text("[data-test=stage-filter]").find("待预约面试"), std::string::npos);
}

TEST_F(WorkbenchTest, ACandidateWithoutResumeIsReachedFromItsStage) {
  // 王五 was greeted and sent no resume: no profile, no library entry. 25
  // newer candidates of the same stage put him on the stage's second page.
  for (int i = 0; i < 25; ++i) {
    // The ids run from c-new0 to c-new24. The same id goes into the candidate row and the
    // interaction row, which ties the "greeted" status to the candidate.
    const std::string id = "c-new" + std::to_string(i);
    storage::insert(domains::hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                                      {"data_id", id},
                                                      {"name", "新人" + std::to_string(i)},
                                                      {"job_id", World::kJobProduct},
                                                      {"owner_user_id", 1}});
    storage::insert(domains::hr::interactions_table(), {{"tenant_id", World::kCompanyA},
                                                        {"data_id", id},
                                                        {"job_id", World::kJobProduct},
                                                        {"status", "greeted"}});
  }
  // The stage is taken from the server's own answer for c-wang, so the test does not repeat the
  // rule that turns a status into a stage. The limit of 200 leaves room for the 25 new rows
  // besides the seeded ones.
  std::string stage;
  const Json queue = call(Who::kHr, "GET", "/api/dashboard/work-queue?limit=200").body;
  for (const Json& item : queue["items"])
    if (item["data_id"] == "c-wang") stage = json_str(item, "stage");
  // An empty stage would make the URL below filter nothing, so the test stops here and prints the
  // queue it received.
  ASSERT_FALSE(stage.empty()) << queue.dump();

  // Allowed before the page opens, because the 404 answers come later, when the click leads to the
  // candidate's page.
  allow_console_error("404");  // no profile and no resume: the page says so
  open(Who::kHr, "/app/workspace?stage=" + stage);
  wait_text("[data-test=queue-table]", "新人");
  EXPECT_EQ(text("[data-test=queue-table]").find("王五"), std::string::npos);
  click("[data-test=queue-pager] .btn-next");
  wait_text("[data-test=queue-table]", "王五");
  // The page number is kept in the address, as the stage is.
  wait_for("() => new URLSearchParams(location.search).get('queue_page') === '2'");
  click_text("[data-test=queue-table] a", "王五");
  wait_for("() => location.pathname === '/app/candidates/c-wang'");
  wait_text("[data-test=candidate-title]", "王五");
  EXPECT_FALSE(exists("[data-test=candidate-missing]"));
  // Without a profile the card says so in HR's words, without the
  // candidate's internal key.
  wait_text("[data-test=profile-empty]", "该候选人还没有 AI 画像");
  // The whole text is compared, so a sentence with the candidate's key added to it would fail
  // here.
  EXPECT_EQ(eval("() => document.querySelector('[data-test=profile-empty] .el-empty__description p')"
                 ".innerText"),
            "该候选人还没有 AI 画像");
}

// Covers two switches: the greeting switch of one job, and full automation, which needs at least
// one job. After each change the setting is read back through the API, so a page that merely looks
// switched does not pass.
TEST_F(WorkbenchTest, SwitchesChangeAfterConfirmation) {
  open(Who::kHr, "/app/workspace");
  wait_text("[data-test=greeting-table]", "Java 后端工程师");
  click_text("[data-test=greeting-table] tr", "Java 后端工程师");
  // The job's name and the switch must be found in the same row; a switch in another job's row
  // does not end the wait.
  wait_for(
      "() => [...document.querySelectorAll('[data-test=greeting-table] tr')].some(tr => "
      "tr.innerText.includes('Java 后端工程师') && tr.querySelector('.el-switch'))");
  // The row is looked up again by the job's name, and the click goes to the switch inside that
  // row.
  eval(
      "() => { const tr = [...document.querySelectorAll('[data-test=greeting-table] tr')]"
      ".find(tr => tr.innerText.includes('Java 后端工程师')); tr.querySelector('.el-switch').click(); "
      "return true }");
  confirm();
  wait_text(".el-message", "主动外联已开启");
  Reply greeting =
      call(Who::kHr, "GET", "/api/dashboard/active-greeting?job_id=" + std::to_string(World::kJobBackend));
  EXPECT_EQ(greeting.body["enabled"], true) << greeting.body.dump();

  // Full automation scans the jobs it is given: with none it is not switched on.
  click("[data-test=auto-enable]");
  wait_text("[data-test=auto-jobs-item] .el-form-item__error", "请至少选择一个岗位");
  // The form's error alone would not prove that nothing was sent, so the server is asked whether
  // the mode is still off.
  EXPECT_EQ(call(Who::kHr, "GET", "/api/dashboard/auto-mode").body["enabled"], false);
  // The same request without jobs, sent past the form: the server applies the rule itself and
  // answers with the same text.
  Reply bare = call(Who::kHr, "POST", "/api/dashboard/auto-mode", {{"enabled", true}});
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body["detail"], "请至少选择一个岗位");

  choose("[data-test=auto-jobs]", "Java 后端工程师");
  // A list of several choices stays open after a pick: a click elsewhere closes it.
  eval("() => { for (const t of ['mousedown', 'mouseup', 'click'])"
       " document.querySelector('.page-head, h2, body').dispatchEvent(new MouseEvent(t, { bubbles: true }));"
       " return true }");
  // A closed dropdown can stay in the document while hidden, so the wait looks at offsetParent,
  // which is null for an element that is not displayed, instead of at existence.
  wait_for("() => ![...document.querySelectorAll('.el-select-dropdown')].some(d => d.offsetParent !== null)");
  click("[data-test=auto-enable]");
  confirm();
  wait_text("[data-test=auto-state]", "已启用");
  EXPECT_EQ(call(Who::kHr, "GET", "/api/dashboard/auto-mode").body["enabled"], true);
  // The list must hold the chosen job and nothing else.
  EXPECT_EQ(call(Who::kHr, "GET", "/api/dashboard/auto-mode").body["job_ids"],
            Json::array({World::kJobBackend}));
}

TEST_F(WorkbenchTest, AnAdministratorFillsThePool) {
  open(Who::kAdmin, "/app/workspace");
  click("[data-test=pool-backfill]");
  confirm();
  wait_text(".el-message", "候选池同步完成");
  wait_text("[data-test=pool-monitor]", "张三");
  // An "hr" user is not offered the mirror.
  open(Who::kHr, "/app/workspace");
  // The monitor's title is awaited first, so the missing button is checked on a panel that has
  // been drawn.
  wait_text("[data-test=pool-monitor]", "候选池监控");
  EXPECT_FALSE(exists("[data-test=pool-backfill]"));
}

// First the viewer's page is checked for missing controls, then the page is given rights the
// server does not grant, to show that the refusal does not depend on what the page hides.
TEST_F(WorkbenchTest, AViewerSeesNoEditingControlAndTheServerHasTheLastWord) {
  open(Who::kViewer, "/app/workspace");
  wait_text("[data-test=queue-table]", "张三");
  wait_text("[data-test=automation]", "自动化开关");
  for (const char* control : {"[data-test=auto-enable]", "[data-test=auto-pause]",
                              "[data-test=stop-client]", "[data-test=resume-client]",
                              "[data-test=pool-backfill]", "[data-test=greeting-table] .el-switch"}) {
    // Names the selector in the failure message, since the same line checks them all.
    SCOPED_TRACE(control);
    EXPECT_FALSE(exists(control));
  }

  // Rights that changed after the page loaded: the page offers the change,
  // the server refuses it, and the page shows the server's text.
  auto stale = page().route("*/api/me/products", [](browser::cdp::Route& r) {
    // This answer replaces the server's product list for the page only. With "job:update" in it
    // the page offers the client controls, while the viewer's rights on the server stay as they
    // were.
    r.fulfill(200,
              R"({"products":[{"name":"hr","display_name":"AI Korvana","permissions":)"
              R"(["candidate:read","candidate:update","job:read","job:update"]}]})",
              Json::object(), "application/json");
  });
  allow_console_error("403");
  open(Who::kViewer, "/app/workspace");
  // This control was absent in the loop above; it can be clicked now because of the replaced
  // permissions.
  click("[data-test=stop-client]");
  confirm();
  wait_text(".el-message.api-error", "无「hr:job:update」权限");
}

TEST_F(WorkbenchTest, TheLiveDashboardDrawsTheStepTimings) {
  namespace trace = domains::hr::trace;
  // Two successes and one failure for the same candidate: open_candidate takes 1200 and 800 ms, an
  // average of 1000 ms, and one step of three fails, so there is a failure rate to draw.
  for (auto [action, ms, ok] : {std::tuple{"open_candidate", 1200, true},
                                std::tuple{"open_candidate", 800, true},
                                std::tuple{"try_download_resume", 3500, false}}) {
    Json rec = {{"source", "scheduler"}, {"action", action},      {"candidate_name", "张三"},
                {"candidate_data_id", "c-zhang"}, {"duration_ms", ms}, {"success", ok},
                {"tenant_id", World::kCompanyA}};
    // Only the failed step carries a reason; the timeline is searched for this text at the end.
    if (!ok) rec["reason"] = "下载超时";
    trace::write_trace(rec);
  }
  // A step of company B, which must not show up among company A's live candidates.
  Json other = {{"action", "open_candidate"}, {"candidate_name", "赵六"}, {"duration_ms", 10},
                {"tenant_id", World::kCompanyB}};
  trace::write_trace(other);

  // The page is opened after the traces are written, so its first load can already find them.
  open(Who::kHr, "/app/dashboard");
  wait_for("() => !!document.querySelector('[data-test=timings-chart] canvas')");
  wait_text("[data-test=live-dashboard]", "失败率");
  wait_text("[data-test=live-candidates]", "张三");
  EXPECT_EQ(text("[data-test=live-candidates]").find("赵六"), std::string::npos);
  click_text("[data-test=live-candidates] .el-table__body tr", "张三");
  wait_text("[data-test=live-timeline]", "下载超时");
  // The window is kept in the URL.
  go("/app/dashboard?hours=24");
  wait_text("[data-test=live-dashboard]", "近 24 小时");
}

}  // namespace
}  // namespace korvana::webui
