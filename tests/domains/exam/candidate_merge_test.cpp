// Duplicate candidates and the merge of one into another.
#include "src/domains/exam/candidate_merge.hpp"

#include "src/domains/exam/exam_scoring.hpp"
#include "src/http/response.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::exam {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

// Reads rows back from the database after a merge, so the tests check what was stored and not only
// what was returned.
class CandidateMergeTest : public ExamDbTest {
 protected:
  // Counts within the test tenant only.
  static int64_t rows_of(const storage::Table& t, const std::string& data_id) {
    return storage::count(t, storage::Where().eq("tenant_id", kExamTenant).eq("data_id", data_id));
  }
  // Gives a null value when the row is gone, which is how a removed candidate is recognised. It
  // looks in all tenants, so ids must be unique within a test.
  static Json candidate(const std::string& data_id) {
    auto row = storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", data_id));
    return row ? *row : Json();
  }
};

// A group needs at least two candidates, so e appears in none. The empty phone of d matches
// nobody, and x belongs to another tenant.
TEST_F(CandidateMergeTest, DuplicatesGroupByPhoneAndNameWithinWhatTheViewerSees) {
  add_user(2, "hr");
  add_candidate("a", {{"name", "王五"}, {"phone", "13800000001"}, {"owner_user_id", 2}});
  add_candidate("b", {{"name", "王五"}, {"phone", "13800000001"}, {"owner_user_id", 2}});
  add_candidate("c", {{"name", "赵六"}, {"phone", "13800000001"}, {"owner_user_id", 9}});
  add_candidate("d", {{"name", "赵六"}, {"phone", ""}, {"owner_user_id", 9}});
  add_candidate("e", {{"name", "钱七"}, {"phone", "13800000002"}});
  add_candidate("x", {{"name", "王五"}, {"phone", "13800000001"}}, "c2");

  const Json all = duplicate_candidates(viewer(1, "company_admin"), kExamTenant);
  ASSERT_EQ(all["phone_duplicates"].size(), 1u);
  EXPECT_EQ(all["phone_duplicates"][0]["phone"], "13800000001");
  // a, b and c: the phone alone makes the group, although c has another name.
  ASSERT_EQ(all["phone_duplicates"][0]["candidates"].size(), 3u);
  // Fields that were never set are listed as null, not left out, and the time is cut to the
  // minute.
  EXPECT_EQ(all["phone_duplicates"][0]["candidates"][0],
            (Json{{"data_id", "a"},
                  {"name", "王五"},
                  {"phone", "13800000001"},
                  {"email", nullptr},
                  {"source", nullptr},
                  {"job_id", nullptr},
                  {"created_at", "2026-12-14 10:00"}}));
  // 王五 groups a with b, and 赵六 groups c with d, whose phones differ.
  ASSERT_EQ(all["name_duplicates"].size(), 2u);
  EXPECT_EQ(all["name_duplicates"][0]["name"], "王五");
  EXPECT_EQ(all["name_duplicates"][1]["name"], "赵六");

  // User 2 owns a and b only. The phone group shrinks from three to two, and the 赵六 group
  // disappears because neither of its members is visible.
  const Json own = duplicate_candidates(viewer(2, "hr"), kExamTenant);
  ASSERT_EQ(own["phone_duplicates"].size(), 1u);
  EXPECT_EQ(own["phone_duplicates"][0]["candidates"].size(), 2u);
  EXPECT_EQ(own["name_duplicates"].size(), 1u);
}

