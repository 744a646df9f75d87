// The clients' batches wait as queued runs: the company's bound (a batch
// fits whole or is refused whole), the pool that works them (a few per
// owner at once), cancelling a queued run, and a restart.
#include "src/agent_service/batch_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/agent_service/batch_intake.hpp"
#include "src/domains/hr/repository/agent_run_claim.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/agent_service/agent_service_fixture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::agent_service {
namespace {

namespace repo = domains::hr::repo;

// A runner that records the runs and holds each until released, counting
// how many ran at once per owner.
class HeldRuns {
 public:
  void run(const CandidateRunRequest& r) {
    std::unique_lock lock(mu_);
    const int64_t owner = r.boss_account_owner_user_id.value_or(0);
    started_.push_back(json_str(r.candidate, "data_id"));
    peak_[owner] = std::max(peak_[owner], ++now_[owner]);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --now_[owner];
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_started(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testing::scaled(testing::kHangGuard),
                             [&] { return started_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int peak(int64_t owner) {
    std::lock_guard lock(mu_);
    return peak_[owner];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> started_;
  std::map<int64_t, int> now_;
  std::map<int64_t, int> peak_;
};

class BatchQueueTest : public testing::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    runner_.emplace([this](const CandidateRunRequest& r) { held_.run(r); });
  }
  void TearDown() override {
    held_.open();
    EXPECT_TRUE(wait_batch_workers_idle(testing::scaled(testing::kHangGuard)));
    runner_.reset();
    AgentServiceTest::TearDown();
  }
  CandidateBatch batch_of(const std::string& tenant, int64_t owner, int n,
                          const std::string& prefix) {
    CandidateBatch b;
    b.tenant_id = tenant;
    b.owner_user_id = owner;
    for (int i = 0; i < n; ++i)
      b.candidates.push_back(
          {{"data_id", prefix + std::to_string(i)}, {"name", "张三"}, {"preview", "在吗"}});
    return b;
  }
  int64_t with_status(const std::string& tenant, const std::string& status) {
    return storage::count(domains::hr::agent_runs_table(),
                          storage::Where().eq("tenant_id", tenant).eq("status", status));
  }

  HeldRuns held_;
  std::optional<ScopedBatchRunner> runner_;
};

TEST_F(BatchQueueTest, ABatchFitsTheCompanysQueueWholeOrIsRefusedWhole) {
  env().set("AGENT_BATCH_QUEUE_PER_COMPANY", "6");
  env().set("AGENT_SPAWN_CONCURRENCY_PER_OWNER", "2");
  const BatchOutcome first = process_candidate_batch(batch_of("acme", 12, 5, "a"));
  EXPECT_EQ(first.spawned, 5);
  EXPECT_EQ(first.agent_run_ids.size(), 5u);
  EXPECT_EQ(first.to_json()["ok"], true);
  // Two run, three wait in the queue.
  ASSERT_TRUE(held_.wait_started(2));
  EXPECT_EQ(with_status("acme", "queued"), 3);
  // 3 queued + 4 > 6: nothing of the batch is written, not even its
  // candidates.
  try {
    process_candidate_batch(batch_of("acme", 12, 4, "b"));
    ADD_FAILURE() << "the batch was taken";
  } catch (const BatchQueueFull& e) {
    EXPECT_EQ(std::string(e.what()), "批量处理队列已满（6），请稍后再提交");
  }
  EXPECT_EQ(with_status("acme", "queued"), 3);
  EXPECT_FALSE(storage::select_one(domains::hr::candidates_table(),
                                   storage::Where().eq("tenant_id", "acme").eq("data_id", "b0")));
  // 3 + 3 fits exactly; another company has its own queue.
  EXPECT_EQ(process_candidate_batch(batch_of("acme", 12, 3, "c")).spawned, 3);
  EXPECT_EQ(process_candidate_batch(batch_of("globex", 40, 6, "g")).spawned, 6);
  // Each run row is listed with its candidate while it waits.
  const Json queued = *storage::select_one(
      domains::hr::agent_runs_table(),
      storage::Where().eq("id", first.agent_run_ids.back()));
  EXPECT_EQ(queued["data_id"], "a4");
  EXPECT_EQ(queued["trigger"], "boss_poll_remote");
}

TEST_F(BatchQueueTest, EachOwnerRunsAFewAtOnceAndEveryQueuedRunIsWorked) {
  env().set("AGENT_SPAWN_CONCURRENCY_PER_OWNER", "2");
  process_candidate_batch(batch_of("acme", 12, 10, "p"));
  process_candidate_batch(batch_of("acme", 13, 3, "q"));
  process_candidate_batch(batch_of("globex", 12, 3, "r"));
  // Two of each owner of each company start; the rest wait.
  ASSERT_TRUE(held_.wait_started(6));
  EXPECT_EQ(with_status("acme", "queued"), 8 + 1);
  held_.open();
  ASSERT_TRUE(wait_batch_workers_idle(testing::scaled(testing::kHangGuard)));
  const std::vector<std::string> started = held_.started();
  EXPECT_EQ(started.size(), 16u);
  EXPECT_EQ(std::set<std::string>(started.begin(), started.end()).size(), 16u);
  EXPECT_EQ(held_.peak(12), 2 + 2);  // acme's and globex's owner 12, two each
  EXPECT_EQ(held_.peak(13), 2);
  EXPECT_EQ(with_status("acme", "queued"), 0);
}

TEST_F(BatchQueueTest, ACancelledQueuedRunNeverStarts) {
  env().set("AGENT_SPAWN_CONCURRENCY_PER_OWNER", "1");
  const BatchOutcome out = process_candidate_batch(batch_of("acme", 12, 3, "x"));
  ASSERT_TRUE(held_.wait_started(1));
  ASSERT_TRUE(repo::mark_agent_run_cancelled(out.agent_run_ids[2], "cancelled by HR", "acme"));
  held_.open();
  ASSERT_TRUE(wait_batch_workers_idle(testing::scaled(testing::kHangGuard)));
  EXPECT_EQ(held_.started(), (std::vector<std::string>{"x0", "x1"}));
  EXPECT_EQ(repo::agent_run_status(out.agent_run_ids[2]), "cancelled");
}

// Rows left queued by an earlier process are worked after a restart, and
// a work-pool claim its runs left is released at start-up.
TEST_F(BatchQueueTest, QueuedRunsAreWorkedAfterARestartAndOldClaimsReleased) {
  seed(domains::hr::candidate_work_pool_table(),
       {{"tenant_id", "acme"},
        {"data_id", "held"},
        {"agent_run_inflight_since", core::to_stored_text(now() - std::chrono::minutes(3))}});
  for (int i = 0; i < 3; ++i)
    repo::insert_agent_run(
        {{"id", "old" + std::to_string(i)},
         {"tenant_id", "acme"},
         {"trigger", "boss_poll_remote"},
         {"status", "queued"},
         {"owner_user_id", 12},
         {"data_id", "o" + std::to_string(i)},
         {"queued_request",
          {{"candidate", {{"data_id", "o" + std::to_string(i)}}}, {"owner_user_id", 12},
           {"boss_account_owner_user_id", 12}, {"trigger", "boss_poll_remote"}}}});
  EXPECT_EQ(repo::release_agent_run_claims_before(now()), 1);
  EXPECT_TRUE(repo::claim_agent_run("held", "acme", 0));
  held_.open();
  resume_batch_queue();
  ASSERT_TRUE(held_.wait_started(3));
  ASSERT_TRUE(wait_batch_workers_idle(testing::scaled(testing::kHangGuard)));
  std::vector<std::string> started = held_.started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"o0", "o1", "o2"}));
}

}  // namespace
}  // namespace korvana::agent_service
