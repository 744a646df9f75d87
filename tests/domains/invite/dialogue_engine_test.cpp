// The auto-invite dialogue engine against the fake LLM provider, a real
// database, recording invitation outlets and an injected clock.
#include "src/domains/hr/invite/dialogue_engine.hpp"

#include <gtest/gtest.h>

#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/hr/invite/outlets.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/link/event_pusher.hpp"
#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::testing {
namespace {

namespace invite = domains::hr::invite;
namespace repo = domains::hr::repo;
namespace hr = domains::hr;

// Drives the auto-invite dialogue one tick at a time and checks what it stores, sends and alerts.
// A typical test seeds a session with dialogue, scripts the model's JSON with answer, calls
// process_session_tick, then compares the returned action with the stored session and the recorded
// calls. Tests of the interview step call create_interview_and_notify directly. Outlets, exam
// creation, alerts and sleeping are replaced by lambdas that record into the fixture, and queued
// and refused build the replies those outlets give. The last test checks the message builders
// alone, without a database.
Json queued(std::string status = "queued") {
  return Json{{"ok", true}, {"status", status}, {"action_id", 1}, {"reason", nullptr}};
}
// A refusal has no action id and carries a reason. Assigned to message_answer_ or
// invitation_answer_, it makes the matching outlet turn down later requests.
Json refused(std::string status, std::string reason) {
  return Json{{"ok", false}, {"status", status}, {"action_id", nullptr}, {"reason", reason}};
}

// Holds one job, one candidate "c1", one time slot and one rule, plus everything the engine tried
// to send. The replacements are process-wide and capture this object, which is why teardown must
// remove them.
class InviteEngineTest : public LlmTaskTest {
 protected:
  void SetUp() override {
    LlmTaskTest::SetUp();
    // Both variables are removed so that the results do not depend on the environment the tests
    // run in.
    env().unset("AGENT_SKILL_MODE");
    env().unset("SYNC_SERVER_URL");
    // Expected dates rest on this moment: an anchor must lie four hours ahead, so the earliest one
    // today is 16:00.
    at_cn(2026, 12, 14, 12, 0);  // a Monday
    // The lambdas read the answer fields when they are called, so a test can switch from accepting
    // to refusing between two ticks.
    invite::set_invite_outlets({
        .send_message =
            [this](const invite::OutletMessageRequest& r) {
              messages_.push_back(r);
              return message_answer_;
            },
        .send_invitation =
            [this](const invite::InterviewInvitationRequest& r) {
              invitations_.push_back(r);
              return invitation_answer_;
            },
    });
    invite::set_invite_engine_seams_for_tests({
        .create_exam_session =
            [this](const domains::exam::CreateSessionArgs& a) {
              exam_calls_.push_back(a);
              // The call is recorded before the throw, so exam_calls_ also holds attempts that
              // failed.
              if (exam_fails_) throw std::runtime_error("题库为空");
              return Json{{"ok", true}, {"id", 77}, {"token", "tok"}, {"reused", false}};
            },
        .alert =
            [this](std::string_view level, std::string_view title, std::string_view message,
                   std::string_view scope, const std::string& key) {
              alerts_.push_back(Json{{"level", level},
                                     {"title", title},
                                     {"message", message},
                                     {"scope", scope},
                                     {"key", key}});
              return true;
            },
        .sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); },
    });
    // The job goes in first because the candidate and the dialogues refer to its id.
    job_id_ = seed(hr::jobs_table(), {{"title", "店长"}, {"work_address", "上海市静安路 1 号"}});
    seed(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}, {"job_id", job_id_}});
    // The slot names no weekday. The tests below use it from Monday 14 to Friday 18 December,
    // while Saturday the 19th counts as outside it.
    repo::create_time_slot(std::nullopt, "09:00", "18:00");
    // User 7 later appears as the account owner on outgoing requests, and the mode "prepared"
    // becomes prepare_only on invitations. Sessions seeded without this rule get neither from it.
    rule_id_ = json_int(
        repo::create_auto_invite_rule(7, "规则", {{"invite_send_mode", "prepared"}}), "id");
  }
  // Runs while the fixture is still alive, so the lambdas are gone before the members they write
  // to. The base teardown comes last.
  void TearDown() override {
    invite::reset_invite_outlets();
    invite::set_invite_engine_seams_for_tests({});
    LlmTaskTest::TearDown();
  }

  // A dialogue whose transcript ends with the candidate's message (or the
  // bot's when `candidate_last` is false).
  int64_t dialogue(const std::string& status, Json extra = Json::object(),
                   bool candidate_last = true) {
    Json transcript = Json::array({{{"role", "bot"}, {"text", "方便来面试吗？"}}});
    // The last transcript entry decides whether a tick has something to answer. Ending on the
    // bot's line simulates a candidate who has not replied.
    if (candidate_last) transcript.push_back({{"role", "candidate"}, {"text", "可以"}});
    Json row = {{"rule_id", rule_id_},
                {"data_id", "c1"},
                {"job_id", job_id_},
                {"status", status},
                {"transcript", transcript}};
    // Keys in extra replace the defaults above. A caller that passes {} hands over a null value,
    // not an object, and the check then skips the merge.
    if (extra.is_object()) row.update(extra);
    return seed(hr::auto_invite_sessions_table(), row);
  }
  // Reads the row afresh, so take a new copy after each tick. The id must exist, since the result
  // is dereferenced unchecked.
  Json session(int64_t id) { return *repo::get_invite_session(id); }
  // Queues one model reply, so it has to be called before the tick that consumes it.
  void answer(const Json& a) { llm_.script(FakeLlmReply::text(a.dump())); }

  int64_t job_id_ = 0;
  int64_t rule_id_ = 0;
  // What the message outlet returns to the engine. It stays in force until a test assigns another
  // value, across several ticks if need be.
  Json message_answer_ = queued();
  // Kept apart from message_answer_ so that a test can let the message through and refuse only the
  // invitation.
  Json invitation_answer_ = queued();
  // Makes exam creation throw, to show that the interview goes ahead without an exam.
  bool exam_fails_ = false;
  std::vector<invite::OutletMessageRequest> messages_;
  std::vector<invite::InterviewInvitationRequest> invitations_;
  std::vector<domains::exam::CreateSessionArgs> exam_calls_;
  std::vector<Json> alerts_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Covers ticks that must not consult the model. The ended and taken-over sessions are given a
