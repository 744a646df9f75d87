/*
 * Runs scheduler actions end to end against a scripted site and a test database, then judges them
 * by their answer, the stored account status and the calls the site recorded. The fixture installs
 * hooks that hand an action the shared fake site, count scheduler stops and capture polling
 * passes, so no real browser is involved. An empty session list or a short call list is the proof
 * that an action was refused early enough. Hooks and the pause flag outlive a single test, so both
 * are put back at teardown. The last tests call the candidate guard and the label and stage
 * lookups directly.
 */
#include "src/scheduler/action_executor.hpp"

#include <gtest/gtest.h>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/domains_fixture.hpp"

namespace korvana::scheduler {
namespace {

namespace hr = domains::hr;

// A scripted site: records what was asked of it.
class FakeSite : public ExecutorSite {
 public:
  // Answers the scripted outcomes in order (a "mismatch" throws as the
  // cookie owner does for an unforced call), then "noop".
  browser::InjectResult ensure_account(int64_t owner, bool force) override {
    // The call is logged before any outcome is chosen, so an attempt that throws still shows up. A
    // forced call for owner 2 reads "ensure_account:2:force", which lets tests tell the second
    // attempt from the first.
    calls.push_back("ensure_account:" + std::to_string(owner) + (force ? ":force" : ""));
    if (outcomes.empty()) return {"noop", owner, 0, "same_owner_cache_hit"};
    browser::InjectResult r = outcomes.front();
    // Each call uses up one outcome, so a script of two feeds the plain attempt first and the
    // forced one second.
    outcomes.erase(outcomes.begin());
    // Thrown whether or not the call is forced, so a script should put "mismatch" first if it is
    // to mimic the cookie owner.
    if (r.action == "mismatch") throw browser::OwnerMismatchError("http://127.0.0.1:9222", 2, owner);
    // Stamps the requested owner on every returned outcome, failures included, so scripts can
    // leave it empty. An unknown login state therefore differs from the default "noop" in its last
    // field alone, and the executor has to look at that text rather than at the action or owner.
    r.owner_user_id = owner;
    return r;
  }
  void ensure_boss_chat() override {
    // Recorded before the scripted error fires, so the log shows that the chat page was reached.
    calls.push_back("ensure_boss_chat");
    if (chat_error) chat_error();
  }
  // Logged as "bticket"; expected call lists use that word for the login redirect check.
  void check_login_redirect() override { calls.push_back("bticket"); }
  Json publish_job(const Json& job, bool dry_run, int64_t owner) override {
    // The dry or live mode is taken from the argument, which is how the dry run test sees that the
    // flag arrived.
    calls.push_back(std::string("publish:") + (dry_run ? "dry" : "live"));
    published_owner = owner;
    published = job;
    return answer;
  }
  Json edit_published_job(const std::string& id, const Json&, int64_t owner) override {
    calls.push_back("edit:" + id);
    edited_owner = owner;
    return edit_answer;
  }
  std::string current_url() override { return url; }
  // There is no page to work on, so a browser primitive that gets past the write gate ends in a
  // plain failure. The gate test uses that difference to tell "let through" from
  // "permission_denied".
  const browser::cdp::Page* page() const override { return nullptr; }

