/*
 * Checks the function that sorts a candidate into one stage of the HR work queue, along with the
 * stage table and the labels for the step a candidate is in. The classifier takes the interaction,
 * the interview records and a probe that tells whether a profile exists. It returns the stage, the
 * keys of the possible actions and a pointer to the record it relied on. No database is used: all
 * input is built in the tests.
 */
#include "src/domains/hr/services/work_queue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvana::domains::hr::services {
namespace {

// Keys in extra are added to the base record and replace any of the same name.
Json record(const char* status, Json extra = Json::object()) {
  Json r = {{"status", status}, {"match_code", "M7"}};
  r.update(extra);
  return r;
}

// One input with the full expected result. For cases that never ask the probe, the value of
// profiled has no influence on the outcome.
struct Case {
  const char* name;
  Json inter;
  std::vector<Json> records;
  bool profiled;
  const char* stage;
  std::vector<std::string> keys;
  int interview;  // index of the record the stage refers to, -1 for none
  bool probed;    // whether the profile probe was asked
};

TEST(WorkQueueTest, EveryStageAndTheClosedCases) {
  const std::vector<std::string> decide = {"mark_hire", "mark_reject", "view_candidate"};
  const std::vector<std::string> block = {"resolve_block", "mark_dropped", "view_candidate"};
  const std::vector<std::string> view = {"view_candidate"};
  // The analysis is held as JSON text inside a string column. The variant below has only blanks in
  // it and counts as no analysis.
  const Json done3 = {{"stage3_analysis_json", "{\"status\": \"complete\"}"}};
  const Json blank3 = {{"stage3_analysis_json", "  "}};
  // Several cases set two signals at once to fix which one wins. An interrupted run beats a
  // scheduled interview, a pending decision beats "awaiting_hr", and a pooled resume is closed
  // even with a decision pending. A transcript of one blank counts as missing.
  const std::vector<Case> cases = {
      {"rpa interrupted", {{"status", "needs_human_followup"}}, {record("scheduled")}, true,
       "needs_followup", block, 0, false},
      {"awaiting hr", {{"status", "awaiting_hr"}}, {}, true, "awaiting_hr", block, -1, false},
      {"scope mismatch waits for hr", {{"status", "skipped_scope_mismatch"}}, {}, true,
       "awaiting_hr", block, -1, false},
      {"drift", {{"status", "redirected_to_real_job"}}, {}, false, "drift", block, -1, false},
      {"unknown interview status", Json::object(), {record("no_show")}, true, "needs_attention",
       view, 0, false},
      {"no profile, nothing received", {{"status", "greeted"}}, {}, false, "awaiting_resume",
       view, -1, true},
      {"no interaction at all", Json::object(), {}, false, "awaiting_resume", view, -1, true},
      {"resume received, profiling", {{"status", "resume_received"}}, {}, false, "awaiting_eval",
       view, -1, true},
      {"profiled", {{"status", "resume_received"}}, {}, true, "awaiting_booking",
       {"book_interview", "view_candidate"}, -1, true},
      {"booked", Json::object(), {record("scheduled")}, false, "awaiting_exam", view, 0, false},
      {"exam done", Json::object(), {record("exam_done")}, false, "awaiting_decision",
       {"enter_1on1", "reject_after_exam", "view_exam_board", "view_candidate"}, 0, false},
      {"1:1 without transcript", Json::object(),
       {record("interview_active", {{"transcript_text", " "}})}, false, "awaiting_transcript",
       view, 0, false},
      {"1:1 with transcript, no analysis", blank3,
       {record("interview_active", {{"transcript_text", "问答"}})}, false, "awaiting_stage3",
       {"trigger_stage3", "view_candidate"}, 0, false},
      {"completed, no analysis", Json::object(), {record("completed")}, false, "awaiting_stage3",
       {"trigger_stage3", "view_candidate"}, 0, false},
      {"completed and analysed", done3, {record("completed")}, false, "awaiting_final_decision",
       {"mark_hire", "mark_reject", "mark_pending", "view_candidate"}, 0, false},
      {"decision pending", {{"hr_final_decision", "pending"}, {"status", "awaiting_hr"}},
       {record("completed")}, false, "pending_review", decide, 0, false},
      // The last record not under review is the one that counts.
      {"review records are passed over", Json::object(),
       {record("exam_done"), record("scheduled"), record("needs_review")}, false, "awaiting_exam",
       view, 1, false},
      {"only review records", {{"status", "resume_received"}}, {record("needs_review")}, true,
       "awaiting_booking", {"book_interview", "view_candidate"}, -1, true},
      // Leaving the queue.
      {"hired", {{"hr_final_decision", "hire"}, {"status", "awaiting_hr"}}, {}, true, "closed", {},
       -1, false},
      {"rejected", {{"hr_final_decision", "reject"}}, {record("completed")}, true, "closed", {},
       -1, false},
      {"dropped", {{"hr_final_decision", "dropped"}}, {}, true, "closed", {}, -1, false},
      {"pooled resume", {{"status", "resume_pooled"}, {"hr_final_decision", "pending"}}, {}, true,
       "closed", {}, -1, false},
      {"interview cancelled", Json::object(), {record("cancelled")}, true, "closed", {}, -1,
       false},
      {"rejected after exam", Json::object(), {record("rejected_after_exam")}, true, "closed", {},
       -1, false},
  };
  std::set<std::string> seen;
  // Has to be a reference: the returned record pointer is compared with addresses inside this very
  // case, and a copy would have others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool probed = false;
    // The profile check is passed as a function so that it runs only when the stage depends on it.
    // The flag records whether it was called.
    const WorkQueueClass cls = classify_work_queue(c.inter, c.records, [&] {
      probed = true;
      return c.profiled;
    });
    EXPECT_EQ(cls.stage, c.stage);
    EXPECT_EQ(cls.keys, c.keys);
    EXPECT_EQ(probed, c.probed);
    if (c.interview < 0) {
      EXPECT_EQ(cls.interview, nullptr);
    } else {
      // Compares addresses and not contents, since the classifier points into the caller's vector.
      // The result is therefore usable only while that vector lives unchanged.
      EXPECT_EQ(cls.interview, &c.records[static_cast<size_t>(c.interview)]);
    }
    // The match code is filled in only for the stage that waits for a transcript, and is null for
    // the others.
    EXPECT_EQ(cls.match_code, cls.stage == "awaiting_transcript" ? Json("M7") : Json());
    // "closed" is collected as well, but does no harm: the check below goes from the stage table
    // to this set and not the other way round.
    seen.insert(cls.stage);
  }
  // Every stage of the funnel is reached by some case above.
  for (const WorkQueueStage& s : work_queue_stages()) EXPECT_TRUE(seen.count(s.key)) << s.key;
  // A new stage needs both a case above and a new number here.
  EXPECT_EQ(work_queue_stages().size(), 13u);
}

