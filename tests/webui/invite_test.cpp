// Automatic invitations: a rule created with the route's checks, enabled
// and deleted; a time slot; a dialogue taken over and released to the AI.
#include <gtest/gtest.h>

#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

// Drives the automatic-invitation page as HR or as a viewer and compares what the page says with
// what the tables hold. A test opens a tab, acts through data-test selectors, waits for a text and
// then reads storage, so the wait marks the point where the request behind the click has finished.
// Refused input comes before accepted input in the same form, which shows that an error does not
// block a later save. The rule lookup reads the stored row by name and is empty when there is
// none.
class InviteTest : public WebUiTest {
 protected:
  std::optional<Json> rule(const std::string& name) {
    return storage::select_one(hr::auto_invite_rules_table(), storage::Where().eq("name", name));
  }
};

// Hours 20 to 8 are refused because the start must be smaller than the end, so a rule cannot run
// past midnight; 9 to 18 is then saved from the same open form.
TEST_F(InviteTest, ARuleIsCreatedEnabledAndDeleted) {
  open(Who::kHr, "/app/auto-invite");
  wait_text("[data-test=rule-table]", "暂无规则");
  click("[data-test=rule-new]");
  fill("[data-test=rule-name]", "Java 自动邀约");
  choose("[data-test=rule-jobs]", "Java 后端工程师");
  fill("[data-test=rule-hour-start]", "20");
  fill("[data-test=rule-hour-end]", "8");
  click("[data-test=rule-save]");
  // Said under the field before anything is sent.
  wait_text("[data-test=rule-hours-item] .el-form-item__error", "开始时间须早于结束时间");
  EXPECT_FALSE(rule("Java 自动邀约").has_value());

  fill("[data-test=rule-hour-start]", "9");
  fill("[data-test=rule-hour-end]", "18");
  click("[data-test=rule-save]");
  wait_text("[data-test=rule-table]", "Java 自动邀约");
  EXPECT_NE(text("[data-test=rule-table]").find("Java 后端工程师"), std::string::npos);
  // A new rule is stored disabled; enabling it is a separate step.
  auto made = rule("Java 自动邀约");
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE((*made)["enabled"].get<bool>());

  click("[data-test=rule-enabled]");
  wait_text(".el-message--success", "已启用");
  EXPECT_TRUE((*rule("Java 自动邀约"))["enabled"].get<bool>());
  // Enabling must leave the other columns as they were saved: the end hour is still 18.
  EXPECT_EQ((*rule("Java 自动邀约"))["work_hour_end"], 18);

  click("[data-test=rule-delete]");
  // The row goes only after the confirmation box is answered.
  click_text(".el-message-box__btns button", "确定");
  wait_text("[data-test=rule-table]", "暂无规则");
  EXPECT_FALSE(rule("Java 自动邀约").has_value());
}

TEST_F(InviteTest, ATimeSlotIsAddedWithTheRoutesCheck) {
  open(Who::kHr, "/app/auto-invite?tab=slots");
  wait_text("[data-test=slot-table]", "暂无时间段");
  choose("[data-test=slot-weekday]", "周三");
  fill("[data-test=slot-start]", "10:00");
  fill("[data-test=slot-end]", "09:00");
  click("[data-test=slot-add]");
  wait_text("[data-test=slot-end-item] .el-form-item__error", "开始时间须早于结束时间");
  EXPECT_FALSE(storage::select_one(hr::available_time_slots_table(),
                                   storage::Where().eq("tenant_id", World::kCompanyA)));
  // 9:30 lacks its leading zero, so the format message has to appear, not the order message,
  // although 9:30 also lies before 10:00.
  fill("[data-test=slot-end]", "9:30");
  click("[data-test=slot-add]");
  wait_text("[data-test=slot-end-item] .el-form-item__error", "请按 HH:MM 填写，如 09:30");
  fill("[data-test=slot-end]", "11:30");
  click("[data-test=slot-add]");
  wait_text("[data-test=slot-table]", "10:00–11:30");
  EXPECT_NE(text("[data-test=slot-table]").find("周三"), std::string::npos);
  auto slot = storage::select_one(hr::available_time_slots_table(),
                                  storage::Where().eq("tenant_id", World::kCompanyA));
  ASSERT_TRUE(slot.has_value());
  // Weekdays are stored counting from Monday as 0, so Wednesday is 2.
  EXPECT_EQ((*slot)["weekday"], 2);
}