// fresh candidate message on purpose, to show that status outranks transcript.
TEST_F(InviteEngineTest, TicksWithoutANewCandidateMessage) {
  struct Case {
    std::string status;
    bool candidate_last;
    std::string key;
    std::string text;
  };
  // The key column matters: waiting for a candidate's question is reported under "msg", whereas
  // the other cases report under "error".
  const std::vector<Case> cases = {
      {"waiting_reply", false, "error", "无候选人新消息"},
      {"accepted_followup", false, "msg", "accepted_followup 等候选人提问"},
      {"ended_completed", true, "error", "session 已结束 (ended_completed)"},
      {"failed", true, "error", "session 已结束 (failed)"},
      {"human_takeover", true, "error", "session 已被 HR 接管"},
  };
  for (const auto& c : cases) {
    Json r = invite::process_session_tick(dialogue(c.status, {}, c.candidate_last));
    EXPECT_EQ(r["action"], "no_op") << c.status;
    EXPECT_EQ(r[c.key], c.text) << c.status;
  }
  EXPECT_EQ(invite::process_session_tick(999)["error"], "session 不存在");
  // Checked after the whole loop, so it covers the five cases and the unknown id together.
  EXPECT_EQ(llm_.count(), 0u);
  EXPECT_TRUE(messages_.empty());

  // The decline-reason question goes out on every due tick without a reply.
  const int64_t asking = dialogue("asking_decline_reason", {}, false);
  Json r = invite::process_session_tick(asking);
  EXPECT_EQ(r["action"], "ask_decline_reason");
  EXPECT_EQ(r["new_status"], "asking_decline_reason");
  EXPECT_EQ(r["dispatch_status"], "queued");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, std::string(invite::kInviteDeclineReasonQuestion));
  EXPECT_EQ(messages_[0].requester, "auto_invite_engine:sess" + std::to_string(asking));
  EXPECT_EQ(messages_[0].boss_account_owner_user_id, 7);
  // The repeated question is still subject to the message rate limit.
  EXPECT_FALSE(messages_[0].skip_rate_check);
  Json s = session(asking);
  // The session becomes due again one day later, counted from the fixture's clock.
  EXPECT_EQ(s["next_action_at"], core::to_iso(now() + std::chrono::hours(24)));
  // The counter rises to 1 although the model was not called, so it cannot be read as a number of
  // model requests.
  EXPECT_EQ(s["ai_call_count"], 1);
  EXPECT_EQ(llm_.count(), 0u);
}

// Each intent closes the dialogue with its own final status, and the model's reasoning is kept in
// the stored reason.
TEST_F(InviteEngineTest, ClosingIntentsQueueFirstThenEnd) {
  struct Case {
    std::string intent;
    std::string reply;
    std::string action;
    std::string status;
    std::string sent;
    std::string reason_prefix;
  };
  // An empty model reply is handled per intent: out_of_scope falls back to the fixed handover
  // text, while decline_reason_no_interest ends in silence.
  const std::vector<Case> cases = {
      {"out_of_scope", "", "out_of_scope_takeover", "ended_human_takeover",
       std::string(invite::kInviteHandoverText), "超出预设逻辑（out_of_scope）: 问薪资"},
      {"decline", "理解，有机会再联系", "abandoned", "abandoned", "理解，有机会再联系",
       "候选人拒绝面试: 问薪资"},
      {"decline_reason_no_interest", "", "ended_no_interest", "ended_no_interest", "",
       "候选人拒绝原因 - 无意愿: 问薪资"},
      {"decline_reason_ambiguous", "好的，随时联系", "ended_human_takeover", "ended_human_takeover",
       "好的，随时联系", "候选人拒绝原因不明确，已转人工: 问薪资"},
  };
  for (const auto& c : cases) {
    // Messages are cleared for each case but alerts are not. The single alert found after the loop
    // therefore shows that only one of the four intents raises one.
    messages_.clear();
    const int64_t id = dialogue("time_proposed");
    answer({{"intent", c.intent}, {"ai_reply", c.reply}, {"ai_reasoning", "问薪资"}});
    Json r = invite::process_session_tick(id);
    EXPECT_EQ(r["action"], c.action) << c.intent;
    EXPECT_EQ(r["new_status"], c.status) << c.intent;
    Json s = session(id);
    EXPECT_EQ(s["status"], c.status);
    EXPECT_EQ(s["last_ai_intent"], c.intent);
    // The whole stored text is compared, including the reasoning at its end.
    EXPECT_EQ(json_str(s, "abandon_reason"), c.reason_prefix);
    if (c.sent.empty()) {
      EXPECT_TRUE(messages_.empty()) << c.intent;
    } else {
      ASSERT_EQ(messages_.size(), 1u) << c.intent;
      EXPECT_EQ(messages_[0].text, c.sent);
    }
  }
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0]["level"], "critical");
  EXPECT_EQ(alerts_[0]["title"], "候选人 c1 超出预设逻辑");
  EXPECT_EQ(alerts_[0]["scope"], "auto_invite_out_of_scope");
  // Searching at position 0 only tests how the key begins. The rest of the key is left open.
  EXPECT_EQ(json_str(alerts_[0], "key").rfind("auto_invite_oos_", 0), 0u);
}

