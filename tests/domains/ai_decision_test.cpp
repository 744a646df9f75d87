/*
 * Checks how a candidate's next pipeline step is decided, from a model reply or from keyword
 * rules. parse_transition turns reply text into a verdict with bounded values, and
 * fallback_transition derives one from the stage, the messages and the recommendation.
 * judge_transition joins the two: it builds the prompt, asks the scripted model, falls back to the
 * rules when the call fails, and records an event for the verdict unless a dry run is set.
 */
#include "src/domains/hr/pipeline/ai_decision.hpp"

#include <gtest/gtest.h>

#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::domains::hr::pipeline {
namespace {

using testing::FakeLlmReply;
using testing::LlmTaskTest;

// Each reply breaks the expected form in another way and must still give a usable verdict: unknown
// words become "stay" and "none", and a confidence of 3 is cut to 1.0, -2 raised to 0.0, the
// string "0.8" read as a number, and a missing one set to 0.7.
TEST(TransitionJudge, RepliesAreReadIntoBoundedVerdicts) {
  struct Case {
    const char* name;
    std::string reply;
    std::string intent, transition, action;
    double confidence;
    bool clarify;
  } cases[] = {
      {"values outside the allowed ones", R"({"transition":"jump","action":"fly","confidence":3})",
       "", "stay", "none", 1.0, false},
      {"clarification without question",
       R"({"clarification_needed": true})", "", "stay", "ask", 0.7, true},
      {"fenced", "```json\n{\"intent\":\"想面试\",\"transition\":\"advance\",\"action\":\"reply\","
                 "\"confidence\":\"0.8\"}\n```",
       "想面试", "advance", "reply", 0.8, false},
      {"prose around one object", "好的，结果如下 {\"action\":\"close\",\"transition\":\"close\","
                                  "\"confidence\":-2} 以上",
       "", "close", "close", 0.0, false},
      {"not JSON at all", "我无法判断", "parse_error", "stay", "none", 0.3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = parse_transition(c.reply);
    EXPECT_EQ(v["intent"], c.intent);
    EXPECT_EQ(v["transition"], c.transition);
    EXPECT_EQ(v["action"], c.action);
    EXPECT_DOUBLE_EQ(v["confidence"].get<double>(), c.confidence);
    EXPECT_EQ(v["clarification_needed"], c.clarify);
    // None of the replies mentions has_interest, so this is its default.
    EXPECT_EQ(v["has_interest"], true);
  }
  // The number 1 counts as true here, and a standard question is put in when the model gives none.
  EXPECT_EQ(parse_transition(R"({"clarification_needed":1})")["clarification_question"],
            "方便确认一下您的具体需求或意向吗？这样我可以更准确地为您介绍。");
  // The intent is cut to 200 characters.
  EXPECT_EQ(parse_transition(R"({"intent":")" + std::string(250, 'x') + "\"}")["intent"],
            std::string(200, 'x'));
  // An array is valid JSON but no verdict, so it throws, whereas text without JSON gives a
  // parse_error verdict.
  EXPECT_THROW(parse_transition("[1, 2]"), std::runtime_error);
}

// The stage selects which keywords apply, and the confidence tells how firm the match is: 我不会取消的
// contains the word for cancelling and closes with only 0.55. File names match in any case
// (简历.PDF). An evaluated candidate without a recommendation advances, with "?" in the intent.
TEST(TransitionJudge, KeywordFallbackTable) {
  struct Case {
    const char* stage;
    std::vector<std::string> messages;
    std::string recommendation;
    std::string transition, action, intent;
    double confidence;
  } cases[] = {
      {"greeted", {"简历.PDF"}, "", "advance", "download_resume", "发送了简历文件", 0.9},
      {"greeted", {"对方想发送附件简历给您"}, "", "advance", "accept_resume", "请求发送加密简历", 0.85},
      {"invite_sent", {"对方接受了面试邀请"}, "", "advance", "none", "接受了面试邀请", 0.95},
      {"interview_scheduled", {"我不会取消的"}, "", "close", "close", "候选人取消或拒绝面试", 0.55},
      {"interview_scheduled", {"地址在哪"}, "", "stay", "reply", "候选人询问或调整面试安排", 0.85},
      {"interview_scheduled", {"还想面试"}, "", "stay", "none", "候选人再次表达面试意向", 0.85},
      {"evaluated", {}, "strong_no", "close", "close", "评分不达标(推荐 strong_no)", 0.85},
      {"evaluated", {}, "", "advance", "send_invite", "评分达标(推荐 ?)", 0.85},
      {"greeted", {"在吗"}, "", "stay", "reply", "有新消息需要回复（降级路径）", 0.5},
      {"greeted", {}, "", "stay", "none", "无新消息", 0.7},
      // Only the last three messages count.
      {"greeted", {"a.pdf", "1", "2", "3"}, "", "stay", "reply", "有新消息需要回复（降级路径）", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    Json v = fallback_transition(c.stage, c.messages, {{"ai_recommendation", c.recommendation}});
    EXPECT_EQ(v["transition"], c.transition);
    EXPECT_EQ(v["action"], c.action);
    EXPECT_EQ(v["intent"], c.intent);
    EXPECT_DOUBLE_EQ(v["confidence"].get<double>(), c.confidence);
    EXPECT_EQ(v["clarification_needed"], false);
  }
}

// A suite name of its own, since googletest does not allow TEST and TEST_F to share one.
class TransitionJudgeLlmTest : public LlmTaskTest {};

TEST_F(TransitionJudgeLlmTest, VerdictsAreRecordedOnTheLlmPathAndTheFallback) {
  // Two more than the prompt takes: m1 and m2 must appear neither in the text sent nor in the
  // recorded input.
  const std::vector<std::string> seven = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
  // data_id and correlation_id end up as fields of the event itself, and the null recommendation
  // is there to be dropped from the recorded context.
  const Json ctx = {{"name", "张三"},      {"ai_score", 72},        {"data_id", "c1"},
                    {"correlation_id", "k1"}, {"ai_recommendation", nullptr},
                    {"latest_message", "m7"}, {"existing_interview", {{"id", 3}, {"status", "待面试"}}}};
  llm_.script({FakeLlmReply::text(R"({"intent":"问地址","transition":"stay","action":"reply"})")});
  Json v = judge_transition("interview_scheduled", seven, ctx);
  EXPECT_EQ(v["action"], "reply");
  ASSERT_TRUE(v["_event_id"].is_number());
  const std::string user = messages(0)[1]["content"];
  // The context names no position and no message source, so the text shows 未知 and unknown in their
  // places.
  EXPECT_EQ(user,
            "候选人: 张三\n岗位: 未知\n当前stage: interview_scheduled\n"
            "列表最新消息(source=unknown): m7\n已有面试记录: {\"id\": 3, \"status\": \"待面试\"}\n"
            "AI评分: 72\n\n候选人最近消息:\n- m3\n- m4\n- m5\n- m6\n- m7");
  EXPECT_EQ(llm_.bodies().at(0)["max_tokens"], 400);

  llm_.script({FakeLlmReply::text("完全不是 JSON")});
  EXPECT_EQ(judge_transition("greeted", {}, ctx)["confidence"], 0.3);

  // A failed call, unlike an unreadable answer, leads to the keyword rules; with no messages they
  // report 无新消息.
  llm_.script({FakeLlmReply::status(400)});
  Json fb = judge_transition("greeted", {}, ctx);
  EXPECT_EQ(fb["intent"], "无新消息");

  auto events = ai_events();
  // One event per judgement, in call order: a good reply, an unreadable one, a failed call.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data_id"], "c1");
  EXPECT_EQ(events[0]["correlation_id"], "k1");
  EXPECT_EQ(events[0]["success"], true);
  const Json& p = events[0]["payload"];
  EXPECT_EQ(p["prompt_id"], "v3-latest-message-priority");
  EXPECT_EQ(p["input"]["messages"].size(), 5u);
  EXPECT_FALSE(p["input"]["context"].contains("ai_recommendation"));
  EXPECT_FALSE(p["input"]["context"].contains("data_id"));
  EXPECT_EQ(p["output"]["intent"], "问地址");
  EXPECT_TRUE(p["raw_text"].is_string());
  EXPECT_EQ(events[1]["success"], true);  // a parse error is an answer of the model
  EXPECT_EQ(events[1]["payload"]["output"]["intent"], "parse_error");
  EXPECT_EQ(events[2]["success"], false);
  EXPECT_TRUE(events[2]["error"].is_string());
  // No answer arrived, so there is no raw text to keep; the error field holds the cause instead.
  EXPECT_TRUE(events[2]["payload"]["raw_text"].is_null());
  // The verdict carries the id of its own event, on the fallback path too.
  EXPECT_EQ(fb["_event_id"], events[2]["id"]);

  env().set("DRY_RUN", "true");
  Json dry = judge_transition("greeted", {}, ctx);
  // In a dry run the key is present but null, so callers can read it either way, and no fourth
  // event is stored.
  EXPECT_TRUE(dry.contains("_event_id"));
  EXPECT_TRUE(dry["_event_id"].is_null());
  EXPECT_EQ(ai_events().size(), 3u);
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline
