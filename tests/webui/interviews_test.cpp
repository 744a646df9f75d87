// Interviews: the schedule as a list and a week, booking several candidates
// at once with each one's result, a record's page with its edit form, and
// the score review with its chart and correction.
#include <gtest/gtest.h>

#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

class InterviewsTest : public WebUiTest {
 protected:
  // 李四's interview (seeded for tomorrow).
  int64_t li_interview() {
    auto row = storage::select_one(hr::interview_record_table(),
                                   storage::Where().eq("data_id", "c-li"));
    EXPECT_TRUE(row.has_value());
    return row ? (*row)["id"].get<int64_t>() : 0;
  }
};

TEST_F(InterviewsTest, TheScheduleListsAndBooksInterviews) {
  open(Who::kHr, "/app/interviews");
  wait_text("[data-test=schedule-table]", "李四");
  click_text("[data-test=schedule-view] label", "周视图");
  wait_for("() => new URLSearchParams(location.search).get('view') === 'week'");
  wait_text("[data-test=schedule-week]", "李四");
  click("[data-test=week-next]");
  wait_for("() => !!new URLSearchParams(location.search).get('start')");
  wait_no_text("[data-test=schedule-week]", "李四");
  click("[data-test=week-prev]");
  wait_text("[data-test=schedule-week]", "李四");

  // Two candidates at once: 李四 already has a first round.
  go("/app/interviews");
  wait_text("[data-test=schedule-table]", "李四");
  click("[data-test=book-open]");
  choose("[data-test=book-candidates]", "张三");
  click_text(".el-select-dropdown__item", "李四");
  // The time is required: said under its field, and nothing is sent.
  const auto records = storage::count(hr::interview_record_table());
  click("[data-test=book-submit]");
  wait_text("[data-test=book-time-item] .el-form-item__error", "请选择面试时间（北京时间）");
  EXPECT_FALSE(exists("[data-test=book-result]"));
  EXPECT_EQ(storage::count(hr::interview_record_table()), records);

  const std::string tomorrow = eval(
      "() => new Date(Date.now() + 8 * 3600e3 + 86400e3).toISOString().slice(0, 10)").get<std::string>();
  fill("[data-test=book-time]", tomorrow + " 10:00");
  eval("() => { const i = document.querySelector('[data-test=book-time] input');"
       " i.dispatchEvent(new Event('change', { bubbles: true })); return true }");
  fill("[data-test=book-interviewer]", "王经理");
  click("[data-test=book-submit]");
  wait_text("[data-test=book-result]", "已预约 1 人，未成功 1 人");
  EXPECT_NE(text("[data-test=book-result]").find("第 1 轮面试已存在（跳过）"), std::string::npos);
  auto made = storage::select_one(hr::interview_record_table(),
                                  storage::Where().eq("data_id", "c-zhang"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["interviewer"], "王经理");
  EXPECT_EQ(json_str(*made, "scheduled_at").substr(0, 16), tomorrow + " 10:00");
  // A booking always binds an exam session; the dialog names the one it
  // bound and offers no choice that would not be honoured.
  ASSERT_TRUE((*made)["exam_session_id"].is_number_integer()) << made->dump();
  const std::string bound = text("[data-test=book-result-session]");
  EXPECT_TRUE(bound.find("已新建") != std::string::npos || bound.find("复用") != std::string::npos)
      << bound;
  EXPECT_EQ(text("[data-test=book-dialog]").find("不自动建"), std::string::npos);
  click_text("[data-test=book-dialog] button", "关闭");
  wait_text("[data-test=schedule-table]", "张三");
}

// Every item of a refused booking reaches the user: an item naming a field
// the form shows stands under it, every other one is told in one message
// in the page's words, and a refusal with nothing placed is never silent.
// The server's answer is replaced in the browser, since the form sends no
// value the route refuses outside its fields.
TEST_F(InterviewsTest, EveryItemOfARefusedBookingReachesTheUser) {
  const std::string time_item = "[data-test=book-time-item] .el-form-item__error";
  struct Case {
    const char* name;
    const char* detail;
    const char* at_time;  // "" : nothing under the time
    const char* message;  // "" : no message
  };
  const Case cases[] = {
      {"only a field the form lacks",
       R"([{"loc":["body","exam_session_id"],"msg":"value is not a valid integer","type":"type_error.integer"}])",
       "", "测评场次：须为整数"},
      {"a shown field and two it lacks",
       R"([{"loc":["body","scheduled_at"],"msg":"开始时间须早于结束时间","type":"value_error"},)"
       R"({"loc":["body","interviewer_user_id"],"msg":"value is not a valid integer","type":"type_error.integer"},)"
       R"({"loc":["body","auto_session_test_type"],"msg":"ensure this value has at most 32 characters","type":"value_error.any_str.max_length"}])",
       "开始时间须早于结束时间", "面试官：须为整数；新建场次类型：最多 32 字"},
      {"an item with no place", R"([{"msg":"最多 500 位候选人","type":"value_error"}])", "",
       "最多 500 位候选人"},
      {"an empty list", R"([])", "", "提交的内容未通过检查，请核对后重试"},
      {"only shown fields",
       R"([{"loc":["body","scheduled_at"],"msg":"field required","type":"value_error.missing"}])",
       "必填", ""},
  };
  allow_console_error("422");
  const auto records = storage::count(hr::interview_record_table());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string(R"({"detail":)") + c.detail + "}";
    auto refused = page().route("*/api/interviews/batch", [body](browser::cdp::Route& r) {
      r.fulfill(422, body, Json::object(), "application/json");
    });
    open(Who::kHr, "/app/interviews");
    wait_text("[data-test=schedule-table]", "李四");
    click("[data-test=book-open]");
    choose("[data-test=book-candidates]", "张三");
    fill("[data-test=book-time]", "2031-05-06 10:00");
    eval(
        "() => { const i = document.querySelector('[data-test=book-time] input');"
        " i.dispatchEvent(new Event('change', { bubbles: true })); return true }");
    // The picker's panel is closed first, so it covers no button.
    click("[data-test=book-dialog] .el-dialog__header");
    wait_for(
        "() => [...document.querySelectorAll('.el-picker__popper')]"
        ".every(p => getComputedStyle(p).display === 'none')");
    click("[data-test=book-submit]");
    if (*c.message) {
      wait_text(".el-message.api-error", c.message);
      EXPECT_EQ(text(".el-message.api-error"), c.message);
    }
    if (*c.at_time) {
      wait_text(time_item, c.at_time);
      EXPECT_EQ(count_visible(".el-form-item__error"), 1);
    } else {
      wait_for(
          "() => "
          "!document.querySelector('[data-test=book-submit]').classList.contains('is-loading')");
      EXPECT_EQ(count_visible(".el-form-item__error"), 0);
    }
    if (!*c.message) {
      EXPECT_EQ(count_visible(".el-message.api-error"), 0);
    }
    EXPECT_FALSE(exists("[data-test=book-result]"));
  }
  EXPECT_EQ(storage::count(hr::interview_record_table()), records);
}

