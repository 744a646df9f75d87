/*
 * Exercises job storage and the claim that keeps agent runs for one candidate apart. The job tests
 * seed rows with fixed ids, then check title lookup, writes, filters and tenant separation through
 * the repository. The claim tests pass explicit times, so spacing and expiry are checked without
 * waiting. The last test lets two threads compete for the same claim.
 */
#include <atomic>
#include <thread>

#include "src/domains/hr/repository/agent_run_claim.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoJobsTest : public RepoTest {};

TEST_F(RepoJobsTest, TitleLookupTriesExactCleanedNormalisedThenMapping) {
  // Two jobs share a title and differ in owner, so only the preferred owner decides between ids 1
  // and 2. Job 6 below has the same title in another tenant and must not be found.
  seed(jobs_table(), {{"id", 1}, {"title", "Java 工程师"}, {"owner_user_id", 3}});
  seed(jobs_table(), {{"id", 2}, {"title", "Java 工程师"}, {"owner_user_id", 5}});
  seed(jobs_table(), {{"id", 3}, {"title", "产品经理（AI）"}, {"owner_user_id", 5}});
  // Inactive, and also the target of the "运营" mapping below, so both ways of finding it depend on
  // include_inactive.
  seed(jobs_table(), {{"id", 4}, {"title", "运营专员"}, {"is_active", false}});
  seed(jobs_table(), {{"id", 5}, {"title", "数据分析"}});
  seed(jobs_table(), {{"id", 6}, {"title", "Java 工程师"}, {"tenant_id", "other"}});
  seed(job_title_mapping_table(), {{"boss_title", "数分"}, {"job_id", 5}, {"source", "manual"}});
  seed(job_title_mapping_table(), {{"boss_title", "数据岗"}, {"job_id", 5}, {"source", "ai"}});
  // A mapping marked ai_unsure is stored but not followed by the title lookup, although it points
  // at active job 5.
  seed(job_title_mapping_table(),
       {{"boss_title", "大数据"}, {"job_id", 5}, {"source", "ai_unsure"}});
  seed(job_title_mapping_table(), {{"boss_title", "运营"}, {"job_id", 4}, {"source", "manual"}});
  struct Case {
    const char* title;
    std::optional<int64_t> prefer;
    bool include_inactive;
    std::optional<int64_t> expected;
  };
  // For example, " java工程师 " matches "Java 工程师" once case and spaces are ignored, and owner 5 then
  // selects job 2. The row "产品经理ai" prefers owner 3 but finds job 3 of owner 5, so the preference
  // ranks matches and does not filter them.
  for (const Case& c : std::vector<Case>{
           {"Java 工程师", 5, false, 2},
           {"Java 工程师", 3, false, 1},
           {"应聘Java 工程师", 5, false, 2},
           {" java工程师 ", 5, false, 2},
           {"【产品经理】(ai)", std::nullopt, false, 3},
           {"产品经理ai", 3, false, 3},
           {"运营专员", std::nullopt, false, std::nullopt},
           {"运营专员", std::nullopt, true, 4},
           {"数分", std::nullopt, false, 5},
           {"数据岗", std::nullopt, false, 5},
           {"大数据", std::nullopt, false, std::nullopt},
           {"运营", std::nullopt, false, std::nullopt},
           {"运营", std::nullopt, true, 4},
           {"", std::nullopt, false, std::nullopt},
       }) {
    // Some titles appear twice and differ only in the inactive flag, so the flag is part of the
    // trace.
    SCOPED_TRACE(std::string(c.title) + (c.include_inactive ? " (inactive too)" : ""));
    auto job = repo::find_job_by_title(c.title, {}, c.prefer, c.include_inactive);
    // Presence is asserted first; with both sides known to agree, reading c.expected inside the
    // branch is valid.
    ASSERT_EQ(job.has_value(), c.expected.has_value());
    if (job) {
      EXPECT_EQ((*job)["id"], *c.expected);
    }
  }
  auto mapping = repo::get_title_mapping("大数据");
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->source, "ai_unsure");
  // Raising the source from ai_unsure to ai makes the same title resolve to job 5. The count of 1
  // shows that the existing mapping was replaced and no second one added.
  repo::upsert_title_mapping("大数据", 5, 0.95, "ai", "同义");
  EXPECT_EQ((*repo::find_job_by_title("大数据"))["id"], 5);
  EXPECT_EQ(storage::count(job_title_mapping_table(), storage::Where().eq("boss_title", "大数据")),
            1);
}

