/*
 * Feeds small candidate batches to process_candidate_batch and checks the outcome counts, the rows
 * written, the alert, the log and the run requests. A test seeds the rows that should gate or move
 * a candidate, calls the fixture's run(), then reads the result back through repo and storage.
 * run() fixes the tenant, owner and account and passes a spawner that stores each request in
 * spawned_, so no agent run starts here. Requests pile up in spawned_ within a test, so the tests
 * that loop over cases clear it before each run.
 */
#include "src/agent_service/batch_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/agent_service/trigger_hints.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/events/event_bus.hpp"
#include "tests/agent_service/agent_service_fixture.hpp"

namespace korvana::agent_service {
namespace {

namespace repo = domains::hr::repo;

class BatchIntakeTest : public testing::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    // Tests use the id that seed returns, not a literal. The screening question matters too: a job
    // without one lets screening_sent pass by itself, as ScreeningWithoutQuestionsPasses shows.
    job7_ = seed(domains::hr::jobs_table(),
                 {{"tenant_id", "acme"}, {"title", "招聘专员"}, {"screening_q1", "能出差吗"}});
  }
  // Runs the batch with a spawner that only records what would start.
  BatchOutcome run(std::vector<Json> candidates, Json target_jobs = Json::array(),
                  std::function<bool(const Json&)> may_update = {}) {
    CandidateBatch batch;
    // Stays empty unless a test passes a predicate, which CandidatesOfOthersAreSkippedUntouched
    // does.
    batch.may_update = std::move(may_update);
    batch.tenant_id = "acme";
    // This owner must come back on new candidate rows and in both owner fields of a run request,
    // so the 12 in the expectations below is this value.
    batch.owner_user_id = 12;
    batch.boss_account_id = 3;
    batch.target_jobs = std::move(target_jobs);
    batch.candidates = std::move(candidates);
    return process_candidate_batch(batch,
                                   [this](const CandidateRunRequest& r) { spawned_.push_back(r); });
  }
  // A missing interaction gives an empty string, so a comparison with an expected status fails
  // cleanly instead of dereferencing nothing.
  std::string status_of(const std::string& data_id) {
    auto row = repo::get_interaction(data_id, "acme");
    return row ? json_str(*row, "status") : "";
  }
  // Seeds a failed action whose requested_at lies minutes_ago before the fixture's now(), which
  // lets a case place it inside or outside the recent window.
  void failed_action(const std::string& data_id, const std::string& type, const Json& result,
                     int minutes_ago) {
    seed(domains::hr::pending_action_table(),
         {{"tenant_id", "acme"},
          {"data_id", data_id},
          {"action_type", type},
          {"status", "failed"},
          {"requested_at", core::to_stored_text(now() - std::chrono::minutes(minutes_ago))},
          {"result_json", dump_stored(result)}});
  }

  int64_t job7_ = 0;
  // Not emptied by run(): a second call in the same test adds to what the first one left.
  std::vector<CandidateRunRequest> spawned_;
};

// Text counts as the candidate's own unless it is blank, carries the delivered mark or is one of
// the platform's status notes. The delivered case holds a normal greeting after the mark, so the
// mark alone decides it.
TEST(BatchIntake, CandidateInboundPreview) {
  struct Case {
    const char* preview;
    bool inbound;
  };
  for (const Case& c :
       {Case{"你好，请问还招人吗", true}, Case{"   ", false}, Case{"[送达] 您好", false},
        Case{"简历请求已发送", false}, Case{"对方已接受了面试邀请", false},
        Case{"由于对方长时间未处理您的面试邀请，已失效", false}}) {
    SCOPED_TRACE(c.preview);
    EXPECT_EQ(is_candidate_inbound(c.preview), c.inbound);
  }
}

// Gating stops the run but not the record: both candidates are skipped, yet each must still get a
// candidate row and a work-pool row at stage discovered.
TEST_F(BatchIntakeTest, EveryCandidateIsRecordedAndGatedOnesSkipped) {
  seed_interaction("human", {{"status", "needs_human_followup"}});
  seed_interaction("rejected", {{"status", "hard_filter_rejected"}});
  const BatchOutcome out = run({{{"data_id", "human"}, {"name", "甲"}},
                                {{"data_id", "rejected"}, {"name", "乙"}, {"job_id", job7_}}});
  // Comparing the whole object pins the reply's shape as well, so an added or renamed key fails
  // here.
  EXPECT_EQ(out.to_json(),
            (Json{{"ok", true}, {"agent_run_ids", Json::array()}, {"spawned", 0}, {"skipped", 2}}));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(run_rows().empty());
  for (const char* id : {"human", "rejected"}) {
    auto cand = repo::get_candidate(id, "acme");
    // Stops the test before the dereferences below if the row is missing.
    ASSERT_TRUE(cand) << id;
    EXPECT_EQ((*cand)["source"], "boss");
    EXPECT_EQ((*cand)["owner_user_id"], 12);
    auto pool = storage::select_one(domains::hr::candidate_work_pool_table(),
                                    storage::Where().eq("data_id", id).eq("tenant_id", "acme"));
    ASSERT_TRUE(pool) << id;
    EXPECT_EQ((*pool)["current_stage"], "discovered");
  }
}