  std::vector<std::string> calls;
  std::vector<browser::InjectResult> outcomes;
  // Left empty, the chat page opens normally; when set, it is expected to throw.
  std::function<void()> chat_error;
  Json answer = Json{{"ok", true}};
  Json edit_answer = Json{{"ok", true}};
  Json published;
  int64_t published_owner = 0;
  int64_t edited_owner = 0;
  std::string url = "https://www.zhipin.com/web/chat/index";
};

// Gives each test fresh tables, one fake site and recorders for sessions, polling passes and
// scheduler stops.
class ActionExecutorTest : public korvana::testing::HrDbTest {
 protected:
  // The base setup has to run first, since the isolated environment and the database used below
  // come from it.
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // A DRY_RUN value inherited from the shell could turn live publishes into dry ones, and the
    // dry run test also expects the variable to be absent afterwards.
    iso_->env().unset("DRY_RUN");
    link::resume();
    ExecutorHooks hooks;
    // Stands in for taking a browser session: it notes the server account id and runs the work at
    // once on the shared site. The hooks capture this fixture, so they must not stay installed
    // after it is gone.
    hooks.with_site = [this](std::optional<int64_t> sid, const std::string&, const core::CancelToken&,
                             const std::function<void(ExecutorSite&)>& fn) {
      // One entry per session taken; an empty list means the action ended before asking for a
      // browser.
      sessions_.push_back(sid);
      fn(site_);
    };
    hooks.stop_scheduler = [this] {
      ++stops_;
      return Json{{"ok", true}, {"message", "stopped"}};
    };
    hooks.boss_poll = [this](const BossPollArgs& a, const core::CancelToken&) {
      // Keeps a copy of the arguments, since the tests inspect them after the action has returned.
      passes_.push_back(a);
      return Json{{"ok", true}};
    };
    set_executor_hooks(hooks);
  }
  void TearDown() override {
    // Hooks go before the base teardown because their lambdas point into this object. Resuming
    // afterwards clears the pause that the lost login test leaves behind.
    reset_executor_hooks_for_tests();
    link::resume();
    HrDbTest::TearDown();
  }
  // Inserts an active account; a null sid means the account has no server account id. The phone is
  // built from the owner, so owner 21 gets "13821" and no two owners share a number.
  int64_t account(int64_t owner, Json sid, std::string status = "ok") {
    return storage::insert(hr::boss_accounts_table(), {{"owner_user_id", owner},
                                                       {"phone", "138" + std::to_string(owner)},
                                                       {"label", "hr"},
                                                       {"status", status},
                                                       {"is_active", true},
                                                       {"server_account_id", sid}});
  }
  // A missing account gives an empty string, which cannot be mistaken for "ok" or another stored
  // status.
  std::string status_of(int64_t owner) {
    auto acc = hr::repo::get_active_boss_account(owner);
    return acc ? json_str(*acc, "status") : "";
  }
  // Publishes job 7 for owner 2 unless told otherwise. Keys in extra replace whole top-level
  // values without merging: passing a job with just an id drops the title, and a null owner stays
  // in the payload as null.
  Json publish(Json extra = Json::object()) {
    Json payload{{"job", {{"id", 7}, {"title", "客服"}}}, {"boss_account_owner_user_id", 2}};
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
    return execute_action("publish_job", "job:7", payload, core::CancelToken::none());
  }

