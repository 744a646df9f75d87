/*
 * Runs candidate actions through run_candidate_handler and checks three things: the JSON result,
 * the calls that reached the site or the server, and the rows and events left in the database. The
 * browser is a FakeBrowserAgent, and the handler's outside services are lambdas that record their
 * arguments and give scripted answers. Those lambdas read the fixture's fields when they are
 * called, so a test sets the gate verdict, site state or dry run first and then runs the action.
 * Records pile up within one test, so table tests clear what they count between cases.
 */
#include "src/site_pipeline/candidate_handlers.hpp"

#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace hr = domains::hr;
using testing::FakeBrowserAgent;

// The decision whose word the tables name.
browser::invite::SendDecision decision_of(const std::string& word) {
  using browser::invite::SendDecision;
  // Compares against send_decision_word itself, so the tables use the same spelling as the product
  // code. A decision missing from this list cannot be scripted by any table.
  for (SendDecision d : {SendDecision::proceed, SendDecision::skip_already_done,
                         SendDecision::sync_db, SendDecision::human_review})
    if (browser::invite::send_decision_word(d) == word) return d;
  // A misspelt word is a non-fatal failure. The case then goes on as human_review, a verdict under
  // which the tables expect no write.
  ADD_FAILURE() << "no decision " << word;
  return SendDecision::human_review;
}

// GoogleTest builds a new fixture object for each test, so scripted values and records start over
// every time. The defaults (proceed, none, no dry run) describe the path on which a write does
// happen.
class CandidateHandlersTest : public testing::RepoTest {
 protected:
  // The base setup runs first because the lines below build on it. DRY_RUN in the environment and
  // s_.dry_run are separate switches, and a test of an action that looks at both has to set both.
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DRY_RUN", "false");
    // The intent and text are recorded before the possible throw, so even a crashed gate shows
    // that it was asked. A missing text is stored as an empty string, which keeps gate_texts_ in
    // step with gate_intents_.
    s_.send_gate = [this](const std::string& intent, const std::optional<std::string>& text,
                          const std::string&, const Json&) {
      gate_intents_.push_back(intent);
      gate_texts_.push_back(text.value_or(""));
      if (gate_crash_) throw std::runtime_error("page gone");
      browser::invite::SendGateResult g;
      g.decision = decision_of(decision_);
      g.intent = intent;
      g.boss_invitation_status = state_;
      g.reason = "scripted";
      // Two entries rather than one, so that a test can see how the handler joins them when it
      // pushes a final state.
      g.evidence = {"候选人已接受", "面试已确认"};
      return g;
    };
    // Keeps the whole request and the time limit, because tests check both. The way to open the
    // chat again is ignored here; the test about another chat replaces this lambda with one that
    // uses it.
    s_.invite_interview = [this](const Json& r, double limit, const ReopenChat&) {
      invites_.push_back(r);
      limits_.push_back(limit);
      return Json{{"ok", true}, {"data_id", r["data_id"]}};
    };
    // The id and the row are recorded separately because they differ for a candidate found by
    // name. limits_ is shared with invite_interview, so its first entry only means something once
    // the list has been cleared for the case.
    s_.confirm_prepared = [this](const std::string& id, const std::string& row, double limit, const ReopenChat&) {
      confirms_.push_back(id);
      confirm_rows_.push_back(row);
      limits_.push_back(limit);
      return Json{{"ok", true}, {"mode", "confirm_prepared"}, {"sent_at", "2026-12-16T03:00:00"}};
    };
    // Answers ok, so a result that reports a synced interview state can be compared with the
    // pushes counted here.
    s_.push_interview_response = [this](const std::string& id, const std::string& r,
                                        const std::string& t) -> std::optional<Json> {
      pushes_.push_back(Json{{"data_id", id}, {"response", r}, {"text", t}});
      return Json{{"ok", true}};
    };
    // The session id is kept as Json, so a test can tell a number from the string the payload
    // carried.
    s_.push_invite_inbound = [this](const std::string& id, const std::string& text, const std::string& h,
                                    const Json& sid) -> std::optional<Json> {
      inbound_.push_back(Json{{"data_id", id}, {"text", text}, {"hash", h}, {"sid", sid}});
      return Json{{"status", "ok"}};
    };
    // Gives a fixed stored path and records nothing, so uploads cannot be counted through this
    // fixture.
    s_.push_resume_file = [](const std::string&, const std::string&) -> std::optional<Json> {
      return Json{{"ok", true}, {"path", "resumes/c1.pdf"}};
    };
    s_.push_conversation = [this](const std::string& id, const Json& msgs, const std::string& tenant) {
      conversations_.push_back(Json{{"data_id", id}, {"messages", msgs}, {"tenant", tenant}});
    };
    // Reads dry_ on each call, so a test may switch it between two runs.
    s_.dry_run = [this] { return dry_; };
  }
  // Opens c1 without a name and passes the name only with the action, so a later open that carries
  // a name must have taken it from the action. Each run adds one open_candidate call to agent_,
  // and database rows meant for it need data_id "c1".
  Json run(const std::string& type, const Json& payload) {
    agent_.open_candidate("c1", std::nullopt);
    return run_candidate_handler(s_, agent_, type, "c1", payload, "张三");
  }

  // The lambdas inside hold a pointer to this fixture. A test may replace single ones after SetUp
  // and leave the rest in place.
  CandidateHandlerServices s_;
  FakeBrowserAgent agent_;
  // Must be a word that decision_of knows. It is turned into a SendDecision at each gate call, not
  // when it is set.
  std::string decision_ = "proceed";
  std::string state_ = "none";
  bool gate_crash_ = false;
  bool dry_ = false;
  std::vector<std::string> gate_intents_, gate_texts_, confirms_, confirm_rows_;
  std::vector<Json> invites_, pushes_, inbound_, conversations_;
  std::vector<double> limits_;
};