TEST_F(BatchIntakeTest, SpawnedRunsCarryTheBatchAndTheInboundHint) {
  // The first entry has no numeric id and the second uses job_id where other tests use id. The
  // default job must therefore be found by passing over the first entry and accepting either key.
  const Json jobs =
      Json::array({Json{{"id", "x"}}, Json{{"job_id", job7_}, {"title", "招聘专员"}}});
  const BatchOutcome out = run({{{"data_id", "c1"}, {"name", "张三"}, {"preview", "在吗"}}}, jobs);
  ASSERT_EQ(out.spawned, 1);
  ASSERT_EQ(spawned_.size(), 1u);
  const CandidateRunRequest& r = spawned_[0];
  // The id reported to the caller and the id handed to the spawner must be the same, or the caller
  // could not find the run it was told about.
  EXPECT_EQ(out.agent_run_ids, std::vector<std::string>{r.agent_run_id});
  EXPECT_EQ(r.agent_run_id.size(), 16u);
  EXPECT_EQ(r.trigger, "boss_poll_remote");
  EXPECT_EQ(r.tenant_id, "acme");
  EXPECT_EQ(r.owner_user_id, 12);
  EXPECT_EQ(r.boss_account_owner_user_id, 12);
  EXPECT_EQ(r.max_turns, 12);
  EXPECT_EQ(r.trigger_hint, std::string(kTriggerHintInbound));
  // The list is passed on whole, including the entry that could not serve as the default job.
  EXPECT_EQ(r.target_jobs, jobs);
  // The run keeps the item's own (absent) job; the record takes the default job.
  EXPECT_FALSE(r.candidate.contains("job_id") && !r.candidate["job_id"].is_null());
  // Reads the stored row, where the default job was filled in although the request's candidate has
  // none.
  EXPECT_EQ((*repo::get_candidate("c1", "acme"))["job_id"], job7_);
}

// The item names no job, so the skip can come only from the inactive job in target_jobs. It shows
// that the default job is settled before the gate is checked.
TEST_F(BatchIntakeTest, DefaultJobDecidesTheInactiveJobGate) {
  storage::update(domains::hr::jobs_table(), {{"is_active", false}},
                  storage::Where().eq("id", job7_));
  const BatchOutcome out = run({{{"data_id", "c1"}}}, Json::array({Json{{"id", job7_}}}));
  EXPECT_EQ(out.skipped, 1);
}

// A resume seen in the preview moves greeted and resume_requested up to resume_received, but must
// not pull screening_sent back down.
TEST_F(BatchIntakeTest, ResumeInThePreviewLiftsOnlyLowerStatuses) {
  seed_interaction("g", {{"status", "greeted"}});
  seed_interaction("s", {{"status", "screening_sent"}});
  seed_interaction("r", {{"status", "resume_requested"},
                         {"resume_received_at", "2026-12-01 10:00:00.000000"}});
  // The previews cover an upper-case file extension and a card text with no file name. Candidate s
  // names job7_, whose screening question keeps the no-question rule from moving it as well.
  run({{{"data_id", "g"}, {"preview", "张三_简历.PDF"}},
       {{"data_id", "s"}, {"preview", "张三_简历.PDF"}, {"job_id", job7_}},
       {{"data_id", "r"}, {"preview", "点击预览附件简历"}}});
  EXPECT_EQ(status_of("g"), "resume_received");
  // No receipt time was seeded for g, so the move itself has to fill it in.
  EXPECT_FALSE((*repo::get_interaction("g", "acme"))["resume_received_at"].is_null());
  EXPECT_EQ(status_of("s"), "screening_sent");
  // A receipt time already stored stays with the move.
  EXPECT_EQ(status_of("r"), "resume_received");
  EXPECT_EQ((*repo::get_interaction("r", "acme"))["resume_received_at"],
            "2026-12-01 10:00:00.000000");
}

