/*
 * Runs whole polling passes against a scripted browser agent and checks which candidates are
 * opened, in what order, and what is reported. A test scripts the chat list and page state, sets
 * the fixture fields that the service callbacks read, calls job_boss_poll, and then reads the
 * agent's recorded calls and the collected actions and alerts. The fields are read when a callback
 * runs, so they may be changed between two passes. Rotation outlives a pass, so a test that reuses
 * candidates must reset it unless the carried order is what it checks.
 */
#include "src/site_pipeline/polling_pass.hpp"

#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/site_pipeline/decision_fixture.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace hr = domains::hr;
using test::DecisionTest;

// Hands the pass the test's own agent, so calls made through a scope page are recorded where the
// test can read them. The agent is held by reference and must outlive the page.
class PollFakeScope : public ScopePage {
 public:
  PollFakeScope(testing::FakeBrowserAgent& a, Json meta) : a_(a), meta_(std::move(meta)) {}
  browser::BrowserAgent& agent() override { return a_; }
  Json last_fetch_meta() const override { return meta_; }

 private:
  testing::FakeBrowserAgent& a_;
  Json meta_;
};

// The counter belongs to the fixture, because the pass owns and destroys this browser before the
// test can look at it.
class PollFakeBrowser : public OwnerBrowser {
 public:
  PollFakeBrowser(testing::FakeBrowserAgent& a, Json meta, int& scopes)
      : a_(a), meta_(std::move(meta)), scopes_(scopes) {}
  std::unique_ptr<ScopePage> scope_page() override {
    ++scopes_;
    return std::make_unique<PollFakeScope>(a_, meta_);
  }

 private:
  testing::FakeBrowserAgent& a_;
  Json meta_;
  int& scopes_;
};

// Rows differ only in id and name, so any difference in handling comes from list order, rotation,
// stored status or the snapshot.
Json poll_row(const std::string& id) {
  return {{"data_id", id}, {"name", "候选人" + id}, {"job", "销售"}, {"time", "10:00"},
          {"preview", ""}, {"has_unread", false}, {"unread_count", ""}, {"avatar_url", ""}};
}
// The greeting and the resume request are already done and there is no new message. With a stored
// status of resume_requested, a candidate is opened but nothing is sent, so opening alone shows
// that it was worked.
Json poll_done_page() {
  return {{"steps", {{"greeting", true}, {"request_resume", true}}},
          {"has_resume", false},
          {"has_pending_encrypted", false},
          {"has_new_msg", false},
          {"interview_state", {{"status", "none"}}},
          {"conversation_epoch", {{"boundary_index", -1}, {"boundary_text", ""}}}};
}

class PollTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    reset_rotation_for_tests();
    domains::hr::pipeline::live::reset_for_tests();
    ps_.decision = s_;
    ps_.pass = ctx_.services;
    // agent_ is dereferenced when the browser is opened, not here, so a test can swap in another
    // agent before a pass.
    ps_.open_browser = [this](int64_t, const std::optional<Json>&) -> std::unique_ptr<OwnerBrowser> {
      ++opened_;
      return std::make_unique<PollFakeBrowser>(*agent_, meta_, scope_pages_);
    };
    ps_.active_account = [](int64_t) { return std::nullopt; };
    ps_.snapshot_ready = [this] { return snapshot_ready_; };
    ps_.snapshot = [this](const std::vector<std::string>& ids) -> Json {
      snapshot_ids_.push_back(ids);
      // Counts down: with 1, the first request throws and the next one answers.
      if (snapshot_failures_ > 0) {
        --snapshot_failures_;
        throw std::runtime_error("connect refused");
      }
      return snapshot_;
    };
    // With a limit of 1 the first check compares 0 with 1 and lets the pass go on; the second
    // compares 1 with 1 and stops it. At -1 the counter does not move at all.
    ps_.should_stop = [this] { return stop_after_checks_ >= 0 && checks_++ >= stop_after_checks_; };
    ps_.ack_stop = [this] { ++acks_; };
    ps_.pause_info = [this] { return pause_; };
    ps_.in_active_hours = [this] { return active_hours_; };
    // Without per-owner values the round limit comes from the environment, which is where the
    // tests set it.
    ps_.owner_value = nullptr;
    ps_.full_auto = [this] { return full_auto_; };
    ps_.primary_user_id = [] { return std::optional<int64_t>(1); };
    ps_.update_progress = [this](const Json& p) { progress_.push_back(p); };
    // The pauses return at once, so passes run without real waiting.
    ps_.sleep = [](double) {};
    ps_.sleep_between = [](double, double) {};
    ps_.natural_pause_delay = [] {};
    // Values set on the machine running the tests would otherwise change limits and gates.
    for (const char* k : {"BOSS_SCOPE_MAX_PER_ROUND", "BOSS_FORCE_RUN", "BOSS_POLL_INCLUDE_READ",
                          "BOSS_POLL_UNREAD_ONLY", "BOSS_BATCH_REFRESH_EVERY"})
      env().unset(k);
  }
  // Scripts the current agent and stores each candidate as resume_requested. Call it after
  // replacing the agent, and before setting any other status, which it would overwrite. The
  // scripted list can serve several fetches, so two scopes may show the same candidate.
  void list(const std::vector<std::string>& ids) {
    Json rows = Json::array();
    for (const auto& id : ids) rows.push_back(poll_row(id));
    agent_->script_one("fetch_unread_list", rows);
    agent_->script_one("scan_state_bundle", poll_done_page());
    for (const auto& id : ids)
      repo::update_interaction(id, Json{{"status", "resume_requested"}});
  }
  // Gives the ids in call order with repeats, across all passes run on the same agent.
  std::vector<std::string> opened_ids() const {
    std::vector<std::string> out;
    for (const auto& c : agent_->calls("open_candidate")) out.push_back(c.args.value("data_id", ""));
    return out;
  }
  // A switch without a job title shows as "*"; that is how the closing reset of the filter
  // appears.
  std::vector<std::string> filters() const {
    std::vector<std::string> out;
    for (const auto& c : agent_->calls("switch_job_filter"))
      out.push_back(c.args.value("job_title", Json()).is_string() ? c.args["job_title"].get<std::string>() : "*");
    return out;
  }
  // These jobs carry no id and no priority, so the check of enabled job ids lets them through.
  static std::vector<Json> jobs(std::initializer_list<std::string> titles) {
    std::vector<Json> out;
    for (const auto& t : titles) out.push_back(Json{{"title", t}});
    return out;
  }

  PollServices ps_;
  Json meta_ = nullptr;
  int opened_ = 0, scope_pages_ = 0, acks_ = 0, checks_ = 0;
  int stop_after_checks_ = -1;  // -1: never
  int snapshot_failures_ = 0;
  bool snapshot_ready_ = true, active_hours_ = true;
  Json snapshot_ = Json::object();
  std::optional<Json> pause_;
  // First whether full auto is on, then the ids of the jobs enabled for it.
  std::pair<bool, std::set<int64_t>> full_auto_{true, {1, 2, 3}};
  std::vector<std::vector<std::string>> snapshot_ids_;
  // A null entry means that the pass reported itself idle.
  std::vector<Json> progress_;
};

// The opener's counter shows whether a gate held: a blocked pass must end before any browser is
// opened.
TEST_F(PollTest, GatesBeforeTheBrowser) {
  pause_ = Json{{"remaining_seconds", 120}, {"reason", "risk"}};
  job_boss_poll({.force = true, .target_jobs = jobs({"销售"})}, ps_);  // force never bypasses it
  EXPECT_EQ(opened_, 0);

  pause_.reset();
  active_hours_ = false;
  job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);
  EXPECT_EQ(opened_, 0);
  // Only this pass gets beyond the gates. An empty list leaves it nothing to work, and the count
  // goes from 0 to 1.
  list({});
  env().set("BOSS_FORCE_RUN", "1");
  job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);
  EXPECT_EQ(opened_, 1);
}

// An empty list of scopes still opens the browser once, but no scope page is requested and no
// progress is written.
TEST_F(PollTest, EmptyScopeListSetsUpAndReturns) {
  job_boss_poll({.target_jobs = std::vector<Json>{}}, ps_);
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(scope_pages_, 0);  // no closing steps either
  EXPECT_TRUE(progress_.empty());
}