// The invitation over gate verdict x site state x flags: what the site sees
// (nothing, a confirmation of the prepared card, or the dialog) and what the
// result says.
TEST_F(CandidateHandlersTest, InvitationTable) {
  struct Case {
    std::string decision, state;
    bool prepare_only = false, dry_run = false;
    // "dry" is a fourth value: the result returns the request, and neither an invitation nor a
    // confirmation is called.
    std::string expect;  // "confirm", "invite", "reconcile"
    // The last three fields are checked for "reconcile" rows, but pushed is also compared with the
    // number of pushes in every row.
    std::string invitation_status = "";
    bool review = false, pushed = false;
  };
  // Verdict and state decide together. "proceed" with a prepared card confirms that card instead
  // of sending a new invitation, but with prepare_only the prepared card is already the goal and
  // is only reported. "human_review" with "arrived" needs no person, because the state is final
  // and is pushed, while "unknown" and an empty state both become needs_review.
  const std::vector<Case> cases = {
      {"proceed", "none", false, false, "invite"},
      {"proceed", "prepared", false, false, "confirm"},
      {"proceed", "prepared", true, false, "reconcile", "prepared"},
      {"proceed", "prepared", false, true, "dry"},  // dry run: nothing on the site
      {"proceed", "none", false, true, "dry"},
      {"skip_already_done", "sent", false, false, "reconcile", "sent"},
      {"skip_already_done", "accepted", false, false, "reconcile", "accepted", false, true},
      {"sync_db", "declined", false, false, "reconcile", "declined", false, true},
      {"human_review", "unknown", false, false, "reconcile", "needs_review", true},
      {"human_review", "arrived", false, false, "reconcile", "arrived", false, true},
      {"human_review", "", false, false, "reconcile", "needs_review", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision + "/" + c.state + (c.prepare_only ? "/prepare_only" : "") + (c.dry_run ? "/dry" : ""));
    decision_ = c.decision;
    state_ = c.state;
    dry_ = c.dry_run;
    // The counts below are per case, so leftovers would break them. gate_intents_ is not cleared,
    // which is why only its last entry is read.
    invites_.clear();
    confirms_.clear();
    pushes_.clear();
    limits_.clear();
    // The date has spaces around it on purpose: " 2026-12-20 " must come back as "2026-12-20" in
    // the confirmation details and in the dry-run request.
    const Json r = run("send_invite_interview_rpa",
                       {{"date", " 2026-12-20 "}, {"start_time", "14:00"}, {"job_title", "Java开发"},
                        {"location", "上海"}, {"prepare_only", c.prepare_only}});
    EXPECT_EQ(gate_intents_.back(), "invite_card");
    // Both counts are checked in every case, so a confirmation also proves that no second
    // invitation went out, and the other way round.
    EXPECT_EQ(confirms_.size(), c.expect == "confirm" ? 1u : 0u);
    EXPECT_EQ(invites_.size(), c.expect == "invite" ? 1u : 0u);
    EXPECT_EQ(pushes_.size(), c.pushed ? 1u : 0u);
    // Skips and dry runs count as success too: the action was dealt with, and the details say how.
    EXPECT_TRUE(r["success"].get<bool>());
    if (c.expect == "confirm") {
      // Confirming an existing card gets 45, half the limit of 90 that a new invitation gets
      // below.
      EXPECT_EQ(limits_.at(0), 45);
      EXPECT_TRUE(r["details"]["confirmed_prepared_card"].get<bool>());
      EXPECT_EQ(r["details"]["date"], "2026-12-20");
    } else if (c.expect == "invite") {
      EXPECT_EQ(limits_.at(0), 90);
      EXPECT_EQ(invites_[0]["dry_run"], false);
      EXPECT_EQ(invites_[0]["location"], "上海");
    } else if (c.expect == "dry") {
      EXPECT_TRUE(r["details"]["dry_run"].get<bool>());
      EXPECT_EQ(r["details"]["request"]["date"], "2026-12-20");
    } else {
      // Nothing was sent here: the result takes over the state found on the site and tells the
      // caller to skip the action.
      EXPECT_TRUE(r["details"]["reconciled_from_boss"].get<bool>());
      EXPECT_TRUE(r["details"]["skip_action"].get<bool>());
      EXPECT_EQ(r["details"]["invitation_status"], c.invitation_status);
      EXPECT_EQ(r["details"]["needs_human_review"], c.review);
      EXPECT_EQ(r["details"]["synced_boss_interview_state"], c.pushed);
    }
  }
}

