/*
 * Checks the interview repository functions against stored rows, from reading and creating to
 * round lookup and match codes. Most tests seed rows directly through the fixture and then compare
 * what the repository returns, so the starting state does not depend on the creation code under
 * test. Tenant separation runs through the file: rows seeded under "other" must stay invisible to
 * calls that use the default tenant.
 */
#include <set>

#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoInterviewsTest : public RepoTest {
 protected:
  // The extra fields are merged last, so they can override the three base columns as well as add
  // new ones. Returns the id of the seeded row.
  int64_t interview(const std::string& data_id, int round, Json extra = Json::object(),
                    const std::string& tenant = "default") {
    Json row = {{"tenant_id", tenant}, {"data_id", data_id}, {"round", round}};
    row.update(extra);
    return seed(interview_record_table(), row);
  }
};

TEST_F(RepoInterviewsTest, RecordListsEveryFieldInOrderWithStoredJsonText) {
  int64_t id = interview("c1", 1,
                         {{"scheduled_at", "2026-12-16 10:00:00.000000"},
                          {"transcript_segments", "[{\"t\": 1}]"},
                          {"assist_cards_json", "{\"a\": 1}"},
                          {"match_code", "ABC234"}});
  auto r = repo::get_interview(id);
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  // The count and the sampled positions pin the field order, so adding or moving a field in the
  // record breaks this test even if its value is right.
  ASSERT_EQ(keys.size(), 45u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[4], "scheduled_at");
  EXPECT_EQ(keys[25], "status");
  EXPECT_EQ(keys[39], "updated_at");
  EXPECT_EQ(keys.back(), "scoring_trace_json");
  EXPECT_FALSE(r->contains("tenant_id"));
  EXPECT_EQ((*r)["scheduled_at"], "2026-12-16T10:00:00");  // China wall clock, unchanged
  // Compared as a string: the stored text comes back as it was written, not as a parsed array.
  EXPECT_EQ((*r)["transcript_segments"], "[{\"t\": 1}]");
  EXPECT_EQ((*r)["assist_cards_json"], "{\"a\": 1}");
  EXPECT_EQ((*r)["status"], "scheduled");
  EXPECT_TRUE((*r)["ended_at"].is_null());
  // Another tenant's record is absent.
  EXPECT_FALSE(repo::get_interview(id, "other"));
  // The calls for the other tenant must come before the real delete. Afterwards the row is gone
  // and they would return false whatever the tenant check did.
  EXPECT_FALSE(repo::update_interview(id, {{"notes", "x"}}, "other"));
  EXPECT_FALSE(repo::delete_interview(id, "other"));
  EXPECT_TRUE(repo::delete_interview(id));
  EXPECT_FALSE(repo::get_interview(id));
}