// With a limit of 2 and three rows, the first pass handles a and b and defers c.
TEST_F(PollTest, ScopeCapDefersTheRestAndRotationPutsThemLast) {
  env().set("BOSS_SCOPE_MAX_PER_ROUND", "2");
  list({"a", "b", "c"});
  job_boss_poll({.target_jobs = jobs({"销售"}), .owner_user_id = 1}, ps_);
  EXPECT_EQ(opened_ids(), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(actions_.empty());
  EXPECT_EQ(actions_[0]["stage"], "scope_round_limited");
  EXPECT_EQ(actions_[0]["detail"]["deferred"], 1);
  EXPECT_EQ(actions_[0]["detail"]["processed_this_round"], 2);
  // The closing steps reset the filter and the pass reports idle.
  EXPECT_EQ(filters(), (std::vector<std::string>{"销售", "*"}));
  EXPECT_TRUE(progress_.back().is_null());

  // Next pass: the two handled rows sort behind the third.
  actions_.clear();
  list({"a", "b", "c"});
  job_boss_poll({.target_jobs = jobs({"销售"}), .owner_user_id = 1}, ps_);
  // The list covers both passes, as the agent was not replaced: a and b from the first, then c
  // ahead of a. Rotation is deliberately kept between them.
  EXPECT_EQ(opened_ids(), (std::vector<std::string>{"a", "b", "c", "a"}));
}

// A scope is not worked without a server snapshot. Three failed requests give up with an alert,
// while one failure followed by an empty object counts as an answer, so the candidate is opened.
TEST_F(PollTest, SnapshotDecidesWhetherTheScopeIsWorked) {
  struct Case {
    const char* name;
    bool ready;
    int failures;
    std::string alert;  // scope of the alert, "" for none
    size_t opened;
  };
  const std::vector<Case> cases = {
      {"no credential", false, 0, "rpa_missing_server_state_snapshot", 0},
      {"three failures", true, 3, "rpa_server_state_snapshot_failed", 0},
      {"fails once, then empty", true, 1, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // opened_ids counts calls on the agent, so each case needs a new one, and the list must be
    // scripted again on it.
    fresh_agent();
    alerts_.clear();
    snapshot_ready_ = c.ready;
    snapshot_failures_ = c.failures;
    list({"a"});
    reset_rotation_for_tests();
    job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);
    EXPECT_EQ(opened_ids().size(), c.opened);
    if (c.alert.empty()) {
      EXPECT_TRUE(alerts_.empty());
    } else {
      ASSERT_EQ(alerts_.size(), 1u);
      EXPECT_EQ(alerts_[0]["scope"], c.alert);
    }
  }
}

TEST_F(PollTest, AllTabDropsWhatTheServerHandles) {
  list({"a", "b", "c"});
  // The scheduled interview (a) and the wait for a reply (c) are the server's to handle. In b an
  // invitation was sent but the interview is no longer active, so b is still worked.
  snapshot_ = {{"a", {{"current_stage", "interview_scheduled"}}},
               {"b", {{"invitation_status", "sent"}, {"interview_is_active", false}}},
               {"c", {{"next_action", "wait_reply"}}}};
  job_boss_poll({.target_jobs = jobs({"销售"}), .include_read = true}, ps_);
  EXPECT_EQ(opened_ids(), std::vector<std::string>{"b"});
  auto tabs = agent_->calls("switch_chat_filter");
  ASSERT_FALSE(tabs.empty());
  EXPECT_EQ(tabs[0].args["label"], "全部");
}

// A candidate the server answers hands-off (another HR's now) is never
// opened; it raises one warning alert, not one per pass.
TEST_F(PollTest, HandsOffCandidatesAreSkippedWithOneAlertEach) {
  snapshot_ = {{"a", {{"hands_off", true}}}};
  // alerts_ is not cleared between the passes, otherwise a second alert for the same candidate
  // would go unseen.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    fresh_agent();
    list({"a", "b"});
    job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);
    EXPECT_EQ(opened_ids(), std::vector<std::string>{"b"});
  }
  // Other alerts may be raised as well, so only those with this scope are counted.
  std::vector<Json> hands_off;
  for (const Json& a : alerts_)
    if (a["scope"] == "candidate_hands_off") hands_off.push_back(a);
  ASSERT_EQ(hands_off.size(), 1u);
  EXPECT_EQ(hands_off[0]["level"], "warning");
  EXPECT_NE(json_str(hands_off[0], "title").find("需 HR 介入"), std::string::npos);
  EXPECT_NE(json_str(hands_off[0], "message").find("候选人a"), std::string::npos);
}