// Uses the real alert queue in place of the recording lambda, to show that the engine's key is
// stable enough for a repeat to be recognised.
TEST_F(InviteEngineTest, OutOfScopeAlertIsDroppedOnARepeatWithinTheDedupTime) {
  double t = 1000.0;
  // The time source stays at 1000, so both alerts fall into the same dedup period. Without
  // autostart the queue can be counted after both calls.
  link::EventPusher pusher([&t] { return t; }, /*autostart=*/false);
  invite::set_invite_engine_seams_for_tests({
      .create_exam_session = nullptr,
      .alert =
          [&pusher](std::string_view level, std::string_view title, std::string_view message,
                    std::string_view scope, const std::string& key) {
            return pusher.push_alert(level, title, message, scope, key);
          },
      .sleep = [](std::chrono::milliseconds) {},
  });
  const int64_t id = dialogue("time_proposed");
  for (int i = 0; i < 2; ++i)
    invite::advance_invite_state(id, "out_of_scope", std::nullopt, std::nullopt, "", "要线上面试",
                                 {}, "张三", "店长", "default");
  // Only the alert is deduplicated. The candidate receives a message for each of the two calls.
  EXPECT_EQ(pusher.queued(), 1u);
  EXPECT_EQ(messages_.size(), 2u);
}

// Follows three answers that do not settle a time. In the first two the engine picks the anchor
// itself and writes the question, and in the third the model's own words go out.
TEST_F(InviteEngineTest, ProposalsUseFreeAnchors) {
  // A confirmed time outside the slots (Saturday) proposes the earliest free
  // anchor: today 16:00, the first one four hours ahead.
  const int64_t outside = dialogue("waiting_reply");
  answer({{"intent", "confirm_time"}, {"confirmed_time", "2026-12-19T10:00:00"}});
  Json r = invite::process_session_tick(outside);
  EXPECT_EQ(r["action"], "ai_reply_sent");
  EXPECT_EQ(r["new_status"], "time_proposed");
  // Noon plus four hours gives 16:00 the same Monday, which lies within the 09:00 to 18:00 slot.
  EXPECT_EQ(r["ai_reply"], "那您看 12月14日（周一）16:00 这个时间方便吗？");
  EXPECT_EQ(r["proposed_anchor"], "2026-12-14T16:00:00");
  Json s = session(outside);
  EXPECT_EQ(s["status"], "time_proposed");
  EXPECT_EQ(s["proposed_time_text"], "2026-12-14T16:00:00");
  // The stored intent is what the model reported, even though the engine turned the confirmation
  // into a new proposal.
  EXPECT_EQ(s["last_ai_intent"], "confirm_time");
  // A proposal is only a chat message. No interview invitation may go out before a time is agreed.
  EXPECT_TRUE(invitations_.empty());

  // Only a day named ("周三"): the first anchor of that day.
  const int64_t day_only = dialogue("waiting_reply");
  answer({{"intent", "propose_time"}, {"desired_date", "2026-12-16"}, {"ai_reply", "好的"}});
  r = invite::process_session_tick(day_only);
  // Wednesday the 16th is far enough ahead, so its first anchor is the slot's start, 09:00. The
  // model's "好的" is replaced by the question about that anchor.
  EXPECT_EQ(r["ai_reply"], "那您看 12月16日（周三）09:00 这个时间方便吗？");
  EXPECT_EQ(session(day_only)["proposed_time_text"], "2026-12-16T09:00:00");
  EXPECT_EQ(messages_.back().text, "那您看 12月16日（周三）09:00 这个时间方便吗？");

  // A question: the reply goes out, the dialogue waits in "time_proposed".
  const int64_t question = dialogue("waiting_reply");
  answer({{"intent", "ask_question"},
          {"ai_reply", "在静安路，您周二方便吗"},
          {"ai_reasoning", "问地址"}});
  r = invite::process_session_tick(question);
  EXPECT_EQ(r["intent"], "ask_question");
  EXPECT_EQ(r["reasoning"], "问地址");
  EXPECT_EQ(session(question)["status"], "time_proposed");
  EXPECT_EQ(messages_.back().text, "在静安路，您周二方便吗");

  // The model saw the nearby free anchors of the day after tomorrow's time.
  const std::string user = llm_.bodies()[0]["messages"][1]["content"];
  EXPECT_NE(user.find("- 12月15日（周二）12:00"), std::string::npos);
}