TEST_F(RepoInterviewsTest, CreationReusesTheRoundUnlessItsRowFailedToSend) {
  int64_t first = interview("c1", 1, {{"status", "scheduled"}});
  testing::LogLines logs;
  Json again = repo::create_interview("c1", {{"round", 1}, {"location", "会议室"}});
  EXPECT_EQ(again["id"], first);
  EXPECT_TRUE(again["location"].is_null());  // the fields of the call are not applied
  EXPECT_TRUE(logs.has("[create_interview] race detected: c1 round=1 已有 IR#"));
  EXPECT_EQ(storage::count(interview_record_table()), 1);

  Json second = repo::create_interview("c1", {{"round", 2}, {"created_by", 7}});
  EXPECT_EQ(second["round"], 2);
  EXPECT_EQ(second["created_by"], 7);
  EXPECT_EQ(repo::create_interview("c2")["round"], 1);  // round defaults to 1

  // A row marked rpa_failed is not handed back as the existing interview, yet it still occupies
  // round 1, so the create ends in a DbError.
  interview("c3", 1, {{"invitation_status", "rpa_failed"}});
  EXPECT_THROW(repo::create_interview("c3", {{"round", 1}}), storage::DbError);
  EXPECT_THROW(repo::create_interview("c4", {{"no_such_column", 1}}), std::invalid_argument);

  // In a dry run, create returns an empty object while update and delete return false. The flag is
  // switched off again before the c5 lookup, which shows that nothing was written.
  env().set("DRY_RUN", "true");
  EXPECT_EQ(repo::create_interview("c5"), Json::object());
  EXPECT_FALSE(repo::update_interview(first, {{"notes", "x"}}));
  EXPECT_FALSE(repo::delete_interview(first));
  env().set("DRY_RUN", "false");
  EXPECT_FALSE(repo::get_interview_by_round("c5", 1));

  // Update ignores unknown names and keeps the tenant.
  auto updated =
      repo::update_interview(first, {{"notes", "改期"}, {"bogus", 1}, {"tenant_id", "x"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["notes"], "改期");
  // Reads under the default tenant, so it would find nothing if the patch's tenant_id had been
  // stored.
  EXPECT_TRUE(repo::get_interview(first));
}

TEST_F(RepoInterviewsTest, ReviewStatesNeitherBlockNorStopReuse) {
  struct Case {
    Json record;
    bool blocks, reusable;
  };
  // For a real record the two answers are opposites here, and only the null record gets false for
  // both. The padded " needs_review " must match despite its spaces, and an empty object counts as
  // blocking.
  for (const Case& c : std::vector<Case>{
           {nullptr, false, false},
           {{{"status", "scheduled"}, {"invitation_status", nullptr}}, true, false},
           {{{"status", " needs_review "}}, false, true},
           {{{"status", "scheduled"}, {"invitation_status", "rpa_failed"}}, false, true},
           {{{"status", "scheduled"}, {"invitation_status", "needs_review"}}, false, true},
           {{{"status", "completed"}, {"invitation_status", "accepted"}}, true, false},
           {Json::object(), true, false},
       }) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(repo::interview_blocks_candidate_actions(c.record), c.blocks);
    EXPECT_EQ(repo::interview_can_be_reused_for_new_schedule(c.record), c.reusable);
  }
}

TEST_F(RepoInterviewsTest, LookupsByRoundTokenAndPendingPull) {
  // Round 2 is seeded first so that id order and round order disagree.
  int64_t second = interview("c1", 2);
  int64_t first = interview("c1", 1, {{"invitation_status", "rpa_failed"}});
  auto list = repo::list_interviews("c1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], first);  // round 1 first although created later
  EXPECT_EQ(list[1]["id"], second);

  EXPECT_EQ((*repo::get_interview_by_round("c1", 1))["id"], first);
  EXPECT_FALSE(repo::get_interview_by_round("c1", 1, {"rpa_failed"}));
  // The third argument lists invitation statuses to exclude. This row was seeded without one and
  // must survive the filter.
  EXPECT_EQ((*repo::get_interview_by_round("c1", 2, {"rpa_failed"}))["id"], second);

  // The clock is moved between seeds so the two pending rows get different times, 01:00 and 02:00;
  // the later one must be listed first.
  at_utc(core::make_timestamp(2026, 12, 14, 1, 0));
  int64_t pending = interview("c2", 1, {{"feishu_minute_token", "tok-a"}});
  at_utc(core::make_timestamp(2026, 12, 14, 2, 0));
  int64_t newer = interview("c3", 1, {{"feishu_minute_token", "tok-b"}});
  interview("c4", 1, {{"feishu_minute_token", "tok-c"}, {"transcript_text", ""}});
  interview("c5", 1, {{"feishu_minute_token", "tok-d"}}, "other");
  auto pull = repo::list_interviews_pending_pull();
  ASSERT_EQ(pull.size(), 2u);
  EXPECT_EQ(pull[0]["id"], newer);
  EXPECT_EQ(pull[1]["id"], pending);
  EXPECT_EQ(repo::list_interviews_pending_pull(1).size(), 1u);
  EXPECT_EQ((*repo::find_interview_by_minute_token("tok-a"))["id"], pending);
  EXPECT_FALSE(repo::find_interview_by_minute_token("tok-d"));
}

TEST_F(RepoInterviewsTest, MatchCodesUseTheAlphabetAndFailAfterRepeatedCollisions) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = repo::generate_match_code();
    ASSERT_EQ(code.size(), 6u);
    for (char ch : code) {
      ASSERT_NE(repo::kMatchCodeAlphabet.find(ch), std::string_view::npos) << code;
      ASSERT_EQ(std::string_view("01ILO").find(ch), std::string_view::npos) << code;
    }
    seen.insert(code);
  }
  // Random codes may repeat, so up to 9 duplicates in 200 are tolerated.
  EXPECT_GT(seen.size(), 190u);

  // A source that always gives the same bytes collides with the stored code.
  int draws = 0;
  // Zero bytes map to "AAAAAA", which is already stored for the default tenant, so each attempt
  // collides. The counter proves there is one draw per attempt, 12 in all.
  repo::RandomBytes fixed = [&](size_t n) {
    ++draws;
    return std::string(n, '\x00');
  };
  interview("c1", 1, {{"match_code", "AAAAAA"}});
  interview("c2", 1, {{"match_code", "BBBBBB"}}, "other");
  try {
    storage::db().read(
        [&](storage::Connection& c) { return repo::generate_match_code(c, 12, "default", fixed); });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "生成短码失败：12 次都撞了");
  }
  EXPECT_EQ(draws, 12);
  // Bytes past the uniform range are drawn again, never folded onto the alphabet.
  std::vector<std::string> answers = {std::string(6, '\xff'),
                                      std::string("\x01\x01\x01\x01\x01\x01")};
  size_t next = 0;
  repo::RandomBytes skewed = [&](size_t) { return answers[next++ % answers.size()]; };
  // With a single attempt allowed, the first answer of 0xff bytes is rejected and the second, of
  // 0x01 bytes, gives "BBBBBB". Redrawing rejected bytes therefore does not use up an attempt.
  EXPECT_EQ(storage::db().read([&](storage::Connection& c) {
    return repo::generate_match_code(c, 1, "default", skewed);
  }),
            "BBBBBB");  // free in this tenant
}

}  // namespace
}  // namespace korvana::domains::hr