  FakeSite site_;
  std::vector<std::optional<int64_t>> sessions_;
  std::vector<BossPollArgs> passes_;
  int stops_ = 0;
};

// Walks the sources of an owner in order of precedence: the payload, then the owner of the
// candidate's job, then the sole active account.
TEST_F(ActionExecutorTest, OwnerRouting) {
  storage::insert(hr::jobs_table(), {{"id", 11}, {"title", "岗位"}, {"owner_user_id", 4}});
  storage::insert(hr::candidates_table(), {{"data_id", "c-job"}, {"name", "张三"}, {"job_id", 11}});
  storage::insert(hr::candidates_table(), {{"data_id", "c-nojob"}, {"name", "李四"}});
  // The payload's 9 beats the job's owner 4, even though no account row exists for 9.
  EXPECT_EQ(resolve_action_owner("c-job", {{"boss_account_owner_user_id", 9}}).owner, 9);
  EXPECT_EQ(resolve_action_owner("c-job", Json::object()).owner, 4);
  // No owner can be named and no account is active: refused, never owner 1.
  auto none = resolve_action_owner("c-nojob", Json::object());
  EXPECT_FALSE(none.owner);
  EXPECT_EQ(none.refusal["success"], false);
  account(7, nullptr);
  EXPECT_EQ(resolve_action_owner("c-nojob", Json::object()).owner, 7);
  // With a second active account the fallback can no longer pick one. The ids come back in
  // ascending order although 7 was inserted before 2.
  account(2, nullptr);
  auto ambiguous = resolve_action_owner("c-nojob", Json::object());
  EXPECT_FALSE(ambiguous.owner);
  EXPECT_EQ(ambiguous.refusal["details"], (Json{{"degraded", true}, {"ambiguous_owner_ids", {2, 7}}}));
  // The refusal comes before any session is taken.
  Json r = execute_action("send_greeting", "c-nojob", Json::object(), core::CancelToken::none());
  EXPECT_EQ(r["details"]["ambiguous_owner_ids"], (Json{2, 7}));
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(ActionExecutorTest, PublishRefusesAMismatchedAccountBeforeAnyBrowserWork) {
  // The stored server account id is 15, so the two cases naming 12 contradict it.
  account(2, 15);
  struct Case {
    Json extra;
    std::string needle;
  };
  // The third case replaces the whole job and so loses its title. The fourth has a null owner and
  // is refused although account 2 is the one active account: publishing does not use the fallback
  // that candidate actions have.
  for (const Case& c : {Case{{{"server_account_id", 12}}, "不一致，已拒绝执行以避免串号"},
                        Case{{{"boss_account_id", 12}}, "避免用错 BOSS 账号"},
                        Case{{{"job", {{"id", 7}}}}, "payload.job.title 必填"},
                        Case{{{"boss_account_owner_user_id", nullptr}}, "无法确定 BOSS 账号 owner"}}) {
    Json r = publish(c.extra);
    EXPECT_EQ(r["success"], false);
    // Searches for a fragment, so the rest of the message may change without breaking the test.
    EXPECT_NE(json_str(r, "error").find(c.needle), std::string::npos) << r.dump();
  }
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(ActionExecutorTest, PublishRefusesWithoutServerAccountOrWhenQuotaExhausted) {
  // The account has no server id of its own, so a payload that names 12 cannot be matched to it.
  // Without that key the same kind of account can publish, as the outcome table further down
  // shows.
  account(2, nullptr);
  EXPECT_NE(json_str(publish({{"server_account_id", 12}}), "error").find("回退 9222"), std::string::npos);
  // An exhausted quota blocks publishing even when a server account id is present. Editing a
  // published job is not held back by this status.
  account(3, 20, "quota_exhausted");
  Json r = publish({{"boss_account_owner_user_id", 3}});
  EXPECT_NE(json_str(r, "error").find("我已处理"), std::string::npos);
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(ActionExecutorTest, DryRunIsPassedToThePublisherAndLeavesTheEnvironmentAlone) {
  account(2, 15);
  site_.answer = Json{{"ok", true}, {"dry_run", true}};
  Json r = publish({{"dry_run", true}, {"server_account_id", 15}});
  // The exact list also shows that one unforced login attempt was enough and that publishing skips
  // the "bticket" check made for candidate actions.
  EXPECT_EQ(site_.calls, (std::vector<std::string>{"ensure_account:2", "ensure_boss_chat", "publish:dry"}));
  EXPECT_EQ(site_.published_owner, 2) << "the publisher's owner gate checks the action's owner";
  // The session is asked for with the account's server id, 15, not with the owner id, 2.
  EXPECT_EQ(sessions_, (std::vector<std::optional<int64_t>>{15}));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["dry_run"], true);
  // The site's answer carries no job id, and the result reports that as an empty string, not as a
  // missing key.
  EXPECT_EQ(r["boss_part_time_job_id"], "");
  EXPECT_EQ(r["details"], (Json{{"job_id", 7}, {"title", "客服"}}));
  EXPECT_FALSE(env::get("DRY_RUN").has_value());
}

// Maps what the site answers, and where the browser ended up, to the account status and to whether
// the scheduler stops.
TEST_F(ActionExecutorTest, PublishOutcomesMarkTheAccountAndStopTheScheduler) {
  struct Case {
    Json answer;
    std::string url;
    std::string status;
    int stops;
    bool success;
  };
  // A payment demand marks the account exhausted whether it comes as a flag or just as text in the
  // error, and the passport address marks it expired; these stop the scheduler. A category paywall
  // or a need for a human fails the one job but leaves the account "ok" and the scheduler running.
  const std::vector<Case> cases = {
      {{{"ok", true}, {"boss_part_time_job_id", "88"}, {"boss_job_url", "u"}}, "", "ok", 0, true},
      {{{"ok", false}, {"needs_payment", true}}, "", "quota_exhausted", 1, false},
      {{{"ok", false}, {"error", "x"}}, "https://www.zhipin.com/web/user/passport", "expired", 1, false},
      {{{"ok", false}, {"error", "请扫码支付"}}, "", "quota_exhausted", 1, false},
      {{{"ok", false}, {"category_paywall", true}, {"error", "类目付费"}}, "", "ok", 0, false},
      {{{"ok", false}, {"needs_human", true}}, "", "ok", 0, false},
  };
  // Each row gets its own owner, 21 to 26. Reusing one would let a status set by an earlier row
  // refuse the next publish before it reached the site.
  int64_t owner = 20;
  for (const Case& c : cases) {
    ++owner;
    account(owner, nullptr);
    stops_ = 0;
    site_.answer = c.answer;
    site_.url = c.url;
    Json r = publish({{"boss_account_owner_user_id", owner}});
    EXPECT_EQ(status_of(owner), c.status) << c.answer.dump();
    EXPECT_EQ(stops_, c.stops) << c.answer.dump();
    EXPECT_EQ(r["success"], c.success) << c.answer.dump();
    // Follows the flag in the site's answer, not the executor's own conclusion: the fourth row
    // ends as quota_exhausted through its text, yet its answer has no such flag.
    EXPECT_EQ(r["needs_payment"], json_bool(c.answer, "needs_payment"));
  }
}

TEST_F(ActionExecutorTest, PublishStopsWhenTheOwnersLoginCannotBeEnsured) {
  account(2, nullptr);
  // The first attempt throws and the forced one returns a failure, so both ways of reporting
  // trouble are covered. The failure's text is expected at the end of the abort message.
  site_.outcomes = {{"mismatch", {}, 0, ""}, {"failed", {}, 0, "swap_exception: 未拿到 owner_user_id=2 的 BOSS cookies"}};
  Json r = publish();
  // The list ends after the forced attempt: neither the chat page nor the publisher was reached.
  EXPECT_EQ(site_.calls, (std::vector<std::string>{"ensure_account:2", "ensure_account:2:force"}));
  EXPECT_EQ(json_str(r, "error"),
            "无法切到指定 BOSS 账号(owner=2),已中止发布以避免发错号/串号: swap_exception: 未拿到 "
            "owner_user_id=2 的 BOSS cookies");
}

// Every path that works on the owner's Chrome ends, with success false and
// before touching the chat page, when the owner's login is not ensured: a
// failed swap or an unreadable login state, after one forced attempt.
TEST_F(ActionExecutorTest, AnOwnerWhoseLoginIsNotEnsuredEndsEveryAction) {
  account(2, nullptr);
  // Gives c1 the interaction record that a browser write demands, leaving the login as the reason
  // for the click case to end.
  storage::insert(hr::interactions_table(), {{"data_id", "c1"}, {"status", "new"}});
  const browser::InjectResult failed{"failed", {}, 0, "swap_exception: no cookies"};
  // The action is "noop", the same as for an owner already logged in, but the reason says the
  // state could not be read, so it has to count as not ensured.
  const browser::InjectResult unknown{"noop", {}, 0, "login_state_unknown_fail_closed"};
  const browser::InjectResult mismatch{"mismatch", {}, 0, ""};
  const browser::InjectResult swapped{"swap", {}, 3, "x"};
  struct Case {
    std::string type;
    Json payload;
    std::vector<browser::InjectResult> outcomes;
    std::string error;  // empty: the owner is ensured and the action goes on
  };
  const Json owner2{{"boss_account_owner_user_id", 2}};
  const Json edit{{"boss_account_owner_user_id", 2}, {"boss_part_time_job_id", "9"}, {"updates", {{"salary", "1"}}}};
  const Json click{{"boss_account_owner_user_id", 2}, {"params", {{"text", "发送"}}}};
  const std::string candidate_abort = "无法切到指定 BOSS 账号(owner=2),已中止以避免用错账号: ";
  // Pairs the first answer with the forced one. The two rows with an empty error recover on the
  // forced swap, and the edit row checks that edits abort with wording of their own.
  const std::vector<Case> cases = {
      {"send_greeting", owner2, {failed, failed}, candidate_abort + "swap_exception: no cookies"},
      {"send_greeting", owner2, {mismatch, failed}, candidate_abort + "swap_exception: no cookies"},
      {"send_greeting", owner2, {unknown, unknown}, candidate_abort + "login_state_unknown_fail_closed"},
      {"browser.click", click, {mismatch, unknown}, candidate_abort + "login_state_unknown_fail_closed"},
      {"edit_published_job", edit, {failed, failed},
       "无法切到指定 BOSS 账号(owner=2),已中止修订以避免改错号: swap_exception: no cookies"},
      {"send_greeting", owner2, {mismatch, swapped}, ""},
      {"send_greeting", owner2, {unknown, swapped}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.outcomes.size()) + " " + c.outcomes[0].action);
    site_.calls.clear();
    site_.outcomes = c.outcomes;
    Json r = execute_action(c.type, c.type == "edit_published_job" ? "job:7" : "c1", c.payload, {});
    // Holds for the recovered rows too, because send_greeting has no step to run here and ends as
    // unsupported after the login succeeds.
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(site_.calls[0], "ensure_account:2");
    EXPECT_EQ(site_.calls[1], "ensure_account:2:force");
    if (c.error.empty()) {
      // Two login attempts plus "ensure_boss_chat" and "bticket" make four; an aborted action
      // stops at two.
      EXPECT_EQ(site_.calls.size(), 4u) << r.dump();  // chat page and login check ran
      EXPECT_EQ(r["error"], "不支持的 action_type: send_greeting");
    } else {
      EXPECT_EQ(site_.calls.size(), 2u) << r.dump();
      EXPECT_EQ(r["error"], c.error);
    }
  }
  // The batch actions' polling pass takes the session itself; its refusal
  // ends them as failed.
  set_executor_hooks([&] {
    ExecutorHooks h;
    h.boss_poll = [](const BossPollArgs& a, const core::CancelToken&) -> Json {
      // Reads the owner from the pass arguments, so the "owner=2" in the expected message also
      // proves that the action handed its owner on.
      throw browser::OwnerNotEnsured(*a.owner_user_id, "swap_exception: no cookies");
    };
    return h;
  }());
  Json batch = execute_action("process_candidates", "",
                              {{"job_ids", {1}}, {"job_titles", {"客服"}}, {"boss_account_owner_user_id", 2}}, {});
  EXPECT_EQ(batch["success"], false);
  EXPECT_EQ(batch["error"],
            "process_candidates 异常: OwnerNotEnsured: 无法切到指定 BOSS 账号(owner=2),已中止以避免用错账号: "
            "swap_exception: no cookies");
  // The candidate row must exist by now, or the action would answer that the candidate is unknown
  // and not reach the polling pass.
  storage::insert(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}});
  Json one = execute_action("process_one_candidate", "c1",
                            {{"candidate_name", "张三"}, {"job_title", "客服"}, {"boss_account_owner_user_id", 2}}, {});
  EXPECT_EQ(one["success"], false);
  EXPECT_NE(json_str(one, "error").find("OwnerNotEnsured"), std::string::npos) << one.dump();
}