// The invitation and the card confirmation are checked against the row the
// candidate's open reached: for a candidate found by name, the row the
// search selected, not the (unmatchable) id.
TEST_F(CandidateHandlersTest, InvitationsCarryTheRowTheOpenReached) {
  struct Case {
    std::string id, row;  // row "": the open reached the id itself
    std::string state;    // "none": a new invitation; "prepared": the card
  };
  // "1001" is opened as itself, so row "1001" is expected. "mail:abc" is mapped to "3001", so
  // "3001" must be passed on in both the invitation and the confirmation.
  const std::vector<Case> cases = {{"1001", "", "none"}, {"mail:abc", "3001", "none"},
                                   {"1001", "", "prepared"}, {"mail:abc", "3001", "prepared"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.state);
    invites_.clear();
    confirms_.clear();
    confirm_rows_.clear();
    state_ = c.state;
    // A new agent for each case, so neither the row mapping nor the opened chat carries over. The
    // services in s_ stay shared.
    FakeBrowserAgent agent;
    // The mapping has to be in place before the open, since the open is what settles the row.
    if (!c.row.empty()) agent.set_row_of(c.id, c.row);
    agent.open_candidate(c.id, "张三");
    const std::string want = c.row.empty() ? c.id : c.row;
    run_candidate_handler(s_, agent, "send_invite_interview_rpa", c.id,
                          {{"date", "2026-12-20"}, {"start_time", "14:00"}, {"job_title", "Java开发"}}, "张三");
    // Runs in the same opened chat as the invitation, without another open in between, so both
    // actions must find the same row.
    run_candidate_handler(s_, agent, "confirm_prepared_invite_rpa", c.id, Json::object(), "张三");
    if (c.state == "none") {
      ASSERT_EQ(invites_.size(), 1u);
      EXPECT_EQ(invites_[0]["expected_row_id"], want);
      ASSERT_EQ(confirm_rows_.size(), 1u);  // the confirmation asks no state
    } else {
      EXPECT_TRUE(invites_.empty());
      // One confirmation comes from the invitation, which found a prepared card, and one from the
      // direct action.
      ASSERT_EQ(confirm_rows_.size(), 2u);
    }
    for (const auto& r : confirm_rows_) EXPECT_EQ(r, want);
  }
}