TEST_F(InterviewsTest, ARecordIsEditedAndItsScoresReviewed) {
  const int64_t id = li_interview();
  for (int64_t score : {70, 80}) {
    hr::interview::ScoreEventInput event;
    event.interview_id = id;
    event.data_id = "c-li";
    event.slot = "A";
    event.score = score;
    event.evidence = "回答清楚";
    event.actor = "ai";
    hr::interview::append_event(event, World::kCompanyA);
  }

  storage::update(hr::interview_record_table(),
                  {{"assist_cards_json",
                    Json{{"kind", "scores"},
                         {"list", Json::array({{{"round", 1},
                                                {"question", "介绍一下你最近的项目"},
                                                {"status", "closed"}}})}}
                        .dump()}},
                  storage::Where().eq("id", id));

  open(Who::kHr, "/app/interviews");
  click("[data-test=schedule-candidate]");
  wait_text("[data-test=record-title]", "李四");
  wait_text("[data-test=score-dimensions]", "80");
  wait_text("[data-test=assist-lines]", "介绍一下你最近的项目");
  wait_for("() => !!document.querySelector('[data-test=score-radar] canvas')");
  wait_for("() => !!document.querySelector('[data-test=score-timeline] canvas')");

  // Without the speech vendor's key the page says so; the consent is recorded.
  wait_text("[data-test=asr-unavailable]", "服务器尚未配置");
  click("[data-test=asr-consent]");
  wait_text(".el-message--success", "已记录候选人同意录音");
  auto consented = storage::select_one(hr::interview_record_table(), storage::Where().eq("id", id));
  ASSERT_TRUE(consented.has_value());
  EXPECT_EQ((*consented)["asr_status"], "streaming");

  fill("[data-test=record-interviewer]", "赵主管");
  click("[data-test=record-save]");
  wait_text(".el-message--success", "已保存");
  auto row = storage::select_one(hr::interview_record_table(), storage::Where().eq("id", id));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["interviewer"], "赵主管");

  // A correction before the interview ended is refused with the route's text.
  choose("[data-test=fix-slot]", "A");
  fill("[data-test=fix-reason]", "复核录音");
  allow_console_error("400");
  click("[data-test=fix-submit]");
  wait_text(".api-error", "仅面试结束后(completed)可纠正");

  ASSERT_EQ(call(Who::kHr, "PATCH", "/api/interviews/" + std::to_string(id),
                 {{"status", "completed"}})
                .status,
            200);
  go("/app/interviews/" + std::to_string(id));
  wait_text("[data-test=record-status]", "已完成");
  choose("[data-test=fix-slot]", "A");
  fill("[data-test=fix-score]", "90");
  fill("[data-test=fix-reason]", "复核录音");
  click("[data-test=fix-submit]");
  wait_text(".el-message--success", "已纠正");
  wait_text("[data-test=score-dimensions]", "90");
}

TEST_F(InterviewsTest, AViewerReadsTheScheduleButChangesNothing) {
  const int64_t id = li_interview();
  open(Who::kViewer, "/app/interviews");
  wait_text("[data-test=schedule-table]", "李四");
  EXPECT_FALSE(exists("[data-test=book-open]"));
  go("/app/interviews/" + std::to_string(id));
  wait_text("[data-test=record-title]", "李四");
  EXPECT_FALSE(exists("[data-test=record-save]"));
  EXPECT_FALSE(exists("[data-test=record-delete]"));
  EXPECT_FALSE(exists("[data-test=decide-pass]"));
}

}  // namespace
}  // namespace korvana::webui