// A pass told no owner works for this computer's bound user (the server
// runs batches only for owners in the credential user's sight), and for 1
// only when no user is bound.
TEST_F(PollTest, APassWithoutOwnerWorksForTheBoundUser) {
  std::vector<int64_t> owners;
  ps_.open_browser = [&](int64_t owner, const std::optional<Json>&) -> std::unique_ptr<OwnerBrowser> {
    owners.push_back(owner);
    return std::make_unique<PollFakeBrowser>(*agent_, meta_, scope_pages_);
  };
  ps_.primary_user_id = [] { return std::optional<int64_t>(7); };
  job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);
  ps_.primary_user_id = [] { return std::optional<int64_t>(); };
  job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);
  job_boss_poll({.target_jobs = jobs({"销售"}), .owner_user_id = 9}, ps_);
  // The bound user 7, then the fallback 1, then 9, because an owner given in the call comes before
  // both.
  EXPECT_EQ(owners, (std::vector<int64_t>{7, 1, 9}));
}

TEST_F(PollTest, ScopesInPriorityOrderAndFilterFailures) {
  list({"a"});
  // The first switch fails, which hits the scope with the highest priority.
  agent_->script("switch_job_filter", {false, true, true});
  std::vector<Json> scopes = {Json{{"title", "低"}, {"priority", 1}}, Json{{"title", "高"}, {"priority", 9}},
                              Json{{"title", "默认"}}};
  job_boss_poll({.force = true, .target_jobs = scopes}, ps_);
  // The scope without a priority comes between 9 and 1. The failed switch does not end the pass,
  // and the filter is still reset at the end.
  EXPECT_EQ(filters(), (std::vector<std::string>{"高", "默认", "低", "*"}));
  ASSERT_FALSE(alerts_.empty());
  EXPECT_EQ(alerts_[0]["scope"], "boss_job_filter_failed");
  EXPECT_EQ(opened_ids().size(), 2u);  // worked in "默认" and "低", not in "高"
}

TEST_F(PollTest, SingleCandidateStopsOnceFound) {
  // The first scope lists only x and the second lists t. x is not the target, so it must not be
  // opened, and once t is found the third scope is not visited.
  agent_->script("fetch_unread_list", {Json::array({poll_row("x")}), Json::array({poll_row("t")})});
  agent_->script_one("scan_state_bundle", poll_done_page());
  repo::update_interaction("t", Json{{"status", "resume_requested"}});
  job_boss_poll({.force = true, .target_jobs = jobs({"一", "二", "三"}), .target_data_id = "t"}, ps_);
  EXPECT_EQ(filters(), (std::vector<std::string>{"一", "二", "*"}));
  EXPECT_EQ(opened_ids(), std::vector<std::string>{"t"});
}

TEST_F(PollTest, FullAutoAndStopFlag) {
  list({"a"});
  full_auto_ = {false, {}};
  job_boss_poll({.target_jobs = jobs({"销售"})}, ps_);  // scheduled: stops at once
  EXPECT_TRUE(opened_ids().empty());
  job_boss_poll({.force = true, .target_jobs = jobs({"销售"})}, ps_);  // forced: never asks
  EXPECT_EQ(opened_ids().size(), 1u);

  // A job whose id is not enabled is skipped; one without an id passes.
  fresh_agent();
  list({"a"});
  reset_rotation_for_tests();
  // Only job 2 is enabled, so the job with id 1 is passed over before its filter is ever selected.
  full_auto_ = {true, {2}};
  std::vector<Json> scopes = {Json{{"title", "未开"}, {"id", 1}}, Json{{"title", "无id"}}};
  job_boss_poll({.target_jobs = scopes}, ps_);
  EXPECT_EQ(filters(), (std::vector<std::string>{"无id", "*"}));

  // The stop flag between candidates ends the pass and is acknowledged.
  fresh_agent();
  list({"a", "b"});
  reset_rotation_for_tests();
  // The counter is still 0, because checks made with the limit at -1 did not count. The first
  // check lets a through and the second stops the pass before b.
  stop_after_checks_ = 1;
  job_boss_poll({.force = true, .target_jobs = jobs({"销售", "客服"})}, ps_);
  EXPECT_EQ(opened_ids(), std::vector<std::string>{"a"});
  // The second job is never reached, yet the filter is reset even when a pass is stopped.
  EXPECT_EQ(filters(), (std::vector<std::string>{"销售", "*"}));
  EXPECT_EQ(acks_, 1);
}