// The refusal set here applies to all three dialogues, which shows which steps depend on the
// message being accepted and which do not.
TEST_F(InviteEngineTest, RefusedProposalIsNotRecordedAndLooksAgainLater) {
  message_answer_ = refused("rate_limited", "24h 内已发 3 条");
  const int64_t id = dialogue("waiting_reply");
  answer({{"intent", "propose_time"}, {"desired_date", "2026-12-16"}});
  Json r = invite::process_session_tick(id);
  EXPECT_EQ(r["dispatch_status"], "rate_limited");
  EXPECT_EQ(r["new_status"], "waiting_reply");
  Json s = session(id);
  EXPECT_EQ(s["status"], "waiting_reply");
  // Proposed time and intent stay null along with the unchanged status. Otherwise the session
  // would claim a proposal that the candidate never received.
  EXPECT_TRUE(s["proposed_time_text"].is_null());
  EXPECT_TRUE(s["last_ai_intent"].is_null());
  // A refused message brings the session back after 30 minutes, not after the 24 hours used when a
  // question was queued.
  EXPECT_EQ(s["next_action_at"], core::to_iso(now() + std::chrono::minutes(30)));

  // A follow-up answer that was refused does not count as a round.
  const int64_t follow = dialogue("accepted_followup", {{"followup_round_count", 2}});
  answer({{"intent", "accepted_question"}, {"ai_reply", "3 楼"}});
  r = invite::process_session_tick(follow);
  EXPECT_EQ(r["dispatch_status"], "rate_limited");
  EXPECT_EQ(session(follow)["followup_round_count"], 2);

  // Closing moves still happen without the message.
  const int64_t closing = dialogue("time_proposed");
  answer({{"intent", "decline"}, {"ai_reply", "理解"}});
  r = invite::process_session_tick(closing);
  EXPECT_EQ(r["dispatch_status"], "rate_limited");
  // The candidate has declined either way, so the session ends even if the farewell was held back.
  EXPECT_EQ(session(closing)["status"], "abandoned");
}

// Checks the counter on both sides of the limit: a stored 1 becomes round 2, and a stored 5 stops
// the dialogue.
TEST_F(InviteEngineTest, FollowupAnswersUpToTheLimit) {
  const int64_t id =
      dialogue("accepted_followup", {{"followup_round_count", 1}, {"interview_id", nullptr}});
  answer({{"intent", "accepted_question"}, {"ai_reply", "到了前台报名字就行"}});
  Json r = invite::process_session_tick(id);
  EXPECT_EQ(r["action"], "ai_reply_sent");
  EXPECT_EQ(r["new_status"], "accepted_followup");
  EXPECT_EQ(r["followup_round"], 2);
  Json s = session(id);
  EXPECT_EQ(s["followup_round_count"], 2);
  EXPECT_EQ(s["status"], "accepted_followup");
  const std::string user = llm_.bodies()[0]["messages"][1]["content"];
  EXPECT_NE(user.find("- 地址: 上海市静安路 1 号"), std::string::npos);
  // The prompt names the round being answered, which is the stored count of 1 plus one.
  EXPECT_NE(user.find("- 跟进轮次: 第 2 轮"), std::string::npos);

  // The sixth question (default limit 5) goes to a human without the model.
  const size_t calls = llm_.count();
  const int64_t over = dialogue("accepted_followup", {{"followup_round_count", 5}});
  r = invite::process_session_tick(over);
  EXPECT_EQ(r["action"], "ended_human_takeover");
  EXPECT_EQ(r["reason"], "max_followup_rounds");
  // No reply was scripted for this tick. The limit is checked before the model is asked.
  EXPECT_EQ(llm_.count(), calls);
  s = session(over);
  EXPECT_EQ(s["status"], "ended_human_takeover");
  EXPECT_EQ(s["last_ai_intent"], "max_followup_takeover");
  EXPECT_EQ(s["abandon_reason"], "followup 跟进 5 轮超限（max=5）");
  EXPECT_EQ(messages_.back().text, std::string(invite::kInviteHandoverText));
  // The key contains the session id, so alerts for different sessions do not suppress each other.
  EXPECT_EQ(alerts_.back()["key"], "auto_invite_max_followup_" + std::to_string(over));
}

// The reply is well-formed JSON with an intent the engine does not know, so this covers the check
// of the value, not of the syntax.
TEST_F(InviteEngineTest, ModelFailureHandsOver) {
  const int64_t id = dialogue("waiting_reply");
  llm_.script(FakeLlmReply::text(R"({"intent": "maybe"})"));
  Json r = invite::process_session_tick(id);
  EXPECT_EQ(r["action"], "human_takeover_required");
  EXPECT_EQ(r["new_status"], "human_takeover");
  EXPECT_EQ(r["error"], "intent 非法: maybe");
  Json s = session(id);
  EXPECT_EQ(s["status"], "human_takeover");
  EXPECT_EQ(s["abandon_reason"], "AI 解析失败: intent 非法: maybe（已转人工）");
  EXPECT_EQ(s["last_ai_intent"], "error");
  // A call whose answer could not be used still counts.
  EXPECT_EQ(s["ai_call_count"], 1);
  // Unlike an out-of-scope answer, a model failure sends the candidate nothing. The stored status
  // and reason are what tell staff about it.
  EXPECT_TRUE(messages_.empty());
}

