/*
 * Runs the decision for one candidate and compares the skip reason from run(), which is empty when
 * the candidate was handled, with the agent's calls, the stored rows and the recorded stages. Two
 * plain tests first check the helpers that read list previews and server snapshots. The fixture
 * tests then set the interaction, preview and server state, script the page through scan() where
 * it is needed, and call run(). Their table tests use a fresh agent for each case, because call
 * counts would otherwise add up; rows are kept on purpose where a second pass must remember the
 * first.
 */
#include "src/site_pipeline/candidate_decision.hpp"

#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/site_pipeline/decision_fixture.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace hr = domains::hr;
using test::DecisionTest;
using test::SlowableAgent;

// A page state: nothing done, no message; `over` replaces keys.
Json decision_page(const Json& over = Json::object()) {
  // The defaults describe an idle chat. A boundary_index of -1 means that no job change was found;
  // the cases with a job change use 3.
  Json p{{"steps", Json::object()},
         {"has_resume", false},
         {"has_pending_encrypted", false},
         {"has_new_msg", false},
         {"encrypted_card_handled", false},
         {"interview_state", {{"status", "none"}}},
         {"conversation_epoch", {{"boundary_index", -1}, {"boundary_text", ""}}}};
  // Keys are replaced whole, not merged: a caller that passes conversation_epoch must give both
  // its index and its text.
  for (auto it = over.begin(); it != over.end(); ++it) p[it.key()] = it.value();
  return p;
}
// These two flag sets differ only in request_resume. With the greeting alone a pass still owes the
// resume request; with both it owes neither.
const Json kDecisionGreeted = {{"greeting", true}};
const Json kDecisionGreetedAndAsked = {{"greeting", true}, {"request_resume", true}};

// Asks two separate things of one preview: whether the candidate wrote it, and whether the list
// row alone is enough to skip without opening the chat.
TEST(DecisionListFacts, PreviewVocabulary) {
  struct Case {
    std::string preview;
    std::optional<std::string> status;
    bool inbound;
    std::optional<std::string> list_only;
  };
  // A leading [送达] or 已读 marks our own text, so the row is not inbound. The skip also needs a
  // waiting status: [送达] with a greeting waits at greeted but not at new. Interview notices and
  // blank text are neither inbound nor a reason to skip.
  const std::vector<Case> cases = {
      {"你好，请问还招人吗", "greeted", true, std::nullopt},
      {"[送达]您好，方便发份简历吗", "greeted", false, "list_only_waiting_after_self_message"},
      {"已读 您好", "resume_requested", false, "list_only_waiting_after_self_message"},
      {"简历请求已发送", "screening_sent", false, "list_only_waiting_resume_request"},
      {"[送达]张三_简历.PDF", "greeted", false, std::nullopt},  // a resume never skips
      {"附件简历", "greeted", true, std::nullopt},
      {"[送达]您好", "new", false, std::nullopt},  // only waiting statuses skip
      {"对方接受了面试邀请", "greeted", false, std::nullopt},
      {"由于对方长时间未处理您的面试邀请，已失效", std::nullopt, false, std::nullopt},
      {"[面试取消]", "greeted", false, std::nullopt},
      {"   ", "greeted", false, std::nullopt},
  };
  for (const auto& c : cases) {
    browser::UnreadItem row;
    row.preview = c.preview;
    EXPECT_EQ(list_preview_is_candidate_inbound(row), c.inbound) << c.preview;
    EXPECT_EQ(list_only_skip_reason(row, c.status), c.list_only) << c.preview;
  }
}