TEST_F(BatchIntakeTest, ScreeningWithoutQuestionsPasses) {
  // Seeded without screening_q1, which is the one difference that matters between the jobs of a
  // and b.
  const int64_t bare =
      seed(domains::hr::jobs_table(), {{"tenant_id", "acme"}, {"title", "无题岗位"}});
  seed_interaction("a", {{"status", "screening_sent"}});
  seed_interaction("b", {{"status", "screening_sent"}});
  run({{{"data_id", "a"}, {"job_id", bare}}, {{"data_id", "b"}, {"job_id", job7_}}});
  EXPECT_EQ(status_of("a"), "screening_pass");
  // The flag must be set along with the status, so that the two fields agree.
  EXPECT_EQ((*repo::get_interaction("a", "acme"))["screening_passed"], true);
  EXPECT_EQ(status_of("b"), "screening_sent");
}

// A scheduled interview blocks a system-marked preview but gives way to the candidate's own words;
// needs_review does not block even with the system mark.
TEST_F(BatchIntakeTest, LiveInterviewBlocksUnlessTheCandidateWrote) {
  struct Case {
    const char* data_id;
    const char* record_status;
    const char* preview;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"review", "needs_review", "[送达] 好的", false},
      {"sched_sys", "scheduled", "[送达] 好的", true},
      {"sched_own", "scheduled", "我可能要晚到十分钟", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_id);
    // Each case has its own data_id, so an interview made for one case cannot block the next.
    repo::create_interview(c.data_id,
                           {{"round", 1},
                            {"status", c.record_status},
                            {"match_code", repo::generate_match_code(12, "acme")}},
                           "acme");
    spawned_.clear();
    const BatchOutcome out = run({{{"data_id", c.data_id}, {"preview", c.preview}}});
    EXPECT_EQ(out.skipped, c.skipped ? 1 : 0);
  }
}

// An unclear failure moves the candidate because the message may have gone out. A refused
// connection, a result that needs user action, or a failure 25 minutes old leaves the status at
// greeted; the timeout 10 minutes old moves it.
TEST_F(BatchIntakeTest, UnclearFailedSendHandsTheCandidateToAHuman) {
  struct Case {
    const char* data_id;
    Json result;
    int minutes_ago;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"refused", {{"error", "Connection REFUSED by peer"}}, 10, false},
      {"user_action", {{"error", "timeout"}, {"needs_user_action", true}}, 10, false},
      {"timeout", {{"error", "Timeout waiting for send"}}, 10, true},
      {"old", {{"error", "timeout"}}, 25, false},
  };
  // Subscribed before the loop, so that an alert raised inside run() already has a listener.
  auto sub = events::subscribe("acme");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_id);
    seed_interaction(c.data_id, {{"status", "greeted"}});
    failed_action(c.data_id, "send_greeting", c.result, c.minutes_ago);
    spawned_.clear();
    const BatchOutcome out = run({{{"data_id", c.data_id}}});
    EXPECT_EQ(out.skipped, c.moved ? 1 : 0);
    EXPECT_EQ(status_of(c.data_id), c.moved ? "needs_human_followup" : "greeted");
    // The hold says why wherever it shows.
    if (c.moved)
      EXPECT_EQ(json_str(*repo::get_interaction(c.data_id, "acme"), "rejection_text"),
                "近期 send_greeting 结果不明，消息可能已发出，请进 BOSS 确认对话");
  }
  auto alert = sub.next(std::chrono::seconds(2));
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["type"], "alert");
  EXPECT_EQ((*alert)["data"]["level"], "warning");
  EXPECT_EQ((*alert)["data"]["title"], "RPA 异常 - 候选人待人工跟进");
  EXPECT_EQ((*alert)["data"]["scope"], "rpa_orphan_remote");
  // The first "timeout" is the data_id. The error text is expected in lower case although it was
  // seeded as "Timeout waiting for send", and the status quoted is the one held before the move.
  EXPECT_EQ((*alert)["data"]["message"],
            "候选人 timeout 近期 send_greeting 失败(非明确未发: timeout waiting for send), "
            "消息可能已发至 "
            "BOSS 但 DB 未更新, 请进 BOSS 确认对话。原 status=greeted。");
  EXPECT_FALSE(sub.next(std::chrono::milliseconds(50)));  // one alert only
}

}  // namespace
}  // namespace korvana::agent_service