// Follows the full path of an agreed time: interview record, exam session, confirmation message,
// invitation, and finally the session row that links to them. Tuesday 10:00 lies within the slot
// and well over four hours ahead, so it is accepted as given.
TEST_F(InviteEngineTest, AgreedTimeCreatesTheInterviewAndQueuesTheInvitation) {
  const int64_t id = dialogue("time_proposed");
  answer({{"intent", "confirm_time"},
          {"confirmed_time", "2026-12-15T10:00:00"},
          {"ai_reply", "好的，那 12月15日 上午10点见，\n稍后发面试邀请给您。"}});
  Json r = invite::process_session_tick(id);
  EXPECT_EQ(r["action"], "interview_created");
  EXPECT_EQ(r["new_status"], "interview_created");
  EXPECT_EQ(r["scheduled_at"], "2026-12-15T10:00:00");
  EXPECT_EQ(r["exam_session_id"], 77);
  EXPECT_EQ(r["dispatch_status"], "queued");
  const std::string code = r["match_code"];
  EXPECT_EQ(code.size(), 6u);

  auto ir = *repo::get_interview(json_int(r, "interview_id"));
  EXPECT_EQ(ir["round"], 1);
  EXPECT_EQ(ir["round_label"], "一面");
  EXPECT_EQ(ir["scheduled_at"], "2026-12-15T10:00:00");
  EXPECT_EQ(ir["status"], "scheduled");
  // Queued is not delivered: the record stays pending although invitation_sent_at already holds
  // the current time.
  EXPECT_EQ(ir["invitation_status"], "pending");
  EXPECT_EQ(ir["invitation_channel"], "boss");
  EXPECT_EQ(ir["invitation_sent_at"], core::to_iso(now()));
  // Record and session point at each other. The session's interview_id is checked at the end of
  // the test.
  EXPECT_EQ(ir["auto_invite_session_id"], id);
  EXPECT_EQ(ir["exam_session_id"], 77);

  ASSERT_EQ(exam_calls_.size(), 1u);
  EXPECT_EQ(exam_calls_[0].test_type, "combined");
  EXPECT_EQ(exam_calls_[0].linked_job_id, job_id_);
  // 168 hours gives the candidate seven days for the exam.
  EXPECT_EQ(exam_calls_[0].ttl_hours, 168);
  // Asks for an exam session that is still active to be used again instead of adding another.
  EXPECT_TRUE(exam_calls_[0].reuse_if_active);
  EXPECT_FALSE(exam_calls_[0].owner_user_id);

  ASSERT_EQ(messages_.size(), 1u);
  // A line break becomes "，". The reply already had a comma before the break, hence the two in a
  // row.
  EXPECT_EQ(messages_[0].text, "好的，那 12月15日 上午10点见，，稍后发面试邀请给您。");
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(sleeps_[0], std::chrono::milliseconds(1500));
  ASSERT_EQ(invitations_.size(), 1u);
  const auto& inv = invitations_[0];
  EXPECT_EQ(inv.data_id, "c1");
  EXPECT_EQ(inv.job_title, "店长");
  EXPECT_EQ(inv.date, "2026-12-15");
  EXPECT_EQ(inv.start_time, "10:00");
  // Only the start is fixed in the dialogue, so the end time is left empty.
  EXPECT_EQ(inv.end_time, "");
  EXPECT_FALSE(inv.online);
  // Follows from the rule's mode "prepared". A session without a rule sends directly, as a later
  // test shows.
  EXPECT_TRUE(inv.prepare_only);
  EXPECT_EQ(inv.requester, "auto_invite_engine:sess" + std::to_string(id));
  EXPECT_EQ(inv.session_id, id);
  EXPECT_EQ(inv.boss_account_owner_user_id, 7);

  Json s = session(id);
  EXPECT_EQ(s["status"], "interview_created");
  EXPECT_EQ(s["confirmed_time"], "2026-12-15T10:00:00");
  EXPECT_EQ(s["last_ai_intent"], "confirm_time");
  EXPECT_EQ(s["interview_id"], ir["id"]);
  // An empty next action time means that no further step is planned for this session.
  EXPECT_TRUE(s["next_action_at"].is_null());
}

