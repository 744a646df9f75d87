/*
 * Runs the pipeline's step handlers for a single candidate, "c1", against a scripted browser agent
 * and stubbed services, with the repository functions reading and writing the stored rows. Each
 * handler test is judged on several sides: the status the handler returns, what the interaction
 * row holds afterwards, and what the agent was asked to do or send. The table-driven tests reuse
 * the same candidate, so they empty the tables and build a new agent before every case.
 * Environment settings and replaced service callbacks carry over from one case to the next within
 * a test, so a case that depends on one has to set it.
 */
#include "src/site_pipeline/step_handlers.hpp"

#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
using testing::FakeBrowserAgent;

// Googletest builds a new fixture object for each test, so a callback replaced in one test is gone
// in the next. The stubs capture this and write into the members below, which ties services_ to
// the lifetime of the fixture.
class HandlersTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // The pause callback becomes a no-op so that the handlers run without real waiting.
    services_.gates.pause = [](double, double) {};
    services_.greeting = [this](std::string_view info, std::string_view, const Json&) {
      greeting_infos_.emplace_back(info);
      return std::string("您好，我们在招销售，您考虑吗？");
    };
    services_.rejection = [](std::string_view, std::string_view) {
      return std::string("感谢关注，暂不合适，祝好");
    };
    services_.transition_reply = [](std::string_view) { return std::string("收到，我先看看"); };
    // The verdict is read from judgement_ when the callback runs, not when it is installed, so a
    // test can assign a new one before each handler call.
    services_.judge_screening = [this](const std::vector<std::string>&,
                                       const std::vector<std::string>&) { return judgement_; };
    services_.prompt_version = [] { return std::string("v1"); };
    services_.mirror = [this](const std::string& id) { mirrored_.push_back(id); };
    row_.data_id = "c1";
    row_.name = "张三";
    row_.job = "销售";
    row_.preview = "你好";
  }
  // A missing row becomes an empty object, and status() then gives null instead of failing. A null
  // status therefore means either no row or a row without a status.
  Json interaction() { return repo::get_interaction("c1").value_or(Json::object()); }
  Json status() { return interaction().value("status", Json()); }

  HandlerServices services_;
  browser::UnreadItem row_;
  std::vector<std::string> greeting_infos_, mirrored_;
  Json judgement_;
};