TEST(WorkQueueTest, StageTableAndFlowLabels) {
  EXPECT_STREQ(work_queue_stage("awaiting_decision").priority, "urgent");
  EXPECT_STREQ(work_queue_stage("awaiting_booking").label, "待预约面试");
  // "closed" is a result of the classifier but has no entry in the table, so callers must deal
  // with it before looking up a stage.
  EXPECT_THROW(work_queue_stage("closed"), std::logic_error);

  // The first three stages have a label of their own. For "needs_followup" the furthest step with
  // a filled time decides: a received resume outranks the greeting, and a blank screening time is
  // passed over in favour of the resume request. Without any interaction the label is that of
  // first contact. Other stages give null, even when a greeting time exists.
  const struct {
    const char* stage;
    Json inter;
    Json label;
  } flows[] = {
      {"awaiting_hr", Json::object(), "澄清/邀约环节"},
      {"drift", Json::object(), "岗位改派核对"},
      {"needs_attention", Json::object(), "面试记录状态"},
      {"needs_followup", {{"greeted_at", "2026-12-01 10:00:00.000000"}}, "打招呼后等回复"},
      {"needs_followup",
       {{"greeted_at", "2026-12-01 10:00:00.000000"}, {"resume_received_at", "x"}},
       "画像评估"},
      {"needs_followup", {{"screening_sent_at", " "}, {"resume_requested_at", "x"}}, "索要简历"},
      {"needs_followup", Json(), "初次接触"},
      {"awaiting_booking", {{"greeted_at", "x"}}, Json()},
  };
  for (const auto& f : flows) {
    SCOPED_TRACE(f.stage);
    EXPECT_EQ(work_queue_flow_stage(f.stage, f.inter), f.label);
  }
}

}  // namespace
}  // namespace korvana::domains::hr::services