TEST_F(RepoJobsTest, WritesConvertJsonAndCarryOwnerToCandidates) {
  // The unknown key is tolerated, and the empty dimension_weights object reads back as null, not
  // as an empty object.
  int64_t id = repo::upsert_job({{"title", "销售"},
                                 {"keywords", Json::array({"B2B", "外语"})},
                                 {"dimension_weights", Json::object()},
                                 {"owner_user_id", 3},
                                 {"unknown_key", 1}});
  auto job = repo::get_job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["keywords"], Json::array({"B2B", "外语"}));
  EXPECT_TRUE((*job)["dimension_weights"].is_null());
  EXPECT_EQ((*job)["is_active"], true);
  EXPECT_TRUE((*job)["created_at"].is_string());

  try {
    // upsert_job refuses an id it cannot find in the tenant and does not insert it. The message is
    // compared word for word, so changing its text breaks this test.
    repo::upsert_job({{"id", 777}, {"title", "x"}});
    FAIL() << "expected a refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "岗位 777 不存在或不属于当前租户");
  }
  // The sync variant accepts the same unknown id, creates the job under it and keeps the caller's
  // updated_at.
  EXPECT_EQ(repo::upsert_job_sync({{"id", 777},
                                   {"title", "镜像"},
                                   {"supplement_profile", Json::object()},
                                   {"updated_at", "2026-01-02T03:04:05"}}),
            777);
  EXPECT_EQ((*repo::get_job(777))["updated_at"], "2026-01-02T03:04:05");

  // c0 and c1 belong to owner 3 and c2 has no owner, so the owner change is tried on both kinds of
  // candidate.
  for (int i = 0; i < 3; ++i) {
    seed(candidates_table(), {{"data_id", "c" + std::to_string(i)},
                              {"job_id", id},
                              {"owner_user_id", i == 2 ? Json(nullptr) : Json(3)}});
  }
  seed(candidates_table(),
       {{"data_id", "elsewhere"}, {"job_id", id}, {"owner_user_id", 3}, {"tenant_id", "other"}});
  // The new owner reaches c0, c1 and c2, hence 3. The candidate seeded in the other tenant has the
  // same job_id and would make it 4.
  EXPECT_TRUE(repo::update_job(id, {{"owner_user_id", 5}}));
  EXPECT_EQ(storage::count(candidates_table(), storage::Where().eq("owner_user_id", 5)), 3);
  // Clearing the job's owner is not passed on: the three candidates stay with owner 5.
  EXPECT_TRUE(repo::update_job(id, {{"owner_user_id", nullptr}}));
  EXPECT_EQ(storage::count(candidates_table(), storage::Where().eq("owner_user_id", 5)), 3);
  EXPECT_FALSE(repo::update_job(id, Json::object()));
  EXPECT_FALSE(repo::update_job(999, {{"title", "x"}}));

  // The caller owns this cache, and an answer held in it is not refreshed when the job changes
  // later. Job 50 is remembered as inactive, so the cached call goes on saying false after the
  // update, while the call without a cache sees true.
  std::map<int64_t, bool> cache;
  seed(jobs_table(), {{"id", 50}, {"title", "停招"}, {"is_active", false}});
  EXPECT_FALSE(repo::is_job_active(50, {}, &cache));
  EXPECT_TRUE(repo::is_job_active(51, {}, &cache));  // deleted or never there
  EXPECT_TRUE(repo::is_job_active(std::nullopt));
  repo::update_job(50, {{"is_active", true}});
  EXPECT_FALSE(repo::is_job_active(50, {}, &cache));  // answered from the cache
  EXPECT_TRUE(repo::is_job_active(50));
}