// Greeting, rejection, resume request and card confirmation: only "proceed"
// writes, and dry run writes nothing.
TEST_F(CandidateHandlersTest, WritesAndSaysSentOnlyOnProceedAndNeverInDryRun) {
  struct Case {
    std::string type, decision;
    bool dry_run;
    bool writes;
  };
  const std::vector<std::string> types = {"send_greeting", "send_rejection", "request_resume",
                                          "confirm_prepared_invite_rpa"};
  std::vector<Case> cases;
  // Four types, four verdicts and dry run on or off give 32 cases. Only the four with "proceed"
  // and no dry run may write.
  for (const auto& t : types)
    for (const std::string d : {"proceed", "skip_already_done", "sync_db", "human_review"})
      for (bool dry : {false, true}) cases.push_back({t, d, dry, d == "proceed" && !dry});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.decision + (c.dry_run ? "/dry" : ""));
    decision_ = c.decision;
    state_ = "none";
    dry_ = c.dry_run;
    confirms_.clear();
    FakeBrowserAgent agent;
    // Ids run from c1 to c32. With one shared id, the rejection recorded in an early case would
    // make later rejections stop as already sent.
    const std::string id = "c" + std::to_string(++n);
    agent.open_candidate(id, std::nullopt);
    // Scripted for every type, though only the resume request uses it. It cannot leak into another
    // case, as the agent belongs to this one.
    agent.script_one("request_resume", true);
    const Json r = run_candidate_handler(s_, agent, c.type, id, {{"text", " 您好 "}}, "张三");
    // Sums all the ways a write can leave, so a type that wrote twice, or through the wrong
    // channel as well, would not give exactly one.
    const size_t writes = agent.count("send_message") + agent.count("request_resume") + confirms_.size();
    EXPECT_EQ(writes, c.writes ? 1u : 0u);
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    // Only a write that happened says `sent`; a text goes with it, never with a skip.
    EXPECT_EQ(r["details"].value("sent", Json()), Json(c.writes)) << r.dump();
    // Compared in both directions: a rejection, a resume request and a card confirmation must not
    // carry sent_text even when they were sent.
    EXPECT_EQ(r["details"].contains("sent_text"), c.writes && c.type == "send_greeting") << r.dump();
    // These checks cover the dry-run cases too, so a skip by the gate keeps its own reason when
    // dry run is also on.
    if (c.decision != "proceed") {
      EXPECT_EQ(r["details"]["needs_human_review"], c.decision == "human_review");
      EXPECT_EQ(r["details"]["skip_decision"], c.decision);
    }
  }
}

// A write that may have reached another chat (the chat changed around the
// click and the text was not found in the candidate's own chat) is not a
// send: nothing is recorded as sent for either candidate, and both wait for
// a person.
TEST_F(CandidateHandlersTest, AWriteThatMayHaveReachedAnotherChatRecordsNothingAndAsksAPerson) {
  for (const std::string type : {"send_greeting", "send_rejection", "request_resume"}) {
    SCOPED_TRACE(type);
    // The previous type leaves both candidates waiting for a person and leaves events behind.
    // Without this reset, the checks below could pass on old data.
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM events");
    });
    // Both candidates need a row beforehand, because the checks below read the status of each one
    // back and dereference the result.
    seed(hr::interactions_table(), {{"data_id", "c1"}, {"status", "greeted"}});
    seed(hr::interactions_table(), {{"data_id", "2002"}, {"status", "new"}});
    // Greetings and rejections both leave through send_message; only the resume request has its
    // own operation to misdirect.
    const std::string op = type == "request_resume" ? "request_resume" : "send_message";
    agent_.misdirect_next(op, "[send_message] 文案可能已发到 李四（2002）：请人工核对两位候选人的聊天", "2002");
    const Json r = run(type, {{"text", "很抱歉，您的背景与岗位要求不太匹配"}});
    EXPECT_FALSE(r["success"].get<bool>()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("李四（2002）"), std::string::npos) << r.dump();
    EXPECT_EQ(r["details"]["sent"], false);
    EXPECT_EQ(r["details"]["needs_human_review"], true);
    EXPECT_EQ(r["details"]["other_row_id"], "2002");
    // A recorded rejection makes the next attempt stop as already sent, so an uncertain one must
    // leave no such record.
    EXPECT_FALSE(repo::has_action("c1", "send_rejection"));
    EXPECT_TRUE(repo::list_candidate_messages("c1").empty());
    EXPECT_TRUE(agent_.sent_messages().empty());
    for (const std::string id : {"c1", "2002"}) {
      const Json row = *repo::get_interaction(id);
      EXPECT_EQ(row.value("status", ""), "needs_human_followup") << id;
      EXPECT_EQ(row.value("wait_action", ""), "escalate") << id;
      // The reason names both chats; the text meant for the candidate is
      // never recorded as a rejection.
      const std::string reason = row.value("rejection_text", "");
      EXPECT_NE(reason.find("（c1）"), std::string::npos) << reason;
      EXPECT_NE(reason.find("（2002）"), std::string::npos) << reason;
      EXPECT_EQ(reason.find("很抱歉"), std::string::npos) << reason;
      EXPECT_FALSE(repo::list_events({.data_id = id, .event_type = "human_takeover_requested"}).empty()) << id;
    }
  }
}

