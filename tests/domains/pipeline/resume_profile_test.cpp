/*
 * Tests how a résumé is rated against a job. score_profile is called directly with made-up
 * extractions and grades: points for education, experience and salary are added to points for four
 * letter grades, and the recommendation follows from the sum unless a hard mismatch lowers it.
 * profile_resume runs against scripted model replies: the first call extracts facts, the second
 * grades them, and the result carries the same breakdown. Hard and soft parts can each reach 50,
 * so the best score is 100.
 */
#include "src/domains/hr/pipeline/resume_profile.hpp"

#include "tests/domains/pipeline/llm_task_fixture.hpp"

namespace korvana::domains::hr::pipeline {
namespace {

using testing::FakeLlmReply;
using testing::LlmTaskTest;

// The trailing numbers are positional: published minimum, published maximum, internal budget. So
// job_of("", "", 10, 15, 20) publishes 10-15 with an internal ceiling of 20.
JobRecord job_of(std::string education, std::string experience,
                 std::optional<long long> salary_min = std::nullopt,
                 std::optional<long long> salary_max = std::nullopt,
                 std::optional<long long> budget = std::nullopt) {
  JobRecord j;
  j.title = "岗位";
  j.education = std::move(education);
  j.experience = std::move(experience);
  j.salary_min = salary_min;
  j.salary_max = salary_max;
  j.budget_actual = budget;
  return j;
}

// Full marks in all four grades: 15 + 12 + 15 + 8 = 50 soft points. With an empty grades object
// each grade counts as C, which is half, so the same candidate scores 25 lower.
const Json kAllA = {
    {"skill_match", "A"}, {"industry_fit", "A"}, {"role_fit", "A"}, {"growth_signal", "A"}};

// Education gives 20 when the requirement is met, 10 at one level below, 0 for 高中 against 本科 and
// 15 with no requirement. Experience gives 20 inside the range, 15 above it or with no
// requirement, 10 when the requirement cannot be read, and less as the shortfall grows: 12 at half
// a year, 6 at two years, 0 at five.
TEST(ResumeProfileScore, HardRulesSoftGradesAndCaps) {
  struct Case {
    const char* name;
    JobRecord job;
    Json extracted;
    Json grades;
    // Three hard parts, then the rounded total. For example, 10 + 0 + 10 hard and 7.5 + 12 + 15 +
    // 8 soft make 62.5, and rounding half to even gives 62, not 63.
    int education, experience, salary, score;
    // Not a function of the score alone. Education too far below the requirement gives no even at
    // 72 points, and the salary ratio sets a cap: 31 against a budget of 20 is 1.55 and gives no
    // at 80 points, 26 allows at most neutral, 23 at most yes. Without a cap, 67 is yes and 62 is
    // neutral.
    const char* recommendation;
  };
  // As an extraction, the empty object counts as 0 years of experience, hence the gap of 5 against
  // 5-10年.
  const Json none = Json::object();
  // clang-format off
  const std::vector<Case> cases = {
      // education against the requirement
      {"本科 wanted, 硕士", job_of("本科", ""), {{"candidate_education", "硕士"}}, none,
       20, 15, 7, 67, "yes"},
      {"本科 wanted, 大专: one below", job_of("本科", ""), {{"candidate_education", "大专"}},
       none, 10, 15, 7, 57, "neutral"},
      {"本科 wanted, 高中: floor", job_of("本科", ""), {{"candidate_education", "高中"}},
       kAllA, 0, 15, 7, 72, "no"},
      {"不限 is no requirement", job_of("不限", ""), {{"candidate_education", "高中"}}, kAllA,
       15, 15, 7, 87, "strong_yes"},
      {"学历不限 is no requirement", job_of("学历不限", ""), {{"candidate_education", "初中及以下"}},
       none, 15, 15, 7, 62, "neutral"},
      {"unknown word reads as 本科", job_of("本科及以上", ""), {{"candidate_education", "大专"}},
       none, 10, 15, 7, 57, "neutral"},
      // experience: relevant years first, total years when relevant is 0
      {"3-5年, relevant 0, total 4", job_of("", "3-5年"),
       {{"relevant_experience_years", 0}, {"candidate_years", 4}}, none, 15, 20, 7, 67, "yes"},
      {"3-5年, total 1: gap 2", job_of("", "3-5年"), {{"candidate_years", 1}}, none,
       15, 6, 7, 53, "neutral"},
      {"3-5年, 6 years: above", job_of("", "3-5年"), {{"candidate_years", 6}}, none,
       15, 15, 7, 62, "neutral"},
      {"3-5年, relevant 2.5 of 10: gap 0.5", job_of("", "3 - 5年"),
       {{"relevant_experience_years", 2.5}, {"candidate_years", 10}}, none,
       15, 12, 7, 59, "neutral"},
      {"5-10年 and nothing known: gap 5", job_of("", "5-10年"), none, none,
       15, 0, 7, 47, "neutral"},
      {"full-width digits", job_of("", "３-５年"), {{"candidate_years", 4}}, none,
       15, 20, 7, 67, "yes"},
      {"5年以上, 5 years", job_of("", "5年以上"), {{"candidate_years", "5"}}, none,
       15, 20, 7, 67, "yes"},
      {"unrecognised requirement", job_of("", "若干经验"), {{"candidate_years", 3}}, none,
       15, 10, 7, 57, "neutral"},
      {"不限 is no requirement", job_of("", "不限"), none, none, 15, 15, 7, 62, "neutral"},
      {"1年以内 is 0-1 years", job_of("", "1年以内"), {{"candidate_years", 0.5}}, none,
       15, 20, 7, 67, "yes"},
      {"应届, 2 years: above", job_of("", "应届生"), {{"candidate_years", 2}}, none,
       15, 15, 7, 62, "neutral"},
      // salary against the real budget, and its cap
      {"ratio 1.1 exactly: 6 points, no cap", job_of("", "", 10, 15, 20),
       {{"candidate_salary_max", 22}}, kAllA, 15, 15, 6, 86, "strong_yes"},
      {"ratio 1.15: at most yes", job_of("", "", 10, 15, 20), {{"candidate_salary_max", 23}},
       kAllA, 15, 15, 6, 86, "yes"},
      {"ratio 1.3: at most neutral", job_of("", "", 10, 15, 20), {{"candidate_salary_max", 26}},
       kAllA, 15, 15, 3, 83, "neutral"},
      {"ratio 1.55: no", job_of("", "", 10, 15, 20), {{"candidate_salary_max", 31}}, kAllA,
       15, 15, 0, 80, "no"},
      {"no published minimum: 7 points, cap still applies", job_of("", "", std::nullopt, 15, 20),
       {{"candidate_salary_max", 40}}, kAllA, 15, 15, 7, 87, "no"},
      {"budget falls back to the published maximum; minimum only", job_of("", "", 10, 15),
       {{"candidate_salary_min", 17}}, kAllA, 15, 15, 6, 86, "strong_yes"},
      {"candidate gives no salary", job_of("", "", 10, 15, 20), {{"candidate_salary_max", 0}},
       none, 15, 15, 7, 62, "neutral"},
      // the sum
      {"everything best: 100", job_of("本科", "3-5年", 10, 15),
       {{"candidate_education", "硕士"}, {"candidate_years", 4}, {"candidate_salary_max", 12}},
       kAllA, 20, 20, 10, 100, "strong_yes"},
      {"62.5 rounds to the even 62", job_of("本科", "5-10年", 10, 15),
       {{"candidate_education", "大专"}, {"candidate_salary_max", 10}},
       {{"skill_match", "C"}, {"industry_fit", "A"}, {"role_fit", "A"}, {"growth_signal", "A"}},
       10, 0, 10, 62, "neutral"},
      {"answers that are not maps", job_of("", ""), Json::array(), "坏的", 15, 15, 7, 62,
       "neutral"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Json p = score_profile(c.job, c.extracted, c.grades);
    const Json& b = p["score_breakdown"];
    EXPECT_EQ(b["education_points"], c.education) << c.name;
    EXPECT_EQ(b["experience_points"], c.experience) << c.name;
    EXPECT_EQ(b["salary_points"], c.salary) << c.name;
    EXPECT_EQ(b["hard_total"], c.education + c.experience + c.salary) << c.name;
    EXPECT_EQ(p["match_score"], c.score) << c.name;
    EXPECT_EQ(p["recommendation"], c.recommendation) << c.name;
  }
}

// An unknown letter such as E and a missing grade both earn half the weight, the same as C: 7.5 of
// 15 and 4.0 of 8.
TEST(ResumeProfileScore, GradesAreCaseInsensitiveAndUnknownLettersCountHalf) {
  Json p = score_profile(job_of("", ""), Json::object(),
                         {{"skill_match", "E"}, {"industry_fit", "a"}, {"role_fit", "B"}});
  const Json& b = p["score_breakdown"];
  EXPECT_EQ(b["skill_match_points"], "E (+7.5)");
  EXPECT_EQ(b["industry_fit_points"], "A (+12.0)");
  EXPECT_EQ(b["role_fit_points"], "B (+11.2)");
  EXPECT_EQ(b["growth_signal_points"], "C (+4.0)");
  // The total is the sum of the points as shown, already rounded: 7.5 + 12.0 + 11.2 + 4.0.
  EXPECT_EQ(b["soft_total"], 34.7);
  EXPECT_FALSE(b.contains("effective_budget_k"));
}

class ResumeProfileTest : public LlmTaskTest {};

TEST_F(ResumeProfileTest, ExtractsThenGradesOverTheEvaluationContext) {
  // keywords is a JSON array held as text, and the prompt shows its decoded items; the budget 20.0
  // is printed as 20K without decimals.
  const Json job = {{"title", "数据分析"},     {"education", "本科"},
                    {"experience", "3-5年"},   {"salary_min", 10},
                    {"salary_max", 15},        {"budget_actual", 20.0},
                    {"keywords", "[\"SQL\"]"}, {"eval_criteria", "必须熟悉 SQL"}};
  // The values make the order of preference visible: 4 relevant years fall inside 3-5 for 20
  // points, where the total of 6 would give 15, and the salary of 22 is set against the budget of
  // 20, not the published 15.
  const Json extracted = {{"candidate_education", "硕士"},
                          {"candidate_years", 6},
                          {"relevant_experience_years", 4},
                          {"candidate_salary_min", 18},
                          {"candidate_salary_max", 22}};
  // Prose surrounds the first JSON object, so the object has to be found inside the answer. The
  // second reply mixes letter cases, has an unknown E and holds longer lists than the profile
  // keeps.
  llm_.script({FakeLlmReply::text("抽取结果：" + extracted.dump() + "，以上。"),
               FakeLlmReply::text(R"({"skill_match": "B", "industry_fit": "a", "role_fit": "E",
                 "growth_signal": "D", "highlights": ["h1", "h2", "h3", "h4", "h5"],
                 "risks": ["r1", "r2", "r3", "r4"], "suggested_questions": ["q1", "q2", "q3", "q4"],
                 "summary": "稳健"})")});

  Json p = profile_resume("简历全文", job);

  ASSERT_EQ(llm_.count(), 2u);
  Json first = llm_.bodies()[0];
  EXPECT_EQ(first["temperature"], 0.1);
  EXPECT_EQ(first["max_tokens"], 800);
  EXPECT_EQ(first["messages"][0]["content"], ai::prompts::system("extract"));
  std::string user1 = first["messages"][1]["content"];
  for (const char* part :
       {"实际预算上限（内部，非发布金额）：20K/月", "关键词：SQL",
        "评估标准（内部，仅用于判断候选人是否匹配）：\n必须熟悉 SQL", "简历全文"})
    EXPECT_NE(user1.find(part), std::string::npos) << part;
  Json second = llm_.bodies()[1];
  EXPECT_EQ(second["temperature"], 0.2);
  EXPECT_EQ(second["max_tokens"], 1200);
  EXPECT_EQ(second["messages"][0]["content"], ai::prompts::system("grade"));
  // The grading prompt carries the first call's extraction as dump_stored writes it, which is what
  // links the two calls.
  EXPECT_NE(second["messages"][1]["content"].get<std::string>().find(dump_stored(extracted)),
            std::string::npos);

  // 20 + 20 + 6 hard, 11.2 + 12 + 7.5 + 2 soft: 78.7 -> 79; 22/20 = 1.1 is no cap.
  EXPECT_EQ(p, (Json{{"match_score", 79},
                     {"recommendation", "yes"},
                     {"highlights", {"h1", "h2", "h3", "h4"}},
                     {"risks", {"r1", "r2", "r3"}},
                     {"summary", "稳健"},
                     {"suggested_questions", {"q1", "q2", "q3"}},
                     {"score_breakdown",
                      {{"hard_total", 46},
                       {"soft_total", 32.7},
                       {"education_points", 20},
                       {"experience_points", 20},
                       {"salary_points", 6},
                       {"effective_budget_k", 20},
                       {"skill_match_points", "B (+11.2)"},
                       {"industry_fit_points", "A (+12.0)"},
                       {"role_fit_points", "E (+7.5)"},
                       {"growth_signal_points", "D (+2.0)"}}},
                     {"extracted", extracted}}));

  auto events = ai_events();
  // Two model calls leave one event, under the grading prompt's name, and its preview is made from
  // the finished profile.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["task"], "profile_resume");
  EXPECT_EQ(events[0]["payload"]["prompt_name"], "grade");
  EXPECT_EQ(events[0]["payload"]["output_type"], "dict");
  EXPECT_EQ(events[0]["payload"]["output_preview"], core::utf8_prefix(dump_stored(p), 500));
}

TEST_F(ResumeProfileTest, UnusableAnswersGiveTheNeutralProfile) {
  // An answer with no JSON in it is not an error: the extraction becomes an empty object and the
  // lists and summary stay empty.
  llm_.script(FakeLlmReply::text("抱歉，无法处理"));
  Json p = profile_resume("简历");
  EXPECT_EQ(p["extracted"], Json::object());
  EXPECT_EQ(p["match_score"], 62);  // 15 + 15 + 7 and four C grades
  EXPECT_EQ(p["recommendation"], "neutral");
  EXPECT_EQ(p["highlights"], Json::array());
  EXPECT_EQ(p["summary"], "");

  // A refused request is handled differently from an unreadable answer: the HTTP error reaches the
  // caller, and an event with success false is still written.
  llm_.script(FakeLlmReply::status(400));
  EXPECT_THROW(profile_resume("简历"), ai::HttpStatusError);
  EXPECT_FALSE(ai_events().back()["success"].get<bool>());
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline
