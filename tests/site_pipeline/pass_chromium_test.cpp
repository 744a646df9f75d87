// The polling pass end to end on the chat-page fixture in headless
// chromium: the real chat-page driver, the real server-snapshot client
// against a loopback fake server, the real repository; the texts the LLM
// would write are scripted.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/invite/invite_dialog.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/site_pipeline/candidate_handlers.hpp"
#include "src/site_pipeline/pipeline_install.hpp"
#include "src/site_pipeline/polling_pass.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/site_pipeline/chat_page_agent.hpp"
#include "tests/site_pipeline/decision_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;

std::string pass_fixture_html(const char* file = "chat_page.html") {
  std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) / "tests/browser/fixtures" / file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Deadline pass_limit() { return core::Deadline::after(testing::kPageGuard); }

class PassChromiumScope : public ScopePage {
 public:
  explicit PassChromiumScope(test::ChatPageAgent& a) : a_(a) {}
  browser::BrowserAgent& agent() override { return a_; }
  Json last_fetch_meta() const override { return a_.last_fetch_meta(); }

 private:
  test::ChatPageAgent& a_;
};
class PassChromiumBrowser : public OwnerBrowser {
 public:
  explicit PassChromiumBrowser(test::ChatPageAgent& a) : a_(a) {}
  std::unique_ptr<ScopePage> scope_page() override { return std::make_unique<PassChromiumScope>(a_); }

 private:
  test::ChatPageAgent& a_;
};

// A conversation we already greeted and asked for the resume.
Json pass_waiting_conversation() {
  return Json::array({{{"role", "self"}, {"text", "您好，看到您的经历很匹配"}},
                      {{"role", "system"}, {"text", "简历请求已发送"}}});
}

class PassChromiumTest : public test::DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    env().set("BOSS_WEB_ORIGIN", site_.base_url());
    env().set("SYNC_SERVER_URL", server_.base_url());
    env().set("AGENT_TOKEN", "agt_pass");
    env().set("DAILY_SEND_MESSAGE_LIMIT", "50");
    for (const char* k : {"BOSS_SCOPE_MAX_PER_ROUND", "BOSS_FORCE_RUN", "DRY_RUN"}) env().unset(k);
    config::reload_for_tests();
    reset_rotation_for_tests();
    ps_ = default_poll_services();
    ps_.decision = s_;
    ps_.pass = ctx_.services;
    ps_.open_browser = [this](int64_t, const std::optional<Json>&) -> std::unique_ptr<OwnerBrowser> {
      return std::make_unique<PassChromiumBrowser>(*agent_adapter_);
    };
    ps_.active_account = [](int64_t) { return std::nullopt; };
    ps_.should_stop = [] { return false; };
    ps_.ack_stop = [] {};
    ps_.pause_info = [] { return std::nullopt; };
    ps_.in_active_hours = [] { return true; };
    ps_.update_progress = [](const Json&) {};
    ps_.sleep = [](double) {};
    ps_.sleep_between = [](double, double) {};
    ps_.natural_pause_delay = [] {};
  }
  void TearDown() override {
    chat_.reset();
    agent_adapter_.reset();
    if (page_) page_->close(pass_limit());
    config::reload_for_tests();
    DecisionTest::TearDown();
  }
  // Opens the fixture with `rows` ({id, name, msg, conversation}) under
  // the job "销售".
  void open_site(const Json& rows, const Json& extra = Json::object()) {
    Json setup{{"rows", rows}, {"jobs", {"全部职位", "销售"}}, {"job", "全部职位"}};
    setup.update(extra);
    open_html(pass_fixture_html(), setup);
  }
  // A fixture page's `html` with `setup` as its starting state.
  void open_html(std::string html, const Json& setup) {
    html.replace(html.find("/*SETUP*/"), 9, "window.SETUP = " + dump_http(setup) + ";");
    site_.on("GET", "/web/chat/index", testing::FakeAnswer::text(html, 200, "text/html; charset=utf-8"));
    page_.emplace(testing::shared_browser().new_page("about:blank", pass_limit()));
    page_->set_default_timeout(testing::kPageGuard);
    page_->go_to(site_.base_url() + "/web/chat/index", pass_limit(),
                 core::CancelToken::none(), browser::cdp::LoadState::kDomContentLoaded);
    browser::chat::ChatPageOptions o;
    o.cdp_url = testing::Chromium::shared().endpoint();
    o.pacer = &pacer_;
    o.keywords = {[](const std::string& name) -> std::vector<std::string> {
      if (name == "rejection_keywords") return {"很遗憾"};
      if (name == "invite_interview_keywords") return {"面试邀请"};
      if (name == "screening_keywords") return {"请简单回复"};
      return {"您好"};
    }};
    chat_.emplace(*page_, o);
    agent_adapter_.emplace(*chat_);
  }
  Json rows_of(int n, const Json& conversation) {
    Json rows = Json::array();
    for (int i = 1; i <= n; ++i) {
      std::string id = std::to_string(2000 + i);
      rows.push_back({{"id", id}, {"name", "候选人" + std::to_string(i)}, {"job", "销售"}, {"msg", "你好"},
                      {"detail", "候选人" + std::to_string(i) + " 28岁 5年销售经验 期望：上海·销售"},
                      {"conversation", conversation}});
    }
    return rows;
  }
  // The rows opened, each once, in first-open order (a handler may open its
  // candidate again).
  std::vector<std::string> opened(const Json& log) {
    std::vector<std::string> out;
    for (const auto& id : log["rowClicks"])
      if (std::find(out.begin(), out.end(), id.get<std::string>()) == out.end()) out.push_back(id);
    return out;
  }
  Json page_log() { return page_->evaluate("() => window.log", Json::array(), pass_limit()); }
  void snapshot_answers(std::vector<testing::FakeAnswer> answers) {
    server_.on("POST", "/api/sync/candidate-state-batch", std::move(answers));
  }
  void run_pass() {
    job_boss_poll({.force = true, .target_jobs = std::vector<Json>{{{"title", "销售"}}}, .include_read = true},
                  ps_);
  }

  testing::FakeHttpServer site_, server_;
  std::optional<browser::cdp::Page> page_;
  browser::Pacer pacer_{5, [](std::chrono::milliseconds, const core::CancelToken&) {}};
  std::optional<browser::chat::ChatPage> chat_;
  std::optional<test::ChatPageAgent> agent_adapter_;
  PollServices ps_;
};

TEST_F(PassChromiumTest, GreetsNewCandidatesAndLeavesTheRest) {
  Json rows = rows_of(3, pass_waiting_conversation());
  rows[0]["conversation"] = Json::array();  // nobody wrote yet: greet and ask
  open_site(rows);
  for (const auto& id : {"2002", "2003"}) repo::update_interaction(id, {{"status", "resume_requested"}});
  snapshot_answers({testing::FakeAnswer::json(
      {{"ok", true}, {"items", {{"2003", {{"current_stage", "interview_scheduled"}}}}}})});
  run_pass();

  Json log = page_log();
  EXPECT_EQ(log["sendClicks"], 1);
  EXPECT_EQ(log["askClicks"], 1);
  EXPECT_EQ(opened(log), (std::vector<std::string>{"2001", "2002"}));  // 2003 is the server's
  EXPECT_EQ(repo::get_interaction("2001").value()["status"], "resume_requested");
  EXPECT_EQ(repo::get_interaction("2001").value()["greeting_text"], "您好，我们在招销售，您考虑吗？");
  auto asked = server_.requests("POST", "/api/sync/candidate-state-batch");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].json()["data_ids"], Json::array({"2001", "2002", "2003"}));
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer agt_pass");
}

TEST_F(PassChromiumTest, FailedSnapshotSkipsTheScope) {
  open_site(rows_of(2, Json::array()));
  snapshot_answers({testing::FakeAnswer::text("down", 503)});
  run_pass();
  EXPECT_EQ(page_log()["rowClicks"], Json::array());
  EXPECT_EQ(server_.requests("POST", "/api/sync/candidate-state-batch").size(), 3u);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0]["scope"], "rpa_server_state_snapshot_failed");
}

TEST_F(PassChromiumTest, ScopeCapDryRunAndQuota) {
  struct Case {
    const char* name;
    std::string cap;
    bool dry_run;
    std::string message_limit;
    size_t clicked;
    int sends;
  };
  const std::vector<Case> cases = {
      {"cap of 2", "2", false, "50", 2, 2},
      {"dry run sends nothing", "", true, "50", 3, 0},
      {"no message quota left", "", false, "0", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM action_log");
    });
    reset_rotation_for_tests();
    actions_.clear();
    if (c.cap.empty()) env().unset("BOSS_SCOPE_MAX_PER_ROUND"); else env().set("BOSS_SCOPE_MAX_PER_ROUND", c.cap);
    env().set("DRY_RUN", c.dry_run ? "true" : "false");
    env().set("DAILY_SEND_MESSAGE_LIMIT", c.message_limit);
    config::reload_for_tests();
    if (page_) page_->close(pass_limit());
    open_site(rows_of(3, Json::array()));
    snapshot_answers({testing::FakeAnswer::json({{"ok", true}, {"items", Json::object()}})});
    run_pass();
    Json log = page_log();
    EXPECT_EQ(opened(log).size(), c.clicked);
    EXPECT_EQ(log["sendClicks"], c.sends);
    if (c.dry_run) {
      EXPECT_FALSE(repo::get_interaction("2001").has_value());
    }
    if (!c.cap.empty()) {
      ASSERT_FALSE(actions_.empty());
      EXPECT_EQ(actions_[0]["stage"], "scope_round_limited");
      EXPECT_EQ(actions_[0]["detail"]["deferred"], 1);
    }
  }
}

// The list refresh reads a list that changed under the pass (a new
// conversation at the top) and works it next; every refresh reads the list
// afresh; no candidate comes twice.
TEST_F(PassChromiumTest, RefreshReadsAListThatChangedUnderThePass) {
  env().set("BOSS_BATCH_REFRESH_EVERY", "3");
  env().set("BOSS_SCOPE_MAX_PER_ROUND", "0");
  open_site(rows_of(12, pass_waiting_conversation()));
  page_->evaluate("() => { S.unread = rows.map(r => r.id); }", Json::array(), pass_limit());
  for (int i = 1; i <= 12; ++i)
    repo::update_interaction(std::to_string(2000 + i), {{"status", "resume_requested"}});
  snapshot_answers({testing::FakeAnswer::json({{"ok", true}, {"items", Json::object()}})});
  int started = 0;
  ps_.update_progress = [&](const Json& p) {
    if (!p.is_object() || p.value("action", "") != "定位候选人中") return;
    if (++started == 5)
      page_->evaluate(
          "() => { rows.unshift({id: '2999', name: '新来的', job: '销售', msg: '在吗', "
          "conversation: []}); S.unread.push('2999'); render(); }",
          Json::array(), pass_limit());
  };
  run_pass();

  auto order = opened(page_log());
  ASSERT_EQ(order.size(), 13u);
  EXPECT_EQ(order[6], "2999");  // first after the refresh that followed the change
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // The first scan and one per refresh, none answered from an earlier one.
  EXPECT_EQ(chat_->stats().full_scans, 5);
}