TEST_F(HandlersTest, NewCandidate) {
  struct Case {
    std::string label{};
    std::string last_message{};
    bool has_resume = false;
    bool other_chat = false;  // the page keeps showing someone else
    int message_limit = 50;
    std::string result{};
    Json status_after{};
    std::vector<std::string> sent_ops{};  // agent operations that must have happened
    std::vector<std::string> not_ops{};   // and those that must not
  };
  // Order matters here: the wrong-chat case has to stay last, because the check after the loop
  // reads the row that the final run left behind. Placed after it, a case that greets would leave
  // a greeting_text and fail that check.
  const std::vector<Case> cases = {
      {.label = "no interest",
       .last_message = "我已经入职了，谢谢",
       .result = "no_interest_skip",
       .status_after = "rejected",
       .not_ops = {"send_message", "request_resume"}},
      {.label = "quota used up",
       .message_limit = 0,
       .result = "quota_exceeded_message",
       .status_after = "new",
       .not_ops = {"send_message", "request_resume"}},
      {.label = "resume already sent",
       .has_resume = true,
       .result = "ok",
       .status_after = "resume_received",
       .sent_ops = {"send_message", "accept_encrypted_resume"},
       .not_ops = {"request_resume"}},
      {.label = "greet and ask",
       .result = "ok",
       .status_after = "resume_requested",
       .sent_ops = {"send_message", "request_resume"}},
      {.label = "wrong chat leaves status",
       .other_chat = true,
       .result = "ok",
       .status_after = "new",
       .not_ops = {"send_message", "request_resume"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case uses the id c1, so the status and logged actions of one case would otherwise be
    // the starting point of the next.
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM action_log");
    });
    // Written for every case because the setting outlives an iteration: the 0 of the quota case
    // would otherwise still apply to the greeting cases after it.
    env().set("DAILY_SEND_MESSAGE_LIMIT", std::to_string(c.message_limit));
    FakeBrowserAgent agent;
    if (!c.last_message.empty()) agent.script_one("get_last_candidate_message", c.last_message);
    // These answers are scripted for every case, including those that must not reach the
    // operation. Whether it was called at all is decided by sent_ops and not_ops below.
    agent.script_one("candidate_has_sent_resume", c.has_resume);
    agent.script_one("accept_encrypted_resume", true);
    agent.script_one("request_resume", true);
    agent.script_one("fetch_detail",
                     Json{{"base_text", "5年销售经验"}, {"work_items", Json::array()}});
    // A false answer means that the page is not on this candidate. The handler still returns "ok"
    // then, so the unchanged "new" status and the zero operation counts are what tell this case
    // from a real greeting.
    if (c.other_chat) agent.script_one("assert_on_candidate", false);
    Json r = handle_new_candidate(agent, row_, std::nullopt, 1, services_);
    EXPECT_EQ(r["status"], c.result) << r;
    EXPECT_EQ(status(), c.status_after) << interaction();
    // The count must be exactly one, so a greeting or resume request that goes out twice fails as
    // well as one that is left out.
    for (const auto& op : c.sent_ops) EXPECT_EQ(agent.count(op), 1u) << op;
    for (const auto& op : c.not_ops) EXPECT_EQ(agent.count(op), 0u) << op;
  }
  // The last run greeted nobody: no greeting fields were written.
  EXPECT_FALSE(interaction().value("greeting_text", Json()).is_string());
}

TEST_F(HandlersTest, GreetingWritesWaitAndText) {
  FakeBrowserAgent agent;
  agent.script_one("request_resume", false);  // the site did not confirm the request
  agent.script_one("fetch_detail",
                   Json{{"base_text", "5年销售经验"}, {"work_items", Json::array()}});
  Json r = handle_new_candidate(agent, row_, std::nullopt, 1, services_);
  // The refused request still leaves an entry in the action list, marked dry/skip, but the row
  // stops at "greeted". With a confirmed request, as in the "greet and ask" case, it moves on to
  // "resume_requested".
  EXPECT_EQ(r["actions"], (Json{"greeted(sent)", "resume_requested(dry/skip)"}));
  Json row = interaction();
  EXPECT_EQ(row["status"], "greeted");
  EXPECT_EQ(row["greeting_text"], "您好，我们在招销售，您考虑吗？");
  EXPECT_EQ(row["greeting_prompt_version"], "v1");
  EXPECT_EQ(row["wait_action"], "remind");
  ASSERT_EQ(greeting_infos_.size(), 1u);
  // The text handed to the greeting service is built from row_ and the scripted detail: name 张三
  // and job 销售 joined by a full-width comma, then a line with base_text. The empty work_items list
  // adds nothing to it.
  EXPECT_EQ(greeting_infos_[0], "张三，销售\n基础信息：5年销售经验");
  EXPECT_TRUE(repo::has_action("c1", "click_candidate"));
  EXPECT_FALSE(mirrored_.empty());
}

