/*
 * Checks the batch readers of the HR repository against reference answers: the single-row readers,
 * plain table selects, or counts worked out from what was seeded. Rows of company coA are stored
 * beside a few of coB, so a reader that dropped its tenant condition would return too much and
 * fail. The by-id readers answer with maps keyed by id, which the tests probe with count and at,
 * while the interview readers answer with lists whose order is compared through match_code. Keys
 * that are repeated, unknown or owned by coB are mixed into the questions on purpose.
 */
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoBatchReadsTest : public RepoTest {};

// The list readers answer, for many candidates at once, what one read per
// candidate answered: the same rows, none of another company, across more
// ids than one query binds.
TEST_F(RepoBatchReadsTest, ManyCandidatesReadAsOneReadPerCandidate) {
  // Two full batches and a remainder, so a reader has to split the ids and join at least three
  // partial results. With the three keys appended after seeding, asked holds 2 * kBatchKeys + 6
  // entries.
  const size_t n = repo::kBatchKeys * 2 + 3;
  std::vector<std::string> asked;
  // One transaction around the whole loop commits once instead of once per inserted row.
  storage::db().transaction([&](storage::Connection& c) {
    for (size_t i = 0; i < n; ++i) {
      const std::string id = "a" + std::to_string(i);
      asked.push_back(id);
      storage::insert(c, candidates_table(),
                      {{"tenant_id", "coA"},
                       {"data_id", id},
                       {"name", "候选人" + std::to_string(i)},
                       {"owner_user_id", static_cast<int64_t>(i % 3)}});
      // Odd candidates get no interaction, so the loop below also compares keys for which both
      // readers must answer nothing.
      if (i % 2 == 0) {
        storage::insert(c, interactions_table(),
                        {{"tenant_id", "coA"},
                         {"data_id", id},
                         {"status", "greeted"},
                         {"ai_score", static_cast<int64_t>(i % 100)}});
      }
      // Every fifth candidate has a profile, and half of those hold a null: i = 10 stores {"k":
      // 1}, i = 5 stores null. A null column must still yield an entry in the map, which differs
      // from having no profile row.
      if (i % 5 == 0) {
        storage::insert(c, candidate_profile_v2_table(),
                        {{"tenant_id", "coA"},
                         {"data_id", id},
                         {"signals_json", i % 10 == 0 ? Json{{"k", 1}} : Json()}});
      }
    }
    // b1 has a row in all three tables, so each of the three batch readers is tested for leaking
    // it into coA's answer.
    storage::insert(c, candidates_table(),
                    {{"tenant_id", "coB"}, {"data_id", "b1"}, {"name", "乙"}});
    storage::insert(c, interactions_table(), {{"tenant_id", "coB"}, {"data_id", "b1"}});
    storage::insert(c, candidate_profile_v2_table(), {{"tenant_id", "coB"}, {"data_id", "b1"}});
  });
  asked.push_back("b1");       // another company's candidate
  asked.push_back("missing");  // nobody's
  asked.push_back("a1");       // asked twice

  const auto cands = repo::candidate_rows_by_data_id(asked, "coA");
  const auto inters = repo::interaction_rows_by_data_id(asked, "coA");
  // This reader takes the list of wanted columns, which is why only signals_json is compared
  // further down and not the whole row.
  const auto profiles = repo::profile_rows_by_data_id(asked, {"signals_json"}, "coA");
  // Of the n + 3 keys asked, b1 and missing find nothing and the second a1 falls on an entry that
  // is already there, which leaves n.
  EXPECT_EQ(cands.size(), n);
  // n is odd, so the even numbers from 0 to n - 1 are (n + 1) / 2; with n = 7 they are 0, 2, 4 and
  // 6.
  EXPECT_EQ(inters.size(), (n + 1) / 2);
  for (const std::string& id : asked) {
    SCOPED_TRACE(id);
    auto one = repo::get_candidate(id, "coA");
    // Presence must agree in both directions. The assertion stops the test on a mismatch, because
    // at() in the next step would throw for an absent key.
    ASSERT_EQ(cands.count(id) == 1, one.has_value());
    if (one) {
      EXPECT_EQ(cands.at(id), *one);
    }
    auto inter = repo::get_interaction(id, "coA");
    ASSERT_EQ(inters.count(id) == 1, inter.has_value());
    if (inter) {
      EXPECT_EQ(inters.at(id), *inter);
    }
    // The reference for profiles is a table select with the same tenant and id conditions, so the
    // tenant has to be spelled out here.
    auto profile = storage::select_one(candidate_profile_v2_table(),
                                       storage::Where().eq("tenant_id", "coA").eq("data_id", id));
    ASSERT_EQ(profiles.count(id) == 1, profile.has_value());
    if (profile) {
      EXPECT_EQ(profiles.at(id).at("signals_json"), profile->at("signals_json"));
    }
  }
  EXPECT_EQ(repo::list_candidate_rows("coA").size(), n);
  EXPECT_EQ(repo::list_interaction_rows("coB").size(), 1u);
  // No ids means no rows; an empty question must not turn into a read of the whole company.
  EXPECT_TRUE(repo::candidate_rows_by_data_id({}, "coA").empty());
}

