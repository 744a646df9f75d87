/*
 * Seeds jobs, candidates and pool rows, runs the two dispatchers once and reads the rows they add
 * to the pending-action table. The pool dispatcher turns due rows into process_one_candidate
 * actions in order of tier; the close dispatcher turns unsuitable or lately closed candidates into
 * send_rejection actions. Both recognise earlier work by an idempotency key made of a prefix, the
 * tenant and the candidate. Tests move now_ forward to cross the time windows, and stop flags are
 * cleared after each test so that they cannot hold back a later one.
 */
#include "src/domains/hr/services/pool_dispatch.hpp"

#include <gtest/gtest.h>

#include "src/domains/hr/tables/core_tables.hpp"
#include "src/events/remote_flags.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/domains/statement_probe.hpp"

namespace korvana::domains::hr {
namespace {

using namespace std::chrono_literals;

class PoolDispatchTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // Job 1 has an owner, job 2 has none and job 3 belongs to the other tenant, so the job id
    // passed to the helpers decides whether a row can be dispatched. Ids 1 and 2 go with t1, 3
    // with t2.
    seed(jobs_table(), {{"id", 1}, {"tenant_id", "t1"}, {"title", "Java"}, {"owner_user_id", 7}});
    seed(jobs_table(), {{"id", 2}, {"tenant_id", "t1"}, {"title", "Go"}});
    seed(jobs_table(), {{"id", 3}, {"tenant_id", "t2"}, {"title", "PM"}, {"owner_user_id", 8}});
  }
  void TearDown() override {
    events::clear_stop("t1");
    events::clear_stop("t2");
    RepoTest::TearDown();
  }
  // A candidate with its interaction and pool row.
  void candidate(const std::string& id, int64_t job, const Json& pool, const Json& inter = {},
                 const std::string& tenant = "t1") {
    seed(candidates_table(), {{"tenant_id", tenant},
                              {"data_id", id},
                              {"name", "N" + id},
                              {"job", "岗位" + id},
                              {"job_id", job}});
    Json i = {{"tenant_id", tenant}, {"data_id", id}, {"job_id", job}};
    // The default for inter is a null value, not an empty object, hence the check. update
    // overwrites the columns set above, so a test can replace them as well as add others.
    if (inter.is_object()) i.update(inter);
    seed(interactions_table(), i);
    Json p = {{"tenant_id", tenant}, {"data_id", id}, {"job_id", job}};
    p.update(pool);
    seed(candidate_work_pool_table(), p);
  }
  void greet(const std::string& id, int64_t job, const std::string& tier, double score = 0,
             const std::string& tenant = "t1") {
    candidate(
        id, job,
        {{"next_action", "send_greeting"}, {"priority_tier", tier}, {"priority_score", score}}, {},
        tenant);
  }
  std::vector<Json> actions(const std::string& type) {
    storage::SelectOptions o;
    // Ids rise in order of insertion, so the result shows the order of dispatch.
    o.order_by = "id";
    return storage::select(pending_action_table(), storage::Where().eq("action_type", type), o);
  }
  // Only the key ties such a row to a candidate: data_id and action_type are filler, so a skip
  // proves that the lookup goes by key, and actions() does not pick the row up when asked for a
  // dispatched type.
  void open_action(const std::string& key, const std::string& status, core::Timestamp at) {
    seed(pending_action_table(), {{"tenant_id", "t1"},
                                  {"data_id", "x"},
                                  {"action_type", "x"},
                                  {"status", status},
                                  {"idempotency_key", key},
                                  {"requested_at", core::to_stored_text(at)}});
  }
};

TEST_F(PoolDispatchTest, TierPrioritiesAndPayload) {
  EXPECT_EQ(services::pool_tier_priority("P2"), 50);
  // A tier without a priority of its own gets 100, behind P0 (10) and P2 (50).
  EXPECT_EQ(services::pool_tier_priority("P9"), 100);
  EXPECT_EQ(services::run_pool_dispatch_once(),
            (Json{{"ok", true}, {"dispatched", 0}, {"candidates_considered", 0}}));
  greet("a", 1, "P2");
  greet("b", 1, "P0");
  greet("c", 2, "P1");  // the job has no owner
  // The row without an owner is counted as skipped but not as considered, hence 2 and not 3. b
  // comes first although it was seeded after a, since P0 goes before P2.
  Json r = services::run_pool_dispatch_once();
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"dispatched", 2},
                     {"skipped_duplicate", 0},
                     {"skipped_no_owner", 1},
                     {"candidates_considered", 2}}));
  auto rows = actions("process_one_candidate");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["data_id"], "b");
  EXPECT_EQ(rows[0]["priority"], 10);
  EXPECT_EQ(rows[1]["priority"], 50);
  EXPECT_EQ(rows[1]["idempotency_key"], "pool_dispatch:t1:a");
  EXPECT_EQ(rows[1]["requested_by"], "pool_dispatcher");
  EXPECT_EQ(dump_http(rows[1]["payload_json"]),
            R"({"candidate_name":"Na","job_title":"岗位a","boss_account_owner_user_id":7,)"
            R"("__pool_dispatch":true,"__pool_tier":"P2","__pool_next_action":"send_greeting"})");
  // Open or done within 24 hours: not again.
  EXPECT_EQ(services::run_pool_dispatch_once()["dispatched"], 0);
}

