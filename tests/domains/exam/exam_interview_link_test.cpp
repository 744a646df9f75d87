// Binding finished exam attempts to interview records: automatically at the
// hand-in, in reverse when an interview is created later, and by hand.
#include "src/domains/hr/services/exam_interview_link.hpp"

#include "src/context/tenant.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::hr::services {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

// Checks which interview an exam attempt is tied to, and what the tie writes. Each test stores
// candidates, interviews and finished attempts, calls one of the binding functions, then reads the
// interview row back, since the link (exam_attempt_id) and the status change both live there.
// Forward binding starts from an attempt, reverse binding from an interview, and manual binding
// names both. The tests depend on the stopped clock, because distances between exam and interview
// decide the outcome.
class ExamInterviewLinkTest : public ExamDbTest {
 protected:
  int64_t finished_attempt(int64_t session_id, const std::string& data_id,
                           const std::string& phone = "", double hours_ago = 0) {
    // Counted back from the stopped clock in whole seconds and kept in UTC.
    const auto at = core::now_utc() - std::chrono::seconds(static_cast<int64_t>(hours_ago * 3600));
    Json row = {{"tenant_id", kExamTenant},   {"session_id", session_id},
                {"candidate_name", "考生"},   {"phone", phone},
                {"finished_at", core::to_stored_text(at)}};
    // Left out when empty, which makes a walk-in attempt that can be matched to a candidate by
    // phone only.
    if (!data_id.empty()) row["data_id"] = data_id;
    return storage::insert(exam_attempt_table(), row);
  }
  static void set_session(int64_t interview, int64_t session) {
    // Marks the interview as planned for this exam session, which gives it precedence over
    // interviews that are merely nearer in time.
    storage::update(interview_record_table(), {{"exam_session_id", session}},
                    storage::Where().eq("id", interview));
  }
  static Json interview(int64_t id) {
    return *storage::select_one(interview_record_table(), storage::Where().eq("id", id));
  }
};

TEST_F(ExamInterviewLinkTest, AutomaticBindingChoosesTheRightInterview) {
  struct Planned {
    // Hours from now, negative for the past.
    double hours;
    bool same_session;
    std::string status;
  };
  struct Case {
    const char* name;
    std::vector<Planned> interviews;
    int chosen;  // index into interviews, -1 for none
  };
  const int64_t session = 40;
  int n = 0;
  // The window reaches 36 hours to either side, with the limit itself included. Interviews are
  // stored in China time and attempts in UTC, so the code has to convert: compared as they stand,
  // 36 hours ahead would look like 44 and be refused, and 37 hours ago would look like 29 and be
  // accepted.
  for (const Case& c : {
           Case{"own session beats a nearer one",
                {{30, true, "scheduled"}, {1, false, "scheduled"}}, 0},
           Case{"nearest of other sessions", {{3, false, "scheduled"}, {1, false, "scheduled"}}, 1},
           Case{"36 hours is inside", {{36, false, "scheduled"}}, 0},
           Case{"37 hours is outside", {{37, false, "scheduled"}, {-37, false, "scheduled"}}, -1},
           Case{"only scheduled ones",
                {{1, true, "exam_done"}, {2, true, "completed"}, {3, false, "scheduled"}}, 2},
       }) {
    SCOPED_TRACE(c.name);
    // A new candidate for each case keeps the interviews of earlier cases out of the choice.
    const std::string who = "cand" + std::to_string(++n);
    add_candidate(who);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < c.interviews.size(); ++i) {
      const Planned& p = c.interviews[i];
      // The index gives each interview its own round and thus its own match code.
      ids.push_back(add_interview(who, p.hours, static_cast<int>(i + 1), p.status));
      if (p.same_session) set_session(ids.back(), session);
    }
    const int64_t aid = finished_attempt(session, who);
    const auto bound = try_auto_bind(aid, kExamTenant);
    if (c.chosen < 0) {
      EXPECT_FALSE(bound.has_value());
      continue;
    }
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(*bound, ids[static_cast<size_t>(c.chosen)]);
    const Json iv = interview(*bound);
    // The binding has to write both fields: the reference to the attempt and the move from
    // "scheduled" to "exam_done".
    EXPECT_EQ(iv["exam_attempt_id"], aid);
    EXPECT_EQ(iv["status"], "exam_done");
  }
}