TEST_F(RepoBatchReadsTest, JobsSessionsAndAttemptsById) {
  seed(jobs_table(), {{"id", 1}, {"tenant_id", "coA"}, {"title", "甲岗"}});
  seed(jobs_table(), {{"id", 2}, {"tenant_id", "coB"}, {"title", "乙岗"}});
  seed(exam_session_table(),
       {{"id", 10}, {"tenant_id", "coA"}, {"token", "t10"}, {"question_ids_json", "[]"}});
  seed(exam_session_table(),
       {{"id", 11}, {"tenant_id", "coB"}, {"token", "t11"}, {"question_ids_json", "[]"}});
  seed(exam_attempt_table(),
       {{"id", 20}, {"tenant_id", "coA"}, {"session_id", 10}, {"candidate_name", "甲"}});
  seed(exam_attempt_table(),
       {{"id", 21}, {"tenant_id", "coB"}, {"session_id", 11}, {"candidate_name", "乙"}});

  // Id 1 is asked twice, 2 belongs to coB and 3 does not exist, so a single entry is left.
  const auto jobs = repo::job_rows_by_id({1, 2, 3, 1}, "coA");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.at(1)["title"], "甲岗");
  const auto sessions = repo::exam_session_rows_by_id({10, 11}, "coA");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.at(10)["token"], "t10");
  // Attempt ids come from the caller's own interview records: read by id.
  EXPECT_EQ(repo::exam_attempt_rows_by_id({20, 21, 22}).size(), 2u);
}

TEST_F(RepoBatchReadsTest, InterviewRowsByRoundAndScheduledWindow) {
  const auto at = [](int day, int hour) {
    return core::to_stored_text(core::make_timestamp(2026, 12, day, hour, 0));
  };
  seed(interview_record_table(), {{"tenant_id", "coA"},
                                  {"data_id", "c1"},
                                  {"round", 2},
                                  {"status", "scheduled"},
                                  {"scheduled_at", at(15, 9)},
                                  {"match_code", "M1"}});
  seed(interview_record_table(), {{"tenant_id", "coA"},
                                  {"data_id", "c1"},
                                  {"round", 1},
                                  {"status", "completed"},
                                  {"scheduled_at", at(14, 9)},
                                  {"match_code", "M2"}});
  seed(interview_record_table(), {{"tenant_id", "coA"},
                                  {"data_id", "c2"},
                                  {"round", 1},
                                  {"status", "scheduled"},
                                  {"scheduled_at", at(16, 0)},
                                  {"match_code", "M3"}});
  seed(interview_record_table(), {{"tenant_id", "coB"},
                                  {"data_id", "b1"},
                                  {"round", 1},
                                  {"status", "scheduled"},
                                  {"scheduled_at", at(15, 9)},
                                  {"match_code", "M4"}});

  std::vector<std::string> codes;
  for (const Json& r : repo::list_interview_rows("coA")) codes.push_back(json_str(r, "match_code"));
  // M1 was inserted first but has round 2, so it comes after both rows of round 1; insertion order
  // would have put it at the front.
  EXPECT_EQ(codes, (std::vector<std::string>{"M2", "M3", "M1"}));

  struct Case {
    int from_day, to_day;
    std::vector<std::string> statuses;
    std::vector<std::string> codes;
  };
  // Codes are expected by time: M2 on the 14th precedes M1 on the 15th. M3 sits exactly on the end
  // of the first window and enters only when the end moves to the 17th, where M2 drops out for its
  // status. An empty status list selects nothing, although M1 lies inside that window. M4 shares
  // M1's time but belongs to coB.
  const std::vector<Case> cases = {
      {14, 16, {"scheduled", "completed"}, {"M2", "M1"}},  // the end is open
      {14, 17, {"scheduled"}, {"M1", "M3"}},
      {15, 16, {}, {}},
  };
  for (const Case& c : cases) {
    // The vector still holds the codes of the previous read.
    codes.clear();
    for (const Json& r : repo::interview_rows_scheduled_between(
             core::make_timestamp(2026, 12, c.from_day), core::make_timestamp(2026, 12, c.to_day),
             c.statuses, "coA")) {
      codes.push_back(json_str(r, "match_code"));
    }
    EXPECT_EQ(codes, c.codes) << c.from_day << ".." << c.to_day;
  }
}

}  // namespace
}  // namespace korvana::domains::hr