TEST_F(ActionExecutorTest, EditChecksItsPayloadAndRunsWithoutStatusChecks) {
  // Publishing would be refused for this status, so a successful edit below shows that the status
  // is not consulted.
  account(2, nullptr, "quota_exhausted");
  // This call and the next each leave out one required part of the payload, so each error can be
  // traced to its own check.
  EXPECT_EQ(execute_action("edit_published_job", "job:7", {{"updates", {{"salary", "1"}}}}, {})["error"],
            "payload.boss_part_time_job_id 必填");
  EXPECT_EQ(execute_action("edit_published_job", "job:7", {{"boss_part_time_job_id", "9"}}, {})["error"],
            "payload.updates 为空（无差量字段）");
  site_.edit_answer = {{"ok", true}, {"applied_updates", {{"salary", "1"}}}};
  Json r = execute_action("edit_published_job", "job:7",
                          {{"boss_part_time_job_id", "9"}, {"updates", {{"salary", "1"}}},
                           {"boss_account_owner_user_id", 2}},
                          {});
  EXPECT_EQ(r["success"], true);
  // The job id here is the action's target string "job:7", unlike publishing, which reports the
  // number from the payload's job.
  EXPECT_EQ(r["details"], (Json{{"job_id", "job:7"}, {"updates_keys", {"salary"}}}));
  EXPECT_EQ(site_.edited_owner, 2) << "the editor's owner gate checks the action's owner";
  // Only the keys the editor applied are reported as changed.
  site_.edit_answer = {{"ok", false}, {"error", "以下修改未能应用: city"}, {"applied_updates", {{"title", "销售"}}}};
  // Three changes are asked for, title, city and bonus, and the editor reports title alone as
  // applied. A failed edit may thus have changed something, and the details must say what.
  r = execute_action("edit_published_job", "job:7",
                     {{"boss_part_time_job_id", "9"}, {"updates", {{"title", "销售"}, {"city", "火星"}, {"bonus", 1}}},
                      {"boss_account_owner_user_id", 2}},
                     {});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["details"]["updates_keys"], Json::array({"title"}));
}