TEST_F(CandidateMergeTest, RefusalsChangeNothing) {
  add_user(2, "hr");
  add_candidate("keep", {{"owner_user_id", 2}});
  add_candidate("walkin", {{"owner_user_id", 2}});
  add_candidate("theirs", {{"owner_user_id", 9}});
  add_candidate("foreign", {}, "c2");
  add_candidate("clash", {{"owner_user_id", 2}});
  // Both interviews are in round 1, which is what makes this pair clash. clash has no profile, and
  // profiled has no interview, so each 409 below has a single cause.
  add_interview("keep", 5, 1);
  add_interview("clash", 6, 1);
  add_candidate("profiled", {{"owner_user_id", 2}});
  for (const char* id : {"keep", "profiled"})
    storage::insert(hr::candidate_profile_v2_table(),
                    {{"tenant_id", kExamTenant}, {"data_id", id}});
  struct Case {
    const char* keep;
    const char* merge;
    int status;
    std::string detail;
  };
  // Access is checked on both sides, so theirs is refused whether it is kept or merged. A
  // candidate of another tenant is answered like one that does not exist.
  for (const Case& c : {
           Case{"keep", "keep", 400, "keep 和 merge 不能相同"},
           Case{"keep", "foreign", 404, "候选人不存在"},
           Case{"nobody", "walkin", 404, "候选人不存在"},
           Case{"keep", "theirs", 403, "无权查看该候选人"},
           Case{"theirs", "keep", 403, "无权查看该候选人"},
           Case{"keep", "clash", 409, "两位候选人有同一轮次的面试记录，请先处理后再合并"},
           Case{"keep", "profiled", 409, "两位候选人都有 AI 画像，请先删除其中一份再合并"},
       }) {
    SCOPED_TRACE(std::string(c.keep) + " <- " + c.merge);
    // The cases share one set of rows. A merge that wrongly went through is reported here, and the
    // counts after the loop would show it too.
    try {
      merge_candidates(viewer(2, "hr"), kExamTenant, c.keep, c.merge);
      ADD_FAILURE() << "merged";
    } catch (const http::HttpException& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
  // All six are still there, counting the one of the other tenant.
  EXPECT_EQ(storage::count(hr::candidates_table()), 6);
  EXPECT_EQ(rows_of(hr::interview_record_table(), "clash"), 1);
}

TEST_F(CandidateMergeTest, MergeMovesTheRecordsAndFillsWhatTheKeptOneLacks) {
  add_candidate("keep", {{"name", "孙八"}, {"email", "sun@example.com"}});
  add_candidate("walkin", {{"name", "孙八"},
                           {"phone", "13900000000"},
                           {"email", "other@example.com"},
                           {"owner_user_id", 4},
                           {"team_id", 10}});
  // Rounds 1 and 2 differ, so the interviews can stand side by side after the merge.
  add_interview("keep", 5, 1);
  add_interview("walkin", 30, 2);
  const int64_t moved_by_name = add_attempt(1, "walkin", true);
  const int64_t moved_open = add_attempt(1, "walkin", false);
  const int64_t kept_by_name = add_attempt(1, "keep", true);
  // One attempt on each side is bound by name only. After the merge the two must differ: the moved
  // one becomes "hr" and the kept one stays "name".
  for (const int64_t aid : {moved_by_name, kept_by_name})
    storage::update(hr::exam_attempt_table(), {{"matched_by", "name"}},
                    storage::Where().eq("id", aid));
  storage::insert(
      hr::events_table(),
      {{"tenant_id", kExamTenant}, {"data_id", "walkin"}, {"event_type", "exam_started"}});
  storage::insert(
      hr::candidate_messages_table(),
      {{"tenant_id", kExamTenant}, {"data_id", "walkin"}, {"role", "candidate"}, {"text", "你好"}});
  // Only walkin has a profile, so it can move. Had keep one as well, the merge would be refused.
  storage::insert(hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "walkin"}});
  // Both sides have an interactions row. Unlike two profiles this is no conflict: one row is left
  // at the end.
  storage::insert(hr::interactions_table(), {{"tenant_id", kExamTenant}, {"data_id", "keep"}});
  storage::insert(hr::interactions_table(), {{"tenant_id", kExamTenant}, {"data_id", "walkin"}});
  storage::insert(hr::candidate_work_pool_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "walkin"}});

  std::vector<int64_t> moved;
  // The last argument receives the ids of the attempts that changed hands, the open one included.
  const Json r = merge_candidates(viewer(1, "admin"), kExamTenant, "keep", "walkin", &moved);
  // merged_attempts counts the two that moved, not the one keep already had.
  EXPECT_EQ(r,
            (Json{{"ok", true}, {"merged_attempts", 2}, {"kept", "keep"}, {"removed", "walkin"}}));
  // The moved attempts are HR's word on who took them; the kept
  // candidate's own name-only binding is not.
  EXPECT_EQ(moved, (std::vector<int64_t>{moved_by_name, moved_open}));
  auto matched_by = [](int64_t aid) {
    return (*storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", aid)))["matched_by"];
  };
  EXPECT_EQ(matched_by(moved_by_name), "hr");
  EXPECT_EQ(matched_by(kept_by_name), "name");
  EXPECT_TRUE(candidate("walkin").is_null());
  const Json kept = candidate("keep");
  // keep had no phone, owner or team, so all three are taken from walkin before that row is
  // removed.
  EXPECT_EQ(kept["phone"], "13900000000");
  EXPECT_EQ(kept["email"], "sun@example.com");  // its own stays
  EXPECT_EQ(kept["owner_user_id"], 4);
  EXPECT_EQ(kept["team_id"], 10);
  // Two moved and one of its own.
  EXPECT_EQ(rows_of(hr::exam_attempt_table(), "keep"), 3);
  // No table may still point to walkin, since the candidate row behind that id is gone.
  for (const storage::Table* t :
       {&hr::interview_record_table(), &hr::events_table(), &hr::candidate_messages_table(),
        &hr::candidate_profile_v2_table(), &hr::interactions_table(),
        &hr::candidate_work_pool_table(), &hr::exam_attempt_table()}) {
    SCOPED_TRACE(t->name());
    EXPECT_EQ(rows_of(*t, "walkin"), 0);
  }
  // Interviews add up, whereas the profile, interactions and work pool tables end with one row
  // each.
  EXPECT_EQ(rows_of(hr::interview_record_table(), "keep"), 2);
  EXPECT_EQ(rows_of(hr::candidate_profile_v2_table(), "keep"), 1);
  EXPECT_EQ(rows_of(hr::interactions_table(), "keep"), 1);
  EXPECT_EQ(rows_of(hr::candidate_work_pool_table(), "keep"), 1);
}