TEST_F(HandlersTest, Closing) {
  struct Case {
    std::string label{};
    bool screen_flow = false;
    bool force = false;
    // Simulated by a send_rejection entry in the action log alone; the row itself still says
    // "greeted".
    bool earlier_rejection = false;
    bool other_chat = false;
    std::string result{};
    Json status_after{};
    // Left empty when the candidate must not be closed, which also skips the wait_action check.
    std::string text_prefix{};
    size_t sent = 0;
  };
  // Force decides whether a message goes out: the "forced" case sends one although the screen flow
  // is off, while the unforced cases close the row silently and record that in the text prefix. If
  // the chat is the wrong one, even a forced rejection sends nothing and the row stays at
  // "greeted", so it is not marked as rejected without the candidate being told.
  const std::vector<Case> cases = {
      {.label = "screen flow off",
       .result = "closed_no_auto_message",
       .status_after = "screening_fail",
       .text_prefix = "[自动关闭·未发拒绝消息] 不合适"},
      {.label = "flow on, auto reject off",
       .screen_flow = true,
       .result = "closed_no_auto_message",
       .status_after = "screening_fail",
       .text_prefix = "[自动关闭·未发拒绝消息] 不合适"},
      {.label = "forced",
       .force = true,
       .result = "rejected",
       .status_after = "rejected",
       .text_prefix = "感谢关注",
       .sent = 1},
      {.label = "forced, wrong chat",
       .force = true,
       .other_chat = true,
       .result = "rejected_dry_or_skipped",
       .status_after = "greeted"},
      {.label = "already closed",
       .force = true,
       .earlier_rejection = true,
       .result = "already_rejected",
       .status_after = "rejected",
       .text_prefix = "[已拒绝] 不合适"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM action_log");
    });
    // Starting with a pending "remind" gives the later null check something to prove: closing has
    // to clear the wait, or a closed candidate would keep a reminder.
    repo::update_interaction("c1", Json{{"status", "greeted"}, {"wait_action", "remind"}});
    env().set("PIPELINE_SCREEN_FLOW_ENABLED", c.screen_flow ? "true" : "false");
    // With this entry present the handler sends nothing more, yet it still brings the row from
    // "greeted" to "rejected".
    if (c.earlier_rejection) repo::log_action("c1", "send_rejection", true, "…");
    FakeBrowserAgent agent;
    if (c.other_chat) agent.script_one("assert_on_candidate", false);
    Json r = do_reject(agent, row_, "不合适", c.force, services_);
    EXPECT_EQ(r["status"], c.result);
    EXPECT_EQ(r["reason"], "不合适");
    Json row = interaction();
    EXPECT_EQ(row["status"], c.status_after);
    // The wrong-chat case writes no rejection, so its row may hold no text that could be read as a
    // string.
    if (!c.text_prefix.empty()) {
      EXPECT_TRUE(row["rejection_text"].get<std::string>().starts_with(c.text_prefix))
          << row["rejection_text"];
      EXPECT_TRUE(row["wait_action"].is_null());
    }
    EXPECT_EQ(agent.sent_messages().size(), c.sent);
  }
}

TEST_F(HandlersTest, ScreeningJudgement) {
  struct Case {
    std::string label{};
    Json judgement{};
    bool candidate_wrote_again = false;
    std::string result{};
    std::string status_after{};
    size_t sent = 0;
  };
  // The verdict has three values: true invites, false closes without a message, and null means
  // that answers are still missing, so the row stays at "screening_sent" and can be judged again
  // later.
  const std::vector<Case> cases = {
      {.label = "answers missing",
       .judgement = {{"passed", nullptr}},
       .result = "screening_pending_more_answers",
       .status_after = "screening_sent"},
      {.label = "stale",
       .judgement = {{"passed", true}},
       .candidate_wrote_again = true,
       .result = "skipped_stale_hash_before_commit",
       .status_after = "screening_sent"},
      {.label = "passed",
       .judgement = {{"passed", true}},
       .result = "screening_passed_and_invited",
       .status_after = "screening_pass",
       .sent = 1},
      {.label = "failed closes silently",
       .judgement = {{"passed", false}, {"reason", "不能出差"}},
       .result = "closed_no_auto_message",
       .status_after = "screening_fail"},
  };
  env().set("PIPELINE_SCREEN_FLOW_ENABLED", "true");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM action_log");
    });
    // The questions are stored as one string holding a JSON array, the same form that the
    // screening test further down expects the handler to write.
    repo::update_interaction(
        "c1", Json{{"status", "screening_sent"}, {"screening_questions_text", "[\"能出差吗\"]"}});
    judgement_ = c.judgement;
    FakeBrowserAgent agent;
    agent.script_one("get_candidate_messages", Json::array({"可以"}));
    Json before = Json::array({{{"text", "可以"}, {"role", "candidate"}}});
    Json after = Json::array({{{"text", "可以"}, {"role", "candidate"}},
                              {{"text", "对了还有个问题"}, {"role", "candidate"}}});
    // Two pages are scripted because the handler compares the conversation before and after
    // judging. In the stale case the second page has one more candidate message, so the verdict no
    // longer covers everything the candidate wrote and the invitation is held back.
    agent.script("fetch_conversation", {before, c.candidate_wrote_again ? after : before});
    Json r = handle_screening_judge(agent, row_, services_);
    EXPECT_EQ(r["status"], c.result) << r;
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(agent.sent_messages().size(), c.sent);
    // The verdict is stored in all four cases, the stale and the undecided one included, so this
    // field alone does not show that a verdict was acted on.
    EXPECT_EQ(interaction()["screening_answers_json"], dump_stored(c.judgement));
  }
}