// A candidate held for a person receives nothing, whichever path writes:
// the queue's handlers, the pass and the one-candidate pass; the hold set
// before (on the row's record, or only on the `mail:` record the request
// names, or the other way round), or landing while the chat is open. The
// hold stays; once HR releases it, the next write goes through. (The
// server's own hold ends a queued write at the claim; the action queue's
// tests show it.)
class HoldTest : public PassChromiumTest {
 protected:
  static void hold(const std::string& id) {
    repo::update_interaction(id, {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
  }
  static std::string status_of(const std::string& id) {
    auto r = repo::get_interaction(id);
    return r ? json_str(*r, "status") : std::string();
  }
  // The store refuses to write `id`'s hold (a failing disk) until
  // allow_holds.
  static void fail_holds_of(const std::string& id) {
    storage::db().transaction([&](storage::Connection& c) {
      for (const char* when : {"INSERT", "UPDATE"})
        c.exec(std::string("CREATE TRIGGER IF NOT EXISTS fail_hold_") + when + " BEFORE " + when +
               " ON interactions WHEN NEW.data_id = '" + id +
               "' AND NEW.status = 'needs_human_followup' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    });
  }
  static void allow_holds() {
    storage::db().transaction([](storage::Connection& c) {
      c.exec("DROP TRIGGER IF EXISTS fail_hold_INSERT");
      c.exec("DROP TRIGGER IF EXISTS fail_hold_UPDATE");
    });
  }
  // The hold lands between a press's arming and the press itself: the page
  // has it written when the pointer first reaches `control` (a person
  // holding the candidate on another screen at that moment).
  void hold_when_pointer_reaches(const std::string& control, const std::string& id) {
    site_.on("POST", "/hold-now", [id](const testing::RecordedRequest&) {
      hold(id);
      return testing::FakeAnswer::json({{"ok", true}});
    });
    page_->evaluate(R"JS((sel) => {
      let done = false;
      document.addEventListener('mousemove', (e) => {
        if (done || !(e.target instanceof Element) || !e.target.closest(sel)) return;
        done = true;
        const x = new XMLHttpRequest();
        x.open('POST', '/hold-now', false);
        x.send('{}');
      }, true);
    })JS", Json::array({control}), pass_limit());
  }
  // The control of the press a queued write of `write` makes first.
  static std::string first_press(const std::string& write) {
    if (write == "request_resume") return "#ask";
    if (write == "accept_encrypted_resume") return ".card-btn";
    return ".btn-send";
  }
  Json sent_anywhere() {
    return page_->evaluate(
        "() => rows.flatMap(r => (r.conversation || []).filter(m => m.role === 'self').map(m => r.id + ':' + m.text))"
        ".concat(S.conversation.filter(m => m.role === 'self').map(m => 'open:' + m.text))",
        Json::array(), pass_limit());
  }
};

TEST_F(HoldTest, AHeldCandidateReceivesNothingAndKeepsItsHold) {
  const Json card = Json::array({{{"role", "candidate"}, {"text", "对方想发送附件简历给您，您是否同意"}, {"card", true}}});
  struct Case {
    std::string caller;  // queue, pass, one
    std::string write;   // the queued type; the pass greets and asks
    std::string hold;    // row, mail, mail_row, landing, at_press, at_confirm, server, server_record, server_noted,
                         // server_at_press, unstored
  };
  std::vector<Case> cases;
  // at_press: the hold lands after the press was armed, before the button
  // goes down; at_confirm: after "求简历", before its "确定".
  for (const std::string w : {"send_greeting", "send_rejection", "request_resume", "accept_encrypted_resume"})
    for (const std::string h : {"row", "mail", "mail_row", "landing", "at_press"})
      if (!(w == "accept_encrypted_resume" && h == "landing")) cases.push_back({"queue", w, h});
  cases.push_back({"queue", "request_resume", "at_confirm"});
  // The server's stage noted for the candidate (as the pass notes its
  // snapshot's) stops the click at the guard.
  for (const std::string w : {"send_greeting", "accept_encrypted_resume"}) cases.push_back({"queue", w, "server_noted"});
  // The server holds the record itself (another computer's hold pushed
  // there), or its work pool says so.
  for (const std::string h : {"row", "landing", "at_press", "server", "server_record"}) {
    cases.push_back({"pass", "greeting", h});
    cases.push_back({"one", "greeting", h});
  }
  // The queued one-candidate pass answers the skip answer for a hold found
  // before its pass, or during it: the server's (its snapshot, or the
  // runner's ask right before a press) or this computer's.
  for (const std::string h : {"row", "landing", "at_press", "server", "server_record", "server_at_press"})
    cases.push_back({"one", "process_one_candidate", h});
  // unstored: a misdirected write's hold of 2001 could not be written (the
  // store fails throughout the write); this process keeps it.
  for (const std::string w : {"send_greeting", "send_rejection", "request_resume", "accept_encrypted_resume"})
    cases.push_back({"queue", w, "unstored"});
  for (const std::string caller : {"pass", "one"}) cases.push_back({caller, "greeting", "unstored"});
  cases.push_back({"one", "process_one_candidate", "unstored"});
  storage::insert(domains::hr::boss_accounts_table(),
                  {{"owner_user_id", 1}, {"phone", "1381"}, {"label", "hr"}, {"status", "ok"}, {"is_active", true}});
  scheduler::ExecutorHooks hooks;
  hooks.boss_poll = [this](const scheduler::BossPollArgs& a, const core::CancelToken&) {
    job_boss_poll(poll_args_of(a), ps_);
    return Json{{"ok", true}};
  };
  scheduler::set_executor_hooks(hooks);
  struct ResetHooks {
    ~ResetHooks() { scheduler::reset_executor_hooks_for_tests(); }
  } reset_hooks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.write + " " + c.hold);
    allow_holds();
    repo::forget_unstored_holds_for_tests();
    clear_rows({"interactions", "action_log", "events"});
    reset_rotation_for_tests();
    actions_.clear();
    if (page_) page_->close(pass_limit());
    // The pass works every row: only the held one is listed there.
    Json rows = rows_of(c.caller == "queue" ? 2 : 1, c.write == "accept_encrypted_resume" ? card : Json::array());
    open_site(rows, {{"searchIndex", Json::array({{{"id", "2001"},
                                                   {"name", "候选人1"},
                                                   {"detail", rows[0]["detail"]},
                                                   {"conversation", rows[0]["conversation"]}}})}});
    // The record the hold sits on.
    const std::string held = c.hold == "mail" ? "mail:u7" : "2001";
    if (c.hold == "row" || c.hold == "mail" || c.hold == "mail_row") hold(held);
    if (c.hold == "at_press") hold_when_pointer_reaches(first_press(c.write), held);
    if (c.hold == "at_confirm") hold_when_pointer_reaches("#ok", held);
    std::string unstored_mark;
    if (c.hold == "unstored") {
      fail_holds_of(held);
      const auto kept = repo::hold_misdirected_write({.action = "send_greeting",
                                                      .data_id = held,
                                                      .row_id = "",
                                                      .name = "候选人1",
                                                      .other_id = "2009",
                                                      .other_name = "候选人9",
                                                      .detail = ""});
      ASSERT_EQ(kept.failed, std::vector<std::string>{held});
      unstored_mark = kept.marks.at(held);
    }
    Json answer;
    if (c.caller == "queue") {
      CandidateHandlerServices hs;
      hs.dry_run = [] { return false; };
      hs.send_gate = [&](const std::string& intent, const std::optional<std::string>&, const std::string&,
                         const Json&) {
        if (c.hold == "landing") hold(held);  // the chat is open
        browser::invite::SendGateResult g;
        g.decision = browser::invite::SendDecision::proceed;
        g.intent = intent;
        return g;
      };
      const std::string id = c.hold == "mail" || c.hold == "mail_row" ? "mail:u7" : "2001";
      agent_adapter_->open_candidate(id, std::string("候选人1"));
      if (c.hold == "server_noted") agent_adapter_->note_server_stage(id, "needs_human_followup");
      answer = run_candidate_handler(hs, *agent_adapter_, c.write, id, {{"text", "很抱歉，您的背景与岗位要求不太匹配"}},
                                     "候选人1");
      EXPECT_EQ(answer["success"], true) << answer.dump();
      EXPECT_EQ(answer["details"]["sent"], false);
      EXPECT_EQ(answer["details"]["skip_reason"], "held_for_human_review");
      EXPECT_EQ(answer["details"]["needs_human_review"], true);
      // A hold of this computer's: the answer carries its mark, which the
      // server takes as its own hold of the candidate (its queue then stops).
      if (c.hold != "server_noted") {
        EXPECT_EQ(answer["details"]["held_by"], "local");
        EXPECT_EQ(answer["details"]["hold_mark"],
                  c.hold == "unstored"
                      ? unstored_mark
                      : json_str(repo::get_interaction(json_str(answer["details"], "held_data_id")).value_or(Json::object()),
                                 "hold_mark"));
        EXPECT_EQ(json_str(answer["details"], "hold_mark").size(), 16u);
      }
    } else {
      Json items = Json::object();
      if (c.hold == "server") items["2001"] = {{"current_stage", "needs_human_followup"}};
      if (c.hold == "server_record") items["2001"] = {{"interaction_status", "needs_human_followup"}};
      snapshot_answers({testing::FakeAnswer::json({{"ok", true}, {"items", items}})});
      if (c.hold == "landing")
        ps_.update_progress = [&](const Json& p) {
          if (p.is_object() && p.value("candidate_data_id", "") == "2001") hold("2001");
        };
      if (c.write == "process_one_candidate") {
        // The runner of a queued write asks the server before each press.
        std::optional<browser::chat::ScopedPressHoldCheck> server_ask;
        if (c.hold == "server_at_press")
          server_ask.emplace([](const browser::chat::GuardTarget&) {
            throw browser::HeldForReviewError("服务器上候选人待人工核对", "", "server");
          });
        answer = scheduler::execute_process_one_candidate(
            "2001", {{"candidate_name", "候选人1"}, {"job_title", "销售"}, {"boss_account_owner_user_id", 1}},
            core::CancelToken::none());
        EXPECT_EQ(answer["success"], true) << answer.dump();
        EXPECT_EQ(answer["details"]["sent"], false);
        EXPECT_EQ(answer["details"]["skip_reason"], "held_for_human_review");
        EXPECT_EQ(answer["details"]["needs_human_review"], true);
        EXPECT_EQ(answer["details"]["held_by"], c.hold.starts_with("server") ? "server" : "local");
        if (!c.hold.starts_with("server")) {
          EXPECT_EQ(answer["details"]["held_data_id"], "2001");
          EXPECT_EQ(json_str(answer["details"], "hold_mark"),
                    c.hold == "unstored"
                        ? unstored_mark
                        : json_str(repo::get_interaction("2001").value_or(Json::object()), "hold_mark"));
        }
      } else {
        job_boss_poll({.force = true,
                       .target_jobs = std::vector<Json>{{{"title", "销售"}}},
                       .include_read = true,
                       .target_data_id = c.caller == "one" ? std::optional<std::string>("2001") : std::nullopt},
                      ps_);
        bool skipped = false;
        for (const auto& a : actions_)
          skipped |= a["stage"] == "held_for_human_review" && a["detail"]["candidate_data_id"] == "2001";
        EXPECT_TRUE(skipped) << dump_http(Json(actions_));
      }
      ps_.update_progress = [](const Json&) {};
    }
    Json log = page_log();
    EXPECT_EQ(log["sendClicks"], 0);
    EXPECT_EQ(log["askClicks"], c.hold == "at_confirm" ? 1 : 0);  // its "确定" never pressed
    EXPECT_EQ(log["consentClicks"], 0);
    if (c.caller == "queue") {
      EXPECT_EQ(sent_anywhere(), Json::array());
    }
    if (c.hold == "unstored") {
      // Not written while the store fails; the first check once it works
      // writes it, with the mark every answer named.
      EXPECT_NE(status_of(held), "needs_human_followup");
      allow_holds();
      EXPECT_TRUE(repo::find_write_hold({held}).has_value());
      EXPECT_TRUE(repo::unstored_holds().empty());
      EXPECT_EQ(json_str(repo::get_interaction(held).value_or(Json::object()), "hold_mark"), unstored_mark);
    }
    if (!c.hold.starts_with("server")) {
      EXPECT_EQ(status_of(held), "needs_human_followup");
    }
    EXPECT_FALSE(repo::has_action("2001", "send_rejection"));
    if (c.hold == "at_confirm") {
      EXPECT_EQ(page_->evaluate("() => S.conversation.some(m => m.text === '简历请求已发送')", Json::array(),
                                pass_limit()),
                false);
    }
  }
  // The invitation and the prepared card, queued, on the invitation
  // dialog's page (chat 1001 open): held before on the row's record or
  // only on the `mail:` record the request names, or landing while the
  // chat is open; the dialog is filled, and its send never pressed.
  const Json prepared = Json::array({{{"role", "system"}, {"text", "邀请对方面试 待发送"}, {"button", "编辑面试邀请"}}});
  for (const std::string w : {"send_invite_interview_rpa", "confirm_prepared_invite_rpa"})
    for (const std::string h : {"row", "mail", "landing", "at_press"}) {
      SCOPED_TRACE(w + " " + h);
      clear_rows({"interactions", "action_log", "events"});
      if (page_) page_->close(pass_limit());
      const bool card_waits = w == "confirm_prepared_invite_rpa";
      open_html(pass_fixture_html("invite_page.html"),
                card_waits ? Json{{"conversation", prepared}} : Json::object());
      const std::string id = h == "mail" ? "mail:u7" : "1001";
      if (h == "row" || h == "mail") hold(id);
      if (h == "at_press") hold_when_pointer_reaches(".send", id);
      CandidateHandlerServices hs;
      hs.dry_run = [] { return false; };
      hs.send_gate = [&](const std::string& intent, const std::optional<std::string>&, const std::string&,
                         const Json&) {
        if (h == "landing") hold(id);
        browser::invite::SendGateResult g;
        g.decision = browser::invite::SendDecision::proceed;
        g.intent = intent;
        g.boss_invitation_status = card_waits ? "prepared" : "none";
        return g;
      };
      hs.invite_interview = [&](const Json& r, double, const ReopenChat&) {
        browser::invite::InviteRequest req{.data_id = json_str(r, "data_id"),
                                           .job_title = json_str(r, "job_title"),
                                           .date_str = json_str(r, "date"),
                                           .start_time = json_str(r, "start_time"),
                                           .dry_run = json_bool(r, "dry_run")};
        return browser::invite::invite_interview(*page_, req, {.pacer = &pacer_}).to_json();
      };
      hs.confirm_prepared = [&](const std::string& data_id, const std::string& row, double, const ReopenChat&) {
        return browser::invite::confirm_prepared_invite(*page_, data_id, {.pacer = &pacer_}, row).to_json();
      };
      Json answer = run_candidate_handler(
          hs, *agent_adapter_, w, id,
          {{"date", "2026-12-20"}, {"start_time", "14:00"}, {"job_title", "Java开发"}, {"dry_run", false}}, "张三");
      EXPECT_EQ(answer["success"], true) << answer.dump();
      EXPECT_EQ(answer["details"]["sent"], false);
      EXPECT_EQ(answer["details"]["skip_reason"], "held_for_human_review");
      EXPECT_EQ(answer["details"]["needs_human_review"], true);
      EXPECT_EQ(page_log()["sendClicks"], 0);
      EXPECT_EQ(status_of(id), "needs_human_followup");
    }
  // HR releases the hold: the next write goes out.
  clear_rows({"interactions", "action_log", "events"});
  if (page_) page_->close(pass_limit());
  open_site(rows_of(2, Json::array()));
  hold("2001");
  repo::update_interaction("2001", {{"status", "replied"}, {"wait_action", nullptr}});
  CandidateHandlerServices hs;
  hs.dry_run = [] { return false; };
  hs.send_gate = [](const std::string& intent, const std::optional<std::string>&, const std::string&, const Json&) {
    browser::invite::SendGateResult g;
    g.decision = browser::invite::SendDecision::proceed;
    g.intent = intent;
    return g;
  };
  agent_adapter_->open_candidate("2001", std::string("候选人1"));
  Json sent = run_candidate_handler(hs, *agent_adapter_, "send_greeting", "2001", {{"text", "您好，方便聊聊吗"}}, "候选人1");
  EXPECT_EQ(sent["details"]["sent"], true) << sent.dump();
  EXPECT_EQ(page_log()["sendClicks"], 1);
}

// HR's release on the server reaches a hold kept on this computer at the
// next pass: the server's record is no longer held and its release names
// this computer's hold (the hold's mark, pushed with it), or, for a hold
// from before the marks, the release came after the hold's record was last
// written here (the server tells the release's age by its own clock). The
// hold may sit on the row's record or only on the `mail:` record of a
// candidate this computer met by mail first (the pass asks the server about
// that record too). A hold made here after the release the server knows
// of, or one the server never held, stays: nothing goes out.
TEST_F(HoldTest, AHoldKeptHereLiftsOnlyWhenAPersonReleasedItOnTheServer) {
  struct Case {
    std::string caller;  // pass, one
    std::string kind;    // marked, unmarked (from before the marks), mail (only the `mail:` record)
    std::string server;  // released, released_earlier, never_held, still_held
    bool lifted;
  };
  std::vector<Case> cases;
  for (const std::string kind : {"marked", "unmarked", "mail"})
    for (const std::string caller : {"pass", "one"}) {
      cases.push_back({caller, kind, "released", true});
      cases.push_back({caller, kind, "released_earlier", false});
      cases.push_back({caller, kind, "never_held", false});
    }
  cases.push_back({"pass", "marked", "still_held", false});
  cases.push_back({"pass", "unmarked", "still_held", false});
  auto mark_of = [](const std::string& id) {
    return json_str(repo::get_interaction(id).value_or(Json::object()), "hold_mark");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.kind + " " + c.server);
    clear_rows({"interactions", "action_log", "events"});
    reset_rotation_for_tests();
    actions_.clear();
    if (page_) page_->close(pass_limit());
    open_site(rows_of(1, Json::array()));
    const std::string held = c.kind == "mail" ? "mail:候选人1" : "2001";
    hold(held);
    const std::string first = mark_of(held);
    ASSERT_EQ(first.size(), 16u);
    Json item = {{"interaction_status", "new"}};
    if (c.kind == "unmarked") {
      // A hold from before the marks; its record last written two hours
      // ago, or ten minutes ago when it was held again after the release.
      const auto written = core::now_utc() - (c.server == "released_earlier" ? std::chrono::minutes(10)
                                                                             : std::chrono::minutes(120));
      storage::db().transaction([&](storage::Connection& conn) {
        conn.exec("UPDATE interactions SET hold_mark = NULL, updated_at = ? WHERE data_id = ?",
                  {core::to_stored_text(written), held});
      });
      // HR released the server's hold an hour ago (its own mark).
      if (c.server != "never_held") item = {{"interaction_status", "new"}, {"released_hold_marks", "00000000000000aa"},
                                            {"hold_released_ago_s", 3600}};
      if (c.server == "still_held") item["interaction_status"] = "needs_human_followup";
    } else {
      if (c.server == "released") item["released_hold_marks"] = "00000000000000aa " + first;
      if (c.server == "still_held")
        item = {{"interaction_status", "needs_human_followup"}, {"released_hold_marks", first}};
      if (c.server == "released_earlier") {
        // Released by HR here, held again since: the server's release ended
        // the first hold only.
        repo::update_interaction(held, {{"status", "replied"}, {"wait_action", nullptr}});
        hold(held);
        ASSERT_NE(mark_of(held), first);
        item["released_hold_marks"] = first;
      }
      if (c.server != "never_held") item["hold_released_ago_s"] = 0;
    }
    snapshot_answers({testing::FakeAnswer::json({{"ok", true}, {"items", {{held, item}}}})});
    job_boss_poll({.force = true,
                   .target_jobs = std::vector<Json>{{{"title", "销售"}}},
                   .include_read = true,
                   .target_data_id = c.caller == "one" ? std::optional<std::string>("2001") : std::nullopt},
                  ps_);
    Json log = page_log();
    bool released = false, skipped = false;
    for (const auto& a : actions_) {
      released |= a["stage"] == "hold_released";
      skipped |= a["stage"] == "held_for_human_review";
    }
    EXPECT_EQ(released, c.lifted) << dump_http(Json(actions_));
    EXPECT_EQ(skipped, !c.lifted);
    if (c.kind == "mail") {
      // The server was asked about the `mail:` record the hold sits on.
      auto asked = server_.requests("POST", "/api/sync/candidate-state-batch");
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back().json()["data_ids"], Json::array({"2001", "mail:候选人1"}));
    }
    if (c.lifted) {
      // The next write goes: the pass greets (the `mail:` record is merged
      // into the row's when the row is opened).
      EXPECT_EQ(log["sendClicks"], 1);
      EXPECT_NE(status_of("2001"), "needs_human_followup");
      if (c.kind != "unmarked") {
        EXPECT_EQ(json_str(repo::get_interaction("2001").value(), "released_hold_marks"), first);
      }
    } else {
      EXPECT_EQ(log["sendClicks"], 0);
      EXPECT_EQ(log["askClicks"], 0);
      EXPECT_EQ(status_of(held), "needs_human_followup");
    }
  }
}

