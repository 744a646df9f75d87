/*
 * Checks how a candidate's interaction, invitation dialogue and interview records are condensed
 * into one row of the work pool. The first two tests hand JSON straight to the rule functions; the
 * others seed the source tables, run the sync for one candidate, for recent changes or for a whole
 * tenant, and read the pool row back. Seeding comes before the sync, and the test clock matters in
 * between: rows are dated by the time at which they are seeded, and the incremental sync picks
 * candidates by those dates.
 */
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/domains/statement_probe.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class PoolSyncTest : public RepoTest {
 protected:
  // Fields in `extra` win over the defaults, since they are merged last.
  void candidate(const std::string& id, Json extra = Json::object(),
                 const std::string& tenant = "default") {
    Json row = {{"tenant_id", tenant}, {"data_id", id}, {"name", "候选人" + id}};
    // Passing {} for `extra` makes a null Json, not an empty object; the check keeps such a value
    // out of the merge.
    if (extra.is_object()) row.update(extra);
    seed(candidates_table(), row);
  }
  // Tenant and id are written into the copied fields last, so they replace any such keys the
  // caller put there.
  void interaction(const std::string& id, Json fields, const std::string& tenant = "default") {
    fields["tenant_id"] = tenant;
    fields["data_id"] = id;
    seed(interactions_table(), fields);
  }
  // Empty when the tenant has no pool row for the candidate, so tests can also check that nothing
  // was written under another tenant.
  std::optional<Json> pool_row(const std::string& id, const std::string& tenant = "default") {
    return storage::select_one(candidate_work_pool_table(),
                               storage::Where().eq("tenant_id", tenant).eq("data_id", id));
  }
  // Only stage moves are fetched, so an empty result means that no transition was announced, even
  // if the row itself was rewritten.
  std::vector<Json> transitions(const std::string& id) {
    repo::EventFilter f;
    f.data_id = id;
    f.event_type = "stage_transitioned";
    return repo::list_events(f);
  }
};