namespace korvana::agent_service {
namespace {

// A key another company holds, and a candidate the batch may not rewrite,
// are left as they are: no row, pool row or run of this batch.
TEST_F(BatchIntakeTest, CandidatesOfOthersAreSkippedUntouched) {
  seed(domains::hr::candidates_table(),
       {{"tenant_id", "other"}, {"data_id", "theirs"}, {"name", "别家"}, {"owner_user_id", 99}});
  seed(domains::hr::candidates_table(),
       {{"tenant_id", "acme"}, {"data_id", "colleague"}, {"name", "同事的"}, {"owner_user_id", 40}});
  korvana::testing::LogLines logs;
  // The items carry no owner, so the predicate can refuse colleague only by seeing the stored row
  // with owner 40. It would accept owner 99, so theirs must be skipped for its tenant instead.
  const BatchOutcome out = run(
      {{{"data_id", "theirs"}, {"name", "改名"}}, {{"data_id", "colleague"}, {"name", "改名"}},
       {{"data_id", "fresh"}, {"name", "新人"}}},
      Json::array(), [](const Json& c) { return json_int(c, "owner_user_id") != 40; });
  EXPECT_EQ(out.spawned, 1);
  EXPECT_EQ(out.skipped, 2);
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(json_str(spawned_[0].candidate, "data_id"), "fresh");
  auto theirs = repo::get_candidate("theirs", "other");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(json_str(*theirs, "name"), "别家");
  EXPECT_EQ(json_int(*theirs, "owner_user_id"), 99);
  // Skipping must also not leave a second row for the same key under this tenant.
  EXPECT_FALSE(repo::get_candidate("theirs", "acme"));
  auto colleague = repo::get_candidate("colleague", "acme");
  ASSERT_TRUE(colleague);
  EXPECT_EQ(json_str(*colleague, "name"), "同事的");
  EXPECT_EQ(json_int(*colleague, "owner_user_id"), 40);
  // Counts by data_id without a tenant, so a pool row written under any tenant would fail.
  for (const char* id : {"theirs", "colleague"}) {
    EXPECT_EQ(storage::count(domains::hr::candidate_work_pool_table(),
                             storage::Where().eq("data_id", id)),
              0)
        << id;
  }
  // The reason is logged without naming the other company.
  const std::string text = logs.text();
  const size_t at = text.find("skip data_id=theirs");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the one line to check, since other log lines may contain the word. If no newline
  // follows, npos minus at is still longer than the rest, and substr takes the text to its end.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(line.find("other"), std::string::npos) << line;
}

// A key another company holds only as an interaction or a profile is
// theirs too; an item whose job is another company's is skipped before
// anything is written, and such target jobs never reach a run.
TEST_F(BatchIntakeTest, KeysAndJobsOfAnotherCompanyAreNeverWritten) {
  // No candidate row is seeded for either key, so a check of the candidates table alone would miss
  // them.
  seed(domains::hr::interactions_table(), {{"tenant_id", "other"}, {"data_id", "their-chat"}});
  seed(domains::hr::candidate_profile_v2_table(), {{"tenant_id", "other"}, {"data_id", "their-cv"}});
  const int64_t their_job =
      seed(domains::hr::jobs_table(), {{"tenant_id", "other"}, {"title", "别家岗位"}});
  korvana::testing::LogLines logs;
  // Of the four items, two have keys held elsewhere and one names a foreign job, which makes three
  // skips and leaves fresh to run.
  const BatchOutcome out =
      run({{{"data_id", "their-chat"}}, {{"data_id", "their-cv"}},
           {{"data_id", "on-their-job"}, {"job_id", their_job}}, {{"data_id", "fresh"}}},
          Json::array({Json{{"id", their_job}, {"title", "别家岗位"}}, Json{{"id", job7_}}}));
  EXPECT_EQ(out.spawned, 1);
  EXPECT_EQ(out.skipped, 3);
  for (const char* id : {"their-chat", "their-cv", "on-their-job"}) {
    EXPECT_FALSE(repo::get_candidate(id, "acme")) << id;
    EXPECT_EQ(storage::count(domains::hr::candidate_work_pool_table(),
                             storage::Where().eq("data_id", id)),
              0)
        << id;
  }
  ASSERT_EQ(spawned_.size(), 1u);
  // The batch's default job is the first job of this company.
  EXPECT_EQ(spawned_[0].target_jobs, Json::array({Json{{"id", job7_}}}));
  // The foreign job stands first in the list, so taking the first entry before filtering would
  // store the wrong job here.
  EXPECT_EQ(json_int(*repo::get_candidate("fresh", "acme"), "job_id"), job7_);
  // The removal is logged with the job's id, so a shortened list can be explained later.
  EXPECT_NE(logs.text().find("target_jobs 去掉 job_id=" + std::to_string(their_job)),
            std::string::npos);
}

}  // namespace
}  // namespace korvana::agent_service