TEST_F(RepoJobsTest, ListsFilterByFlagsAndMissingRowsAnswerEmpty) {
  seed(jobs_table(), {{"id", 1}, {"title", "a"}, {"boss_part_time_job_id", "pt-1"}});
  seed(jobs_table(), {{"id", 2}, {"title", "b"}, {"scan_enabled", true}});
  // Fails both the active and the auto-collect filter, which is why either one alone leaves jobs 2
  // and 1.
  seed(jobs_table(), {{"id", 3}, {"title", "c"}, {"is_active", false}, {"auto_collect", false}});
  seed(jobs_table(), {{"id", 4}, {"title", "d"}, {"tenant_id", "other"}});
  // Reduces jobs to their ids in list order, so the comparisons below check the order, newest id
  // first, as well as the selection.
  auto ids = [](const std::vector<Json>& jobs) {
    std::vector<int64_t> out;
    for (const auto& j : jobs) out.push_back(json_int(j, "id"));
    return out;
  };
  EXPECT_EQ(ids(repo::list_jobs()), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(ids(repo::list_jobs({.only_active = true})), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(ids(repo::list_jobs({.only_auto_collect = true})), (std::vector<int64_t>{2, 1}));
  // Filters combine: jobs 1 and 2 are active, but only job 2 has scanning enabled.
  EXPECT_EQ(ids(repo::list_jobs({.only_active = true, .only_scan_enabled = true})),
            (std::vector<int64_t>{2}));
  EXPECT_EQ(repo::active_jobs_count(), 2);
  EXPECT_EQ(json_int(*repo::find_job_by_part_time_id("pt-1"), "id"), 1);
  repo::delete_job(1);
  repo::delete_job(4);  // another tenant's job stays
  EXPECT_EQ(repo::active_jobs_count(), 1);
  EXPECT_EQ(repo::active_jobs_count("other"), 1);

  struct Case {
    const char* what;
    bool empty;
  };
  // The lookups run while this list is built, after the deletes above, so job 1 and its part-time
  // id are already gone. The empty part-time id must match nothing, even though jobs 2 and 3 were
  // seeded without one.
  for (const Case& c : std::vector<Case>{
           {"job", !repo::get_job(1)},
           {"other tenant's job", !repo::get_job(4)},
           {"part-time id", !repo::find_job_by_part_time_id("pt-1")},
           {"empty part-time id", !repo::find_job_by_part_time_id("")},
           {"title mapping", !repo::get_title_mapping("无")},
           {"jobs of an empty tenant", repo::list_jobs({}, "nobody").empty()},
       }) {
    EXPECT_TRUE(c.empty) << c.what;
  }
}

TEST_F(RepoJobsTest, ClaimSpacesRunsAndLapsesStaleOnes) {
  const core::Timestamp t0 = core::make_timestamp(2026, 12, 14, 4, 0);
  auto s = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  // A candidate without a pool row has nothing to hold a claim, so the run is allowed. An empty
  // tenant is an error, not a fallback to the default one.
  EXPECT_TRUE(repo::claim_agent_run("none", "default", 30, 900, t0));  // no pool row
  EXPECT_THROW(repo::claim_agent_run("c", ""), std::invalid_argument);

  seed(candidate_work_pool_table(), {{"data_id", "c"}});
  // The two numbers are seconds: 30 is the gap required after a release, 900 the age at which an
  // unreleased claim lapses. Ten minutes in, the claim is therefore still held.
  EXPECT_TRUE(repo::claim_agent_run("c", "default", 30, 900, s(0)));
  EXPECT_FALSE(repo::claim_agent_run("c", "default", 30, 900, s(10)));
  EXPECT_FALSE(repo::claim_agent_run("c", "default", 30, 900, s(600)));  // still in flight
  EXPECT_TRUE(repo::claim_agent_run("c", "other", 30, 900, s(600)));     // no row in that tenant
  // The release at 700 starts the 30-second gap: 729 is one second short, 731 is past it.
  repo::release_agent_run("c", "default", s(700));
  EXPECT_FALSE(repo::claim_agent_run("c", "default", 30, 900, s(729)));
  EXPECT_TRUE(repo::claim_agent_run("c", "default", 30, 900, s(731)));
  // A run that died: its claim lapses after the stale time.
  EXPECT_FALSE(repo::claim_agent_run("c", "default", 30, 900, s(731 + 899)));
  EXPECT_TRUE(repo::claim_agent_run("c", "default", 30, 900, s(731 + 1000)));
}

TEST_F(RepoJobsTest, OneOfManySimultaneousClaimersWins) {
  // The row must exist before the race, because without a pool row the claim succeeds for
  // everyone.
  seed(candidate_work_pool_table(), {{"data_id", "race"}, {"tenant_id", "acme"}});
  std::atomic<int> won{0};
  // Holds both threads back until they have been created, so that their attempts overlap as far as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // Two threads with 20 tries each make 40 attempts. Nobody releases the claim, so retries by
      // the winner must fail as well.
      for (int k = 0; k < 20; ++k)
        if (repo::claim_agent_run("race", "acme")) ++won;
    });
  }
  go = true;
  // Joining comes before the count is read, and also before the locals that the threads use by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

}  // namespace
}  // namespace korvana::domains::hr