TEST_F(PoolDispatchTest, DeduplicationWindowFailuresAndStopFlags) {
  greet("a", 1, "P1");
  greet("b", 1, "P1");
  greet("c", 3, "P1", 0, "t2");
  // A failed action does not block a new one for the same key, while a done one does for 24 hours.
  open_action("pool_dispatch:t1:a", "failed", now());
  open_action("pool_dispatch:t1:b", "done", now() - 23h);
  events::request_stop("t2");
  Json r = services::run_pool_dispatch_once();
  EXPECT_EQ(r["dispatched"], 1);  // a again (its action failed); b done recently; t2 stopped
  EXPECT_EQ(r["skipped_duplicate"], 1);
  EXPECT_EQ(actions("process_one_candidate")[0]["data_id"], "a");
  events::clear_stop("t2");
  now_ += 2h;  // b's action is now older than 24 hours
  Json later = services::run_pool_dispatch_once();
  // These are b, whose action is now 25 hours old, and c, whose tenant is no longer stopped. a
  // stays out because the first run gave it an action only 2 hours ago.
  EXPECT_EQ(later["dispatched"], 2);
}

TEST_F(PoolDispatchTest, BlockedRowsDoNotHoldThePlacesOfDispatchableOnes) {
  // The 24 rows seeded here all outrank the single P4 row: the blocked ones score from 100 down to
  // 89, the ownerless ones 50. A limit applied before the checks could fill up with them and not
  // reach "late".
  for (int i = 0; i < 12; ++i) {
    std::string id = "top" + std::to_string(i);
    greet(id, 1, "P0", 100 - i);
    open_action("pool_dispatch:t1:" + id, "running", now());
  }
  for (int i = 0; i < 12; ++i) greet("noowner" + std::to_string(i), 2, "P0", 50);
  greet("late", 1, "P4");
  Json r = services::run_pool_dispatch_once();
  EXPECT_EQ(r["dispatched"], 1);
  EXPECT_EQ(r["skipped_duplicate"], 12);
  EXPECT_EQ(r["skipped_no_owner"], 12);
  EXPECT_EQ(actions("process_one_candidate").back()["data_id"], "late");

  // The close dispatcher likewise passes over whitelisted and open rows.
  for (int i = 0; i < 35; ++i) {
    // A hiring decision by HR overrides strong_no, and it is recognised despite the blanks and the
    // capital letter. These 35 rows must not crowd out z.
    candidate("hire" + std::to_string(i), 1, {{"next_action", "close"}},
              {{"ai_recommendation", "strong_no"},
               {"status", "evaluated"},
               {"hr_final_decision", " Hire "}});
  }
  candidate("z", 1, {{"next_action", "close"}, {"priority_tier", "P4"}},
            {{"ai_recommendation", "no"}, {"status", "screening_fail"}});
  EXPECT_EQ(services::run_close_dispatch_once()["dispatched"], 1);
}

TEST_F(PoolDispatchTest, CloseDispatcherQualifiesByRecommendationAndStatus) {
  // neutral is not enough by itself: with status evaluated the candidate is rejected, with replied
  // not.
  candidate("n1", 1, {{"next_action", "close"}},
            {{"ai_recommendation", "neutral"}, {"status", "evaluated"}});
  candidate("n2", 1, {{"next_action", "close"}},
            {{"ai_recommendation", "neutral"}, {"status", "replied"}});
  candidate("n3", 1, {{"next_action", "close"}, {"ai_recommendation", "YES"}},
            {{"ai_recommendation", "no"}, {"status", "evaluated"}});  // the pool's word wins
  // m1 has no recommendation; it qualifies through a close 47 hours ago and the stored text. m2 is
  // left out at 49 hours, although its recommendation is no.
  candidate("m1", 1,
            {{"current_stage", "closed"}, {"closed_at", core::to_stored_text(now() - 47h)}},
            {{"status", "new"}, {"rejection_text", "[自动关闭·未发拒绝消息] 画像不通过"}});
  candidate("m2", 1,
            {{"current_stage", "closed"}, {"closed_at", core::to_stored_text(now() - 49h)}},
            {{"ai_recommendation", "no"}, {"status", "rejected"}});
  candidate(
      "k1", 1, {{"next_action", "close"}, {"ai_score", 41.5}},
      {{"ai_recommendation", "strong_no"}, {"status", "rejected"}, {"rejection_text", "已有的话"}});
  candidate("p1", 3, {{"next_action", "close"}},
            {{"ai_recommendation", "no"}, {"status", "closed"}, {"hr_final_decision", "pending"}},
            "t2");
  Json r = services::run_close_dispatch_once();
  EXPECT_EQ(r["dispatched"], 3);
  std::set<std::string> sent;
  for (const Json& a : actions("send_rejection")) sent.insert(a["data_id"]);
  EXPECT_EQ(sent, (std::set<std::string>{"n1", "m1", "k1"}));

  Json k1 = storage::select(pending_action_table(), storage::Where().eq("data_id", "k1"))[0];
  EXPECT_EQ(k1["priority"], 20);
  EXPECT_EQ(k1["idempotency_key"], "send_rejection:t1:k1");
  // The payload carries the generated text even for k1, whose own stored rejection text stays
  // unchanged in its interaction row.
  const std::string text = services::close_rejection_text("Nk1", "岗位k1");
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(text.rfind("Nk1您好，感谢您对「岗位k1」岗位的关注与投递。", 0), 0u);
  EXPECT_EQ(k1["payload_json"]["text"], text);
  EXPECT_EQ(k1["payload_json"]["__ai_score"], 41.5);
  EXPECT_EQ(k1["payload_json"]["__ai_recommendation"], "strong_no");
  // A stored rejection text stays; an empty one is filled in.
  auto inter = [&](const std::string& id) {
    return storage::select(interactions_table(), storage::Where().eq("data_id", id))[0];
  };
  EXPECT_EQ(inter("k1")["rejection_text"], "已有的话");
  EXPECT_EQ(inter("n1")["rejection_text"], services::close_rejection_text("Nn1", "岗位n1"));
  // At most one rejection per candidate, whatever the time.
  now_ += 72h;
  EXPECT_EQ(services::run_close_dispatch_once()["dispatched"], 0);
}