// When both records hold a reference score, the earlier created_at decides which one stays, not
// which candidate is kept.
TEST_F(CandidateMergeTest, AMergedPersonKeepsOneReferenceScoreTheFirst) {
  add_candidate("keep", {{"name", "周九"}});
  add_candidate("walkin", {{"name", "周九"}});
  add_candidate("alone", {{"name", "吴十"}});
  // Takes the age in minutes, so a larger number means an earlier score.
  auto reference = [](int64_t attempt, const std::string& data_id, int score, int minutes_ago) {
    storage::insert(hr::exam_crt_reference_table(),
                    {{"attempt_id", attempt},
                     {"tenant_id", kExamTenant},
                     {"data_id", data_id},
                     {"score", score},
                     {"valid", true},
                     {"created_at",
                      core::to_stored_text(core::now_utc() - std::chrono::minutes(minutes_ago))}});
  };
  reference(1, "walkin", 20, 60);  // the first hand-in of the person
  reference(2, "keep", 33, 5);
  reference(3, "alone", 25, 30);
  merge_candidates(viewer(1, "admin"), kExamTenant, "keep", "walkin");
  // walkin's 20, from an hour ago, replaces keep's own 33 from five minutes ago. The 25 of the
  // unrelated candidate is untouched.
  EXPECT_EQ(crt_adult_reference_scores(kExamTenant), (std::vector<int64_t>{20, 25}));
  // The surviving score now belongs to keep, so the person is counted once.
  EXPECT_EQ(rows_of(hr::exam_crt_reference_table(), "keep"), 1);
  EXPECT_EQ(rows_of(hr::exam_crt_reference_table(), "walkin"), 0);
}

}  // namespace
}  // namespace korvana::domains::exam
