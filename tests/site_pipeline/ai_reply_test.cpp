/*
 * Checks how ai_assisted_reply turns a judge's verdict into effects on one candidate: the messages
 * sent, the stages recorded and the stored interaction. A test sets the verdict, the interaction
 * row and usually the list preview, calls reply(), and then reads those effects back. Rows persist
 * between calls inside a test, so repeated replies build on each other, which the clarification
 * count relies on. The table test clears rows, agent and stages before each case to prevent that.
 */
#include "src/site_pipeline/ai_reply.hpp"

#include "src/domains/hr/repository/events.hpp"
#include "tests/site_pipeline/decision_fixture.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
using test::DecisionTest;

class AiReplyTest : public DecisionTest {
 protected:
  // Both arguments stay empty unless a test passes a newest message or a known interview. The
  // interaction is read again on each call, so a second reply() sees what the first one stored.
  void reply(std::optional<std::string> latest = std::nullopt,
             std::optional<Json> interview = std::nullopt) {
    agent_->open_candidate("c1", "张三");  // the decision opened the chat
    auto inter = repo::get_interaction("c1");
    // A missing row, or a status that is not text, reaches the call as no status at all rather
    // than as an empty string.
    std::optional<std::string> st;
    if (inter && (*inter)["status"].is_string()) st = (*inter)["status"].get<std::string>();
    ai_assisted_reply(ctx_, *agent_, cand_.item, inter, st, s_, latest, interview);
  }
};

// The second text only confirms attendance and still matches, so the change side covers answers to
// an invitation as well as new dates.
TEST(AiReplyMarkers, InviteChangeNeedsBothWords) {
  EXPECT_TRUE(looks_like_invite_state_mismatch("候选人想改期面试"));
  EXPECT_TRUE(looks_like_invite_state_mismatch("已收到面试邀请，确认参加"));
  EXPECT_FALSE(looks_like_invite_state_mismatch("候选人明天有空"));  // no invitation word
  EXPECT_FALSE(looks_like_invite_state_mismatch("询问面试流程"));    // no change word
}

TEST_F(AiReplyTest, ActionsOfTheJudge) {
  struct Case {
    const char* name;
    Json verdict;
    std::string status_before;
    bool download_file = false;
    std::string stage;  // last candidate_action stage
    std::string status_after;
    // Asking for a resume goes through request_resume and is no sent message, which is why that
    // row expects 0.
    size_t sends;
  };
  // The same verdict leaves resume_requested alone but moves greeted up to replied. Closing a
  // greeted candidate sets screening_fail with 0 sends: this step changes the status and sends no
  // closing text.
  const std::vector<Case> cases = {
      // An answer never lowers the status: "replied" ranks below a resume request.
      {"no confidence counts as 0.7 and answers", {{"intent", "问薪资"}, {"action", "reply"}},
       "resume_requested", false, "ai_reply", "resume_requested", 1},
      {"an answer to a greeted candidate", {{"intent", "问薪资"}, {"action", "reply"}},
       "greeted", false, "ai_reply", "replied", 1},
      {"nothing to do", {{"intent", "道谢"}, {"action", "none"}, {"confidence", 0.9}},
       "resume_requested", false, "ai_no_action", "resume_requested", 0},
      {"download without a file answers instead",
       {{"intent", "说已发简历"}, {"action", "download_resume"}, {"confidence", 0.9}},
       "resume_requested", false, "ai_reply", "resume_requested", 1},
      {"download with a file", {{"intent", "说已发简历"}, {"action", "download_resume"}, {"confidence", 0.9}},
       "resume_requested", true, "resume_ack", "resume_received", 1},
      {"request the resume", {{"intent", "愿意聊"}, {"action", "request_resume"}, {"confidence", 0.9}},
       "greeted", false, "ai_request_resume", "resume_requested", 0},
      {"close an uninterested candidate",
       {{"intent", "已找到工作"}, {"action", "reply"}, {"has_interest", false}, {"confidence", 0.9}},
       "greeted", false, "ai_close", "screening_fail", 0},
      {"close one already failed: nothing", {{"intent", "不考虑"}, {"action", "close"}, {"confidence", 0.9}},
       "screening_fail", false, "", "screening_fail", 0},
  };
  // Lives outside the loop so that the file stays on disk while the scripted download path points
  // to it.
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows({"interactions", "action_log"});
    fresh_agent();
    // The last row expects no stage, so one left over from an earlier row would make it fail.
    actions_.clear();
    verdict_ = c.verdict;
    set_interaction({{"status", c.status_before}});
    agent_->script_one("request_resume", true);
    agent_->script_one("get_candidate_messages", Json::array({"底薪多少"}));
    agent_->script_one("fetch_conversation",
                       Json::array({{{"text", "您好"}, {"role", "self"}},
                                    {{"text", "底薪多少"}, {"role", "candidate"}}}));
    if (c.download_file) {
      auto file = dir / "c1.pdf";
      testing::write_file(file, "%PDF-1.4 resume");
      agent_->script_one("try_download_resume", Json{{"success", true}, {"path", file.string()}});
    }
    cand_.item.preview = "底薪多少";
    reply();
    auto st = stages();
    // Calling back() on an empty vector is undefined, so a branch that recorded nothing is
    // compared as an empty string.
    EXPECT_EQ(st.empty() ? "" : st.back(), c.stage);
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(agent_->sent_messages().size(), c.sends);
  }
}

