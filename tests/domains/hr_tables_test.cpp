/*
 * Checks the HR tables on a real SQLite database, then the vocabulary constants and status helpers
 * that need none. The fixture creates the tables before a test body runs. The tests then look at
 * SQLite's own catalogue, at pairs of inserts that must collide or coexist, and at rows that name
 * few columns and take the rest from defaults. One test drops two columns and runs the start-up
 * call again to see them return.
 */
#include <set>

#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/domains_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using storage::Connection;
using storage::DbError;
using testing::HrDbTest;

class HrTablesTest : public HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    // Runs after the base SetUp, in one transaction, because the tests below query and fill the
    // tables without creating them.
    storage::db().transaction([](Connection& c) { storage::create_all(c); });
  }
  // True when the insert is accepted; false on a uniqueness refusal.
  bool accepts(const storage::Table& t, const Json& row) {
    // An error that is no constraint refusal also returns false, but it fails the test through the
    // EXPECT below. So a case that expects a refusal cannot pass because of, say, a missing table
    // or a misspelt column. Exceptions of other types leave the method.
    try {
      storage::insert(t, row);
      return true;
    } catch (const DbError& e) {
      EXPECT_TRUE(e.is_constraint()) << e.what();
      return false;
    }
  }
};

// Tables that must have no tenant_id column. The first test demands the column on every other HR
// table, so a new table without tenants has to be added here.
const std::set<std::string> kBanks = {"crt_question", "mbti_question", "holland_question"};

TEST_F(HrTablesTest, EveryTableIsCreatedWithItsTenantColumnAndNamedIndexes) {
  auto names = hr_table_names();
  // A new or removed table must change this number too; a mismatch ends the test before the tables
  // are looked at.
  ASSERT_EQ(names.size(), 31u);
  storage::db().read([&](Connection& c) {
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      const auto* t = storage::registry().find(name);
      // The pointer is dereferenced below, so null has to stop here. Inside a lambda an ASSERT
      // returns from the lambda only, which also skips the remaining tables and all the index
      // checks.
      ASSERT_NE(t, nullptr);
      EXPECT_TRUE(storage::table_exists(c, name));
      // count() is 1 for a name in kBanks, which makes the expected value false, and 0 for other
      // names, which makes it true.
      EXPECT_EQ(storage::column_exists(c, name, "tenant_id"), kBanks.count(name) == 0);
      // Every declared column is in the created table.
      auto created = storage::column_names(c, name);
      EXPECT_EQ(created.size(), t->columns().size());
    }
    // The expected shape of one index, with its columns in key order.
    struct Ix {
      const char* name;
      bool unique;
      const char* where_fragment;
      std::vector<std::string> columns;
    };
    for (const Ix& ix : std::vector<Ix>{
             {"idx_candidates_company_data", false, "", {"tenant_id", "data_id"}},
             {"idx_candidates_owner", false, "", {"tenant_id", "owner_user_id"}},
             {"idx_candidates_team", false, "", {"tenant_id", "team_id"}},
             {"ix_interactions_boss_title", false, "", {"boss_job_title"}},
             {"ix_interactions_boss_job_title", false, "", {"boss_job_title"}},
             {"ix_pending_action_priority", false, "", {"priority", "requested_at"}},
             {"ux_pool_tenant_data", true, "", {"tenant_id", "data_id"}},
             {"ux_candidate_messages_tenant_data_hash", true, "msg_hash != ''", {"tenant_id", "data_id", "msg_hash"}},
             {"ux_interview_record_tenant_data_round", true, "", {"tenant_id", "data_id", "round"}},
             {"ux_interview_record_tenant_match_code", true, "", {"tenant_id", "match_code"}},
             {"ix_interview_record_exam_attempt_id", false, "", {"exam_attempt_id"}},
             {"ix_interview_record_exam_session_id", false, "", {"exam_session_id"}},
             {"ix_score_event_iv_slot_ts",
              false,
              "",
              {"tenant_id", "interview_id", "dimension_slot", "created_at"}},
             {"ux_boss_accounts_tenant_owner_active",
              true,
              "'archived', 'expired'",
              {"tenant_id", "owner_user_id"}},
             {"ix_exam_session_token", true, "", {"token"}},
             {"uq_company_recruiting_tenant_default", true, "is_default = 1", {"tenant_id"}},
             {"uq_job_supplement_tenant_job", true, "", {"tenant_id", "job_id"}},
             {"ix_crt_question_code", false, "", {"code"}},
         }) {
      SCOPED_TRACE(ix.name);
      // sqlite_master keeps the CREATE INDEX text, which is where the uniqueness and the condition
      // of a partial index can be read. The lookup goes by name alone, as an index name is unique
      // within a SQLite schema.
      auto sql = c.query_value("SELECT sql FROM sqlite_master WHERE type='index' AND name=?",
                               {std::string(ix.name)});
      ASSERT_TRUE(sql.has_value());
      const std::string text = sql->get<std::string>();
      EXPECT_EQ(text.find("UNIQUE") != std::string::npos, ix.unique) << text;
      // The fragment has to occur literally, so spelling and spacing count: "is_default=1" would
      // not satisfy "is_default = 1".
      EXPECT_NE(text.find(ix.where_fragment), std::string::npos) << text;
      std::vector<std::string> columns;
      // seqno is the column's position in the key. Sorting by it makes the comparison strict about
      // order: (data_id, tenant_id) would fail where (tenant_id, data_id) is declared, and it
      // would not serve lookups by tenant alone.
      for (const Json& row :
           c.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {std::string(ix.name)}))
        columns.push_back(row["name"].get<std::string>());
      EXPECT_EQ(columns, ix.columns) << text;
    }
  });
}

TEST_F(HrTablesTest, UniquenessRulesRefuseAndAcceptAsDeclared) {
  const auto& cand = candidates_table();
  const auto& pool = candidate_work_pool_table();
  const auto& iv = interview_record_table();
  const auto& acc = boss_accounts_table();
  const auto& exam = exam_session_table();
  const auto& prof = company_recruiting_profiles_table();
  const auto& supp = job_supplement_profiles_table();
  const auto& map = job_title_mapping_table();
  const Json ids = Json::array({1, 2});
  // The first row must always go in; the second is the one the rule decides on.
  struct Case {
    const char* what;
    const storage::Table* table;
    Json first;
    Json second;
    bool second_accepted;
  };
  // All cases share one database and nothing is cleared between them, so cases on the same table
  // use different keys, such as owners 1, 2 and 3. Within a pair, the values are picked so that
  // one rule decides: g3 and g4 differ in data_id, which leaves the shared K7 as the clash. The
  // two empty profile rows collide through their defaults, while is_default false puts a row
  // outside the partial index.
  std::vector<Case> cases = {
      {"data_id is unique across tenants",
       &cand,
       {{"data_id", "g1"}, {"tenant_id", "a"}},
       {{"data_id", "g1"}, {"tenant_id", "b"}},
       false},
      {"one pool row per tenant and candidate",
       &pool,
       {{"data_id", "g1"}},
       {{"data_id", "g1"}},
       false},
      {"pool rows of two tenants",
       &pool,
       {{"data_id", "g2"}, {"tenant_id", "a"}},
       {{"data_id", "g2"}, {"tenant_id", "b"}},
       true},
      {"one interview per round",
       &iv,
       {{"data_id", "g1"}, {"round", 1}},
       {{"data_id", "g1"}, {"round", 1}},
       false},
      {"rounds without a match code",
       &iv,
       {{"data_id", "g2"}, {"round", 1}},
       {{"data_id", "g2"}, {"round", 2}},
       true},
      {"the same match code",
       &iv,
       {{"data_id", "g3"}, {"match_code", "K7"}},
       {{"data_id", "g4"}, {"match_code", "K7"}},
       false},
      {"two live accounts of one owner",
       &acc,
       {{"owner_user_id", 1}, {"phone", ""}},
       {{"owner_user_id", 1}, {"phone", "1"}, {"status", "pending_login"}},
       false},
      {"an archived account beside a live one",
       &acc,
       {{"owner_user_id", 2}, {"phone", ""}},
       {{"owner_user_id", 2}, {"phone", ""}, {"status", "archived"}},
       true},
      {"an expired account beside a live one",
       &acc,
       {{"owner_user_id", 3}, {"phone", ""}},
       {{"owner_user_id", 3}, {"phone", ""}, {"status", "expired"}},
       true},
      {"an existing exam token",
       &exam,
       {{"token", "t1"}, {"question_ids_json", ids}},
       {{"token", "t1"}, {"question_ids_json", ids}},
       false},
      {"a second default profile", &prof, Json::object(), Json::object(), false},
      {"a non-default profile",
       &prof,
       {{"tenant_id", "x"}},
       {{"tenant_id", "x"}, {"is_default", false}},
       true},
      {"a second supplement of a job", &supp, {{"job_id", 5}}, {{"job_id", 5}}, false},
      {"two mappings of one title", &map, {{"boss_title", "运营"}}, {{"boss_title", "运营"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // If the first row were refused, the second result would prove nothing, so the whole test
    // stops, later cases included.
    ASSERT_TRUE(accepts(*tc.table, tc.first));
    EXPECT_EQ(accepts(*tc.table, tc.second), tc.second_accepted);
  }
}

TEST_F(HrTablesTest, InsertDefaultsApply) {
  // Only the owner is given, so the values checked below come from the insert's defaults. The
  // unfiltered select relies on this being the table's one row.
  storage::insert(auto_invite_rules_table(), {{"owner_user_id", 9}});
  auto rule = storage::select_one(auto_invite_rules_table());
  ASSERT_TRUE(rule);
  EXPECT_EQ((*rule)["tenant_id"], "default");
  // SQLite has no boolean type. A JSON false does not equal the number 0, so this also checks that
  // the column is read back as a boolean.
  EXPECT_EQ((*rule)["enabled"], false);
  EXPECT_EQ((*rule)["interval_min"], 60);
  EXPECT_EQ((*rule)["work_hour_start"], 9);
  EXPECT_EQ((*rule)["work_hour_end"], 18);
  EXPECT_EQ((*rule)["min_ai_score"], 70);
  EXPECT_EQ((*rule)["mode"], "quick");
  EXPECT_EQ((*rule)["quick_tier"], "T2");
  EXPECT_EQ((*rule)["quick_morning_time"], "10:00");
  EXPECT_EQ((*rule)["quick_afternoon_time"], "14:00");
  EXPECT_EQ((*rule)["oversend_ratio"], 1.5);
  EXPECT_TRUE((*rule)["daily_quota"].is_null());
  EXPECT_TRUE((*rule)["updated_at"].is_string());

  // A value longer than its declared width is stored whole.
  const std::string long_title(300, 'x');
  // SQLite does not enforce a declared text length, so all 300 characters come back. Code that
  // needs a limit must apply it before the insert.
  storage::insert(interactions_table(), {{"data_id", "g1"}, {"boss_job_title", long_title}});
  auto row = storage::select_one(interactions_table());
  EXPECT_EQ((*row)["boss_job_title"], long_title);
  EXPECT_EQ((*row)["status"], "new");
  EXPECT_EQ((*row)["clarification_count"], 0);

  storage::insert(jobs_table(), {{"title", "销售"}});
  auto job = storage::select_one(jobs_table());
  EXPECT_EQ((*job)["job_type"], "社招全职");
  EXPECT_EQ((*job)["is_active"], true);
  EXPECT_EQ((*job)["scan_enabled"], false);
  EXPECT_EQ((*job)["interview_mode"], "");
  EXPECT_EQ((*job)["salary_months"], 12);
}

// A file made before the hold's marks were kept gains their columns at the
// next start, so every write of a record works on it.
TEST_F(HrTablesTest, AnOlderFileGainsTheColumnsAddedSinceAtTheStart) {
  // Turns the fresh tables into the older layout. SQLite refuses to drop a column that an index
  // uses, so indexing either of these would break this setup.
  storage::db().transaction([](Connection& c) {
    c.exec_script("ALTER TABLE interactions DROP COLUMN hold_mark");
    c.exec_script("ALTER TABLE interactions DROP COLUMN released_hold_marks");
  });
  storage::init_db();
  // Naming hold_mark makes the insert itself depend on the column being back. The other column is
  // left out and only its presence in the row is checked.
  storage::insert(interactions_table(), {{"data_id", "old1"}, {"hold_mark", "m1"}});
  auto row = storage::select_one(interactions_table(), storage::Where().eq("data_id", "old1"));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["hold_mark"], "m1");
  EXPECT_TRUE(row->contains("released_hold_marks"));
}

TEST(HrVocabularyTest, DataIdFormsAndTheirSources) {
  // Prefix -> the source of such keys; "mail:sa:" must be found before "mail:".
  const std::vector<std::pair<std::string, std::string>> expected = {{"geek:", "recommend"},
                                                                     {"mail:sa:", "mail"},
                                                                     {"mail:", "mail"},
                                                                     {"upload:", "upload"},
                                                                     {"exam:", "exam_walk_in"}};
  std::vector<std::pair<std::string, std::string>> forms;
  // Collected into a vector, not a map, so the comparison covers the order as well as the pairs.
  for (const auto& f : kDataIdForms) forms.emplace_back(f.prefix, f.source);
  EXPECT_EQ(forms, expected);
  for (const auto& f : kDataIdForms) {
    EXPECT_NE(std::find(kCandidateSources.begin(), kCandidateSources.end(), f.source),
              kCandidateSources.end())
        << f.prefix;
  }
  // A key built with the longer prefix must still match its general form: "mail:sa:u" plus an id
  // still starts with the self-apply prefix.
  EXPECT_TRUE(kMailUidIdPrefix.starts_with(kMailIdPrefix));
  EXPECT_TRUE(kSelfApplyUidIdPrefix.starts_with(kSelfApplyIdPrefix));
  EXPECT_EQ(kMailUidIdPrefix, "mail:u");
  EXPECT_EQ(kSelfApplyUidIdPrefix, "mail:sa:u");
  // Twelve hex digits hold at most 48 bits.
  EXPECT_EQ(kRandomIdHexLength, 12u);
}

TEST(HrVocabularyTest, RanksAndStates) {
  struct Case {
    std::optional<std::string_view> status;
    std::optional<int> rank;
  };
  // A missing status ranks 0, but an unknown one has no rank at all, so the two stay
  // distinguishable.
  for (const Case& tc : std::vector<Case>{{std::nullopt, 0},
                                          {"", 0},
                                          {"discovered", 1},
                                          {"evaluated", 7},
                                          {"screening_fail", 9},
                                          {"resume_pooled", 10},
                                          {"made_up", std::nullopt}}) {
    EXPECT_EQ(interaction_status_rank(tc.status), tc.rank) << tc.status.value_or("null");
  }
  EXPECT_EQ(pool_stage_rank("invite_sent"), 6);
  EXPECT_EQ(pool_stage_rank("closed"), 10);
  EXPECT_FALSE(pool_stage_rank("unknown"));
  EXPECT_TRUE(is_blocked("awaiting_hr"));
  EXPECT_TRUE(is_blocked("evaluated", "escalate"));
  EXPECT_FALSE(is_blocked("rejected", "remind"));
  EXPECT_TRUE(is_active_session_status("time_proposed"));
  EXPECT_FALSE(is_active_session_status("interview_created"));
  // Keep this in step with the partial index ux_boss_accounts_tenant_owner_active, whose condition
  // names 'archived' and 'expired'.
  EXPECT_TRUE(is_live_account_status("quota_exhausted"));
  EXPECT_FALSE(is_live_account_status("archived"));
}

}  // namespace
}  // namespace korvana::domains::hr
