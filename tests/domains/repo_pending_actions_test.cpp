/*
 * Exercises the queue of pending actions, the candidate work pool and the cancel mark on agent
 * runs. Most cases place near-identical rows in companies coA and coB, act on one, and check that
 * the other is untouched. State that the repository calls under test do not return is read
 * straight from the tables. Times are computed from one captured moment, so window limits and
 * stored completion times can be compared exactly.
 */
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/work_pool.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoPendingActionsTest : public RepoTest {
 protected:
  // The request time is a parameter so that actions can be placed in the past. The key stays null
  // unless a test is about duplicate requests.
  int64_t action(const std::string& tenant, const std::string& data_id, const std::string& type,
                 const std::string& status, core::Timestamp requested, Json key = nullptr) {
    return seed(pending_action_table(), {{"tenant_id", tenant},
                                         {"data_id", data_id},
                                         {"action_type", type},
                                         {"status", status},
                                         {"requested_at", core::to_stored_text(requested)},
                                         {"idempotency_key", key}});
  }
};

// A second identical request finds the queued action; a settled one, or one
// of another company, does not hold the key.
TEST_F(RepoPendingActionsTest, QueueOnceByIdempotencyKey) {
  // Same key and same job, but another company: it must not make the first request of coA look
  // like a repeat.
  action("coB", "job:1", "publish_job", "pending", now(), "k1");
  const repo::NewPendingAction publish{"job:1", "publish_job", {{"job_id", 1}}, "web-ui", "k1"};
  // The call returns the action together with a flag that tells whether an existing one was
  // reused.
  auto [first, reused_first] = repo::insert_pending_action_once(publish, "coA");
  EXPECT_FALSE(reused_first);
  EXPECT_EQ(first["status"], "pending");
  auto [second, reused_second] = repo::insert_pending_action_once(publish, "coA");
  EXPECT_TRUE(reused_second);
  EXPECT_EQ(second["id"], first["id"]);
  // Settles the action behind the repository's back. The key is free again, so the third request
  // gets a new row.
  storage::update(pending_action_table(), {{"status", "done"}},
                  storage::Where().eq("id", first["id"]));
  auto [third, reused_third] = repo::insert_pending_action_once(publish, "coA");
  EXPECT_FALSE(reused_third);
  EXPECT_NE(third["id"], first["id"]);
}

TEST_F(RepoPendingActionsTest, NewestFailedSendAndCancellingWhatIsPending) {
  const core::Timestamp t = now();
  // Thirty minutes old, so outside the twenty-minute window used below. The two later failures are
  // newer than the wanted one but differ in type or company, which leaves only the five-minute-old
  // row.
  action("coA", "c1", "send_greeting", "failed", t - std::chrono::minutes(30));
  const int64_t recent =
      action("coA", "c1", "send_greeting", "failed", t - std::chrono::minutes(5));
  action("coA", "c1", "request_resume", "failed", t - std::chrono::minutes(1));
  action("coB", "c1", "send_greeting", "failed", t);
  auto failed = repo::newest_failed_action("c1", {"send_greeting", "send_invite_interview_rpa"},
                                           t - std::chrono::minutes(20), "coA");
  ASSERT_TRUE(failed);
  EXPECT_EQ(json_int(*failed, "id"), recent);
  // The window starts one minute in the future, so even the latest failure is too old and nothing
  // is returned.
  EXPECT_FALSE(
      repo::newest_failed_action("c1", {"send_greeting"}, t + std::chrono::minutes(1), "coA"));

  action("coA", "c2", "send_greeting", "pending", t);
  action("coA", "c2", "request_resume", "pending", t);
  // Already running, so it is not cancelled: of the three coA actions only the two pending ones
  // count.
  action("coA", "c2", "scan_inbound", "running", t);
  action("coB", "c2", "send_greeting", "pending", t);
  EXPECT_EQ(repo::cancel_pending_actions("c2", t, {{"cancelled_reason", "moved"}}, "coA"), 2);
  EXPECT_EQ(storage::count(pending_action_table(),
                           storage::Where().eq("data_id", "c2").eq("status", "pending")),
            1);  // the other company's
  auto cancelled = storage::select(pending_action_table(),
                                   storage::Where().eq("data_id", "c2").eq("status", "cancelled"));
  ASSERT_EQ(cancelled.size(), 2u);
  // The object passed to the cancel call is stored as the action's result, and the time passed in
  // becomes completed_at.
  EXPECT_EQ(cancelled[0]["result_json"], Json({{"cancelled_reason", "moved"}}));
  EXPECT_EQ(cancelled[0]["completed_at"], core::to_stored_text(t));
}

TEST_F(RepoPendingActionsTest, PoolRowAddedOnce) {
  EXPECT_TRUE(repo::add_discovered_to_pool("c1", 7, "张三", "coA"));
  // The pool holds one row per candidate and company. A repeat returns false and changes nothing,
  // so job 7 and the first name are still there below.
  EXPECT_FALSE(repo::add_discovered_to_pool("c1", 8, "李四", "coA"));
  // Neither a job nor a name is required to enter the pool.
  EXPECT_TRUE(repo::add_discovered_to_pool("c1", std::nullopt, nullptr, "coB"));
  auto row = repo::get_pool_row("c1", "coA");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["job_id"], 7);
  EXPECT_EQ((*row)["candidate_name"], "张三");
  EXPECT_EQ((*row)["current_stage"], "discovered");
  EXPECT_TRUE(repo::update_pool_row("c1", {{"attempt_count", 3}}, "coB"));
  // Compared with the row read before the update, so the test does not depend on the column's
  // default value.
  EXPECT_EQ((*repo::get_pool_row("c1", "coA"))["attempt_count"], (*row)["attempt_count"]);
  EXPECT_FALSE(repo::update_pool_row("c9", {{"attempt_count", 1}}, "coA"));
}

// A cancel mark keeps an error text already there and touches only a
// running run (of the given company).
TEST_F(RepoPendingActionsTest, AgentRunCancelMark) {
  // An empty tenant means the run is matched by id alone. The field changed is the expected return
  // value, and error_after is the text expected in the row.
  struct Case {
    const char* status;
    Json error;
    std::optional<std::string> tenant;
    bool changed;
    Json error_after;
  };
  // An empty error text is treated like null and gets the cancel message, while "boom" is kept
  // although that run is cancelled too. The coB row and the finished run must come out unchanged.
  const std::vector<Case> cases = {
      {"running", nullptr, std::nullopt, true, "task cancelled"},
      {"running", "", "coA", true, "task cancelled"},
      {"running", "boom", "coA", true, "boom"},
      {"running", nullptr, "coB", false, nullptr},
      {"done", nullptr, std::nullopt, false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "run" + std::to_string(++n);
    repo::insert_agent_run({{"id", id},
                            {"tenant_id", "coA"},
                            {"trigger", "inbound"},
                            {"status", c.status},
                            {"error_message", c.error}});
    EXPECT_EQ(repo::mark_agent_run_cancelled(id, "task cancelled", c.tenant), c.changed) << id;
    // agent_run_status gives only the status, so the error text is taken from the table.
    auto row = storage::select_one(agent_runs_table(), storage::Where().eq("id", id));
    ASSERT_TRUE(row);
    EXPECT_EQ(*repo::agent_run_status(id), c.changed ? "cancelled" : c.status) << id;
    EXPECT_EQ((*row)["error_message"], c.error_after) << id;
  }
  EXPECT_FALSE(repo::agent_run_status("nope"));
}

}  // namespace
}  // namespace korvana::domains::hr