// Shows when an existing interview is kept and when it is moved. A settled record is left as it
// is, but one whose invitation failed is reused for the next attempt.
TEST_F(InviteEngineTest, InterviewChoiceAndFailures) {
  const core::Timestamp when = core::make_timestamp(2026, 12, 15, 10, 0);

  // A session already linked to a settled interview changes nothing.
  Json settled = repo::create_interview("c9", {{"match_code", "AAAAAA"}});
  seed(hr::candidates_table(), {{"data_id", "c9"}, {"name", "李四"}});
  const int64_t linked =
      seed(hr::auto_invite_sessions_table(),
           {{"data_id", "c9"}, {"status", "time_proposed"}, {"interview_id", settled["id"]}});
  // The session's own link is enough to stop here, so calling this again for the same session
  // cannot create a second interview.
  Json r = invite::create_interview_and_notify(linked, when, "好的", "default");
  EXPECT_EQ(r["action"], "no_op");
  EXPECT_EQ(r["error"], "session 已有关联面试 #" + std::to_string(json_int(settled, "id")));

  // A second session for that candidate only links the settled interview.
  const int64_t second =
      seed(hr::auto_invite_sessions_table(), {{"data_id", "c9"}, {"status", "time_proposed"}});
  r = invite::create_interview_and_notify(second, when, "好的", "default");
  // This session had no link of its own. The interview is found through the candidate, and nothing
  // is sent because it was arranged before.
  EXPECT_EQ(r["action"], "interview_reused");
  EXPECT_EQ(r["match_code"], "AAAAAA");
  EXPECT_EQ(session(second)["status"], "interview_created");
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(invitations_.empty());

  // A refused invitation marks the record and fails the session.
  invitation_answer_ = refused("skipped", "candidate has no name");
  const int64_t first = dialogue("time_proposed");
  r = invite::create_interview_and_notify(first, when, "好的", "default");
  EXPECT_EQ(r["action"], "rpa_failed");
  EXPECT_EQ(r["new_status"], "failed");
  EXPECT_EQ(r["error"], "candidate has no name");
  auto ir = *repo::get_interview(json_int(r, "interview_id"));
  EXPECT_EQ(ir["invitation_status"], "rpa_failed");
  // The stored error puts the status in brackets before the outlet's reason, while the returned
  // error holds the reason alone.
  EXPECT_EQ(ir["invitation_error"], "[rpa_failed] candidate has no name");
  // Kept for comparison with the retry, because the candidate may already know this code.
  const std::string code = ir["match_code"];
  Json s = session(first);
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["abandon_reason"], "派 BOSS 邀面失败: candidate has no name");

  // The next session moves that record to the new time, keeps its code and
  // sends only the invitation.
  invitation_answer_ = queued();
  messages_.clear();
  invitations_.clear();
  const core::Timestamp later = core::make_timestamp(2026, 12, 16, 14, 0);
  const int64_t retry = dialogue("time_proposed");
  r = invite::create_interview_and_notify(retry, later, "好的", "default");
  EXPECT_EQ(r["action"], "interview_created");
  // The same record id shows that the failed attempt was updated rather than duplicated.
  EXPECT_EQ(r["interview_id"], ir["id"]);
  EXPECT_EQ(r["match_code"], code);
  EXPECT_TRUE(messages_.empty());
  ASSERT_EQ(invitations_.size(), 1u);
  EXPECT_EQ(invitations_[0].date, "2026-12-16");
  ir = *repo::get_interview(json_int(r, "interview_id"));
  EXPECT_EQ(ir["scheduled_at"], "2026-12-16T14:00:00");
  // The record now belongs to the retrying session. Status and error are reset with it, so no
  // trace of the failed attempt blocks the new one.
  EXPECT_EQ(ir["auto_invite_session_id"], retry);
  EXPECT_EQ(ir["invitation_status"], "pending");
  EXPECT_TRUE(ir["invitation_error"].is_null());
}

// Candidate c2 has a job name in text but no job id, and the session has no rule. Both gaps have
// to be bridged without losing the invitation.
TEST_F(InviteEngineTest, ExamSessionFollowsTheCandidatesJobAndNeverStopsTheInvitation) {
  seed(hr::candidates_table(), {{"data_id", "c2"}, {"name", "王五"}, {"job", "收银员"}});
  exam_fails_ = true;
  const int64_t id =
      seed(hr::auto_invite_sessions_table(), {{"data_id", "c2"}, {"status", "time_proposed"}});
  Json r = invite::create_interview_and_notify(id, core::make_timestamp(2026, 12, 15, 10, 0), "",
                                               "default");
  EXPECT_EQ(r["action"], "interview_created");
  // The exception from exam creation ends up as a null id, not as a failed tick. The attempt
  // itself is still recorded below.
  EXPECT_TRUE(r["exam_session_id"].is_null());
  ASSERT_EQ(exam_calls_.size(), 1u);
  EXPECT_FALSE(exam_calls_[0].linked_job_id);
  ASSERT_EQ(invitations_.size(), 1u);
  // With no linked job to supply a title, the candidate's own job text is used.
  EXPECT_EQ(invitations_[0].job_title, "收银员");
  EXPECT_FALSE(invitations_[0].prepare_only);  // no rule: direct
  EXPECT_TRUE(messages_.empty());              // empty reply: only the invitation
}

TEST_F(InviteEngineTest, WithoutOutletsTheInvitationFailsSafely) {
  // An empty set leaves the engine without any outlet. That differs from reset_invite_outlets,
  // which brings back the default ones.
  invite::set_invite_outlets({});
  const int64_t id = dialogue("time_proposed");
  Json r = invite::create_interview_and_notify(id, core::make_timestamp(2026, 12, 15, 10, 0),
                                               "好的", "default");
  EXPECT_EQ(r["action"], "rpa_failed");
  // The status "unavailable" tells missing outlets from a refusal, but the session ends as failed
  // in both cases.
  EXPECT_EQ(r["dispatch_status"], "unavailable");
  EXPECT_EQ(session(id)["status"], "failed");
}