// The invitation flow's answer reaches the result whole: an invitation
// that may have gone to another chat holds both candidates for a person;
// one found in the candidate's own chat opened again holds nobody; a
// guard added late says so. The flow is handed a way to open the
// candidate again, by the name the action carries.
TEST_F(CandidateHandlersTest, AnInvitationThatMayHaveReachedAnotherChatHoldsBothForAPerson) {
  // The two answers share other_row_id, so that field alone must not hold anyone. What differs is
  // ok and needs_human_review.
  const Json maybe = {{"ok", false},
                      {"error", "面试邀请可能已发到聊天行 2002：点击「发送」前后打开的聊天换了；请人工核对两位候选人的聊天"},
                      {"reason", "chat_changed_at_send"},
                      {"needs_human_review", true},
                      {"other_row_id", "2002"},
                      {"click_guard", "added_late"}};
  const Json found = {{"ok", true},
                      {"sent_at", "2026-12-16T03:00:00"},
                      {"other_row_id", "2002"},
                      {"confirmed_in", "reopened_chat"}};
  struct Case {
    std::string name, type, state;
    Json answer;
    bool held;
  };
  // The second row starts as an invitation but reaches the card confirmation because the state is
  // "prepared", so the hold is tested on each path to a service.
  const std::vector<Case> cases = {
      {"new invitation, maybe elsewhere", "send_invite_interview_rpa", "none", maybe, true},
      {"prepared card via the invitation, maybe elsewhere", "send_invite_interview_rpa", "prepared", maybe, true},
      {"prepared card confirmed, maybe elsewhere", "confirm_prepared_invite_rpa", "prepared", maybe, true},
      {"found in the re-opened chat", "send_invite_interview_rpa", "none", found, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM events");
    });
    seed(hr::interactions_table(), {{"data_id", "c1"}, {"status", "screening_pass"}});
    seed(hr::interactions_table(), {{"data_id", "2002"}, {"status", "greeted"}});
    state_ = c.state;
    int reopened = 0;
    // Stands in for the flow and uses the reopen callback once, as a flow looking for its card
    // would. It refers to this case's locals, so it is valid only within this loop pass; the next
    // pass installs new lambdas before it runs.
    auto answer = [&](const ReopenChat& reopen) {
      EXPECT_TRUE(static_cast<bool>(reopen));
      reopen(core::CancelToken::none());
      ++reopened;
      return c.answer;
    };
    // Both services get the same answer, so the case does not depend on which one the handler
    // picks. The count of one below shows that exactly one of them ran.
    s_.invite_interview = [&](const Json&, double, const ReopenChat& reopen) { return answer(reopen); };
    s_.confirm_prepared = [&](const std::string&, const std::string&, double, const ReopenChat& reopen) {
      return answer(reopen);
    };
    // agent_ is shared by all cases and its call list keeps growing, so only the difference is
    // checked: the second case starts at 2 and must end at 4.
    const size_t opens = agent_.calls("open_candidate").size();
    const Json r = run(c.type, {{"date", "2026-12-20"}, {"start_time", "14:00"}, {"job_title", "Java开发"}});
    EXPECT_EQ(reopened, 1);
    auto calls = agent_.calls("open_candidate");
    ASSERT_EQ(calls.size(), opens + 2);  // the action's own open, then the flow's
    EXPECT_EQ(calls.back().args.value("data_id", ""), "c1");
    // run() opened c1 without a name, so this name can only have come from the action.
    EXPECT_EQ(calls.back().args.value("name", Json()), "张三");
    EXPECT_EQ(r["success"].get<bool>(), !c.held) << r.dump();
    EXPECT_EQ(r["details"]["sent"], !c.held);
    EXPECT_EQ(r["details"].value("other_row_id", ""), "2002");
    EXPECT_EQ(r["details"].value("click_guard", ""), c.held ? "added_late" : "");
    for (const std::string id : {"c1", "2002"}) {
      const Json row = *repo::get_interaction(id);
      // An equality, so it checks both directions: both rows are held when the answer is doubtful,
      // and neither is touched when the invitation was found.
      EXPECT_EQ(row.value("status", "") == "needs_human_followup", c.held) << id;
      EXPECT_EQ(!repo::list_events({.data_id = id, .event_type = "human_takeover_requested"}).empty(), c.held) << id;
    }
  }
}

// A resume request that did not go out says why when the page told more:
// a click that landed off the conversation pane may have asked another
// candidate.
TEST_F(CandidateHandlersTest, AFailedResumeRequestCarriesWhatThePageTold) {
  // The first run has no note from the page and must give the bare error text. The second must
  // start with the same text, then a full-width colon and the note.
  agent_.script_one("request_resume", false);
  EXPECT_EQ(run("request_resume", Json::object())["error"], "request_resume 返回 False");
  agent_.set_last_write_note("[request_resume 求简历] 点击落在了聊天区之外（mouseup），已被拦下，未发出；若页面另有处理，可能问到了另一位候选人");
  const Json r = run("request_resume", Json::object());
  EXPECT_FALSE(r["success"].get<bool>());
  // rfind with position 0 tests only the start of the string, so this is a prefix check.
  EXPECT_EQ(r["error"].get<std::string>().rfind("request_resume 返回 False：[request_resume 求简历] 点击落在了聊天区之外", 0), 0u)
      << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("可能问到了另一位候选人"), std::string::npos);
}