TEST_F(InviteTest, TheTestSendDialogSaysItsRulesAtTheFieldInChinese) {
  open(Who::kHr, "/app/auto-invite?tab=sessions");
  click("[data-test=test-send-open]");
  wait_for("() => !!document.querySelector('[data-test=test-send-id]')");
  // Blanks alone count as no id.
  fill("[data-test=test-send-id]", "   ");
  click("[data-test=test-send-submit]");
  wait_text("[data-test=test-send-id-item] .el-form-item__error", "请填写候选人编号");
  // The text area shows its limit, the route's own.
  EXPECT_NE(text("[data-test=test-send-text-item]").find("0 / 2000"), std::string::npos);
  EXPECT_EQ(eval("() => document.querySelector('[data-test=test-send-text]').maxLength"), 2000);
  // Called directly, the route is reached past the page's maxLength: 2001 characters are one too
  // many, and an empty id is refused as well.
  EXPECT_EQ(call(Who::kHr, "POST", "/api/auto-invite/test-send",
                 {{"data_id", "c-zhang"}, {"text", std::string(2001, 'x')}}).status,
            422);
  EXPECT_EQ(call(Who::kHr, "POST", "/api/auto-invite/test-send", {{"data_id", ""}, {"text", "x"}}).status, 422);
}

TEST_F(InviteTest, ADialogueIsTakenOverAndReleasedToTheAi) {
  // The session is written straight into the table, so no invitation has to run; its id finds the
  // same row again after the takeover.
  const int64_t id = storage::insert(
      hr::auto_invite_sessions_table(),
      {{"tenant_id", World::kCompanyA},
       {"data_id", "c-zhang"},
       {"status", "waiting_reply"},
       {"transcript", Json::array({{{"role", "ai"}, {"text", "您好，想约您周三面试"}},
                                   {{"role", "candidate"}, {"text", "周三下午可以"}}})}});
  open(Who::kHr, "/app/auto-invite?tab=sessions");
  wait_text("[data-test=session-table]", "c-zhang");
  click_text("[data-test=session-table] .el-table__row", "c-zhang");
  wait_text("[data-test=session-transcript]", "周三下午可以");
  // The drawer has finished sliding in before its buttons are clicked.
  wait_for("() => !document.querySelector('.el-drawer-fade-enter-active, .el-drawer-fade-enter-from')");

  click("[data-test=session-takeover]");
  wait_text(".el-message--success", "已接管");
  wait_text("[data-test=session-drawer]", "人工接管中");
  // The drawer's label alone would not prove that the takeover was stored, so the row is read too.
  auto row = storage::select_one(hr::auto_invite_sessions_table(), storage::Where().eq("id", id));
  EXPECT_EQ((*row)["status"], "human_takeover");

  click("[data-test=session-release]");
  wait_text(".el-message--success", "已放行，AI cron 30s 内将处理");
}

TEST_F(InviteTest, AViewerOnlyReads) {
  open(Who::kViewer, "/app/auto-invite");
  wait_text("[data-test=rule-table]", "暂无规则");
  EXPECT_FALSE(exists("[data-test=rule-new]"));
  // The slot table is awaited before the form is looked for: on a page still loading, a missing
  // form would prove nothing.
  go("/app/auto-invite?tab=slots");
  wait_text("[data-test=slot-table]", "暂无时间段");
  EXPECT_FALSE(exists("[data-test=slot-form]"));
}

}  // namespace
}  // namespace korvana::webui