TEST_F(InviteEngineTest, DefaultOutletsQueuePendingActionsThroughTheServerDispatch) {
  // Removes the recording lambdas, so requests reach the default outlets and turn into rows that
  // can be inspected.
  invite::reset_invite_outlets();
  const int64_t id = dialogue("time_proposed");
  Json r = invite::create_interview_and_notify(id, core::make_timestamp(2026, 12, 15, 10, 0),
                                               "好的", "default");
  EXPECT_EQ(r["action"], "interview_created") << r.dump();
  EXPECT_EQ(r["dispatch_status"], "queued");
  // Sorting by id makes the row order the queueing order: the confirmation message first, then the
  // invitation.
  auto rows = storage::select(hr::pending_action_table(), storage::Where(),
                              storage::SelectOptions{.order_by = "id"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["action_type"], "send_greeting");
  EXPECT_EQ(rows[0]["requested_by"], "auto_invite_engine:sess" + std::to_string(id));
  EXPECT_EQ(rows[0]["payload_json"]["text"], "好的");
  // Session id and candidate name travel inside the payload under keys with a leading double
  // underscore, next to the ordinary fields.
  EXPECT_EQ(rows[0]["payload_json"]["__auto_invite_session_id"], id);
  EXPECT_EQ(rows[1]["action_type"], "send_invite_interview_rpa");
  EXPECT_EQ(rows[1]["payload_json"]["date"], "2026-12-15");
  EXPECT_EQ(rows[1]["payload_json"]["start_time"], "10:00");
  EXPECT_EQ(rows[1]["payload_json"]["prepare_only"], true);
  EXPECT_EQ(rows[1]["payload_json"]["__candidate_name"], "张三");
  // The recorders stay empty, which confirms that the default outlets did the work.
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(invitations_.empty());
}

// Runs three sessions against one interview record: a successful move, a refused invitation, and a
// session that has used up its attempts.
TEST_F(InviteEngineTest, DeclinedInvitationIsRescheduledWithinTheLimit) {
  Json ir = repo::create_interview(
      "c1", {{"match_code", "BBBBBB"}, {"scheduled_at", "2026-12-15 10:00:00.000000"}});
  const int64_t id = dialogue("asking_decline_reason", {{"interview_id", ir["id"]}});
  answer({{"intent", "decline_reason_reschedule"}, {"confirmed_time", "2026-12-17T15:00:00"}});
  Json r = invite::process_session_tick(id);
  EXPECT_EQ(r["action"], "rescheduled_resent");
  EXPECT_EQ(r["new_status"], "interview_created");
  EXPECT_EQ(r["scheduled_at"], "2026-12-17T15:00:00");
  ASSERT_EQ(messages_.size(), 1u);
  // The model gave no reply text, so the engine words the confirmation itself from the new time.
  EXPECT_EQ(messages_[0].text, "好的，已为您安排 12月17日 15:00 的面试。详细邀请稍后发您。");
  ASSERT_EQ(invitations_.size(), 1u);
  // The different prefix lets a repeated invitation be told from a first one.
  EXPECT_EQ(invitations_[0].requester, "auto_invite_engine_reschedule:sess" + std::to_string(id));
  Json s = session(id);
  EXPECT_EQ(s["reschedule_attempts"], 1);
  EXPECT_EQ(s["status"], "interview_created");
  EXPECT_EQ(s["last_ai_intent"], "decline_reason_reschedule");
  // The existing record is moved from the 15th to the 17th, and its id stays the same.
  EXPECT_EQ((*repo::get_interview(json_int(ir, "id")))["scheduled_at"], "2026-12-17T15:00:00");

  // A refused re-invitation is marked like a first one.
  invitation_answer_ = refused("rate_limited", "owner 1 分钟内已 5 条");
  const int64_t again = dialogue("asking_decline_reason", {{"interview_id", ir["id"]}});
  answer({{"intent", "decline_reason_reschedule"}, {"confirmed_time", "2026-12-18T15:00:00"}});
  r = invite::process_session_tick(again);
  EXPECT_EQ(r["action"], "rpa_failed");
  EXPECT_EQ(r["new_status"], "failed");
  EXPECT_EQ(session(again)["status"], "failed");
  EXPECT_EQ((*repo::get_interview(json_int(ir, "id")))["invitation_status"], "rpa_failed");

  // The fourth reschedule (default limit 3) goes to a human.
  invitations_.clear();
  const int64_t over =
      dialogue("asking_decline_reason", {{"interview_id", ir["id"]}, {"reschedule_attempts", 3}});
  answer({{"intent", "decline_reason_reschedule"}, {"confirmed_time", "2026-12-18T15:00:00"}});
  r = invite::process_session_tick(over);
  EXPECT_EQ(r["action"], "ended_human_takeover");
  EXPECT_EQ(r["reason"], "max_reschedule_attempts");
  EXPECT_EQ(r["attempts"], 3);
  s = session(over);
  EXPECT_EQ(s["last_ai_intent"], "max_reschedule_takeover");
  // Reads as attempts used over attempts allowed. The refused reschedule is not added to the
  // count.
  EXPECT_EQ(s["abandon_reason"], "改约次数超限（3/3），HR 介入");
  EXPECT_EQ(messages_.back().text, std::string(invite::kInviteRescheduleLimitText));
  EXPECT_TRUE(invitations_.empty());
  EXPECT_EQ(alerts_.back()["scope"], "auto_invite_max_reschedule");
}

// The session exists, but only under "acme". The default tenant gets the same answer as for an
// unknown id, and the second call proves that the row is there.
TEST_F(InviteEngineTest, TickWorksInTheGivenTenantOnly) {
  const int64_t other = seed(hr::auto_invite_sessions_table(),
                             {{"tenant_id", "acme"},
                              {"data_id", "c1"},
                              {"status", "waiting_reply"},
                              {"transcript", Json::array({{{"role", "bot"}, {"text", "您好"}}})}});
  EXPECT_EQ(invite::process_session_tick(other, "default")["error"], "session 不存在");
  EXPECT_EQ(invite::process_session_tick(other, "acme")["error"], "无候选人新消息");
}

TEST_F(InviteEngineTest, RescheduleWithoutAFreeAnchorHandsOver) {
  // Switches off the slot from setup, the only one available at this point, so that the Sunday
  // slot added next is the only one enabled.
  repo::update_time_slot(json_int(repo::list_available_time_slots()[0], "id"),
                         {{"enabled", false}});
  // Weekday 6 is Sunday, so days are counted from Monday as 0.
  repo::create_time_slot(6, "10:00", "12:00");  // Sundays never have anchors
  const int64_t id = dialogue("asking_decline_reason");
  // The answer names no time, which forces the engine to look for an anchor itself.
  answer({{"intent", "decline_reason_reschedule"}});
  Json r = invite::process_session_tick(id);
  EXPECT_EQ(r["action"], "ended_human_takeover");
  Json s = session(id);
  EXPECT_EQ(s["abandon_reason"], "无可用面试时段（cap 满 / 窗外）");
  // The candidate gets a holding message rather than silence while a person takes over.
  EXPECT_EQ(messages_.back().text, std::string(invite::kInviteNoAnchorHolding));
}

// The builders need no session or database, only the isolated settings from which the public
// address is read.
TEST(InviteTexts, MessagesAndDetail) {
  IsolatedConfig iso;
  const core::Timestamp t = core::make_timestamp(2026, 12, 16, 14, 30);
  // An empty reply is replaced by a standard sentence naming the time. Without an exam path it is
  // the only message, and the code is not mentioned.
  EXPECT_EQ(invite::build_invitation_messages("", t, "K7P2QX", std::nullopt),
            std::vector<std::string>{"好的，那我们就约12月16日（周三）14:30面试。"});
  // Outer spaces are trimmed and the inner line break becomes "，", so the reply fits in one chat
  // line.
  EXPECT_EQ(invite::build_invitation_messages(" 好的\n到时见 ", t, "K7P2QX", std::nullopt),
            std::vector<std::string>{"好的，到时见"});
  // The address ends in a slash and the exam path starts with one. The expected link has a single
  // slash between them.
  iso.env().set("SYNC_SERVER_URL", "https://hr.example.test/");
  auto with_exam = invite::build_invitation_messages("好的", t, "K7P2QX", "/exam/s/tok");
  // With an exam path the order is reply, exam link, code.
  ASSERT_EQ(with_exam.size(), 3u);
  EXPECT_EQ(with_exam[1], "面试前请扫码完成测评（约 65 分钟）：https://hr.example.test/exam/s/tok");
  EXPECT_EQ(with_exam[2], "测评序号：K7P2QX（届时口头报给面试官）");
  // The detail is one text with line breaks, whereas the messages are separate entries.
  EXPECT_EQ(invite::build_invitation_detail("好的", t, "K7P2QX", "/exam/s/tok"),
            "好的\n面试时间：2026-12-16 14:30\n面试前请扫码或点链接完成在线测评（约 65 分钟）：\n"
            "https://hr.example.test/exam/s/tok\n测评序号：K7P2QX（届时口头报给面试官）");
  // The code appears here even without an exam, unlike in the messages, and an empty reply leaves
  // no blank line at the top.
  EXPECT_EQ(invite::build_invitation_detail("", t, "K7P2QX", std::nullopt),
            "面试时间：2026-12-16 14:30\n测评序号：K7P2QX（届时口头报给面试官）");
  iso.env().unset("SYNC_SERVER_URL");
  // The default address is used only once the specific one has been removed.
  iso.env().set("SYNC_SERVER_DEFAULT_URL", "https://default.example.test");
  EXPECT_EQ(invite::build_invitation_messages("好的", t, "K7P2QX", "/exam/s/tok")[1],
            "面试前请扫码完成测评（约 65 分钟）：https://default.example.test/exam/s/tok");
  EXPECT_EQ(invite::anchor_question(t), "那您看 12月16日（周三）14:30 这个时间方便吗？");
}

}  // namespace
}  // namespace korvana::testing