// A send clicked under a guard added after the page loaded says so in its
// result; one under a guard there from the document's start says nothing.
TEST_F(CandidateHandlersTest, ASendUnderALateClickGuardSaysSo) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "from the start");
    agent_.set_click_guard_late(late);
    // The two texts differ, so the second greeting to c1 is not a word-for-word repeat of the
    // first.
    const Json r = run("send_greeting", {{"text", late ? "您好" : "您好！"}});
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["details"]["sent"], true);
    EXPECT_EQ(r["details"].value("click_guard", ""), late ? "added_late" : "");
  }
}

// The gate's exception must not escape the handler. It becomes a skip that waits for a person,
// with success still true, a reason starting with "gate_crash:" and the perception marked as
// degraded.
TEST_F(CandidateHandlersTest, GateCrashBecomesHumanReviewAndNothingIsSent) {
  gate_crash_ = true;
  const Json r = run("send_greeting", {{"text", "您好"}});
  EXPECT_EQ(agent_.count("send_message"), 0u);
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_TRUE(r["details"]["skipped_preflight"].get<bool>());
  EXPECT_TRUE(r["details"]["needs_human_review"].get<bool>());
  const std::string reason = r["details"]["perception"]["reason"];
  EXPECT_EQ(reason.rfind("gate_crash:", 0), 0u);
  EXPECT_TRUE(r["details"]["perception"]["degraded"].get<bool>());
}

TEST_F(CandidateHandlersTest, RejectionRecordsAndIsNotRepeated) {
  const Json first = run("send_rejection", {{"text", "抱歉，岗位不太匹配"}});
  EXPECT_TRUE(first["details"]["rejection_sent"].get<bool>());
  EXPECT_EQ(agent_.sent_messages().size(), 1u);
  EXPECT_TRUE(repo::has_action("c1", "send_rejection"));
  EXPECT_EQ(repo::get_interaction("c1")->value("status", ""), "rejected");
  // Cleared so that the empty check below proves the repeat was stopped before the gate was asked.
  gate_intents_.clear();
  const Json again = run("send_rejection", {{"text", "抱歉，岗位不太匹配"}});
  EXPECT_EQ(again["details"]["skipped"], "already_sent");
  EXPECT_TRUE(gate_intents_.empty());
  EXPECT_EQ(agent_.sent_messages().size(), 1u);
}

// Under sync_db the database is brought in line with the site: the status goes from "new" to
// "rejected" while no message is sent.
TEST_F(CandidateHandlersTest, RejectionSyncDbMarksRejectedWithoutMessage) {
  decision_ = "sync_db";
  seed(hr::interactions_table(), {{"data_id", "c1"}, {"status", "new"}});
  const Json r = run("send_rejection", {{"text", "抱歉"}});
  EXPECT_TRUE(r["details"]["skipped_by_perception"].get<bool>());
  EXPECT_EQ(agent_.count("send_message"), 0u);
  EXPECT_EQ(repo::get_interaction("c1")->value("status", ""), "rejected");
}

TEST_F(CandidateHandlersTest, RequiredPayloadTexts) {
  struct Case {
    std::string type;
    Json payload;
    std::string error;
  };
  // Text made only of spaces counts as missing, and a date without a start time is not enough for
  // an invitation. An unknown type is answered with an error result, not an exception.
  const std::vector<Case> cases = {
      {"send_rejection", {{"text", "  "}}, "payload.text 必填"},
      {"send_greeting", Json::object(), "payload.text 必填"},
      {"send_invite_interview_rpa", {{"date", "2026-12-20"}}, "payload.date / start_time 必填"},
      {"no_such_type", Json::object(), "不支持的 action_type: no_such_type"},
  };
  for (const auto& c : cases) {
    const Json r = run(c.type, c.payload);
    EXPECT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(r["error"], c.error);
  }
  // Never cleared in the loop, so it shows for all four cases that bad input is refused before the
  // gate is asked.
  EXPECT_TRUE(gate_intents_.empty());
}