// The hold a write that may have reached another chat sets (status
// needs_human_followup, wait action escalate): neither the local record
// nor the server's stage alone may be overridden by the other.
void hold_for_review(const std::string& id) {
  // Must be called after list(), which would set the status back to resume_requested.
  repo::move_interaction_status(id, "needs_human_followup", Json{{"wait_action", "escalate"}});
}

// Either side can hold a candidate: the local record or the server's stage. A hold wins over a
// stale value on the other side, over force, and over a pass aimed at that very candidate.
TEST_F(PollTest, ACandidateHeldForAPersonIsNotWorkedUntilHrReleasesIt) {
  struct Case {
    const char* name;
    bool local_hold;           // this computer's record holds "a"
    Json server_a;             // the server's snapshot of "a"
    // The callback below sets this hold while the pass is asking for the snapshot, so a status
    // read before that point would miss it.
    bool hold_after_snapshot;  // the hold lands while the pass is under way
    std::optional<std::string> target;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      // The action poller's hold, the server's snapshot still on the old stage.
      {"local hold, stale server stage", true, {{"current_stage", "greeted"}}, false, {}, {"b"}},
      {"server hold, local record behind", false, {{"current_stage", "needs_human_followup"}}, false, {}, {"b"}},
      {"hold set after the snapshot", true, Json::object(), true, {}, {"b"}},
      {"one-candidate pass", true, Json::object(), false, "a", {}},
      {"no hold", false, Json::object(), false, {}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_agent();
    actions_.clear();
    reset_rotation_for_tests();
    list({"a", "b"});
    snapshot_ = {{"a", c.server_a}};
    if (c.local_hold && !c.hold_after_snapshot) hold_for_review("a");
    ps_.snapshot = [&](const std::vector<std::string>&) -> Json {
      if (c.hold_after_snapshot) hold_for_review("a");
      return snapshot_;
    };
    job_boss_poll({.force = true, .target_jobs = jobs({"销售"}), .target_data_id = c.target}, ps_);
    EXPECT_EQ(opened_ids(), c.opened);
    EXPECT_TRUE(agent_->calls("send_message").empty());
    // Derived from the expected openings: a list that is empty or does not start with a means that
    // a was held, and then a held_for_human_review action must name it.
    const bool held = c.opened.empty() || c.opened.front() != "a";
    bool reported = false;
    for (const Json& a : actions_)
      reported = reported || (a["stage"] == "held_for_human_review" && a["detail"]["candidate_data_id"] == "a");
    EXPECT_EQ(reported, held);
    if (c.local_hold) {
      // The pass must leave the hold in place and not write an older stage over it.
      EXPECT_EQ(repo::get_interaction("a").value()["status"], "needs_human_followup");
    }
  }

  // HR releases the candidate: the next pass works it again.
  fresh_agent();
  reset_rotation_for_tests();
  list({"a"});
  hold_for_review("a");
  snapshot_ = Json::object();
  // The callback set in the loop refers to the loop variable c, which no longer exists, so it has
  // to be replaced before the next pass.
  ps_.snapshot = [&](const std::vector<std::string>&) -> Json { return snapshot_; };
  job_boss_poll({.force = true, .target_jobs = jobs({"销售"})}, ps_);
  EXPECT_TRUE(opened_ids().empty());
  // The release clears the wait action along with the status, undoing both parts of the hold.
  repo::update_interaction("a", Json{{"status", "resume_requested"}, {"wait_action", nullptr}});
  job_boss_poll({.force = true, .target_jobs = jobs({"销售"})}, ps_);
  EXPECT_EQ(opened_ids(), std::vector<std::string>{"a"});
}

// Ten held candidates ahead in the list take none of the round's places.
TEST_F(PollTest, HeldCandidatesTakeNoPlaceInTheRound) {
  // The limit is 2 and ten held rows come first. Were the limit applied before the holds are
  // filtered out, h0 and h1 would use up the round and neither x nor y would be opened.
  env().set("BOSS_SCOPE_MAX_PER_ROUND", "2");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back("h" + std::to_string(i));
  ids.push_back("x");
  ids.push_back("y");
  list(ids);
  for (int i = 0; i < 10; ++i) hold_for_review(ids[static_cast<size_t>(i)]);
  job_boss_poll({.force = true, .target_jobs = jobs({"销售"})}, ps_);
  EXPECT_EQ(opened_ids(), (std::vector<std::string>{"x", "y"}));
}

// A candidate that exceeds its time limit must be cancelled and recorded as an interruption,
// without the pass waiting for the page.
TEST_F(PollTest, CandidateOutOfTimeIsInterrupted) {
  env().set("BOSS_PER_CANDIDATE_TIMEOUT", "0.05");
  list({"a"});
  // The page hangs on opening until the pass gives up on the candidate.
  class HangingAgent : public test::SlowableAgent {
   public:
    void open_candidate(const std::string&, const std::optional<std::string>&,
                        const browser::AgentCall& call) override {
      // The sleep ends early when the call's cancel signal fires; without that signal the pass
      // would sit here for two minutes.
      core::sleep_for(std::chrono::minutes(2), call.cancel);
    }
  };
  agent_ = std::make_unique<HangingAgent>();
  // The answers scripted earlier went with the replaced agent, so the new one has to be given its
  // own.
  list({"a"});
  std::vector<std::string> interruptions;
  ps_.pass.record_transient_failure = [&](const std::string& id, const std::string& kind,
                                          const std::string& detail) {
    interruptions.push_back(id + " " + kind + " " + detail);
    // Reporting 1 makes this the first interruption, below the third one at which a candidate goes
    // to a person.
    return 1;
  };
  auto started = std::chrono::steady_clock::now();
  job_boss_poll({.force = true, .target_jobs = jobs({"销售"})}, ps_);
  // The limit fired: the pass did not sit out the page's hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  ASSERT_EQ(interruptions.size(), 1u);
  EXPECT_NE(interruptions[0].find("a rpa_interrupted"), std::string::npos) << interruptions[0];
  // The limit appears in whole seconds, so 0.05 becomes 0.
  EXPECT_NE(interruptions[0].find("timeout_0s"), std::string::npos) << interruptions[0];
  // The first interruption before any send keeps the status for the next pass.
  EXPECT_EQ(repo::get_interaction("a").value()["status"], "resume_requested");
}

}  // namespace
}  // namespace korvana::site_pipeline