TEST_F(HandlersTest, ResumeAcknowledgement) {
  FakeBrowserAgent agent;
  agent.open_candidate("c1", "张三");
  services_.transition_reply = [](std::string_view msg) -> std::string {
    EXPECT_EQ(msg, kAckPlaceholder);  // the page shows no candidate message
    // A failing reply service must not stop the acknowledgement: the handler is expected to send
    // the fixed fallback text instead.
    throw std::runtime_error("llm down");
  };
  EXPECT_EQ(handle_resume_ack(agent, row_, services_)["status"], "resume_acked");
  ASSERT_EQ(agent.sent_messages(), std::vector<std::string>{std::string(kAckFallback)});
  EXPECT_EQ(handle_resume_ack(agent, row_, services_)["status"], "already_acked");
  // The candidate is already acknowledged at this point, yet the result names the toggle, which
  // shows that the toggle is checked before the earlier acknowledgement.
  env().set("PIPELINE_AUTO_TRANSITION_REPLY", "false");
  EXPECT_EQ(handle_resume_ack(agent, row_, services_)["status"], "skipped_by_transition_toggle");
  EXPECT_EQ(agent.sent_messages().size(), 1u);
}

TEST_F(HandlersTest, CandidateReply) {
  struct Case {
    std::string label{};
    Json conversation{};  // what the page shows
    Json changed_to{};    // what it shows after the text was written (null: unchanged)
    // With a session the message belongs to an invitation dialogue: it is handed to
    // push_invite_inbound and no reply is sent from here. Without one the job-scoped reply is
    // used.
    std::optional<Json> session{};
    bool active_job = false;
    std::string row_job = "销售";
    Json answer{};  // job-scoped reply
    std::string result{};
    size_t sent = 0;
    std::vector<std::string> pushes{};  // interview responses pushed
  };
  const Json ask = Json::array(
      {{{"text", "您好"}, {"role", "self"}}, {{"text", "请问薪资多少"}, {"role", "candidate"}}});
  // The extra message makes the newest candidate text differ from the one being answered, so a
  // reply written for the salary question must be dropped as stale.
  const Json asked_again = Json::array({{{"text", "您好"}, {"role", "self"}},
                                        {{"text", "请问薪资多少"}, {"role", "candidate"}},
                                        {{"text", "在吗"}, {"role", "candidate"}}});
  const Json job_answer{{"category", "job_specific"}, {"reply", "底薪8千加提成"}};
  // The two invitation cases differ in who is speaking. A system line saying that the invitation
  // was cancelled is pushed as "cancelled", but a candidate typing 我接受面试邀请 pushes no response,
  // because only the site's own notice counts as one. Both are still forwarded as inbound text.
  const std::vector<Case> cases = {
      {.label = "answered",
       .conversation = ask,
       .answer = job_answer,
       .result = "replied",
       .sent = 1},
      {.label = "off topic",
       .conversation = ask,
       .answer = {{"category", "off_topic"}, {"reply", ""}},
       .result = "skipped_off_topic"},
      {.label = "general without text",
       .conversation = ask,
       .answer = {{"category", "company_general"}, {"reply", ""}},
       .result = "skipped_out_of_job_scope"},
      {.label = "candidate wrote meanwhile",
       .conversation = ask,
       .changed_to = asked_again,
       .answer = job_answer,
       .result = "skipped_stale_hash"},
      {.label = "job unmatched",
       .conversation = ask,
       .active_job = true,
       .row_job = "司机",
       .answer = job_answer,
       .result = "skipped_job_unmatched"},
      {.label = "invite dialogue, site notice",
       .conversation = Json::array({{{"text", "对方取消了面试邀请"}, {"role", "system"}},
                                    {{"text", "不好意思"}, {"role", "candidate"}}}),
       .session = Json{{"id", 9}},
       .answer = job_answer,
       .result = "auto_invite_inbound_pushed",
       .pushes = {"cancelled"}},
      {.label = "invite dialogue, candidate's own words",
       .conversation = Json::array({{{"text", "我接受面试邀请"}, {"role", "candidate"}}}),
       .session = Json{{"id", 9}},
       .answer = job_answer,
       .result = "auto_invite_inbound_pushed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM action_log");
      conn.exec("DELETE FROM jobs");
    });
    // Only the unmatched case has a job on record, titled 销售, while its row asks for 司机. The other
    // cases run with an empty jobs table, and "answered" shows that a reply is still allowed then.
    if (c.active_job) seed(domains::hr::jobs_table(), {{"id", 1}, {"title", "销售"}});
    row_.job = c.row_job;
    std::vector<std::string> pushes;
    Json inbound;
    // These callbacks hold references to c, pushes and inbound, which end with the iteration while
    // services_ lives on. They have to be assigned again in every iteration before the handler is
    // called.
    services_.invite_session = [&](const std::string&) { return c.session; };
    services_.push_interview_response = [&](const std::string&, const std::string& r,
                                            const std::string&) { pushes.push_back(r); };
    services_.push_invite_inbound = [&](const std::string&, const Json& id, const std::string& text,
                                        const std::string& h) {
      inbound = {{"id", id}, {"text", text}, {"hash", h}};
    };
    services_.job_scoped_reply = [&](std::string_view, std::string_view, std::string_view) {
      return c.answer;
    };
    FakeBrowserAgent agent;
    std::vector<Json> pages = {c.conversation};
    if (!c.changed_to.is_null()) pages.push_back(c.changed_to);
    agent.script("fetch_conversation", pages);
    Json r = handle_candidate_reply(agent, row_, std::nullopt, 1, services_);
    EXPECT_EQ(r["status"], c.result) << r;
    EXPECT_EQ(agent.sent_messages().size(), c.sent);
    EXPECT_EQ(pushes, c.pushes);
    if (c.session) {
      // The pushed hash has to be the hash of the very text pushed with it, so the receiver can
      // identify the message from either one.
      EXPECT_EQ(inbound["id"], 9);
      EXPECT_EQ(inbound["hash"], msg_hash(inbound["text"].get<std::string>()));
    }
  }
}