// A write that may have reached another chat holds both candidates and
// names both, wherever the error is caught: the queue's handler, the pass
// and the one-candidate pass, for a send and a consent; the other chat
// known here, unknown (a record is made, held), or known only by a `mail:`
// record; and when the hold of the other cannot be written, the answer
// still asks for a person.
class MisdirectTest : public HoldTest {
 protected:
  static std::vector<std::string> takeovers() {
    auto rows = storage::db().read([](storage::Connection& c) {
      return c.query("SELECT data_id FROM events WHERE event_type = 'human_takeover_requested' ORDER BY id");
    });
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(json_str(r, "data_id"));
    return out;
  }
};

TEST_F(MisdirectTest, BothAreHeldWhereverTheErrorIsCaught) {
  // Greeted and asked; the candidate offers the resume.
  const Json card = Json::array({{{"role", "self"}, {"text", "您好，看到您的经历很匹配"}},
                                 {{"role", "system"}, {"text", "简历请求已发送"}},
                                 {{"role", "candidate"}, {"text", "对方想发送附件简历给您，您是否同意"}, {"card", true}}});
  struct Case {
    std::string caller;  // queue, pass, one
    std::string write;   // send, consent
    std::string other;   // known, unknown, mail, failing
  };
  std::vector<Case> cases;
  for (const std::string caller : {"queue", "pass", "one"})
    for (const std::string write : {"send", "consent"})
      for (const std::string other : {"known", "unknown", "mail"}) cases.push_back({caller, write, other});
  cases.push_back({"queue", "send", "failing"});
  cases.push_back({"pass", "consent", "failing"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.write + " " + c.other);
    repo::forget_unstored_holds_for_tests();
    clear_rows({"interactions", "action_log", "events", "candidates", "candidate_messages", "candidate_work_pool"});
    reset_rotation_for_tests();
    actions_.clear();
    if (page_) page_->close(pass_limit());
    const bool consent = c.write == "consent";
    Json rows = rows_of(2, consent ? card : Json::array());
    // The chat moves to 2002 inside the click, ahead of the site's own
    // handler: the write lands there.
    const Json switch_on = {{"type", "click"}, {"sel", consent ? ".card-btn" : ".btn-send"}, {"to", "2002"}};
    open_site(rows, {{"switchOn", switch_on}});
    if (c.other == "known" || c.other == "failing") repo::update_interaction("2002", {{"status", "greeted"}});
    if (c.other == "mail") repo::update_interaction("mail:li4", {{"status", "greeted"}});
    if (c.other == "failing") fail_holds_of("2002");
    Json answer;
    if (c.caller == "queue") {
      CandidateHandlerServices hs;
      hs.dry_run = [] { return false; };
      hs.send_gate = [](const std::string& intent, const std::optional<std::string>&, const std::string&, const Json&) {
        browser::invite::SendGateResult g;
        g.decision = browser::invite::SendDecision::proceed;
        g.intent = intent;
        return g;
      };
      agent_adapter_->open_candidate("2001", std::string("候选人1"));
      answer = run_candidate_handler(hs, *agent_adapter_, consent ? "accept_encrypted_resume" : "send_greeting", "2001",
                                     {{"text", "您好，看了您的经历很匹配我们的销售岗位，方便聊聊吗"}}, "候选人1");
      EXPECT_EQ(answer["success"], false) << answer.dump();
      EXPECT_EQ(answer["details"]["sent"], false);
      EXPECT_EQ(answer["details"]["needs_human_review"], true);
      EXPECT_EQ(answer["details"]["intended_data_id"], "2001");
      EXPECT_EQ(answer["details"]["other_row_id"], "2002");
      EXPECT_EQ(answer["details"]["other_name"], "候选人2");
      const std::string error = json_str(answer, "error");
      EXPECT_NE(error.find("（2001）"), std::string::npos) << error;
      EXPECT_NE(error.find("（2002）"), std::string::npos) << error;
    } else {
      // The server has nothing left for 2002: the pass works 2001 only.
      snapshot_answers({testing::FakeAnswer::json(
          {{"ok", true}, {"items", {{"2002", {{"current_stage", "interview_scheduled"}}}}}})});
      job_boss_poll({.force = true,
                     .target_jobs = std::vector<Json>{{{"title", "销售"}}},
                     .include_read = true,
                     .target_data_id = c.caller == "one" ? std::optional<std::string>("2001") : std::nullopt},
                    ps_);
      Json reported;
      for (const auto& a : actions_)
        if (a["stage"] == "misdirected_write") reported = a["detail"];
      ASSERT_TRUE(reported.is_object()) << dump_http(Json(actions_));
      EXPECT_EQ(reported["candidate_data_id"], "2001");
      EXPECT_EQ(reported["other_row_id"], "2002");
      EXPECT_EQ(reported["needs_human_review"], true);
      answer = {{"details", reported}};
    }
    Json log = page_log();
    EXPECT_EQ(log["switchedOn"], "click");
    EXPECT_EQ(consent ? log["consentClicks"] : log["sendClicks"], 1) << "one write, nothing more";
    // Both records hold, each naming both chats; a hand-over event each.
    const Json hold = answer["details"]["hold"];
    EXPECT_EQ(status_of("2001"), "needs_human_followup");
    const std::string reason = json_str(repo::get_interaction("2001").value_or(Json::object()), "rejection_text");
    EXPECT_NE(reason.find("（2001）"), std::string::npos) << reason;
    EXPECT_NE(reason.find("（2002）"), std::string::npos) << reason;
    if (c.other == "failing") {
      EXPECT_EQ(status_of("2002"), "greeted");
      EXPECT_EQ(hold["failed"], Json::array({"2002"})) << hold.dump();
      EXPECT_EQ(takeovers(), std::vector<std::string>{"2001"});
      // Still a hold: every check answers it, with the mark the answer
      // named, while the store fails; the first check once it works
      // writes it.
      const std::string kept = json_str(hold["marks"], "2002");
      EXPECT_EQ(kept.size(), 16u) << hold.dump();
      auto held = repo::find_write_hold({"2002"});
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(held->mark, kept);
      allow_holds();
      EXPECT_TRUE(repo::find_write_hold({"mail:li4", "2002"}).has_value());
      EXPECT_TRUE(repo::unstored_holds().empty());
      EXPECT_EQ(status_of("2002"), "needs_human_followup");
      EXPECT_EQ(json_str(repo::get_interaction("2002").value_or(Json::object()), "hold_mark"), kept);
      EXPECT_EQ(takeovers(), (std::vector<std::string>{"2001", "2002"}));
    } else {
      EXPECT_EQ(status_of("2002"), "needs_human_followup");
      EXPECT_EQ(json_str(repo::get_interaction("2002").value_or(Json::object()), "rejection_text"), reason);
      EXPECT_EQ(hold["failed"], Json::array()) << hold.dump();
      auto events = takeovers();
      std::sort(events.begin(), events.end());
      EXPECT_EQ(events, (std::vector<std::string>{"2001", "2002"}));
    }
    if (c.other == "unknown" || c.other == "mail") {
      const Json created = hold["created"];
      EXPECT_NE(std::find(created.begin(), created.end(), Json("2002")), created.end()) << hold.dump();
      EXPECT_EQ(json_str(repo::get_candidate("2002").value_or(Json::object()), "name"), "候选人2");
    }
    if (c.other == "mail") {
      EXPECT_EQ(status_of("mail:li4"), "greeted");
    }
    // The next write to either goes nowhere.
    EXPECT_TRUE(repo::find_write_hold({"2002"}).has_value());
    EXPECT_TRUE(repo::find_write_hold({"mail:li4", "2002"}).has_value());
  }
}

}  // namespace
}  // namespace korvana::site_pipeline