namespace korvana::site_pipeline {
namespace {

// The opener always throws, so each pass ends right after noting its owner. The list of owners
// then shows which passes were started.
TEST_F(PollTest, MultiOwnerRunsEachAccountOfThisUser) {
  seed(hr::jobs_table(), {{"title", "销售"}, {"owner_user_id", 1}, {"scan_enabled", true}});
  // Owner 9 is not the bound user 1, so this job must not start a pass even though its scan is
  // enabled.
  seed(hr::jobs_table(), {{"title", "别人的"}, {"owner_user_id", 9}, {"scan_enabled", true}});
  std::vector<int64_t> owners;
  ps_.open_browser = [&](int64_t owner, const std::optional<Json>&) -> std::unique_ptr<OwnerBrowser> {
    owners.push_back(owner);
    throw std::runtime_error("BOSS 未登录");
  };
  // Without an account row: one pass over this user's own jobs.
  EXPECT_THROW(job_boss_poll_multi(false, ps_), std::runtime_error);
  EXPECT_EQ(owners, std::vector<int64_t>{1});

  // With account rows: one pass per row of this user, failures joined.
  seed(hr::boss_accounts_table(),
       {{"owner_user_id", 1}, {"phone", "13800000000"}, {"status", "ok"}, {"server_account_id", 5}});
  owners.clear();
  // The message is needed, not just the type: with account rows, each failure is prefixed with its
  // owner before being thrown on.
  try {
    job_boss_poll_multi(false, ps_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "owner=1: BOSS 未登录");
  }
  EXPECT_EQ(owners, std::vector<int64_t>{1});

  // No user bound to this computer: nothing at all.
  owners.clear();
  ps_.primary_user_id = [] { return std::optional<int64_t>(); };
  // Must return normally: with no bound user there is no owner to run for, so the throwing opener
  // is never called.
  job_boss_poll_multi(false, ps_);
  EXPECT_TRUE(owners.empty());
}

}  // namespace
}  // namespace korvana::site_pipeline