TEST_F(HandlersTest, OneCandidateMessageIsAnsweredOnce) {
  services_.job_scoped_reply = [](std::string_view, std::string_view, std::string_view) {
    return Json{{"category", "job_specific"}, {"reply", "底薪8千加提成"}};
  };
  FakeBrowserAgent agent;
  agent.script_one("fetch_conversation",
                   Json::array({{{"text", "请问 薪资多少"}, {"role", "candidate"}}}));
  EXPECT_EQ(handle_candidate_reply(agent, row_, std::nullopt, 1, services_)["status"], "replied");
  Json row = interaction();
  EXPECT_EQ(row["status"], "replied");
  // The page text has a space inside, 请问 薪资多少, and the expected hash is taken from the text
  // without it. A change in spacing alone must not make an answered message look new.
  EXPECT_EQ(row["last_replied_msg_hash"], msg_hash("请问薪资多少"));
  // The action name carries the message hash, so the log records a reply to this message and not
  // merely to this candidate.
  EXPECT_TRUE(repo::has_action("c1", "send_reply_" + msg_hash("请问薪资多少")));
  EXPECT_EQ(handle_candidate_reply(agent, row_, std::nullopt, 1, services_)["status"],
            "already_replied_to_this_msg");
  EXPECT_EQ(agent.sent_messages().size(), 1u);
  // The conversation went to the message log once.
  EXPECT_EQ(repo::list_candidate_messages("c1").size(), 2u);  // candidate + our reply
}