TEST_F(CandidateHandlersTest, GreetingWithStaleInterviewTimeIsRefused) {
  // At 13:40 the 14:00 interview is still 20 minutes away, so this covers the "too close" half of
  // the rule and not only times already past.
  at_cn(2026, 12, 14, 13, 40);
  Json r = run("send_greeting", {{"text", "约您12月14日下午14:00面试"}});
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_TRUE(r["details"]["skipped_expired"].get<bool>());
  EXPECT_EQ(r["error"], "消息含的面试时间 12-14 14:00 已过期/太近，跳过发送（PA 堆积导致）");
  EXPECT_EQ(agent_.count("send_message"), 0u);
  // 200 days back moves to next year and goes out.
  r = run("send_greeting", {{"text", "约您5月28日 10:30面试"}});
  EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
  // The total of one also confirms that the refused greeting never went out.
  EXPECT_EQ(agent_.sent_messages().size(), 1u);
}

// Needs no fixture, because the current time is passed in. With now at 14 December 2026, 20
// December keeps the year and takes 14:30, not the later 16:00. 1 March lies 288 days back and so
// moves to 2027. 30 February does not exist and gives no anchor, just like a text without a date.
TEST(GreetingAnchor, ParsesMonthDayAndFirstTime) {
  const auto now = core::make_timestamp(2026, 12, 14, 12, 0);
  EXPECT_EQ(greeting_anchor("12月20日下午 14:30 或 16:00", now), core::make_timestamp(2026, 12, 20, 14, 30));
  EXPECT_EQ(greeting_anchor("3月1日 9:05", now), core::make_timestamp(2027, 3, 1, 9, 5));
  EXPECT_EQ(greeting_anchor("2月30日 10:00", now), std::nullopt);
  EXPECT_EQ(greeting_anchor("您好，方便聊聊吗", now), std::nullopt);
}

// A final state is pushed even when the action was only a greeting: the gate's state becomes the
// response, and its evidence is joined with " | " to form the text.
TEST_F(CandidateHandlersTest, FinalStateIsPushedWithJoinedEvidence) {
  decision_ = "skip_already_done";
  state_ = "accepted";
  const Json r = run("send_greeting", {{"text", "您好"}});
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0]["response"], "accepted");
  EXPECT_EQ(pushes_[0]["text"], "候选人已接受 | 面试已确认");
  EXPECT_TRUE(r["details"]["synced_boss_interview_state"].get<bool>());
}

// The address is looked up by job title only when the payload has no location. An online interview
// keeps the location empty, although the same job row is there.
TEST_F(CandidateHandlersTest, InvitationTakesJobAddressWhenLocationEmpty) {
  seed(hr::jobs_table(), {{"title", "Java开发"}, {"work_address", "北京朝阳"}});
  run("send_invite_interview_rpa", {{"date", "2026-12-20"}, {"start_time", "14:00"}, {"job_title", "Java开发"}});
  ASSERT_EQ(invites_.size(), 1u);
  EXPECT_EQ(invites_[0]["location"], "北京朝阳");
  run("send_invite_interview_rpa",
      {{"date", "2026-12-20"}, {"start_time", "14:00"}, {"job_title", "Java开发"}, {"online", true}});
  // Index 1, because the first invitation is still in the list.
  EXPECT_EQ(invites_[1]["location"], "");
}

TEST_F(CandidateHandlersTest, InvitationTimeoutHasItsOwnMessage) {
  // Cancelled is how a flow that runs out of time ends. The handler must turn it into its own
  // message, which names the 90 second limit given to invitations.
  s_.invite_interview = [](const Json&, double, const ReopenChat&) -> Json { throw core::Cancelled(); };
  const Json r = run("send_invite_interview_rpa", {{"date", "2026-12-20"}, {"start_time", "14:00"}});
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["error"], "invite_interview 整体超时 90s（dialog/picker 操作累计挂）");
}

// The payload's flag differs from the global dry run: dry_ stays false here, so the invitation
// flow is still called and is told through the request not to send. With dry_ true it would not be
// called at all.
TEST_F(CandidateHandlersTest, InvitationPassesThePayloadsOwnDryRun) {
  run("send_invite_interview_rpa", {{"date", "2026-12-20"}, {"start_time", "14:00"}, {"dry_run", true}});
  ASSERT_EQ(invites_.size(), 1u);
  EXPECT_EQ(invites_[0]["dry_run"], true);
}