TEST_F(ActionExecutorTest, BatchBuildsTargetJobsAndRefusesPausedOrExhaustedAccounts) {
  account(2, nullptr);
  // With an empty jobs list the targets are built from the titles, each with priority 5: two
  // titles give two targets and a job_count of 2.
  Json payload{{"job_ids", {1, 2}}, {"jobs", Json::array()}, {"job_titles", {"客服", "销售"}},
               {"boss_account_owner_user_id", 2}};
  Json r = execute_action("process_candidates", "", payload, {});
  EXPECT_EQ(r["success"], true);
  // Asserted, not just expected, because the lines below index the first pass.
  ASSERT_EQ(passes_.size(), 1u);
  EXPECT_EQ(*passes_[0].target_jobs, (std::vector<Json>{{{"title", "客服"}, {"priority", 5}},
                                                         {{"title", "销售"}, {"priority", 5}}}));
  EXPECT_TRUE(passes_[0].force);
  EXPECT_EQ(passes_[0].include_read, true);
  EXPECT_EQ(r["details"]["job_count"], 2);

  link::pause(300, "test");
  r = execute_action("process_candidates", "", payload, {});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "paused");
  // Still the one pass from before the pause, so the paused action did not poll.
  EXPECT_EQ(passes_.size(), 1u);
  // Needed before the next case, where a lingering pause would answer "paused" and hide the quota
  // refusal.
  link::resume();

  account(3, nullptr, "quota_exhausted");
  payload["boss_account_owner_user_id"] = 3;
  EXPECT_NE(json_str(execute_action("process_candidates", "", payload, {}), "error").find("名额不足"),
            std::string::npos);
  // Accounts 2 and 3 are both active and no owner is named, yet the empty job list is what gets
  // reported.
  EXPECT_EQ(execute_action("process_candidates", "", {{"job_ids", Json::array()}}, {})["error"],
            "payload.job_ids 为空");
}

