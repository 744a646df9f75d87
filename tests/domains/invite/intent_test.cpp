// The invitation intent call against the fake LLM provider, and the slot
// and time helpers beside it.
#include "src/domains/hr/invite/intent.hpp"

#include <gtest/gtest.h>

#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::testing {
namespace {

namespace invite = domains::hr::invite;
using domains::hr::invite::TimeSlot;

// An empty weekday stands for the working days as a group. Numbers count from Monday as 0, so 2 is
// listed as 周三 and 5 is the Saturday slot used below.
TimeSlot slot(std::optional<int> weekday, std::string start, std::string end, bool enabled = true) {
  return TimeSlot{enabled, weekday, std::move(start), std::move(end)};
}

core::Timestamp cn(int y, int mo, int d, int h, int mi) {
  return core::make_timestamp(y, mo, d, h, mi);
}

TEST(InviteSlotsText, FormsPerSlotSet) {
  struct Case {
    std::vector<TimeSlot> slots;
    std::string want;
  };
  // No slots and only disabled slots give two different texts. The third case mixes the input
  // order: lines come out by weekday, slots of one day are joined with " / ", the weekday-less
  // slot goes last although it came first, and the disabled Sunday slot leaves no line.
  const std::vector<Case> cases = {
      {{}, "（HR 未配置可面试时段，按候选人提议时间灵活处理）"},
      {{slot(0, "09:00", "12:00", false)}, "（HR 配置的所有时段都已禁用，按候选人提议处理）"},
      {{slot(std::nullopt, "14:00", "18:00"), slot(2, "09:00", "12:00"), slot(0, "09:00", "11:00"),
        slot(2, "14:00", "17:00"), slot(6, "10:00", "12:00", false)},
       "- 周一: 09:00-11:00\n- 周三: 09:00-12:00 / 14:00-17:00\n- 所有工作日: 14:00-18:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(invite::build_available_slots_text(c.slots), c.want);
}

TEST(InviteSlotsMembership, WeekdaysEndsAndDisabledSlots) {
  // Saturday 10:00 lies inside both ranges, so its case fails if the weekday-less slot wrongly
  // covers Saturday or if the enabled flag is ignored.
  const std::vector<TimeSlot> weekdays = {slot(std::nullopt, "09:00", "12:00"),
                                          slot(5, "10:00", "11:00", false)};
  struct Case {
    core::Timestamp t;
    bool in;
  };
  // 2026-12-14 is a Monday.
  const std::vector<Case> cases = {
      {cn(2026, 12, 14, 9, 0), true},    // start included
      {cn(2026, 12, 18, 12, 0), true},   // Friday, end included
      {cn(2026, 12, 14, 12, 1), false},  // after the end
      {cn(2026, 12, 19, 10, 0), false},  // Saturday: no weekday slot, the Saturday one disabled
      {cn(2026, 12, 20, 10, 0), false},  // Sunday
  };
  for (const auto& c : cases)
    EXPECT_EQ(invite::is_time_in_slots(c.t, weekdays), c.in) << core::to_iso(c.t);
  EXPECT_TRUE(invite::is_time_in_slots(cn(2026, 12, 20, 3, 0), {}));  // no slots: everything
  // The same Saturday is refused above while its slot is disabled. An enabled slot for weekday 5
  // admits it.
  EXPECT_TRUE(invite::is_time_in_slots(cn(2026, 12, 19, 10, 30), {slot(5, "10:00", "11:00")}));
}

TEST(InviteTimeParsing, WallClockKeptAsWritten) {
  struct Case {
    Json in;
    std::optional<std::string> want;
  };
  // An offset is dropped, not applied: Z, +08:00 and -05:00 all give 10:00. A space may replace
  // the T, and missing seconds become 00. Text that is no time, null and a number all give an
  // empty result instead of an exception.
  const std::vector<Case> cases = {
      {"2026-05-10T10:00:00", "2026-05-10T10:00:00"},
      {"2026-05-10T10:00:00Z", "2026-05-10T10:00:00"},
      {"2026-05-10T10:00:00+08:00", "2026-05-10T10:00:00"},
      {"2026-05-10T10:00:00-05:00", "2026-05-10T10:00:00"},
      {"2026-05-10 14:30", "2026-05-10T14:30:00"},
      {"", std::nullopt},
      {"明天下午", std::nullopt},
      {nullptr, std::nullopt},
      {42, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = invite::parse_invite_time(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in.dump();
    } else {
      ASSERT_TRUE(got) << c.in.dump();
      EXPECT_EQ(core::to_iso(*got), *c.want);
    }
  }
}

TEST(InviteTranscript, LabelsPerRole) {
  // Only "bot" gets the assistant's label. A role that is neither bot nor candidate, here
  // "system", still appears and is labelled as the candidate.
  Json t = Json::array({{{"role", "bot"}, {"text", "您好"}},
                        {{"role", "candidate"}, {"text", "明天可以"}},
                        {{"role", "system"}, {"text", "x"}}});
  EXPECT_EQ(invite::format_invite_transcript(t), "招聘小助手: 您好\n候选人: 明天可以\n候选人: x");
  EXPECT_EQ(invite::invite_day_label(cn(2026, 3, 8, 9, 5)), "03月08日（周日）");
}

// Adds one fixed conversation to the LLM fixture, so tests differ only in the scripted reply, the
// anchors and the follow-up context. A reply must be scripted before call() runs.
class InviteIntentTest : public LlmTaskTest {
 protected:
  using services_anchor = domains::hr::invite::Anchor;
  Json transcript() const {
    return Json::array({{{"role", "bot"}, {"text", "方便明天面试吗？"}},
                        {{"role", "candidate"}, {"text", "周三上午十点可以"}}});
  }
  Json call(std::vector<services_anchor> anchors = {},
            std::optional<invite::FollowupContext> followup = std::nullopt) {
    return invite::call_llm_for_intent(transcript(), {slot(std::nullopt, "09:00", "18:00")}, "张三",
                                       "店长", anchors, followup);
  }
};

TEST_F(InviteIntentTest, ReadsJsonInsideProseAndSendsTheContext) {
  // The clock is pinned because the system prompt carries the current time, which is compared as
  // exact text below.
  at_cn(2026, 12, 14, 12, 0);
  // The object stands between two pieces of prose and has to be cut out of them. It also leaves
  // out several fields and adds an unknown one: the result fills desired_date with null and both
  // ai_ texts with "", and keeps "extra" as it came.
  llm_.script(
      FakeLlmReply::text("好的，结果如下：\n{\"intent\": \"propose_time\", \"confirmed_time\": "
                         "\"2026-12-16T10:00:00\", \"extra\": 1}\n以上"));
  Json a = call({cn(2026, 12, 15, 9, 0), cn(2026, 12, 16, 14, 0)});
  EXPECT_EQ(a["intent"], "propose_time");
  EXPECT_EQ(a["confirmed_time"], "2026-12-16T10:00:00");
  EXPECT_TRUE(a["desired_date"].is_null());
  EXPECT_EQ(a["ai_reply"], "");
  EXPECT_EQ(a["ai_reasoning"], "");
  EXPECT_EQ(a["extra"], 1);

  // Stops the test here if no request was recorded, since the next line indexes the first one.
  ASSERT_EQ(llm_.count(), 1u);
  Json body = llm_.bodies()[0];
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.6);
  EXPECT_EQ(body["max_tokens"], 400);
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("# 公司可面试时段\n- 所有工作日: 09:00-18:00"), std::string::npos);
  EXPECT_NE(system.find("当前时间 = 2026-12-14T12:00:00"), std::string::npos);
  // Known placeholders must be filled in, while the braces around the date pattern checked next
  // are part of the wording and must survive. Substitution therefore has to go by name and not
  // touch other braces.
  EXPECT_EQ(system.find("{available_slots_text}"), std::string::npos);
  EXPECT_NE(system.find("那您看 {M月D日（周X）上午/下午 HH:MM} 这个时间方便吗？"),
            std::string::npos);
  EXPECT_EQ(system.substr(system.size() - std::string("输出严格 JSON。").size()),
            "输出严格 JSON。");
  const std::string user = body["messages"][1]["content"];
  // rfind with position 0 tests for a prefix: it yields 0 only if the text starts with the given
  // string.
  EXPECT_EQ(user.rfind("# 候选人信息\n- 姓名: 张三\n- 应聘岗位: 店长\n\n# 当前对话历史", 0), 0u);
  EXPECT_NE(user.find("招聘小助手: 方便明天面试吗？\n候选人: 周三上午十点可以"), std::string::npos);
  EXPECT_NE(user.find("- 12月15日（周二）09:00\n- 12月16日（周三）14:00"), std::string::npos);
  EXPECT_EQ(user.find("# 面试已安排"), std::string::npos);
}

TEST_F(InviteIntentTest, FollowupBlockAndNoAnchors) {
  llm_.script(FakeLlmReply::text(R"({"intent": "accepted_question", "ai_reply": "3楼前台"})"));
  invite::FollowupContext f;
  f.scheduled_at = cn(2026, 12, 16, 10, 0);
  f.location = "总部";
  // The round counts from zero and is shown from one, so 2 is printed as 第 3 轮. The contact phone
  // stays unset and is printed as （未填）.
  f.followup_round = 2;
  Json a = call({}, f);
  EXPECT_EQ(a["ai_reply"], "3楼前台");
  const std::string user = llm_.bodies()[0]["messages"][1]["content"];
  EXPECT_NE(user.find("# 面试已安排（候选人接受邀请后的跟进阶段）\n- 时间: 2026-12-16 10:00\n"
                      "- 地址: 总部\n- 联系人电话: （未填）\n- 跟进轮次: 第 3 轮"),
            std::string::npos);
  EXPECT_NE(user.find("# 跟进阶段补充规则（仅当候选人已接受面试邀请时适用）"), std::string::npos);
  EXPECT_NE(user.find("（系统未提供候选锚点）"), std::string::npos);
}

TEST_F(InviteIntentTest, BadAnswersRaiseWithTheirTexts) {
  struct Case {
    std::string answer;
    std::string prefix;
  };
  // One case per stage at which an answer can fail: empty, no object at all, an object that does
  // not parse, no intent, and an intent outside the accepted set. The fourth text prints the
  // object with single quotes and None.
  const std::vector<Case> cases = {
      {"", "LLM 返回空"},
      {"我觉得是想改时间", "LLM 输出非 JSON: "},
      {"{\"intent\": oops}", "LLM 输出非 JSON: "},
      {R"({"confirmed_time": null})", "LLM 输出缺 intent: {'confirmed_time': None}"},
      {R"({"intent": "reschedule"})", "intent 非法: reschedule"},
  };
  for (const auto& c : cases) {
    llm_.script(FakeLlmReply::text(c.answer));
    try {
      call();
      // Reached only if call() returned normally, so a silently accepted bad answer fails the
      // test.
      ADD_FAILURE() << "no error for " << c.answer;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  // Prose: our own short description and the start of the answer, whole
  // characters only, so the first 100 characters carry what the model said.
  struct Prose {
    std::string answer;
    std::string error;
  };
  const std::string long_prose(300, 'x');
  // Text without braces is reported as no JSON, text with a brace pair as malformed JSON, and
  // leading spaces are trimmed from the quote. The last answer has 301 characters and is cut to
  // 200: one 候 and 199 x. The limit counts characters, as 候 alone takes three bytes in UTF-8.
  for (const auto& c : std::vector<Prose>{
           {"我觉得是想改时间", "LLM 输出非 JSON: 不是 JSON; raw=我觉得是想改时间"},
           {"  候选人说：{好的，周三} 可以", "LLM 输出非 JSON: JSON 格式错误; raw=候选人说：{好的，周三} 可以"},
           {"候" + long_prose, "LLM 输出非 JSON: 不是 JSON; raw=候" + std::string(199, 'x')}}) {
    llm_.script(FakeLlmReply::text(c.answer));
    try {
      call();
      ADD_FAILURE() << "no error for " << c.answer;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // Wording from the JSON parser's own error must not reach the message.
      EXPECT_EQ(std::string(e.what()).find("last read"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvana::testing
