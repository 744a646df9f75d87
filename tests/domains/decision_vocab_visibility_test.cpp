/*
 * Checks two parts of the HR domain: how decision words are normalised and compared with an AI
 * verdict, and which candidates and sessions a viewer may see. The visibility tests put a few rows
 * into a database and ask the same question twice, once through a check on a single row's values
 * and once by running the SQL condition built for lists. Both ways must agree for candidates,
 * while sessions have separate expectations because the two ways treat the case of the stored type
 * differently. The rows are also repeated as tuples in the test, so the two copies have to be
 * changed together.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "src/domains/hr/tables/decision_vocab.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

// Outer spaces and letter case are ignored, and Chinese and English words lead to the same four
// results. An unknown word, an empty one and an absent one all give no value.
TEST(DecisionVocab, AliasesAndCamps) {
  struct Norm {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } norms[] = {{" Rejected ", "reject"}, {"面试中", "hire"}, {"INTERVIEW", "hire"},
               {"通过", "hire"},         {"不通过", "reject"}, {"放弃", "dropped"},
               {"待定", "pending"},      {"maybe", std::nullopt}, {"", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& n : norms)
    EXPECT_EQ(normalize_hr(n.in ? std::optional<std::string_view>(*n.in) : std::nullopt), n.out)
        << n.in.value_or("<none>");

  // Agreement has three states: it is absent when either side is neutral, pending or missing, and
  // disagreement is then false. So "yes" with "待定" is neither. A dropped candidate sits in the
  // same camp as a rejected one, which is why " NO " and "放弃" agree.
  struct Pair {
    std::optional<std::string> ai, hr;
    bool disagree;
    std::optional<bool> agree;
  } pairs[] = {{"strong_yes", "已拒绝", true, false}, {"yes", "hired", false, true},
               {" NO ", "放弃", false, true},          {"strong_no", "hire", true, false},
               {"neutral", "reject", false, std::nullopt}, {"yes", "待定", false, std::nullopt},
               {std::nullopt, "hire", false, std::nullopt}, {"yes", std::nullopt, false, std::nullopt}};
  for (const auto& p : pairs) {
    // Takes its argument by reference because the returned view points into that string; with a
    // by-value parameter it would dangle.
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    SCOPED_TRACE(p.ai.value_or("-") + " / " + p.hr.value_or("-"));
    EXPECT_EQ(is_ai_hr_disagreement(view(p.ai), view(p.hr)), p.disagree);
    EXPECT_EQ(is_ai_hr_agreement(view(p.ai), view(p.hr)), p.agree);
  }
}

// User 7 owns candidate 1 in team 20 but belongs to team 10 only, so the ownership rule and the
// team rule give different ids and cannot be mistaken for each other.
class HrVisibilityTest : public RepoTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called explicitly, before the
    // database is used.
    RepoTest::SetUp();
    storage::team_memberships_table();
    storage::db().transaction([](storage::Connection& c) {
      storage::create_all(c);
      // Small stand-alone tables are enough, since the filters receive their column names as
      // arguments. Owner, team and type may be NULL, which the rows below rely on.
      c.exec_script(
          "CREATE TABLE cands (id INTEGER PRIMARY KEY, owner_user_id INTEGER, team_id INTEGER);"
          "CREATE TABLE sess (id INTEGER PRIMARY KEY, team_id INTEGER, test_type TEXT);");
      // Candidates: 1 owned by 7 in team 20, 2 owned by 8 in team 10, 3 owned by 7 without
      // team, 4 without owner in team 10.
      c.exec("INSERT INTO cands VALUES (1, 7, 20), (2, 8, 10), (3, 7, NULL), (4, NULL, 10)");
      // Sessions: recruiting in team 10, recruiting without team, promotion without team,
      // recruiting in team 20, a "Promotion" row stored in another case in team 20.
      c.exec(
          "INSERT INTO sess VALUES (1, 10, 'recruit'), (2, NULL, NULL), (3, NULL, 'promotion'), "
          "(4, 20, 'recruit'), (5, 20, 'Promotion')");
      // User 7 is in team 10 of c1.
      c.exec("INSERT INTO team_memberships (tenant_id, team_id, user_id) VALUES ('c1', 10, 7)");
    });
  }
  // Runs the condition as a complete WHERE clause, so even a viewer who sees nothing needs a valid
  // expression, not an empty string. Sorting by id lets the result be compared directly with the
  // expected vector.
  std::vector<int64_t> ids(const std::string& table, const auth::SqlCondition& cond) {
    std::vector<Json> params(cond.params.begin(), cond.params.end());
    auto rows = storage::db().read([&](storage::Connection& c) {
      return c.query("SELECT id FROM " + table + " WHERE " + cond.sql + " ORDER BY id", params);
    });
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<int64_t>());
    return out;
  }
};

TEST_F(HrVisibilityTest, RolesSeeTheirCandidatesAndSessionsInRowsAndLists) {
  // User and company stay the same, so any difference between these viewers comes from the role
  // alone.
  auto user = [](const char* role) {
    return Json{{"user_id", 7}, {"company_id", "c1"}, {"role", role}};
  };
  const Json agent = {{"agent_token_id", 1}, {"company_id", "c1"}, {"user_id", 7}};
  struct Case {
    const char* name;
    Json viewer;
    std::vector<int64_t> candidates;
    // Session 5 shows the difference: its type "Promotion" passes the row check for hr, but the
    // list compares it with the exact text "promotion" and leaves it out. Session 2, without team
    // or type, is hidden from hr both ways.
    std::vector<int64_t> session_rows;  // by the single-row check (stored type as given)
    std::vector<int64_t> session_list;
  } cases[] = {
      {"hr owns", user("hr"), {1, 3}, {1, 3, 5}, {1, 3}},
      {"leader by team", user("hr_leader"), {2, 4}, {1, 3, 5}, {1, 3}},
      {"viewer", user("viewer"), {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {"company admin", user("company_admin"), {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {"super admin", user("super_admin"), {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {"custom role", user("assessor"), {}, {}, {}},
      {"agent token", agent, {}, {}, {}},
      {"anonymous", nullptr, {}, {}, {}},
  };
  const std::vector<std::tuple<int64_t, std::optional<int64_t>, std::optional<int64_t>>> cands = {
      {1, 7, 20}, {2, 8, 10}, {3, 7, std::nullopt}, {4, std::nullopt, 10}};
  const std::vector<std::tuple<int64_t, std::optional<int64_t>, std::optional<std::string>>>
      sessions = {{1, 10, "recruit"},
                  {2, std::nullopt, std::nullopt},
                  {3, std::nullopt, "promotion"},
                  {4, 20, "recruit"},
                  {5, 20, "Promotion"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> by_row;
    for (const auto& [id, owner, team] : cands)
      if (access::can_view_candidate(c.viewer, owner, team)) by_row.push_back(id);
    EXPECT_EQ(by_row, c.candidates);
    EXPECT_EQ(
        ids("cands", access::candidate_visibility_filter(c.viewer, "owner_user_id", "team_id")),
        c.candidates);
    // The vector is reused; without clearing it the candidate ids would stand before the session
    // ids.
    by_row.clear();
    for (const auto& [id, team, type] : sessions)
      if (access::can_view_exam_session(c.viewer, team, type)) by_row.push_back(id);
    EXPECT_EQ(by_row, c.session_rows);
    EXPECT_EQ(ids("sess", access::exam_session_visibility_filter(c.viewer, "team_id", "test_type")),
              c.session_list);
  }
}

// The bound values follow the order of the placeholders: first the type, then the team. The 10
// comes from the stored membership, as the viewer itself names no team.
TEST_F(HrVisibilityTest, SessionListConditionBindsItsValuesAndRefusesUnsafeColumns) {
  const Json leader = {{"user_id", 7}, {"company_id", "c1"}, {"role", "hr_leader"}};
  auto cond = access::exam_session_visibility_filter(leader, "s.team_id", "s.test_type");
  EXPECT_EQ(cond.sql, "(s.test_type = ? OR s.team_id IN (?))");
  ASSERT_EQ(cond.params.size(), 2u);
  EXPECT_EQ(cond.params[0], "promotion");
  EXPECT_EQ(cond.params[1], 10);
  // Column names become part of the SQL text and cannot be bound as values, so a name with other
  // characters is refused with an exception.
  EXPECT_THROW(access::exam_session_visibility_filter(leader, "team_id", "test_type; DROP TABLE x"),
               std::invalid_argument);
  // Without column arguments the filter falls back to qualified names of the candidates table.
  EXPECT_EQ(access::candidate_visibility_filter({{"user_id", 7}, {"role", "hr"}}).sql,
            "candidates.owner_user_id = ?");
}

}  // namespace
}  // namespace korvana::domains::hr