TEST_F(ActionExecutorTest, OneCandidateCompletesFromTheDatabase) {
  // An unknown candidate is refused before any polling pass starts.
  EXPECT_EQ(execute_action("process_one_candidate", "ghost", Json::object(), {})["error"], "候选人 ghost 不存在");
  EXPECT_TRUE(passes_.empty());
  storage::insert(hr::jobs_table(), {{"id", 11}, {"title", "岗位"}, {"owner_user_id", 4}});
  storage::insert(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}, {"job_id", 11}, {"job", "客服"}});
  account(4, nullptr);
  // The empty payload leaves everything to stored rows: the name and the title 客服 come from the
  // candidate, and owner 4 comes from job 11. That job's own title, 岗位, is not the one used.
  Json r = execute_action("process_one_candidate", "c1", Json::object(), {});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["details"], (Json{{"candidate_name", "张三"}, {"data_id", "c1"}, {"job_title", "客服"}}));
  ASSERT_EQ(passes_.size(), 1u);
  EXPECT_EQ(passes_[0].owner_user_id, 4);
  EXPECT_EQ(passes_[0].target_data_id, "c1");
}

// The pass works in a job it knows by id only when it was given one (the
// payload's, or the candidate's own job under the same title); otherwise the
// target job has no id and the pass leaves the candidate's job link alone.
TEST_F(ActionExecutorTest, OneCandidatePassCarriesOnlyAJobIdItWasGiven) {
  storage::insert(hr::jobs_table(), {{"id", 1}, {"title", "销售"}, {"owner_user_id", 4}});
  storage::insert(hr::jobs_table(), {{"id", 2}, {"title", "客服"}, {"owner_user_id", 4}});
  storage::insert(hr::candidates_table(), {{"data_id", "c1"}, {"name", "张三"}, {"job_id", 1}, {"job", "销售"}});
  account(4, nullptr);
  struct Case {
    const char* name;
    Json payload;
    Json want_id;  // null: no id on the target job
  };
  // The candidate belongs to job 1, 销售. Asking for 客服 yields no id although job 2 has that very
  // title, since ids are not looked up by title; the last title has extra text after 销售 and does
  // not count as the same.
  const std::vector<Case> cases = {
      {"own job under its title", {{"job_title", "销售"}}, 1},
      {"title of another job", {{"job_title", "客服"}}, nullptr},
      {"payload id wins", {{"job_title", "客服"}, {"job_id", 2}}, 2},
      {"title only, no stored job", {{"job_title", "销售 _ 北京 10-15K"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the count at one per case, so index 0 is the pass of the current case.
    passes_.clear();
    Json payload = c.payload;
    payload["boss_account_owner_user_id"] = 4;
    Json r = execute_action("process_one_candidate", "c1", payload, {});
    EXPECT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(passes_.size(), 1u);
    ASSERT_EQ(passes_[0].target_jobs->size(), 1u);
    // A missing id is read as null here, so one comparison covers both the rows with an id and
    // those without.
    EXPECT_EQ((*passes_[0].target_jobs)[0].value("id", Json()), c.want_id);
  }
}

// The login attempt succeeds but the chat page turns out to be a login page. The action must then
// fail, pause the link so that later work does not run into the same page, and mark the account
// expired.
TEST_F(ActionExecutorTest, LostLoginOnTheChatPagePausesAndMarksTheAccount) {
  account(2, 15);
  site_.chat_error = [] { throw browser::BossCookieExpired("login page"); };
  Json r = execute_action("send_greeting", "c1", {{"boss_account_owner_user_id", 2}}, {});
  EXPECT_EQ(r["error"], "boss_cookie_expired: login page");
  EXPECT_TRUE(link::is_paused());
  EXPECT_EQ(status_of(2), "expired");
  // Candidate actions also take the session of the account's stored server id.
  EXPECT_EQ(sessions_, (std::vector<std::optional<int64_t>>{15}));
}

TEST_F(ActionExecutorTest, CandidateStepsRunAfterTheCommonPath) {
  account(2, nullptr);
  Json r = execute_action("send_greeting", "c1", {{"boss_account_owner_user_id", 2}}, {});
  EXPECT_EQ(r["error"], "不支持的 action_type: send_greeting");
  // Pins the order shared by candidate actions: login, chat page, then the redirect check. The
  // unsupported error comes after all three, so this path runs before the action type is
  // dispatched.
  EXPECT_EQ(site_.calls, (std::vector<std::string>{"ensure_account:2", "ensure_boss_chat", "bticket"}));
}

TEST_F(ActionExecutorTest, PrimitiveWriteGateRefusesBeforeThePageIsTouched) {
  account(2, nullptr);
  // Stored with a capital letter while the refusal below says "rejected", so the status has to be
  // compared without regard to case.
  storage::insert(hr::interactions_table(), {{"data_id", "rej"}, {"status", "Rejected"}});
  storage::insert(hr::interactions_table(), {{"data_id", "ok1"}, {"status", "new"}});
  storage::insert(hr::interactions_table(), {{"data_id", "held"}, {"status", "needs_human_followup"}});
  struct Case {
    std::string type;
    std::string data_id;
    Json params;
    std::string prefix;
  };
  // A batch is judged by its steps: with a typing step inside, it is treated like a lone
  // browser.type, both without a candidate and for a held one.
  const Json batch_type{{"steps", {{{"type", "scroll"}}, {{"type", "type"}}}}};
  // The first five are refused: no candidate, a page placeholder, a batch with a write, a
  // candidate without an interaction, and a rejected one. The last three pass the gate and fail
  // later; reading the page is allowed even for a rejected candidate.
  for (const Case& c : {Case{"browser.click", "", {}, "permission_denied: browser.* write 原语必须显式带真实候选人"},
                        Case{"browser.click", "browser:page", {}, "permission_denied: browser.* write"},
                        Case{"browser.batch", "", batch_type, "permission_denied: "},
                        Case{"browser.type", "ghost", {}, "permission_denied: 候选人 ghost(tenant=default) 无 Interaction"},
                        Case{"browser.click", "rej", {}, "permission_denied: 候选人 status=rejected"},
                        Case{"browser.read_dom", "rej", {}, "browser.read_dom 失败"},
                        Case{"browser.click", "ok1", {}, "browser.click 失败"},
                        Case{"browser.drag", "ok1", {}, "未知 browser 原语: browser.drag"}}) {
    Json payload{{"boss_account_owner_user_id", 2}, {"params", c.params}};
    Json r = execute_action(c.type, c.data_id, payload, {});
    EXPECT_EQ(r["success"], false);
    // A search limited to position 0 tests that the error starts with the prefix.
    EXPECT_EQ(json_str(r, "error").rfind(c.prefix, 0), 0u) << c.type << " " << c.data_id << " " << r.dump();
  }
  // A write for a candidate held before the action started is no refusal:
  // it answers the skip answer of every write to a held candidate.
  const Json type_params{{"selector", "#chat-input"}, {"text", "您好"}};
  for (const auto& [type, params] : {std::pair<std::string, Json>{"browser.type", type_params},
                                     {"browser.click", Json::object()},
                                     {"browser.batch", batch_type}}) {
    SCOPED_TRACE(type);
    Json r = execute_action(type, "held", {{"boss_account_owner_user_id", 2}, {"params", params}}, {});
    // Success here means the action was handled, not that something was sent; callers have to look
    // at "sent" and "skip_reason".
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["details"]["sent"], false);
    EXPECT_EQ(r["details"]["skip_reason"], "held_for_human_review");
    EXPECT_EQ(r["details"]["needs_human_review"], true);
    EXPECT_EQ(r["details"]["held_by"], "local");
  }
  // Skipping must leave the hold in place, so the stored status is read back.
  EXPECT_EQ(hr::repo::get_interaction("held").value()["status"], "needs_human_followup");
  // The login checks ran for each, nothing else touched the site.
  for (const auto& call : site_.calls) EXPECT_TRUE(call == "ensure_account:2" || call == "ensure_boss_chat" || call == "bticket");
}

// An empty string from the guard means the action may go on; other text is the reason it is
// blocked.
TEST_F(ActionExecutorTest, GuardBlocksOnInterviewRecordsAndInactiveJobs) {
  storage::insert(hr::interview_record_table(), {{"data_id", "c1"}, {"round", 1}, {"status", "scheduled"}});
  storage::insert(hr::interview_record_table(),
                  {{"data_id", "c2"}, {"round", 1}, {"status", "scheduled"}, {"invitation_status", "rpa_failed"}});
  storage::insert(hr::jobs_table(), {{"id", 5}, {"title", "停了"}, {"is_active", false}});
  storage::insert(hr::interactions_table(), {{"data_id", "c3"}, {"job_id", 5}});
  // Compared by prefix because the generated record id follows the "#".
  EXPECT_EQ(candidate_action_guard("send_greeting", "c1").rfind("候选人已有面试记录 IR#", 0), 0u);
  // The same record does not block the interview invitation. In the next check, a record whose
  // invitation ended as rpa_failed does not block a greeting either.
  EXPECT_EQ(candidate_action_guard("send_invite_interview_rpa", "c1"), "");
  EXPECT_EQ(candidate_action_guard("send_greeting", "c2"), "");
  // The job is found through the interaction's job_id; c3 has no candidate row at all.
  EXPECT_EQ(candidate_action_guard("request_resume", "c3"), "候选人 inter.job_id=5 已停用");
}

// Needs no fixture, since these lookups depend on the action type and payload alone.
TEST(ActionExecutorTables, LabelsAndStages) {
  EXPECT_EQ(action_progress_label("send_greeting"), "打招呼");
  // A type without a label falls back to its own name, while a type without a stage gives an empty
  // string.
  EXPECT_EQ(action_progress_label("reject_candidate"), "reject_candidate");
  EXPECT_EQ(action_event_stage("send_greeting", Json::object()), "new_candidate");
  // The session id in the payload changes the stage of the very same action type.
  EXPECT_EQ(action_event_stage("send_greeting", {{"__auto_invite_session_id", 3}}), "auto_invite_send");
  EXPECT_EQ(action_event_stage("confirm_prepared_invite_rpa", {}), "interview_invite_sent");
  EXPECT_EQ(action_event_stage("reject_candidate", {}), "");
}

}  // namespace
}  // namespace korvana::scheduler
