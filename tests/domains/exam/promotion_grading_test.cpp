/*
 * Checks how answers to a paper are marked, first on plain JSON and then on stored promotion
 * attempts. Objective questions are marked by code, written ones through a chat function that
 * ScriptedGrader supplies, so no real model is called. A reply that cannot be used voids the whole
 * sheet instead of giving a partial score. The stored tests build on that: a result is saved, a
 * failed run leaves a mark, and the backfill picks up finished attempts that have no result. The
 * last test covers the refusals around regrading and decisions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "src/domains/exam/promotion_grading.hpp"
#include "src/domains/hr/assessment/rubric_grading.hpp"
#include "src/http/response.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::testing {
namespace {

namespace assess = domains::hr::assessment;
namespace exam = domains::exam;

// Carries no "seq": evaluate_paper numbers the questions itself, while tests that call
// grade_objective directly have to add one.
Json objective_q(const std::string& key, double full = 2) {
  return {{"stem", "选择"}, {"max_score", full}, {"question_type", "objective"},
          {"correct_answer", key}};
}

// An empty rubric leaves a single criterion for the whole answer, and `full` 0 makes the maximum
// come from the criteria's scores.
Json written_q(double full, Json rubric) {
  return {{"stem", "论述"}, {"max_score", full}, {"question_type", "subjective"},
          {"reference_points", {"要点一", "要点二"}}, {"rubric_items", std::move(rubric)}};
}

// Answers question prompts from `by_seq` ("### 题 N" -> reply text) and the
// overall comment with a fixed record; counts the calls.
struct ScriptedGrader {
  // Fill this before fn() is used: the callback reads it without taking the lock.
  std::map<int, std::string> by_seq;
  // Atomic counters and a mutex around `prompts` let the callback run on several threads at once.
  std::atomic<int> question_calls{0};
  std::atomic<int> summary_calls{0};
  std::mutex mu;
  std::vector<std::string> prompts;

  // The returned function holds a pointer to this object, so the grader must outlive every call
  // made through it.
  domains::hr::evaluation::GradeChatFn fn() {
    return [this](const std::string&, const std::string& user, int max_tokens, double) {
      {
        std::lock_guard lock(mu);
        prompts.push_back(user);
      }
      // The token limit is the only thing that tells the overall comment from a question. If the
      // evaluator's limit changes, this test must follow, or comment requests would be counted as
      // question calls.
      if (max_tokens == 800) {
        ++summary_calls;
        // The empty entry in "gaps" is there on purpose, to check that blanks are dropped from the
        // result.
        return std::string(R"({"summary": "整体扎实", "strengths": ["数据意识"], "gaps": ["", "复盘"]})");
      }
      ++question_calls;
      // The opening bracket is part of the search text, so the reply for question 1 is not given
      // to question 10.
      for (const auto& [seq, reply] : by_seq)
        if (user.find("### 题 " + std::to_string(seq) + "（") != std::string::npos) return reply;
      // A question without a scripted reply gets an empty string, which the evaluator treats as a
      // failed call. Tests use this to provoke failures.
      return std::string();
    };
  }
};

// Letters match whatever their order or case, and a key may carry its option text ("A.提高点击率"
// equals "A"). Marks are all or nothing: ABD against ABDE earns 0 of 3. An empty key never earns
// marks.
TEST(RubricObjective, KeysAndAnswersCompareAfterNormalising) {
  struct Case {
    const char* key;
    const char* answer;
    bool right;
  } cases[] = {
      {"A.提高点击率", "A", true}, {"ABDE", "EDBA", true}, {"ABDE", "ABD", false},
      {"√", "对", true},           {"对", "", false},      {"正确", "×", false},
      {"", "A", false},            {"B", "b", true},
  };
  for (const Case& c : cases) {
    Json q = objective_q(c.key, 3);
    q["seq"] = 4;
    const Json e = assess::grade_objective(q, c.answer);
    EXPECT_EQ(e["awarded"].get<double>(), c.right ? 3.0 : 0.0) << c.key << " / " << c.answer;
    EXPECT_EQ(e["graded_by"], "python");
  }
  Json q = objective_q("对");
  q["seq"] = 1;
  // A blank answer is spelled out as 未答 in the rationale, so the reader sees that nothing was
  // written.
  EXPECT_EQ(assess::grade_objective(q, "")["per_criterion"][0]["rationale"],
            "标准答案 对，作答 （未答）");
}

// Questions are numbered through all sections: 1 and 2 are objective, 3 to 6 written. Between them
// they cover marking by code, a missing key, good and odd replies, and a blank answer.
TEST(RubricEvaluate, MixesCodeMarkingLlmCriteriaAndDegradedEntries) {
  const Json paper = {
      {"total_score", 40},
      {"sections",
       {{{"title", "客观题"},
         {"questions", {objective_q("A"), objective_q("")}}},
        {{"title", "主观题"},
         {"questions",
          {written_q(10, {{{"item", "分析"}, {"score", 6}}, {{"item", "行动 计划"}, {"score", 6}}}),
           written_q(0, {{{"item", "数据"}, {"score", 4}}, {{"item", "结论"}, {"score", 6}}}),
           written_q(8, Json::array()), written_q(5, {{{"item", ""}, {"score", 5}}})}}}}}};
  ScriptedGrader g;
  // This reply is fenced, lists the criteria in reverse, omits the space in "行动 计划" and awards 7
  // where 6 is the most. All of that must be put right instead of voiding the sheet.
  g.by_seq[3] = R"(```json
{"seq": 3, "per_criterion": [{"criterion": "行动计划", "awarded": 7, "rationale": "有行动"},
 {"criterion": "分析", "awarded": 6, "hit_points": ["要点一"]}], "comment": "不错"}
```)";
  // The same record wrapped in a "per_question" list is accepted too.
  g.by_seq[4] = R"({"per_question": [{"per_criterion": [{"criterion": "数据", "awarded": "3"},
    {"criterion": "结论", "awarded": -2}], "comment": "一般"}]})";
  // Question 5 has no rubric, so its reply is matched to the single criterion 整体作答.
  g.by_seq[5] = R"({"per_criterion": [{"criterion": "整体作答", "awarded": 5.5}]})";
  // Answers are keyed by question number as text. Number 2 is missing and number 6 holds only
  // blanks.
  const Json eval = assess::evaluate_paper(
      paper, {{"1", "a"}, {"3", "答三"}, {"4", "答四"}, {"5", "答五"}, {"6", "  "}}, "张三", "P6",
      g.fn());
  ASSERT_TRUE(eval.is_object());
  EXPECT_EQ(g.question_calls, 3);  // the blank sixth answer costs no call
  EXPECT_EQ(g.summary_calls, 1);
  const Json& pq = eval["per_question"];
  ASSERT_EQ(pq.size(), 6u);
  EXPECT_EQ(pq[0]["awarded"], 2.0);
  // Question 2 has an empty key, so it is reported as degraded while keeping its objective type.
  EXPECT_EQ(pq[1]["graded_by"], "degraded");
  EXPECT_EQ(pq[1]["degraded"], true);
  EXPECT_EQ(pq[1]["question_type"], "objective");
  // 6 (7 clamped) + 6, capped at the full marks 10; names keep the paper's own text.
  EXPECT_EQ(pq[2]["per_criterion"][0]["criterion"], "分析");
  EXPECT_EQ(pq[2]["per_criterion"][1]["awarded"], 6.0);
  EXPECT_EQ(pq[2]["awarded"], 10.0);
  // No full marks: the criteria's 4 + 6; text and negative awards give 0.
  EXPECT_EQ(pq[3]["max_score"], 10.0);
  EXPECT_EQ(pq[3]["awarded"], 0.0);
  EXPECT_EQ(pq[4]["per_criterion"][0]["criterion"], "整体作答");
  EXPECT_EQ(pq[4]["awarded"], 5.5);
  // A criterion with a blank name is shown as 评分项. The unanswered question gets 0 and is still
  // labelled "llm", although no call was made for it.
  EXPECT_EQ(pq[5]["per_criterion"][0]["criterion"], "评分项");
  EXPECT_EQ(pq[5]["awarded"], 0.0);
  EXPECT_EQ(pq[5]["graded_by"], "llm");
  const Json& o = eval["overall"];
  // 2 + 0 + 10 + 0 + 5.5 + 0 gives 17.5. The maximum adds the questions' own marks, 2 + 2 + 10 +
  // 10 + 8 + 5 = 37, degraded one included, and ignores the 40 stated on the paper.
  EXPECT_EQ(o["total_score"], 17.5);
  EXPECT_EQ(o["max_score"], 37.0);
  EXPECT_EQ(o["summary"], "整体扎实");
  EXPECT_EQ(o["gaps"], Json({"复盘"}));
  // The degraded question counts only as degraded: 1 + 4 + 1 makes the six questions.
  EXPECT_EQ(o["objective_count"], 1);
  EXPECT_EQ(o["subjective_count"], 4);
  EXPECT_EQ(o["degraded_questions"], 1);
  EXPECT_EQ(eval["degraded"], true);
  // Grading gives marks and comments but no outcome; the decision stays null.
  EXPECT_TRUE(eval["decision"].is_null());
  // The prompt of the question with 6 + 6 criteria.
  bool seen = false;
  // Prompts are searched rather than taken by position, so the test does not rely on the order of
  // the calls.
  for (const std::string& p : g.prompts)
    if (p.find("### 题 3（满分 10）") != std::string::npos) {
      seen = true;
      EXPECT_NE(p.find("姓名: 张三 · 目标职级: P6"), std::string::npos);
      EXPECT_NE(p.find("参考答案要点: 要点一；要点二"), std::string::npos);
      EXPECT_NE(p.find("  - 行动 计划（满分 6）"), std::string::npos);
    }
  EXPECT_TRUE(seen);
}

TEST(RubricEvaluate, OnlyObjectiveMakesNoCallAndABadReplyVoidsTheSheet) {
  ScriptedGrader g;
  const Json only_keys = {{"sections", {{{"title", "一"}, {"questions", {objective_q("B")}}}}}};
  const Json eval = assess::evaluate_paper(only_keys, {{"1", "B"}}, "", "", g.fn());
  // With nothing for the model to mark, the overall comment is skipped as well, leaving an empty
  // summary and empty lists.
  EXPECT_EQ(g.question_calls + g.summary_calls, 0);
  EXPECT_EQ(eval["overall"]["summary"], "");
  EXPECT_EQ(eval["overall"]["strengths"], Json::array());
  // A paper without questions gives null, not a sheet with 0 marks.
  EXPECT_TRUE(assess::evaluate_paper({{"sections", Json::array()}}, {}, "", "", g.fn()).is_null());

  const Json two = {{"sections",
                     {{{"title", "一"},
                       {"questions", {written_q(10, {{{"item", "甲"}, {"score", 5}}, {{"item", "乙"}, {"score", 5}}}),
                                      written_q(5, Json::array())}}}}}};
  // In turn: a criterion the rubric does not have, a criterion left out, text that is not JSON,
  // and no text at all.
  const char* bad_replies[] = {
      R"({"per_criterion": [{"criterion": "甲", "awarded": 5}, {"criterion": "丙", "awarded": 5}]})",
      R"({"per_criterion": [{"criterion": "甲", "awarded": 5}]})",
      "不是 JSON",
      "",
  };
  for (const char* bad : bad_replies) {
    ScriptedGrader g2;
    g2.by_seq[1] = bad;
    // Question 2 always gets a good reply, so one bad reply for question 1 is enough to lose the
    // whole sheet.
    g2.by_seq[2] = R"({"per_criterion": [{"criterion": "整体作答", "awarded": 3}]})";
    EXPECT_TRUE(assess::evaluate_paper(two, {{"1", "x"}, {"2", "y"}}, "", "", g2.fn()).is_null())
        << bad;
    // The comment is asked for only after all questions are marked, so a voided sheet costs no
    // summary call.
    EXPECT_EQ(g2.summary_calls, 0);
  }
}

// Stores one published paper worth 10 marks, 4 for an objective question and 6 for a written one,
// with a promotion session that uses it.
class PromotionGradingTest : public ExamDbTest {
 protected:
  int64_t paper_ = 0;
  int64_t session_ = 0;

  void SetUp() override {
    // The base set-up has to run before the inserts below, which need its test database.
    ExamDbTest::SetUp();
    const Json sections = {{{"title", "一"},
                            {"questions", {objective_q("A", 4), written_q(6, Json::array())}}}};
    paper_ = storage::insert(domains::hr::promotion_paper_table(),
                             {{"tenant_id", kExamTenant}, {"title", "卷"}, {"status", "published"},
                              {"total_score", 10}, {"sections_json", dump_stored(sections)}});
    session_ = storage::insert(domains::hr::exam_session_table(),
                               {{"tenant_id", kExamTenant}, {"token", "promo-token"},
                                {"test_type", "promotion"}, {"paper_id", paper_},
                                {"target_grade", "P6"}, {"question_ids_json", "[]"}});
  }
  // Adds a finished employee attempt with both questions answered. Fields in `extra` are applied
  // last, so a test can replace any column or set it to null.
  int64_t employee(int finished_minutes_ago, Json extra = Json::object()) {
    Json row = {{"tenant_id", kExamTenant}, {"session_id", session_}, {"candidate_name", "员工"},
                {"subject_type", "employee"},
                {"promotion_answers_json", R"({"1": "A", "2": "我的方案"})"},
                {"finished_at", core::to_stored_text(core::now_utc() -
                                                     std::chrono::minutes(finished_minutes_ago))},
                {"promotion_finished_at", "2026-12-14 01:00:00.000000"}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    return storage::insert(domains::hr::exam_attempt_table(), row);
  }
  static Json row(int64_t id) {
    // The optional is dereferenced unchecked, so the id must belong to an existing attempt.
    return *storage::select_one(domains::hr::exam_attempt_table(), storage::Where().eq("id", id));
  }
};

// Awards 5 of 6; with the 4 marks for the correct objective answer the sheet totals 9.
constexpr const char* kPromoGood = R"({"per_criterion": [{"criterion": "整体作答", "awarded": 5}], "comment": "好"})";

// Follows one attempt through a failed run, a successful one, a skipped one and a forced one.
TEST_F(PromotionGradingTest, StoresAResultMarksAFailureAndKeepsTheFinishingTime) {
  const int64_t aid = employee(1);
  ScriptedGrader failing;  // no reply for question 2
  EXPECT_FALSE(exam::run_promotion_evaluation(aid, false, failing.fn()));
  Json r = row(aid);
  // A failed call leaves a time stamp and no evaluation, so the attempt can still be graded later
  // without force.
  EXPECT_TRUE(r["promotion_eval_failed_at"].is_string());
  EXPECT_TRUE(r["promotion_evaluation_json"].is_null());

  clock_->advance(std::chrono::minutes(3));
  ScriptedGrader g;
  g.by_seq[2] = kPromoGood;
  auto eval = exam::run_promotion_evaluation(aid, false, g.fn());
  ASSERT_TRUE(eval);
  EXPECT_EQ((*eval)["overall"]["total_score"], 9.0);
  r = row(aid);
  // Success clears the earlier failure mark, and the stored JSON must equal the value returned to
  // the caller.
  EXPECT_TRUE(r["promotion_eval_failed_at"].is_null());
  EXPECT_EQ(parse_json_or(r["promotion_evaluation_json"].get<std::string>(), nullptr), *eval);
  // The grading time is the current clock, three minutes after the failure, while the employee's
  // own finishing time stays as it was.
  EXPECT_EQ(r["promotion_graded_at"], core::to_stored_text(core::now_utc()));
  EXPECT_EQ(r["promotion_finished_at"], "2026-12-14 01:00:00.000000");

  // Unforced: left alone, no call. Forced: replaced.
  ScriptedGrader lower;
  lower.by_seq[2] = R"({"per_criterion": [{"criterion": "整体作答", "awarded": 1}]})";
  EXPECT_FALSE(exam::run_promotion_evaluation(aid, false, lower.fn()));
  EXPECT_EQ(lower.question_calls, 0);
  auto forced = exam::run_promotion_evaluation(aid, true, lower.fn());
  ASSERT_TRUE(forced);
  // 4 + 1 = 5: a forced run replaces the stored result even when the new total is lower.
  EXPECT_EQ((*forced)["overall"]["total_score"], 5.0);
}

// These attempts cannot be graded at all, which differs from a failed call: no failure mark is set
// and the model is not asked.
TEST_F(PromotionGradingTest, StopCasesLeaveTheAttemptUntouched) {
  const int64_t other_paper = storage::insert(
      domains::hr::promotion_paper_table(),
      {{"tenant_id", "c2"}, {"title", "别家"}, {"sections_json", "[]"}});
  // Null answers, unreadable answers, a paper that does not exist and one of another tenant. The
  // session's own paper is fine, so the last two show that the attempt's promotion_paper_id comes
  // first.
  const int64_t ids[] = {
      employee(10, {{"promotion_answers_json", nullptr}}),
      employee(10, {{"promotion_answers_json", "{broken"}}),
      employee(10, {{"promotion_paper_id", 9999}}),
      employee(10, {{"promotion_paper_id", other_paper}}),
  };
  ScriptedGrader g;
  g.by_seq[2] = kPromoGood;
  for (int64_t id : ids) {
    // Forced, so the stop cannot be put down to the check for an existing result.
    EXPECT_FALSE(exam::run_promotion_evaluation(id, true, g.fn())) << id;
    EXPECT_TRUE(row(id)["promotion_eval_failed_at"].is_null()) << id;
    EXPECT_TRUE(row(id)["promotion_evaluation_json"].is_null()) << id;
  }
  EXPECT_EQ(g.question_calls, 0);
}

// Only the first two attempts qualify. Each row after them fails one condition, which shows that
// all conditions are applied.
TEST_F(PromotionGradingTest, BackfillPicksFinishedUngradedAnsweredEmployeesNewestFirst) {
  const int64_t old_one = employee(60);
  const int64_t newer = employee(10);
  employee(2);                                                  // too recent
  employee(30, {{"promotion_evaluation_json", R"({"a": 1})"}});  // graded
  employee(30, {{"promotion_answers_json", nullptr}});          // nothing to grade
  employee(30, {{"promotion_answers_json", "{}"}});
  employee(30, {{"subject_type", "candidate"}});
  employee(30, {{"finished_at", nullptr}});
  // An attempt finished 10 minutes ago is old enough and one finished 2 minutes ago is not. The
  // argument in the next check limits how many ids are returned.
  EXPECT_EQ(exam::promotion_backfill_candidates(), (std::vector<int64_t>{newer, old_one}));
  EXPECT_EQ(exam::promotion_backfill_candidates(1), (std::vector<int64_t>{newer}));

  ScriptedGrader g;
  g.by_seq[2] = kPromoGood;
  const Json run = exam::run_promotion_backfill(g.fn());
  EXPECT_EQ(run["graded"], 2);
  // Graded attempts drop out of the selection, so a second backfill would find nothing to do.
  EXPECT_TRUE(exam::promotion_backfill_candidates().empty());
}

// One attempt is open, one belongs to a recruiting session and one is complete, so each refusal
// can be provoked on its own.
TEST_F(PromotionGradingTest, RouteChecksAndDecisions) {
  const Json admin = viewer(5, "company_admin");
  const int64_t aid = employee(10);
  const int64_t open = employee(10, {{"finished_at", nullptr}});
  const int64_t recruit_session = storage::insert(
      domains::hr::exam_session_table(),
      {{"tenant_id", kExamTenant}, {"token", "rec-token"}, {"test_type", "combined"}, {"question_ids_json", "[]"}});
  const int64_t recruit = employee(10, {{"session_id", recruit_session}});
  // Gives 200 with an empty text when nothing is thrown. Reading the detail as a string also
  // requires these refusals to carry plain text.
  auto status_of = [&](auto&& fn) {
    try {
      fn();
      return std::pair<int, std::string>{200, ""};
    } catch (const http::HttpException& e) {
      return std::pair<int, std::string>{e.status(), e.detail().get<std::string>()};
    }
  };
  using Expect = std::pair<int, std::string>;
  // A bad decision is refused before the attempt is looked up.
  EXPECT_EQ(status_of([&] { exam::record_promotion_decision(admin, kExamTenant, 9999, "approve", ""); }),
            Expect(400, "decision 非法（须 ∈ approved/deferred/rejected）"));
  EXPECT_EQ(status_of([&] { exam::record_promotion_decision(admin, kExamTenant, 9999, "approved", ""); }),
            Expect(404, "attempt 不存在"));
  // An attempt of another tenant gives the same 404 as an unknown id, and so does a viewer whose
  // role may not see it, further down.
  EXPECT_EQ(status_of([&] { exam::record_promotion_decision(admin, "c2", aid, "approved", ""); }),
            Expect(404, "attempt 不存在"));
  EXPECT_EQ(status_of([&] { exam::regrade_promotion(admin, kExamTenant, recruit); }),
            Expect(400, "非晋升答卷"));
  // Both actions refuse an attempt that is not handed in, each with its own wording.
  EXPECT_EQ(status_of([&] { exam::regrade_promotion(admin, kExamTenant, open); }),
            Expect(400, "尚未交卷，无法阅卷"));
  EXPECT_EQ(status_of([&] { exam::record_promotion_decision(admin, kExamTenant, open, "deferred", ""); }),
            Expect(400, "尚未交卷，无法录入结论"));
  EXPECT_EQ(status_of([&] { exam::regrade_promotion(viewer(6, "intern"), kExamTenant, aid); }),
            Expect(404, "attempt 不存在"));
  // Has no reply for question 2, so grading fails and the route turns that into a 502.
  ScriptedGrader silent;
  EXPECT_EQ(status_of([&] { exam::regrade_promotion(admin, kExamTenant, aid, silent.fn()); }),
            Expect(502, "阅卷失败（无作答内容 / LLM 调用失败），请稍后重试"));

  // The regrade above failed, so this attempt has no evaluation, and the decision is recorded all
  // the same.
  const Json d = exam::record_promotion_decision(admin, kExamTenant, aid, "rejected", "  ");
  EXPECT_EQ(d["decided_at"], "2026-12-14 10:00");
  const Json r = row(aid);
  EXPECT_EQ(r["promotion_decision"], "rejected");
  // A reason of blanks only is stored as null, and the decision is credited to the viewer's id, 5.
  EXPECT_TRUE(r["promotion_decision_reason"].is_null());
  EXPECT_EQ(r["promotion_decided_by"], 5);
}

}  // namespace
}  // namespace korvana::testing