TEST_F(ExamInterviewLinkTest, PhoneFallbackExistingBindingsAndTenants) {
  add_candidate("byphone", {{"phone", "13700000000"}});
  const int64_t iv = add_interview("byphone", 2);
  // No data_id is stored, so the only route from this attempt to the candidate is the shared phone
  // number.
  const int64_t walk = finished_attempt(1, "", "13700000000");
  // The current tenant is "default"; the tenant given wins.
  EXPECT_FALSE(try_auto_bind(walk, "").has_value());
  EXPECT_EQ(try_auto_bind(walk, kExamTenant), iv);

  // Already bound: the same interview even when a nearer one turns up.
  const int64_t nearer = add_interview("byphone", 0.1, 2);
  // Calling again must not move the link. The first interview is two hours away and the new one
  // six minutes, so a fresh search would pick the new one.
  EXPECT_EQ(try_auto_bind(walk, kExamTenant), iv);
  EXPECT_TRUE(interview(nearer)["exam_attempt_id"].is_null());
  {
    // The two lookups take no tenant argument and work on the current one, so the scope must be
    // set around them.
    context::TenantScope scope(kExamTenant);
    EXPECT_EQ(get_interview_for_attempt(walk)["id"], iv);
    const Json brief = get_attempt_for_interview(iv);
    EXPECT_EQ(brief["id"], walk);
    EXPECT_EQ(brief["session_token"], nullptr);  // no such session
    EXPECT_EQ(brief["has_ai_analysis"], false);
    // An interview without an attempt yields a JSON null, not an error.
    EXPECT_TRUE(get_attempt_for_interview(nearer).is_null());
  }
  // An unfinished attempt binds nothing.
  EXPECT_FALSE(try_auto_bind(add_attempt(1, "byphone", false), kExamTenant).has_value());
}

TEST_F(ExamInterviewLinkTest, ReverseAndManualBinding) {
  add_candidate("late");
  const int64_t other_session = finished_attempt(8, "late", "", 2);
  const int64_t own_session = finished_attempt(9, "late", "", 20);
  // This one belongs to the interview's own session, yet it lies 51 hours before the interview, so
  // the session match does not help it.
  finished_attempt(9, "late", "", 50);  // outside the window
  const int64_t iv = add_interview("late", 1);
  set_session(iv, 9);
  // The attempt from session 9 wins although it is 21 hours from the interview and the one from
  // session 8 only 3, the same precedence as in forward binding.
  EXPECT_EQ(try_bind_recent_attempt(iv, kExamTenant), own_session);
  EXPECT_EQ(interview(iv)["status"], "exam_done");
  EXPECT_EQ(try_bind_recent_attempt(iv, kExamTenant), own_session);  // answered as bound

  // The remaining free attempt goes to the next interview; after that none.
  const int64_t second = add_interview("late", 2, 2);
  // own_session is already taken by the first interview, so it is no longer a candidate although
  // it lies within the window.
  EXPECT_EQ(try_bind_recent_attempt(second, kExamTenant), other_session);
  const int64_t third = add_interview("late", 3, 3);
  EXPECT_FALSE(try_bind_recent_attempt(third, kExamTenant).has_value());
  // A search that finds nothing must leave the interview untouched.
  EXPECT_EQ(interview(third)["status"], "scheduled");

  // Manual: moving an attempt clears the old reference, keeps its status.
  EXPECT_TRUE(manual_bind(own_session, third, kExamTenant));
  // An attempt is referenced by one interview at a time, so binding it to the third has to empty
  // the first.
  EXPECT_TRUE(interview(iv)["exam_attempt_id"].is_null());
  EXPECT_EQ(interview(iv)["status"], "exam_done");
  EXPECT_EQ(interview(third)["exam_attempt_id"], own_session);
  EXPECT_EQ(interview(third)["status"], "exam_done");
  // Refused with false rather than an exception, for an interview id that does not exist and,
  // below, for a tenant that does not own the rows.
  EXPECT_FALSE(manual_bind(own_session, 9999, kExamTenant));
  EXPECT_FALSE(manual_bind(own_session, third, "other"));
}

}  // namespace
}  // namespace korvana::domains::hr::services