// At confidence 0.0 the judge's question goes out instead of an answer. The count is kept in the
// interaction row, so rounds 1 and 2 ask, and the third call finds the budget used up.
TEST_F(AiReplyTest, UnsureJudgeClarifiesTwiceThenHandsOver) {
  verdict_ = {{"intent", "含糊"}, {"action", "reply"}, {"confidence", 0.0},
              {"clarification_question", "您是想了解薪资还是地点？"}};
  set_interaction({{"status", "greeted"}});
  cand_.item.preview = "嗯";
  for (int round = 1; round <= 2; ++round) {
    verdict_["clarification_question"] = round == 1 ? "您是想了解薪资还是地点？" : "您更关心哪一点？";
    reply();
    EXPECT_EQ(interaction()["clarification_count"], round);
    EXPECT_TRUE(repo::has_action("c1", "clarify_" + std::to_string(round)));
  }
  EXPECT_EQ(agent_->sent_messages().size(), 2u);
  auto asked = repo::list_events({.data_id = "c1", .event_type = "clarification_asked"});
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["payload"]["trigger"], "low_confidence");
  // Events come newest first, so index 0 holds round 2.
  EXPECT_EQ(asked[0]["payload"]["round"], 2);

  reply();  // the third unsure judgement: a human takes over
  EXPECT_EQ(agent_->sent_messages().size(), 2u);
  EXPECT_EQ(status(), "awaiting_hr");
  EXPECT_EQ(interaction()["wait_action"], "escalate");
  // An exact match needs now() to agree with the clock the reply used; the wait for a human is
  // four hours from that moment.
  EXPECT_EQ(interaction()["waiting_until"], core::to_stored_text(now() + std::chrono::hours(4)));
  auto takeover = repo::list_events({.data_id = "c1", .event_type = "human_takeover_requested"});
  ASSERT_EQ(takeover.size(), 1u);
  EXPECT_EQ(takeover[0]["payload"]["reason"], "clarification_budget_exhausted");
  EXPECT_EQ(stages().back(), "ai_human_takeover");
}

// A confidence of 0.9 would normally lead to an answer. The talk of moving an interview that has
// no record or session overrides it, so nothing is sent.
TEST_F(AiReplyTest, InterviewChangeNobodyKnowsOfGoesToHr) {
  verdict_ = {{"intent", "候选人想把面试改期到下周"}, {"action", "reply"}, {"confidence", 0.9}};
  set_interaction({{"status", "greeted"}});
  cand_.item.preview = "面试能改到下周吗";
  reply();
  EXPECT_EQ(status(), "awaiting_hr");
  EXPECT_EQ(interaction()["rejection_text"],
            "候选人消息像是在回复/调整面试邀请，但服务器没有 active invite session；已停止自动回复/自动邀约，等待 HR 或后续详情感知修复。");
  EXPECT_TRUE(agent_->sent_messages().empty());

  // With an active dialogue on the server the message is answered.
  set_interaction({{"status", "greeted"}});
  // Verdict and preview are unchanged, so the session alone decides. The answer leaves greeted as
  // it is, whereas a plain answer to a greeted candidate moves it to replied.
  session_ = Json{{"session_id", 4}, {"status", "waiting_reply"}};
  actions_.clear();
  reply();
  EXPECT_EQ(status(), "greeted");
  EXPECT_EQ(stages().back(), "ai_reply");
}

// The chat is scripted with two other messages, but the text passed in replaces them, so the judge
// sees one message instead of three.
TEST_F(AiReplyTest, KnownInterviewJudgesOnlyTheNewMessage) {
  set_interaction({{"status", "interview_scheduled"}});
  agent_->script_one("get_candidate_messages", Json::array({"好的", "谢谢"}));
  reply(std::string("下午三点可以吗"),
        Json{{"id", 3}, {"status", "scheduled"}, {"invitation_status", "accepted"}});
  ASSERT_EQ(judged_.size(), 1u);
  EXPECT_EQ(judged_[0]["stage"], "interview_scheduled");
  EXPECT_EQ(judged_[0]["messages"], Json::array({"下午三点可以吗"}));
  EXPECT_EQ(judged_[0]["context"]["latest_message_source"], "boss_list_preview");
  EXPECT_EQ(judged_[0]["context"]["existing_interview"],
            (Json{{"id", 3}, {"status", "scheduled"}, {"invitation_status", "accepted"}}));
}

}  // namespace
}  // namespace korvana::site_pipeline