TEST(DecisionListFacts, SnapshotStandsInForAnInterview) {
  struct Case {
    const char* name;
    Json snap;
    Json expect;  // null: no interview
  };
  const std::vector<Case> cases = {
      {"stage", {{"current_stage", "invite_sent"}, {"interview_id", 5}},
       {{"id", 5}, {"status", "invite_sent"}, {"invitation_status", nullptr},
        {"source", "server_candidate_state_snapshot"}}},
      {"invitation", {{"invitation_status", "accepted"}, {"interview_status", "scheduled"}},
       {{"id", "server"}, {"status", "scheduled"}, {"invitation_status", "accepted"},
        {"source", "server_candidate_state_snapshot"}}},
      {"waiting for arrival", {{"next_action", "wait_arrive"}},
       {{"id", "server"}, {"status", "interview_scheduled"}, {"invitation_status", nullptr},
        {"source", "server_candidate_state_snapshot"}}},
      {"under review", {{"current_stage", "invite_sent"}, {"invitation_status", "rpa_failed"}}, nullptr},
      {"inactive", {{"current_stage", "interview_scheduled"}, {"interview_is_active", false}}, nullptr},
      {"nothing of an interview", {{"current_stage", "greeted"}}, nullptr},
      {"empty", Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    auto got = interview_from_snapshot(c.snap);
    // An empty optional becomes a null Json, so one comparison covers both outcomes.
    EXPECT_EQ(got.value_or(Json()), c.expect) << c.name;
  }
}

// Covers the exits that end a pass early, each with its own reason, from a stored status up to a
// page script that runs out of time.
TEST_F(DecisionTest, SkipsBeforeTheSiteIsTouched) {
  struct Case {
    const char* name;
    Json interaction;  // fields, {} for none
    Json server_state;
    std::string preview;
    bool include_read = false;
    bool interview_row = false;
    std::string invitation_status;
    SlowableAgent::Slow slow = SlowableAgent::Slow::none;
    std::string skip;
    // Whether an open_candidate call is on record. The row where opening itself runs out of time
    // expects none; both scan timeouts come after the chat was opened.
    bool opened = false;
  };
  // A stored interview record and a snapshot both lead to has_interview_record, here with nothing
  // new from the candidate: one preview is our own [送达] text, the other is empty.
  const std::vector<Case> cases = {
      {"rejected", {{"status", "rejected"}}, {}, "你好", false, false, "", {}, "rejected"},
      {"known interview, our notice last", {{"status", "interview_scheduled"}}, {},
       "[送达]明天见", false, true, "sent", {}, "has_interview_record"},
      {"snapshot interview, no new message", {{"status", "greeted"}},
       {{"current_stage", "invite_sent"}}, "", false, false, "", {}, "has_interview_record"},
      {"all-tab pass waits on our message", {{"status", "greeted"}}, {}, "[送达]您好", true,
       false, "", {}, "list_only_waiting_after_self_message"},
      {"open runs out of time", {{"status", "greeted"}}, {}, "你好", false, false, "",
       SlowableAgent::Slow::open_deadline, "open_candidate_timeout"},
      {"scan runs out of time", {{"status", "greeted"}}, {}, "你好", false, false, "",
       SlowableAgent::Slow::scan_deadline, "scan_state_timeout", true},
      {"one page script runs out of time", {{"status", "greeted"}}, {}, "你好", false, false, "",
       SlowableAgent::Slow::scan_step, "rpa_evaluate_timeout_detect_steps", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows({"interactions", "interview_record"});
    fresh_agent();
    agent_->slow = c.slow;
    if (!c.interaction.empty()) set_interaction(c.interaction);
    if (c.interview_row)
      seed(hr::interview_record_table(),
           {{"data_id", "c1"}, {"round", 1}, {"status", "scheduled"},
            {"invitation_status", c.invitation_status}});
    // A {} in the table makes a null Json, so it is turned into an empty object before the
    // decision reads it.
    cand_.server_state = c.server_state.is_null() ? Json::object() : c.server_state;
    cand_.item.preview = c.preview;
    ctx_.include_read = c.include_read;
    EXPECT_EQ(run(), c.skip);
    // Whatever the reason, a skipped candidate gets no message.
    EXPECT_EQ(agent_->count("send_message"), 0u);
    EXPECT_EQ(agent_->count("open_candidate") > 0, c.opened);
  }
  // The same waiting preview in an unread-tab pass opens the candidate.
  fresh_agent();
  set_interaction({{"status", "greeted"}});
  cand_.item.preview = "[送达]您好";
  ctx_.include_read = false;
  scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(agent_->count("scan_state_bundle"), 1u);
}

// The scheduled record differs from the one that skips in the table above by its invitation
// status: sent blocks, rpa_failed does not, so the chat is opened.
TEST_F(DecisionTest, AnInterviewUnderReviewDoesNotBlock) {
  set_interaction({{"status", "greeted"}});
  seed(hr::interview_record_table(),
       {{"data_id", "c1"}, {"round", 1}, {"status", "scheduled"}, {"invitation_status", "rpa_failed"}});
  cand_.item.preview = "[送达]您好";
  scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(agent_->count("open_candidate"), 1u);
}

// The bracketed marker in rejection_text says that a closing message is still owed, and the text
// after it, 经验不足, is passed on as the reason. The message goes out before any page scan, hence the
// scan count of 0.
TEST_F(DecisionTest, OwedClosingMessageComesFirst) {
  set_interaction({{"status", "screening_fail"},
                   {"rejection_text", "[自动关闭·未发拒绝消息] 经验不足"}});
  cand_.item.preview = "你好";
  EXPECT_EQ(run(), "");
  EXPECT_EQ(agent_->sent_messages(), std::vector<std::string>{"感谢关注，暂不合适，祝好"});
  EXPECT_EQ(rejection_reasons_, std::vector<std::string>{"经验不足"});
  EXPECT_EQ(agent_->count("scan_state_bundle"), 0u);
  EXPECT_TRUE(repo::has_action("c1", "send_rejection"));
  // Once sent, the next pass owes nothing and looks at the page.
  set_interaction({{"status", "screening_fail"}, {"rejection_text", "[自动关闭·未发拒绝消息] 经验不足"}});
  // Status and owed text were just put back as they were, so what stops a second message cannot
  // come from those two fields.
  scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(agent_->sent_messages().size(), 1u);
}

TEST_F(DecisionTest, InterviewFactsOnlyFromSystemNotices) {
  struct Case {
    const char* name;
    std::string preview;
    Json page_state;  // the page's interview state
    std::vector<std::string> pushed;
    // True when the page notice alone settles the case: the candidate moves from resume_received
    // to closed, and one sync event is stored.
    bool done_at_sync;
  };
  const std::vector<Case> cases = {
      // A candidate's question is no arrival, in the list or on the page.
      {"candidate asks when to come", "请问明天几点来面试？", {{"status", "none"}}, {}, false},
      // The list alone is never a fact, even when it quotes a notice.
      {"list notice", "已到达面试现场", {{"status", "none"}}, {}, false},
      {"page notice: declined", "[面试拒绝]",
       {{"status", "declined"}, {"evidence", "拒绝了面试邀请"}, {"role", "system"}}, {"declined"}, true},
      // A new candidate message outdates an acceptance shown on the page.
      {"stale acceptance", "好的，我想问下地址",
       {{"status", "accepted"}, {"evidence", "接受了面试邀请"}, {"role", "system"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows({"interactions", "events"});
    fresh_agent();
    pushed_.clear();
    actions_.clear();
    judged_.clear();
    set_interaction({{"status", "resume_received"}});
    cand_.item.preview = c.preview;
    // Both steps and the resume are marked as done, so no greeting or resume request is owed and
    // the outcome depends on the notice and the message.
    scan(decision_page({{"steps", kDecisionGreetedAndAsked}, {"has_resume", true}, {"interview_state", c.page_state}}));
    EXPECT_EQ(run(), "");
    std::vector<std::string> responses;
    for (const auto& p : pushed_) responses.push_back(p["response"]);
    EXPECT_EQ(responses, c.pushed);
    auto synced = repo::list_events({.data_id = "c1", .event_type = "boss_interview_state_synced"});
    EXPECT_EQ(synced.size(), c.done_at_sync ? 1u : 0u);
    if (c.done_at_sync) {
      EXPECT_EQ(synced[0]["to_stage"], "closed");
      EXPECT_EQ(synced[0]["from_stage"], "resume_received");
      EXPECT_EQ(stages(), std::vector<std::string>{"boss_interview_state_synced"});
    }
  }
  // The stale acceptance was answered as the candidate's new message.
  EXPECT_EQ(judged_.size(), 1u);
}

// Compares a stored status with a page that shows something else, and checks that the status
// follows the page and that only the steps still owed are carried out.
TEST_F(DecisionTest, PageCorrectsTheStatus) {
  struct Case {
    const char* name;
    std::string status;
    Json page_state;
    std::string status_after;
    size_t requests;  // request_resume calls
    size_t sends;
  };
  // A job change found at index 3 sends a greeted candidate back to the start: one new greeting,
  // one new resume request. The same boundary with a resume on the page resets nothing, and the
  // status moves on to resume_received.
  const std::vector<Case> cases = {
      {"new with a request on the page", "new", decision_page({{"steps", kDecisionGreetedAndAsked}}),
       "resume_requested", 0, 0},
      {"new with a greeting only: ask again", "new", decision_page({{"steps", kDecisionGreeted}}), "resume_requested",
       1, 0},
      {"job change resets and greets again", "greeted",
       decision_page({{"conversation_epoch", {{"boundary_index", 3}, {"boundary_text", "沟通职位已更换"}}}}),
       "resume_requested", 1, 1},
      {"job change after a resume keeps the status", "greeted",
       decision_page({{"has_resume", true},
             {"steps", kDecisionGreeted},
             {"conversation_epoch", {{"boundary_index", 3}, {"boundary_text", "沟通职位已更换"}}}}),
       "resume_received", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows({"interactions", "events", "action_log"});
    fresh_agent();
    agent_->script_one("request_resume", true);
    agent_->script_one("fetch_detail", Json{{"base_text", "5年销售经验"}, {"work_items", Json::array()}});
    set_interaction({{"status", c.status}});
    // With an empty preview the list offers no new message, so the page state alone drives the
    // case.
    cand_.item.preview = "";
    scan(c.page_state);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(agent_->count("request_resume"), c.requests);
    EXPECT_EQ(agent_->sent_messages().size(), c.sends);
    auto moves = repo::list_events({.data_id = "c1", .event_type = "stage_transitioned"});
    bool reset = false;
    for (const auto& e : moves)
      reset = reset || e["payload"]["source"] == "conversation_epoch_reset";
    // In this table only the reset case sends a message, so sends > 0 doubles as the expected
    // reset. A new row that sends for another reason would need a field of its own.
    EXPECT_EQ(reset, c.sends > 0);
  }
}

// An evaluated candidate is settled from the server snapshot without scanning the page. The resume
// is acknowledged in each case; a recommendation of Neutral or no also closes, each with its own
// reason, while await_decision leaves the candidate open.
TEST_F(DecisionTest, EvaluatedCandidatesFollowTheProfile) {
  struct Case {
    const char* name;
    Json snapshot;
    std::vector<std::string> reasons;  // closing reasons
    size_t acks;
  };
  const std::vector<Case> cases = {
      {"neutral: ack then close", {{"ai_recommendation", "Neutral"}}, {"简历画像未达到自动邀约门槛"}, 1},
      {"no: ack then close", {{"ai_recommendation", "no"}}, {"简历画像匹配度低"}, 1},
      {"awaiting a decision: ack only", {{"next_action", "await_decision"}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows({"interactions", "action_log"});
    fresh_agent();
    rejection_reasons_.clear();
    set_interaction({{"status", "evaluated"}});
    cand_.server_state = c.snapshot;
    EXPECT_EQ(run(), "");
    EXPECT_EQ(rejection_reasons_, c.reasons);
    // Checked through the action log as yes or no, so acks shows whether an acknowledgement was
    // made, not how many.
    EXPECT_EQ(repo::has_action("c1", "send_resume_ack"), c.acks > 0);
    EXPECT_EQ(agent_->count("scan_state_bundle"), 0u);
    // A second pass sends nothing again.
    fresh_agent();
    // Only the status is put back. The action log is kept, so the send_resume_ack entry of the
    // first pass is still there for the second one to find.
    set_interaction({{"status", "evaluated"}});
    run();
    EXPECT_TRUE(agent_->sent_messages().empty());
  }
}

// The steps build on each other in one database: first the job on the interaction is inactive,
// then there is none, then one is resolved. The first two end with different reasons, which tells
// a closed job from a missing one.
TEST_F(DecisionTest, JobMustStillBeWanted) {
  int64_t closed = seed(hr::jobs_table(), {{"title", "旧岗位"}, {"is_active", false}});
  int64_t open = seed(hr::jobs_table(), {{"title", "销售"}});
  set_interaction({{"status", "greeted"}, {"job_id", closed}});
  EXPECT_EQ(run(), "inter_job_inactive");

  set_interaction({{"job_id", nullptr}});
  EXPECT_EQ(run(), "inactive_job");  // no active job claims the row

  // From here the lookup yields the open job, and the pass goes on to the page.
  resolve_to_ = open;
  scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
  EXPECT_EQ(run(), "");
  ctx_.target_jobs_given = true;  // the caller's scopes decide
  resolve_to_.reset();
  EXPECT_EQ(run(), "");
}

// The job is seeded without screening questions, so a candidate waiting at screening_sent has
// nothing to answer. Both the status and the screening_passed flag must change.
TEST_F(DecisionTest, ScreeningWithoutQuestionsPasses) {
  int64_t job = seed(hr::jobs_table(), {{"title", "销售"}});
  set_interaction({{"status", "screening_sent"}, {"job_id", job}});
  ctx_.target_jobs_given = true;
  scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(status(), "screening_pass");
  EXPECT_EQ(interaction()["screening_passed"], true);
}

// A scope known by its title only (a one-candidate pass) leaves the
// candidate's job link and job text as they were; a scope known by id sets both.
TEST_F(DecisionTest, TitleOnlyScopeKeepsTheCandidatesJobLink) {
  const int64_t job = seed(hr::jobs_table(), {{"title", "销售"}, {"owner_user_id", 1}});
  struct Case {
    const char* name;
    Json scope;
    Json want_job;
  };
  // Both rows expect the same job_id, because the scope's id equals the stored one. The job text
  // tells them apart: it stays 销售, or takes the list row's 销售 _ 北京 10-15K.
  const std::vector<Case> cases = {
      {"title only", {{"title", "销售"}, {"priority", 5}}, "销售"},
      {"by id", {{"id", job}, {"title", "销售"}, {"priority", 5}}, "销售 _ 北京 10-15K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cand{{"data_id", "c1"}, {"name", "张三"}, {"job", "销售"}, {"job_id", job}};
    // Puts the short job text back before each run, since the check rests on whether the pass
    // changes it.
    repo::upsert_candidate(cand);
    set_interaction({{"status", "screening_sent"}, {"job_id", job}});
    ctx_.target_jobs_given = true;
    ctx_.scope_job = c.scope;
    cand_.item.job = "销售 _ 北京 10-15K";
    fresh_agent();
    scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
    run();
    const Json stored = repo::get_candidate("c1").value();
    EXPECT_EQ(stored["job_id"], job);
    EXPECT_EQ(stored["job"], c.want_job);
  }
}

// Each case leads to a different outcome of the page scan, seen in the last stage, the final
// status and the number of judgements.
TEST_F(DecisionTest, DispatchBranches) {
  struct Case {
    const char* name;
    std::string status;
    std::string preview;
    Json server_state;
    Json page_state;
    std::string stage;       // candidate_action stage expected last ("" for none)
    std::string status_after;
    size_t judged;
  };
  // The first row greets and asks for the resume in one pass, so it ends at resume_requested
  // although its last stage is new_candidate. A pending encrypted card is accepted and
  // acknowledged; one already handled only moves the status to resume_received.
  const std::vector<Case> cases = {
      {"no greeting: greet", "", "", {}, decision_page(), "new_candidate", "resume_requested", 0},
      {"encrypted resume: accept, fetch, acknowledge", "resume_requested", "",
       {}, decision_page({{"steps", kDecisionGreetedAndAsked}, {"has_pending_encrypted", true}}), "resume_ack",
       "resume_received", 0},
      {"new message: AI reply", "resume_requested", "你们地址在哪", {},
       decision_page({{"steps", kDecisionGreetedAndAsked}, {"has_new_msg", true}}), "ai_reply", "resume_requested", 1},
      {"new message with an interview context", "invite_sent", "下午可以吗", {},
       decision_page({{"steps", kDecisionGreetedAndAsked}, {"has_new_msg", true}}), "ai_reply", "invite_sent", 1},
      {"card already handled", "resume_requested", "", {},
       decision_page({{"steps", kDecisionGreetedAndAsked}, {"encrypted_card_handled", true}}),
       "encrypted_card_handled_skip", "resume_received", 0},
      {"greeted, never asked: ask again", "greeted", "", {}, decision_page({{"steps", kDecisionGreeted}}),
       "request_resume_retry", "resume_requested", 0},
      {"all done: nothing", "resume_requested", "", {}, decision_page({{"steps", kDecisionGreetedAndAsked}}), "",
       "resume_requested", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rows({"interactions", "action_log", "events"});
    fresh_agent();
    // Each case gets the same scripted answers, so a branch that should not run would find them
    // ready and show up in the stage or status.
    agent_->script_one("request_resume", true);
    agent_->script_one("accept_encrypted_resume", true);
    agent_->script_one("fetch_detail", Json{{"base_text", "5年销售经验"}, {"work_items", Json::array()}});
    agent_->script_one("get_candidate_messages", Json::array({"你们地址在哪"}));
    actions_.clear();
    judged_.clear();
    // An empty status means no interaction row at all, as for a candidate who was never contacted.
    if (!c.status.empty()) set_interaction({{"status", c.status}});
    cand_.item.preview = c.preview;
    cand_.server_state = c.server_state.is_null() ? Json::object() : c.server_state;
    scan(c.page_state);
    EXPECT_EQ(run(), "");
    auto st = stages();
    EXPECT_EQ(st.empty() ? "" : st.back(), c.stage);
    EXPECT_EQ(status(), c.status_after);
    // Stops the test here on a wrong count, because judged_[0] below would read past the end of an
    // empty list.
    ASSERT_EQ(judged_.size(), c.judged);
    if (c.status == "invite_sent") {
      EXPECT_EQ(judged_[0]["stage"], "interview_scheduled");
      EXPECT_EQ(judged_[0]["context"]["existing_interview"]["id"], "server_stage");
      EXPECT_EQ(judged_[0]["messages"], Json::array({"下午可以吗"}));
    }
  }
}

// The pass runs for 销售 while the list row and the candidate's expectation both point to Java work.
// The candidate moves to the matching job if there is one, and is set aside otherwise.
TEST_F(DecisionTest, DriftMovesTheCandidateToItsRealJob) {
  int64_t scope = seed(hr::jobs_table(), {{"title", "销售"}, {"owner_user_id", 1}});
  struct Case {
    const char* name;
    std::optional<int64_t> real_owner;  // nothing: no real job
    std::string status_after;
    std::string alert_scope;
  };
  // The scope job belongs to owner 1. A real job of owner 1 or owner 9 causes the same redirect,
  // and only the alert scope shows that the owner changed.
  const std::vector<Case> cases = {
      {"same owner", 1, "redirected_to_real_job", "drift_corrected"},
      {"other owner", 9, "redirected_to_real_job", "drift_corrected_cross_owner"},
      {"no real job", std::nullopt, "skipped_scope_mismatch", "scope_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scope job is kept for all cases. Other jobs are deleted, or a Java job from an earlier
    // case would still be found when none should exist.
    storage::db().transaction([&](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM pending_action");
      conn.exec("DELETE FROM jobs WHERE id <> ?", {scope});
    });
    int64_t real = 0;
    if (c.real_owner)
      real = seed(hr::jobs_table(), {{"title", "Java开发工程师"}, {"owner_user_id", *c.real_owner}});
    seed(hr::pending_action_table(), {{"data_id", "c1"}, {"action_type", "send_greeting"}});
    fresh_agent();
    alerts_.clear();
    actions_.clear();
    ctx_.scope_job = repo::get_job(scope);
    ctx_.target_jobs_given = true;
    cand_.item.job = "Java开发工程师";
    Json cand_row{{"data_id", "c1"}, {"name", "张三"}, {"base_info", "期望：北京·Java开发 20-30K"},
                  {"source", "boss"}};
    repo::upsert_candidate(cand_row);
    // The score of 80 was earned for the wrong job, so a redirect must set it back to null.
    set_interaction({{"status", "resume_requested"}, {"ai_score", 80}});
    scan(decision_page({{"steps", kDecisionGreetedAndAsked}}));
    EXPECT_EQ(run(), "");
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(agent_->sent_messages().size(), 0u);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0]["scope"], c.alert_scope);
    auto pa = storage::select(hr::pending_action_table());
    // The waiting greeting must still be a single row: a redirect cancels it in place and notes
    // the new job, and without a real job it stays pending.
    ASSERT_EQ(pa.size(), 1u);
    if (c.real_owner) {
      EXPECT_EQ(interaction()["job_id"], real);
      EXPECT_TRUE(interaction()["ai_score"].is_null());
      EXPECT_EQ(pa[0]["status"], "cancelled");
      EXPECT_EQ(pa[0]["result_json"]["cancelled_reason"], "drift_redirected_to_real_job");
      EXPECT_EQ(pa[0]["result_json"]["new_job_id"], real);
      EXPECT_EQ(repo::get_candidate("c1").value()["job_id"], real);
      EXPECT_EQ(stages().back(), "redirected_to_real_job");
    } else {
      EXPECT_EQ(pa[0]["status"], "pending");
      EXPECT_EQ(stages().back(), "skipped_scope_mismatch");
    }
  }
}

}  // namespace
}  // namespace korvana::site_pipeline

namespace korvana::site_pipeline {
namespace {

TEST_F(DecisionTest, HandOffComesBeforeEveryOtherStep) {
  // This hook ignores the job id it is given, so the hand-off applies although the interaction
  // here has no job set.
  s_.skill_mode_selects = [](std::optional<int64_t>) { return true; };
  s_.skill_mode_remote = [] { return true; };
  set_interaction({{"status", "rejected"}});  // would otherwise skip as "rejected"
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(agent_->calls().empty());
  ASSERT_EQ(ctx_.handoff_buffer.size(), 1u);
  // The buffered entry carries the stored status, so whoever takes over can still see that the
  // candidate was rejected.
  EXPECT_EQ(ctx_.handoff_buffer[0]["db_status"], "rejected");
}

}  // namespace
}  // namespace korvana::site_pipeline