// The cases fix which record wins. A rejected interaction closes the candidate even when an
// interview is scheduled; otherwise a known interview or dialogue status beats the interaction's
// own progress, so evaluated with exam_done gives interview_done, and evaluated with an abandoned
// dialogue gives closed. An interview status that is not recognised leaves the decision to the
// dialogue.
TEST(PoolSyncRulesTest, StageFollowsTheFirstSourceThatDecides) {
  // A null Json stands for a record the candidate does not have.
  const Json none;
  struct Case {
    const char* what;
    Json interaction, session, interview;
    const char* stage;
  };
  // A score of 0 counts as no score: with ai_score 0 alone a received resume stays at profiling,
  // while ai_score_raw 61 beside it lifts the stage to evaluated.
  for (const Case& c : std::vector<Case>{
           {"rejected beats a scheduled interview",
            {{"status", "rejected"}},
            none,
            {{"status", "scheduled"}},
            "closed"},
           {"pooled resume", {{"status", "resume_pooled"}}, none, none, "closed"},
           {"interview done",
            {{"status", "evaluated"}},
            none,
            {{"status", "exam_done"}},
            "interview_done"},
           {"interview cancelled", none, none, {{"status", "cancelled"}}, "closed"},
           {"unknown interview status falls through",
            none,
            {{"status", "waiting_reply"}},
            {{"status", "odd"}},
            "invite_sent"},
           {"dialogue made the interview",
            none,
            {{"status", "interview_created"}},
            none,
            "invite_sent"},
           {"dialogue replied", none, {{"status", "rescheduling"}}, none, "invite_replied"},
           {"dialogue abandoned",
            {{"status", "evaluated"}},
            {{"status", "abandoned"}},
            none,
            "closed"},
           {"resume without any score",
            {{"status", "resume_received"}, {"ai_score", 0}},
            none,
            none,
            "profiling"},
           {"resume with a raw score",
            {{"status", "resume_received"}, {"ai_score", 0}, {"ai_score_raw", 61}},
            none,
            none,
            "evaluated"},
           {"screening passed", {{"status", "screening_pass"}}, none, none, "evaluated"},
           {"screening sent", {{"status", "screening_sent"}}, none, none, "greeted"},
           {"nothing known", none, none, none, "discovered"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(services::compute_stage(c.interaction, c.session, c.interview), c.stage);
  }
}

TEST(PoolSyncRulesTest, IntentAndPriority) {
  // Either source can show a refusal: the candidate's own words in rejection_text, or the decline
  // noted in the dialogue. A dialogue that was merely initiated, without last_ai_intent, gives
  // unknown.
  EXPECT_EQ(services::compute_intent({{"status", "greeted"}, {"rejection_text", "已经找到工作了"}},
                                     nullptr),
            "no_interest");
  EXPECT_EQ(services::compute_intent(nullptr,
                                     {{"status", "waiting_reply"}, {"last_ai_intent", "decline"}}),
            "no_interest");
  EXPECT_EQ(services::compute_intent(nullptr,
                                     {{"status", "initiated"}, {"last_ai_intent", "confirm_time"}}),
            "interested");
  EXPECT_EQ(services::compute_intent(nullptr, {{"status", "initiated"}}), "unknown");

  struct Case {
    Json ai_score;
    int64_t job;
    bool selected;
    const char* tier;
    double score;
  };
  const std::map<int64_t, int64_t> priorities = {{1, 3}, {2, 5}};
  // The expected scores fit a sum of 200 for a selected job, 5 per priority point and 0.4 per
  // point of AI score. Row one gives 200 + 5*3 + 0.4*80 = 247; row three, not selected, gives 5*5
  // + 0.4*50 = 45. In these rows the tier depends first on whether the job is selected (P1, P2
  // against P3, P4) and then on whether there is a score above 0.
  for (const Case& c : std::vector<Case>{
           {80, 1, true, "P1", 247},
           {nullptr, 1, true, "P2", 215},
           {50, 2, false, "P3", 45},
           {0, 9, false, "P4", 25},  // job missing from the map counts 5
       }) {
    SCOPED_TRACE(c.tier);
    // Left empty for an unselected job: an empty set means that no job is selected, not that all
    // are.
    repo::JobIdSet selected;
    if (c.selected) selected.insert(c.job);
    auto p = services::compute_priority({{"job_id", c.job}}, {{"ai_score", c.ai_score}}, selected,
                                        priorities);
    EXPECT_EQ(p.tier, c.tier);
    EXPECT_DOUBLE_EQ(p.score, c.score);
  }
}

TEST_F(PoolSyncTest, BlockedReasonAndNextActionOfEvaluatedCandidates) {
  // The threshold is inclusive: a yes at exactly 75 earns send_invite, whereas a neutral at 74
  // goes to HR as a borderline case and a strong_no at 40 is to be closed.
  seed(jobs_table(), {{"id", 1}, {"title", "销售"}, {"invite_min_score", 75}});
  struct Case {
    const char* id;
    Json interaction;
    const char* preview;
    Json blocked;
    Json next_action;
  };
  // The blocked reason has several origins: rejection_text for a candidate awaiting HR, the bare
  // status when wait_action escalates without such a text, and a fixed code when the chat preview
  // shows an acceptance before any invitation. That last block does not remove send_invite. A
  // pending HR decision leaves both fields null although 74 is below the threshold. The padded "
  // Neutral " appears trimmed and in lower case in the message.
  for (const Case& c : std::vector<Case>{
           {"border",
            {{"status", "evaluated"}, {"ai_score", 74}, {"ai_recommendation", " Neutral "}},
            "",
            "边界候选人(评分 74.0/neutral): 需 HR 人工决定邀面或拒绝",
            nullptr},
           {"qualifies",
            {{"status", "evaluated"}, {"ai_score", 75}, {"ai_recommendation", "yes"}},
            "",
            nullptr,
            "send_invite"},
           {"kept by hr",
            {{"status", "evaluated"},
             {"ai_score", 74},
             {"ai_recommendation", "no"},
             {"hr_final_decision", "pending"}},
            "",
            nullptr,
            nullptr},
           {"to close",
            {{"status", "evaluated"}, {"ai_score", 40}, {"ai_recommendation", "strong_no"}},
            "",
            nullptr,
            "close"},
           {"escalated",
            {{"status", "awaiting_hr"}, {"rejection_text", "要求远程"}},
            "",
            "要求远程",
            nullptr},
           {"wait escalates",
            {{"status", "greeted"}, {"wait_action", "escalate"}},
            "",
            "greeted",
            nullptr},
           {"accepted preview before invitation",
            {{"status", "evaluated"}, {"ai_score", 90}, {"ai_recommendation", "yes"}},
            "好的，已确认面试",
            "boss_preview_invite_accepted_sync_review",
            "send_invite"},
       }) {
    SCOPED_TRACE(c.id);
    candidate(c.id, {{"job_id", 1}, {"preview", c.preview}});
    interaction(c.id, c.interaction);
    // Each case has an id of its own, so the sync must answer created; a shared id would carry
    // state from one case into the next.
    EXPECT_EQ(services::sync_one(c.id, "default"), "created");
    auto row = pool_row(c.id);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["blocked_reason"], c.blocked);
    EXPECT_EQ((*row)["next_action"], c.next_action);
    // Among these cases a due time belongs to send_invite alone; the others, close included, must
    // leave it null.
    EXPECT_EQ((*row)["next_action_at"].is_null(), c.next_action != "send_invite");
  }
}

TEST_F(PoolSyncTest, DeclinePreviewsBlockInvitationsUnderWay) {
  struct Case {
    const char* id;
    const char* preview;
    Json blocked;
  };
  // While the dialogue waits for a reply an invitation is already out, so an accepted preview
  // agrees with the stage and blocks nothing, unlike in the evaluated case above. A declined one
  // contradicts the stage and asks for review.
  for (const Case& c : std::vector<Case>{
           {"declined", "对方已拒绝", "boss_preview_invite_declined_needs_review"},
           {"accepted", "已确认面试", nullptr},
       }) {
    SCOPED_TRACE(c.id);
    candidate(c.id, {{"preview", c.preview}});
    seed(auto_invite_sessions_table(), {{"data_id", c.id}, {"status", "waiting_reply"}});
    services::sync_one(c.id, "default");
    EXPECT_EQ((*pool_row(c.id))["current_stage"], "invite_sent");
    EXPECT_EQ((*pool_row(c.id))["blocked_reason"], c.blocked);
  }
}

TEST_F(PoolSyncTest, StageNeverMovesBackAndRepeatsWriteNothing) {
  candidate("c1", {{"job_id", 1}});
  interaction("c1", {{"status", "evaluated"}, {"ai_score", 60}, {"ai_recommendation", "yes"}});
  // The stored stage is ahead of the evaluated stage that the interaction yields, so the sync must
  // fill in the other fields yet keep invite_replied.
  seed(candidate_work_pool_table(), {{"data_id", "c1"}, {"current_stage", "invite_replied"}});
  testing::LogLines logs;
  EXPECT_EQ(services::sync_one("c1", "default"), "updated");
  EXPECT_EQ((*pool_row("c1"))["current_stage"], "invite_replied");
  EXPECT_TRUE(logs.has("[pool_sync] c1 compute_stage 降级 'invite_replied'→'evaluated'"));
  // Holding the stage is no transition: the log reports the attempted step back, and no event is
  // written.
  EXPECT_TRUE(transitions("c1").empty());

  const Json synced_at = (*pool_row("c1"))["synced_at"];
  // The clock moves on so that a needless write would show as a different synced_at.
  at_utc(now() + std::chrono::minutes(1));
  EXPECT_EQ(services::sync_one("c1", "default"), "unchanged");
  seed(jobs_table(), {{"id", 1}, {"title", "销售"}, {"priority", 9}});  // priorities are not signed
  EXPECT_EQ(services::sync_one("c1", "default"), "unchanged");
  EXPECT_EQ((*pool_row("c1"))["synced_at"], synced_at);

  // A forward move is written and announced; closing stamps the reason once.
  storage::update(interactions_table(), {{"status", "rejected"}, {"rejection_text", "不感兴趣"}},
                  storage::Where().eq("data_id", "c1"));
  // The refusing text also supplies the close reason. The event must start from the stage that was
  // stored, invite_replied, not from the evaluated stage computed earlier.
  EXPECT_EQ(services::sync_one("c1", "default"), "updated");
  auto row = *pool_row("c1");
  EXPECT_EQ(row["current_stage"], "closed");
  EXPECT_EQ(row["close_reason"], "no_interest");
  EXPECT_FALSE(row["closed_at"].is_null());
  auto events = transitions("c1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["from_stage"], "invite_replied");
  EXPECT_EQ(events[0]["to_stage"], "closed");
  EXPECT_EQ(events[0]["payload"]["source"], "candidate_pool_sync");
  EXPECT_EQ(events[0]["payload"]["intent"], "no_interest");

  // A candidate that cannot be found in the given tenant is skipped quietly, but an empty tenant
  // is a caller's error and throws.
  EXPECT_EQ(services::sync_one("nobody", "default"), "skipped");
  EXPECT_EQ(services::sync_one("c1", "other"), "skipped");  // another tenant's candidate
  EXPECT_THROW(services::sync_one("c1", ""), std::invalid_argument);
}

TEST_F(PoolSyncTest, DueTimeRestartsWhenTheRowTurnsToInviting) {
  seed(jobs_table(), {{"id", 1}, {"title", "销售"}, {"invite_min_score", 70}});
  candidate("c1", {{"job_id", 1}});
  // A no at 40 lies below the threshold of 70, so the row first asks to be closed.
  interaction("c1", {{"status", "evaluated"}, {"ai_score", 40}, {"ai_recommendation", "no"}});
  services::sync_one("c1", "default");
  EXPECT_EQ((*pool_row("c1"))["next_action"], "close");
  // Plants a due time while the action is still close. A sync that only filled in an empty time
  // would keep this 20 December once the row turns to send_invite.
  storage::update(candidate_work_pool_table(), {{"next_action_at", "2026-12-20 00:00:00.000000"}},
                  storage::Where().eq("data_id", "c1"));

  at_utc(now() + std::chrono::minutes(5));
  storage::update(interactions_table(), {{"ai_score", 88}, {"ai_recommendation", "yes"}},
                  storage::Where().eq("data_id", "c1"));
  EXPECT_EQ(services::sync_one("c1", "default"), "updated");
  auto row = *pool_row("c1");
  EXPECT_EQ(row["next_action"], "send_invite");
  // The due time is the moment of the second sync itself.
  EXPECT_EQ(row["next_action_at"], core::to_stored_text(now()));
  // There is a score, but no rule selects job 1, hence P3 and not P1.
  EXPECT_EQ(row["priority_tier"], "P3");
}

TEST_F(PoolSyncTest, IncrementalSyncMirrorsEachTenantsChangedCandidates) {
  // Seeded an hour before the sync, this candidate lies outside the five-minute window; those
  // seeded at 3:58 lie within it.
  at_utc(core::make_timestamp(2026, 12, 14, 3, 0));
  candidate("old", {}, "t-a");
  at_utc(core::make_timestamp(2026, 12, 14, 3, 58));
  candidate("a1", {}, "t-a");
  candidate("b1", {{"job_id", 3}}, "t-b");
  interaction("b1", {{"status", "greeted"}}, "t-b");
  // Selects job 3 for t-b. The candidate b1 has no AI score, so its P2 below rests on this
  // selection.
  seed(auto_invite_rules_table(), {{"tenant_id", "t-b"},
                                   {"owner_user_id", 1},
                                   {"name", "__auto_mode__"},
                                   {"enabled", true},
                                   {"job_ids", Json::array({3})}});
  at_utc(core::make_timestamp(2026, 12, 14, 4, 0));
  auto counters = services::sync_incremental();
  // The counters stand for created, updated, unchanged and skipped. One call without a tenant
  // serves both companies, with one new row each.
  EXPECT_EQ(counters, (services::PoolSyncCounters{2, 0, 0, 0}));
  EXPECT_TRUE(pool_row("a1", "t-a"));
  EXPECT_FALSE(pool_row("old", "t-a"));
  auto b1 = pool_row("b1", "t-b");
  ASSERT_TRUE(b1);
  EXPECT_EQ((*b1)["current_stage"], "greeted");
  EXPECT_EQ((*b1)["priority_tier"], "P2");  // the selection of its own tenant
  EXPECT_FALSE(pool_row("b1", "default"));

  // Still inside the window, a1 is found again, but nothing about it changed.
  EXPECT_EQ(services::sync_incremental("t-a"), (services::PoolSyncCounters{0, 0, 1, 0}));
  auto job = services::run_candidate_pool_sync_once();
  EXPECT_EQ(job,
            Json({{"ok", true}, {"created", 0}, {"updated", 0}, {"unchanged", 2}, {"skipped", 0}}));
  // The backfill ignores the window: it creates the row for old, which the incremental runs passed
  // over, and finds a1 unchanged.
  EXPECT_EQ(services::backfill_all("t-a"), (services::PoolSyncCounters{1, 0, 1, 0}));
}

// The minute's sync reads what changed in the last five minutes through
// each table's updated_at, not every candidate of every company: its reads
// take as many steps over a company of n as over one of 10n, with the same
// few changed rows in each of the four tables it watches.
TEST_F(PoolSyncTest, TheMinutesSyncReadsWhatChangedLatelyNotTheCompany) {
  // Kept across calls, so settle_to(300) after settle_to(30) adds ids 30 to 299 and seeds no id
  // twice.
  int seeded = 0;
  // Fills the tables with rows dated an hour back, odd numbers for t-a and even ones for t-b, then
  // sets the clock to the time of the sync. However many there are, they stay outside the window.
  const auto settle_to = [&](int n) {
    at_utc(core::make_timestamp(2026, 12, 14, 3, 0));
    for (; seeded < n; ++seeded) {
      const std::string id = "old" + std::to_string(seeded);
      candidate(id, {}, seeded % 2 ? "t-a" : "t-b");
      interaction(id, {{"status", "greeted"}}, seeded % 2 ? "t-a" : "t-b");
      seed(interview_record_table(), {{"tenant_id", seeded % 2 ? "t-a" : "t-b"},
                                      {"data_id", id},
                                      {"round", 1}});
      seed(auto_invite_sessions_table(),
           {{"tenant_id", seeded % 2 ? "t-a" : "t-b"}, {"data_id", id}});
    }
    at_utc(core::make_timestamp(2026, 12, 14, 4, 0));
  };
  // Runs a real sync and takes the steps of the statements with the window condition. It also
  // writes: the first call creates the pool rows of the two new candidates.
  const auto steps = [&] {
    testing::StatementProbe probe;
    services::sync_incremental();
    return probe.steps("updated_at > ?");
  };
  settle_to(30);
  services::backfill_all("t-a");
  services::backfill_all("t-b");
  at_utc(core::make_timestamp(2026, 12, 14, 3, 0));
  // This candidate is itself dated an hour back and is found only through its interaction of 3:58,
  // while new-a is found through its own row, so both ways into the sync are measured.
  candidate("new-b", {}, "t-b");
  at_utc(core::make_timestamp(2026, 12, 14, 3, 58));
  candidate("new-a", {}, "t-a");
  interaction("new-b", {{"status", "greeted"}}, "t-b");
  at_utc(core::make_timestamp(2026, 12, 14, 4, 0));
  const int64_t few = steps();
  settle_to(300);
  services::backfill_all("t-a");
  services::backfill_all("t-b");
  const int64_t many = steps();
  // Without this check a probe that matched no statement would pass, with 0 equal to 0.
  EXPECT_GT(few, 0);
  EXPECT_EQ(many, few);
  // Just the two recent candidates are picked up out of 302, and their rows are already current.
  EXPECT_EQ(services::sync_incremental(), (services::PoolSyncCounters{0, 0, 2, 0}));
}

}  // namespace
}  // namespace korvana::domains::hr
