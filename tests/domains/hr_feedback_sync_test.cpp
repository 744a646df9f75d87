/*
 * Checks the way back from Feishu: pull_hr_decisions reads the job tables, normalises the cells
 * and writes HR's decision, reason, reviewer and time to the interaction with the same data_id.
 * The first tests cover the normalisers alone; the rest seed jobs bound to a table in the fake
 * server, add records and compare the returned counts and the stored rows. The counts tell apart
 * records without a decision, records without a local interaction, and tables that could not be
 * read.
 */
#include "src/domains/hr/feishu/hr_feedback_sync.hpp"

#include "src/domains/hr/tables/decision_vocab.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/feishu_domain_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::FeishuDomainTest;
namespace hfs = feishu;

TEST(HrDecisionMap, LabelsMatchExactlyAfterTrimmingAndInterviewsAreNoDecision) {
  struct Case {
    Json value;
    std::optional<std::string> code;
  };
  // Trimming comes before the lookup and case matters: hired matches, Hired does not. A cell may
  // be plain text or an object with text or name. Interview states give no code, the same as an
  // empty or null cell.
  const Case cases[] = {
      {" 已录用 ", "hire"},
      {"hired", "hire"},
      {"Hired", std::nullopt},
      {"通过", "hire"},
      {"面试中", std::nullopt},
      {"interview", std::nullopt},
      {"不通过", "reject"},
      {{{"text", "已拒绝"}}, "reject"},
      {{{"name", "待定"}}, "pending"},
      {"放弃", "dropped"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hfs::normalize_decision(c.value), c.code) << c.value.dump();
  // Each code in the map has to be in HR_CANONICAL, so a new label needs a code from that set.
  for (const auto& [label, code] : hfs::hr_decision_map())
    EXPECT_TRUE(HR_CANONICAL.count(code)) << label;
}

TEST(HrDecisionMap, MembersTextsAndTimesNormalise) {
  // With no name in the cell, en_name is preferred to email, and email is the fallback.
  EXPECT_EQ(hfs::normalize_member(Json::array({{{"en_name", "Amy"}, {"email", "a@x"}}})), "Amy");
  EXPECT_EQ(hfs::normalize_member(Json::array({{{"email", "a@x"}}})), "a@x");
  EXPECT_EQ(hfs::normalize_member({{"text", "王经理"}}), "王经理");
  EXPECT_EQ(hfs::normalize_member(Json::array()), std::nullopt);
  // The outer spaces go but the inner one stays: " 很好 " and "!" are joined to "很好 !".
  EXPECT_EQ(hfs::normalize_text(Json::array({{{"text", " 很好 "}}, "!"})), "很好 !");
  EXPECT_EQ(hfs::normalize_text("   "), std::nullopt);
  EXPECT_EQ(hfs::normalize_text(12), "12");

  auto utc = core::make_timestamp(2026, 12, 14, 2, 30);
  // One instant in four notations: milliseconds since the epoch, local time with an offset (10:30
  // minus 8 hours is 02:30), a Z time, and a text without offset, which is read as UTC.
  EXPECT_EQ(hfs::normalize_time(1797215400000LL), utc);
  EXPECT_EQ(hfs::normalize_time("2026-12-14T10:30:00+08:00"), utc);
  EXPECT_EQ(hfs::normalize_time("2026-12-14T02:30:00Z"), utc);
  EXPECT_EQ(hfs::normalize_time("2026-12-14 02:30:00"), utc);
  EXPECT_EQ(hfs::normalize_time("昨天"), std::nullopt);
  EXPECT_EQ(hfs::normalize_time(Json::object()), std::nullopt);
}

class HrFeedbackSyncTest : public FeishuDomainTest {
 protected:
  void SetUp() override {
    FeishuDomainTest::SetUp();
    env().set("FEISHU_SYNC_ENABLED", "Yes");
    job_table_ = feishu_.add_table(
        "app1", "Java", {"姓名", "BOSS_DATA_ID", "HR最终决定", "HR备注", "HR决定时间", "HR操作人"});
    // Two jobs, the second inactive, point at the same table, which lets a pull show that it reads
    // the table once.
    seed(jobs_table(), {{"id", 1}, {"title", "Java"}, {"feishu_table_id", job_table_}});
    seed(
        jobs_table(),
        {{"id", 2}, {"title", "Java 二组"}, {"feishu_table_id", job_table_}, {"is_active", false}});
    seed(interactions_table(), {{"data_id", "c1"}});
    seed(interactions_table(), {{"data_id", "c2"}});
    // c9 belongs to acme, so a pull for the default tenant finds no interaction for it.
    seed(interactions_table(), {{"data_id", "c9"}, {"tenant_id", "acme"}});
  }
  Json row(const std::string& id) { return *repo::get_interaction(id); }

  std::string job_table_;
};

TEST_F(HrFeedbackSyncTest, DecisionsComeBackOnceAndUnchangedOnesAreLeftAlone) {
  // The id has spaces around it and still has to reach c1. The other cells come as objects and
  // lists, which the normalisers unwrap.
  feishu_.add_record("app1", job_table_,
                     {{"BOSS_DATA_ID", " c1 "},
                      {"HR最终决定", {{"text", "已录用"}}},
                      {"HR备注", Json::array({{{"text", "沟通顺畅"}}})},
                      {"HR决定时间", 1797215400000LL},
                      {"HR操作人", Json::array({{{"name", "王经理"}}})}});
  feishu_.add_record("app1", job_table_, {{"BOSS_DATA_ID", "c2"}, {"HR最终决定", "待定"}});
  feishu_.add_record("app1", job_table_, {{"BOSS_DATA_ID", "c9"}, {"HR最终决定", "不通过"}});
  // A second record for c1 without a real decision; it must not undo the hire from the first.
  feishu_.add_record("app1", job_table_, {{"BOSS_DATA_ID", "c1"}, {"HR最终决定", "面试中"}});
  feishu_.add_record("app1", job_table_, {{"姓名", "无编号"}, {"HR最终决定", "通过"}});

  Json s = hfs::pull_hr_decisions();
  // Of the 5 records, c1 and c2 are written, c9 has no match in this tenant, and 面试中 is no
  // decision. The record without BOSS_DATA_ID is counted as seen and nowhere else, so the outcomes
  // add up to 4.
  EXPECT_EQ(s, (Json{{"tenant_id", "default"},
                     {"tables_scanned", 1},
                     {"records_seen", 5},
                     {"updated", 2},
                     {"no_change", 0},
                     {"no_local_match", 1},
                     {"no_hr_decision", 1},
                     {"tables_failed", 0},
                     {"failures", Json::array()}}));
  Json c1 = row("c1");
  EXPECT_EQ(c1["hr_final_decision"], "hire");
  EXPECT_EQ(c1["hr_override_reason"], "沟通顺畅");
  EXPECT_EQ(c1["hr_reviewer"], "王经理");
  EXPECT_EQ(core::parse_timestamp(json_str(c1, "hr_reviewed_at")),
            core::make_timestamp(2026, 12, 14, 2, 30));
  // No time given and none stored: now.
  EXPECT_EQ(core::parse_timestamp(json_str(row("c2"), "hr_reviewed_at")), now());
  EXPECT_EQ(feishu_.http().count(
                "POST", "/open-apis/bitable/v1/apps/app1/tables/" + job_table_ + "/records/search"),
            1u);

  // A second pull an hour later with nothing changed in Feishu writes nothing.
  at_utc(now() + std::chrono::hours(1));
  // c2 has no time in Feishu. If the current time were filled in again, the record would look
  // changed on each pull and its review time would creep forward.
  Json again = hfs::pull_hr_decisions();
  EXPECT_EQ(again["updated"], 0);
  EXPECT_EQ(again["no_change"], 2);
  EXPECT_EQ(core::parse_timestamp(json_str(row("c2"), "hr_reviewed_at")),
            now() - std::chrono::hours(1));
}

TEST_F(HrFeedbackSyncTest, AnIsoTimeWithOffsetMatchesTheStoredMillisecondTime) {
  feishu_.add_record(
      "app1", job_table_,
      {{"BOSS_DATA_ID", "c1"}, {"HR最终决定", "hire"}, {"HR决定时间", 1797215400000LL}});
  EXPECT_EQ(hfs::pull_hr_decisions()["updated"], 1);
  std::string other = feishu_.add_table("app1", "Go", {"BOSS_DATA_ID", "HR最终决定", "HR决定时间"});
  seed(jobs_table(), {{"id", 3}, {"title", "Go"}, {"feishu_table_id", other}});
  feishu_.add_record("app1", other,
                     {{"BOSS_DATA_ID", "c1"},
                      {"HR最终决定", "hire"},
                      {"HR决定时间", "2026-12-14T10:30:00+08:00"}});
  // Both tables now hold c1 with the same decision at the same instant, since 10:30+08:00 is 02:30
  // UTC. The notation must not matter, so both records count as no_change.
  Json s = hfs::pull_hr_decisions();
  EXPECT_EQ(s["tables_scanned"], 2);
  EXPECT_EQ(s["no_change"], 2);
  EXPECT_EQ(s["updated"], 0);
}

TEST_F(HrFeedbackSyncTest, SkipsWhenSwitchedOffOrNoJobHasATable) {
  env().set("FEISHU_SYNC_ENABLED", "off");
  EXPECT_EQ(hfs::pull_hr_decisions(),
            (Json{{"skipped", true}, {"reason", "FEISHU_SYNC_ENABLED 未开"}}));
  // The switch is read without regard to case, as the fixture's Yes shows too. The tenant acme has
  // an interaction but no job, hence the second reason.
  env().set("FEISHU_SYNC_ENABLED", "TRUE");
  EXPECT_EQ(hfs::pull_hr_decisions("acme"),
            (Json{{"skipped", true}, {"reason", "没有任何岗位绑定 feishu_table_id"}}));
}

TEST_F(HrFeedbackSyncTest, AFailedReadKeepsTheGoodPagesAndTablesWithoutHrColumnsCountNoDecision) {
  for (int i = 0; i < 600; ++i)
    feishu_.add_record("app1", job_table_, {{"BOSS_DATA_ID", "x" + std::to_string(i)}});
  int calls = 0;
  feishu_.set_intercept(
      [&](const testing::RecordedRequest& r) -> std::optional<testing::FakeAnswer> {
        // Only search requests reach ++calls, because || stops at the first true operand. The
        // first search passes and later ones are dropped, so a retry would fail as well.
        if (r.path.find("/records/search") == std::string::npos || ++calls < 2) return std::nullopt;
        return testing::FakeAnswer::dropped();
      });
  Json s = hfs::pull_hr_decisions();
  // The first page brought 500 of the 600 records. Their ids match no local interaction either,
  // yet they count as no_hr_decision: a missing decision takes precedence over a missing match.
  EXPECT_EQ(s["records_seen"], 500);
  EXPECT_EQ(s["no_hr_decision"], 500);
  // The cut-off reading is reported, not passed off as a table without decisions.
  EXPECT_EQ(s["tables_failed"], 1);
  ASSERT_EQ(s["failures"].size(), 1u);
  EXPECT_EQ(s["failures"][0]["table_id"], job_table_);
  // rfind at position 0 tests for a prefix, so the rest of the error text is left open.
  EXPECT_EQ(json_str(s["failures"][0], "error").rfind("读表失败: ", 0), 0u) << s.dump();
}

TEST_F(HrFeedbackSyncTest, FeishuDownIsReportedNotCountedAsNoDecisions) {
  feishu_.add_record("app1", job_table_, {{"BOSS_DATA_ID", "c1"}, {"HR最终决定", "已录用"}});
  feishu_.set_intercept([](const testing::RecordedRequest& r) -> std::optional<testing::FakeAnswer> {
    if (r.path.find("/records/search") == std::string::npos) return std::nullopt;
    // An answer that arrives with a non-zero code in its body has to count as a failed read, not
    // as an empty table.
    return testing::FakeAnswer::json({{"code", 99991663}, {"msg", "service unavailable"}});
  });
  Json s = hfs::pull_hr_decisions();
  EXPECT_EQ(s["records_seen"], 0);
  EXPECT_EQ(s["tables_failed"], 1);
  EXPECT_EQ(s["failures"][0]["error"], "飞书返回 code=99991663 msg=service unavailable");
  // A decision for c1 is waiting in Feishu, but a failed read must leave the stored row as it was.
  EXPECT_TRUE(row("c1")["hr_final_decision"].is_null());
}

}  // namespace
}  // namespace korvana::domains::hr