TEST_F(CandidateHandlersTest, AcceptEncryptedResumeReportsRealOutcome) {
  agent_.script_one("accept_encrypted_resume", false);
  Json r = run("accept_encrypted_resume", Json::object());
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_FALSE(r["details"]["accepted"].get<bool>());
  // Both switches are turned on. Unlike the send actions, which report success in a dry run, this
  // one must report failure with a refusal, because no resume was accepted.
  dry_ = true;
  env().set("DRY_RUN", "true");
  r = run("accept_encrypted_resume", Json::object());
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["details"]["refusal"], "dry_run");
}

TEST_F(CandidateHandlersTest, ScanInboundPushesEachMessage) {
  // The order of the checks matters: without messages the scan ends well even when the session id
  // is missing. The id is demanded only once there is something to push.
  Json r = run("scan_inbound", Json::object());
  EXPECT_TRUE(r["details"]["no_candidate_message"].get<bool>());
  agent_.script_one("get_candidate_messages", Json::array({"好的", "周三可以"}));
  r = run("scan_inbound", Json::object());
  EXPECT_EQ(r["error"], "payload.__auto_invite_session_id 必填");
  r = run("scan_inbound", {{"__auto_invite_session_id", "42"}});
  EXPECT_EQ(r["details"]["msgs_count"], 2);
  ASSERT_EQ(inbound_.size(), 2u);
  // The payload carries the string "42", and the push must receive the number 42.
  EXPECT_EQ(inbound_[1]["sid"], 42);
  EXPECT_EQ(inbound_[0]["hash"], handler_msg_hash("好的"));
  // The hash is the first 16 hex digits of SHA-256, here for the well-known input "abc". A fixed
  // value catches a change that comparing the function with itself would miss.
  EXPECT_EQ(handler_msg_hash("abc"), "ba7816bf8f01cfea");
}

// A stored path ends the action early, so the page is never asked to download the file again.
TEST_F(CandidateHandlersTest, FetchResumeReusesStoredPath) {
  seed(hr::interactions_table(), {{"data_id", "c1"}, {"resume_pdf_path", "resumes/old.pdf"}});
  const Json r = run("fetch_resume_pdf", Json::object());
  EXPECT_TRUE(r["details"]["reused"].get<bool>());
  EXPECT_EQ(agent_.count("try_download_resume"), 0u);
}

TEST_F(CandidateHandlersTest, ScanStateBundleAcceptInProgress) {
  agent_.script_one("scan_state_bundle", Json{{"steps", Json::object()}, {"has_resume", false},
                                              {"has_pending_encrypted", true}, {"has_new_msg", false},
                                              {"encrypted_card_handled", false}});
  agent_.script_one("accept_encrypted_resume", true);
  // Accepting worked but the file could not be fetched yet. That has to read as "in_progress", not
  // as a failed action.
  agent_.script_one("try_download_resume", Json{{"success", false}, {"reason", "other"}});
  const Json r = run("scan_state_bundle", Json::object());
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["details"]["resume_download"]["status"], "in_progress");
  EXPECT_EQ(r["details"]["resume_download"]["mode"], "encrypted");
}

TEST_F(CandidateHandlersTest, ScanStateBundlePushesTheChatApartFromTheBundle) {
  agent_.script_one("scan_state_bundle", Json{{"steps", Json::object()}, {"has_resume", false},
                                              {"has_pending_encrypted", false}, {"has_new_msg", true},
                                              {"encrypted_card_handled", false}});
  agent_.script_one("fetch_conversation",
                    Json::array({{{"text", "您好"}, {"role", "self"}, {"is_self", true}, {"is_system", false}},
                                 {{"text", "好的"}, {"role", "candidate"}, {"is_self", false}, {"is_system", false}}}));
  const Json r = run("scan_state_bundle", Json{{"tenant_id", "coA"}});
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_FALSE(r["details"].contains("messages"));
  ASSERT_EQ(conversations_.size(), 1u);
  EXPECT_EQ(conversations_[0]["tenant"], "coA");
  // Each message is cut down to role and text, in the original order; the is_self and is_system
  // flags are not passed on.
  EXPECT_EQ(conversations_[0]["messages"],
            Json::array({{{"role", "self"}, {"text", "您好"}}, {{"role", "candidate"}, {"text", "好的"}}}));
  // An empty chat pushes nothing.
  agent_.script_one("scan_state_bundle", Json{{"steps", Json::object()}, {"has_resume", false},
                                              {"has_pending_encrypted", false}, {"has_new_msg", false},
                                              {"encrypted_card_handled", false}});
  agent_.script_one("fetch_conversation", Json::array());
  run("scan_state_bundle", Json{{"tenant_id", "coA"}});
  EXPECT_EQ(conversations_.size(), 1u);
}

}  // namespace
}  // namespace korvana::site_pipeline