// An idle server runs both dispatchers every minute over every company:
// they read the rows due for an action and those closed lately, however
// many candidates the pool holds. Counted in SQLite's own steps (every row
// and index entry visited costs some), for a pool of n and of 10n, two
// companies, the same few rows due in each.
TEST_F(PoolDispatchTest, TheMinutesDispatchersReadTheRowsDueNotTheWholePool) {
  struct Job {
    const char* name;
    Json (*run)();
    const char* dispatched_type;
  };
  const Job jobs[] = {{"pool dispatch", services::run_pool_dispatch_once, "process_one_candidate"},
                      {"close dispatch", services::run_close_dispatch_once, "send_rejection"}};
  const Json rejected = {{"status", "evaluated"}, {"ai_recommendation", "no"}};
  // Captured by reference and kept between calls, so settle_to(400) adds only 360 pairs to the 40
  // already there.
  int seeded = 0;
  // Settled candidates up to `n` in each company: in the pool, nothing due,
  // some closed long ago.
  const auto settle_to = [&](int n) {
    for (; seeded < n; ++seeded) {
      const std::string id = "s" + std::to_string(seeded);
      // Every fifth row is closed at a date long past, so a dispatcher that read closed rows
      // without a bound on closed_at would take more steps as the pool grows.
      candidate(id, 1, {{"current_stage", seeded % 5 ? "discovered" : "closed"},
                        {"closed_at", "2026-01-01 00:00:00"}});
      candidate(id + "-t2", 3, {{"current_stage", "greeted"}}, {}, "t2");
    }
  };
  struct Run {
    int64_t steps;
    Json result;
  };
  const auto measure = [&](const Job& job) {
    // The same rows due each time: the actions and the texts a run adds go
    // again.
    storage::remove(pending_action_table(), storage::Where());
    for (const char* id : {"close-a", "close-b"})
      storage::update(interactions_table(), {{"rejection_text", nullptr}},
                      storage::Where().eq("data_id", id));
    // Created after the clean-up, so that those statements are not counted.
    testing::StatementProbe probe;
    Json result = job.run();
    // The reads (the writes for the rows due are the same few either way).
    int64_t steps = 0;
    for (const auto& r : probe.runs())
      if (r.sql.starts_with("SELECT") || r.sql.starts_with("WITH")) steps += r.steps;
    return Run{steps, result};
  };
  // Each dispatcher finds one due row in each company: due-a and due-b for the pool, close-a
  // through its next_action and close-b through its fresh closing time.
  greet("due-a", 1, "P1");
  greet("due-b", 3, "P0", 0, "t2");
  candidate("close-a", 1, {{"next_action", "close"}}, rejected);
  candidate("close-b", 3, {{"current_stage", "closed"}, {"closed_at", core::to_stored_text(now())}},
            rejected, "t2");
  settle_to(40);
  std::vector<Run> few;
  for (const Job& job : jobs) few.push_back(measure(job));
  settle_to(400);
  for (size_t j = 0; j < std::size(jobs); ++j) {
    SCOPED_TRACE(jobs[j].name);
    const Run many = measure(jobs[j]);
    EXPECT_EQ(many.result, few[j].result);
    EXPECT_EQ(many.result["dispatched"], 2);
    EXPECT_EQ(actions(jobs[j].dispatched_type).size(), 2u);
    // Guards the equality below, which would also hold if the probe had recorded nothing.
    EXPECT_GT(few[j].steps, 0);
    // Exactly equal, not merely close: ten times the settled rows must not cost a single extra
    // step.
    EXPECT_EQ(many.steps, few[j].steps);
  }
}

}  // namespace
}  // namespace korvana::domains::hr
