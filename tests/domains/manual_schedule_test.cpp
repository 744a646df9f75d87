/*
 * Drives services::mark_invite_accepted against a seeded test database and checks both its
 * returned result and the rows it leaves behind. A call creates or updates the interview row of
 * one candidate and round, then syncs that candidate's row in candidate_work_pool. The cases also
 * cover an open invite dialogue being closed, a completed round being refused, a pool write that
 * fails after the interview is stored, and a dry run.
 */
#include "src/domains/hr/services/manual_schedule.hpp"

#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class ManualScheduleTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    seed(candidates_table(), {{"data_id", "c1"}, {"name", "张三"}});
  }
  // Sets only the time, in December 2026 on the full hour. The other fields keep their defaults,
  // under which the calls below act on round 1.
  services::ManualSchedule at(int day, int hour) {
    services::ManualSchedule m;
    m.scheduled_at = core::make_timestamp(2026, 12, day, hour, 0);
    return m;
  }
  // Empty when c1 has no pool row, so callers check it before dereferencing.
  std::optional<Json> pool_row() {
    return storage::select_one(candidate_work_pool_table(), storage::Where().eq("data_id", "c1"));
  }
};

TEST_F(ManualScheduleTest, CreatesTheRecordWithoutADialogueAndSyncsThePool) {
  auto m = at(16, 10);
  m.created_by = 5;
  m.location = "3 楼会议室";
  auto r = services::mark_invite_accepted("c1", m);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, "complete");
  EXPECT_FALSE(r.degrade_reason);
  EXPECT_EQ(r.interview["scheduled_at"], "2026-12-16T10:00:00");  // China wall clock as given
  EXPECT_EQ(r.interview["status"], "scheduled");
  EXPECT_EQ(r.interview["invitation_channel"], "manual");
  EXPECT_EQ(r.interview["invitation_status"], "accepted");
  // No label was passed in, so the service supplies the one for the first round.
  EXPECT_EQ(r.interview["round_label"], "一面");
  EXPECT_EQ(r.interview["created_by"], 5);
  EXPECT_EQ(r.interview["match_code"].get<std::string>().size(), 6u);
  EXPECT_EQ(r.to_json()["degrade_reason"], nullptr);
  auto pool = pool_row();
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)["current_stage"], "interview_scheduled");
  EXPECT_EQ((*pool)["interview_id"], r.interview["id"]);
}

TEST_F(ManualScheduleTest, ReschedulesTheRoundInPlaceAndClosesTheOpenDialogue) {
  // The stored row mixes values that must survive a reschedule (label, match code) with ones that
  // must be replaced: the failed invitation status becomes accepted, and the old location and
  // notes go because the new request leaves them out.
  const int64_t ir = seed(interview_record_table(), {{"data_id", "c1"},
                                                     {"round", 1},
                                                     {"round_label", "初面"},
                                                     {"match_code", "KEEP22"},
                                                     {"invitation_status", "rpa_failed"},
                                                     {"location", "旧地址"},
                                                     {"notes", "旧备注"}});
  const int64_t dialogue =
      seed(auto_invite_sessions_table(), {{"data_id", "c1"},
                                          {"status", "time_proposed"},
                                          {"next_action_at", "2026-12-14 06:00:00.000000"}});
  auto m = at(17, 15);
  m.interviewer = "李经理";
  auto r = services::mark_invite_accepted("c1", m);
  EXPECT_EQ(r.interview["id"], ir);
  EXPECT_EQ(r.interview["round_label"], "初面");
  EXPECT_EQ(r.interview["match_code"], "KEEP22");
  EXPECT_EQ(r.interview["invitation_status"], "accepted");
  EXPECT_EQ(r.interview["interviewer"], "李经理");
  EXPECT_TRUE(r.interview["location"].is_null());  // not given: cleared
  EXPECT_TRUE(r.interview["notes"].is_null());
  EXPECT_EQ(storage::count(interview_record_table()), 1);

  auto s = *repo::get_invite_session(dialogue);
  EXPECT_EQ(s["status"], "interview_created");
  EXPECT_EQ(s["interview_id"], ir);
  EXPECT_EQ(s["confirmed_time"], "2026-12-17T15:00:00");
  EXPECT_EQ(s["last_ai_intent"], "confirm_time");
  // With the next action time cleared, the finished dialogue has no step left waiting. The session
  // and the interview now point at each other by id.
  EXPECT_TRUE(s["next_action_at"].is_null());
  EXPECT_EQ((*repo::get_interview(ir))["auto_invite_session_id"], dialogue);

  // A second call reschedules the same record; no dialogue is open any more.
  auto again = services::mark_invite_accepted("c1", at(18, 10));
  EXPECT_EQ(again.interview["id"], ir);
  EXPECT_EQ(again.interview["scheduled_at"], "2026-12-18T10:00:00");
  EXPECT_EQ(storage::count(interview_record_table()), 1);
}

TEST_F(ManualScheduleTest, RefusesCompletedRoundsAndReportsAFailedPoolSync) {
  seed(interview_record_table(),
       {{"data_id", "c1"}, {"round", 1}, {"status", "completed"}, {"notes", "已面"}});
  // The refusal comes as an exception instead of a degraded result, and the stored notes must
  // still be there afterwards.
  EXPECT_THROW(services::mark_invite_accepted("c1", at(16, 10)),
               services::InterviewAlreadyCompleted);
  EXPECT_EQ((*repo::get_interview_by_round("c1", 1))["notes"], "已面");

  // Round 2 is created even when the pool row cannot be written.
  storage::db().read([](storage::Connection& c) {
    // The trigger makes SQLite abort inserts into the pool table while the interview table stays
    // writable, so only the sync step can fail.
    c.exec_script(
        "CREATE TRIGGER pool_refuses BEFORE INSERT ON candidate_work_pool "
        "BEGIN SELECT RAISE(ABORT, 'pool is read-only'); END;");
  });
  testing::LogLines logs;
  auto m = at(16, 14);
  m.round = 2;
  m.round_label = "二面";
  auto r = services::mark_invite_accepted("c1", m);
  EXPECT_EQ(r.status, "degraded");
  ASSERT_TRUE(r.degrade_reason);
  // rfind with position 0 tests for a prefix; the database's own error text may follow it.
  EXPECT_EQ(r.degrade_reason->rfind("pool_sync 失败: ", 0), 0u);
  EXPECT_TRUE(logs.has("[mark_invite_accepted] c1 pool sync 失败(IR 已建)"));
  EXPECT_EQ(r.interview["round_label"], "二面");
  EXPECT_TRUE(repo::get_interview_by_round("c1", 2));

  // In a dry run the reply still describes round 2, but the stored row keeps 16 December 14:00
  // although 19 December 10:00 was requested.
  env().set("DRY_RUN", "true");
  m.scheduled_at = core::make_timestamp(2026, 12, 19, 10, 0);
  auto dry = services::mark_invite_accepted("c1", m);
  EXPECT_EQ(dry.interview["round"], 2);
  EXPECT_EQ((*repo::get_interview_by_round("c1", 2))["scheduled_at"], "2026-12-16T14:00:00");
}

}  // namespace
}  // namespace korvana::domains::hr