TEST_F(HandlersTest, ScreeningQuestionsOrDirectInvitation) {
  struct Case {
    std::string label{};
    Json status{};
    std::string recommendation{};
    std::string configured{};  // SCREENING_QUESTIONS
    bool auto_invite = true;
    std::string result{};
    Json status_after{};
    std::vector<std::string> sent{};
  };
  // In the last case the setting is split at "|||", the blanks around 有驾照吗 are trimmed and the
  // empty piece after the final separator is dropped, which leaves two questions. That case must
  // stay last, since the check after the loop reads its row.
  const std::vector<Case> cases = {
      {.label = "not evaluated",
       .status = "greeted",
       .result = "not_evaluated_yet",
       .status_after = "greeted"},
      {.label = "profile says no",
       .status = "evaluated",
       .recommendation = "no",
       .result = "closed_no_auto_message",
       .status_after = "screening_fail"},
      {.label = "no questions, no invitation",
       .status = "evaluated",
       .auto_invite = false,
       .result = "no_questions_pass_no_auto_invite",
       .status_after = "screening_pass"},
      {.label = "no questions, invitation",
       .status = "evaluated",
       .result = "no_questions_direct_invite",
       .status_after = "screening_pass",
       .sent = {std::string(kInviteAfterScreening)}},
      {.label = "configured questions",
       .status = "evaluated",
       .configured = "能出差吗||| 有驾照吗 |||",
       .result = "screening_sent",
       .status_after = "screening_sent",
       .sent = {screening_text({"能出差吗", "有驾照吗"})}},
  };
  env().set("PIPELINE_SCREEN_FLOW_ENABLED", "true");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM action_log");
    });
    Json fields{{"status", c.status}};
    if (!c.recommendation.empty()) fields["ai_recommendation"] = c.recommendation;
    repo::update_interaction("c1", fields);
    // Set even when empty, so that no case can inherit questions from the one before it; an empty
    // value leads to the paths without questions.
    env().set("SCREENING_QUESTIONS", c.configured);
    env().set("PIPELINE_AUTO_INVITE_INTERVIEW", c.auto_invite ? "true" : "false");
    FakeBrowserAgent agent;
    Json r = handle_screening(agent, row_, services_);
    EXPECT_EQ(r["status"], c.result) << r;
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(agent.sent_messages(), c.sent);
  }
  EXPECT_EQ(interaction()["screening_questions_text"], "[\"能出差吗\", \"有驾照吗\"]");
}

// A single question is put into the sentence itself, while several become a numbered list. Each
// question carries its own yes/no hint in both forms.
TEST(ScreeningText, OneOrSeveralQuestions) {
  EXPECT_EQ(screening_text({"能出差吗"}), "您好！想确认一下：能出差吗（请简单回复 是 / 否）");
  EXPECT_EQ(screening_text({"能出差吗", "有驾照吗"}),
            "您好！想确认几个基本情况，方便后续推进：\n1. 能出差吗（请简单回复 是 / 否）\n2. "
            "有驾照吗（请简单回复 是 / 否）");
}

}  // namespace
}  // namespace korvana::site_pipeline
