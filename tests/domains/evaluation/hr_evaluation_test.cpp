// The profiling task against a stand-in model: what it stores, how it scores
// with the job's weights, and when it refuses.
#include "src/context/tenant.hpp"
#include "src/domains/hr/evaluation/authoring.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/evaluation/scoring.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::hr::evaluation {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

class HrEvaluationTest : public ExamDbTest {
 protected:
  // The returned function captures this and appends to prompts_, so it must not outlive the test
  // object. It gives the same reply on every call and records only the second argument.
  GradeChatFn answering(std::string reply) {
    return [this, reply](const std::string&, const std::string& user, int, double) {
      prompts_.push_back(user);
      return reply;
    };
  }
  std::vector<std::string> prompts_;
};

TEST_F(HrEvaluationTest, ProfileTaskStoresRadarAndScoresWithJobWeights) {
  context::TenantScope scope(kExamTenant);
  const int64_t job = add_job("数据工程师");
  // Equal weights on two slots, so the expected total is the mean of skill and job_match alone.
  // The reply's growth slot has no weight here and must not affect it.
  storage::update(jobs_table(), {{"dimension_weights", Json{{"skill", 1}, {"job_match", 1}}}},
                  storage::Where().eq("id", job));
  add_candidate("c1", {{"base_info", "5 年 Spark 经验"}});
  storage::insert(interactions_table(), {{"tenant_id", kExamTenant}, {"data_id", "c1"}, {"job_id", job}});
  // The reply is untidy on purpose. There is prose before the fence, 91.6 is stored as 92 and 150
  // is cut to 100. The second skill entry, the entry without a score and the tag that is not text
  // are dropped.
  const std::string reply = R"(好的：```json
{"dimensions":[{"slot":"skill","label":"技能","score":91.6,"evidence":"Spark"},
 {"slot":"job_match","label":"岗位匹配","score":70},{"slot":"growth","label":"成长","score":150},
 {"slot":"skill","label":"重复","score":1},{"slot":"x","label":"无分"}],
 "tags":["大数据",3],"summary":"合适","age":29,"gender":"男"}
```)";
  const Json out = run_profile_task({{"data_id", "c1"}}, answering(reply));
  // (92 + 70) / 2 = 81, which lies between the bounds of 70 and 85 and so gives "yes".
  EXPECT_EQ(out, (Json{{"data_id", "c1"}, {"ai_score", 81.0}, {"ai_recommendation", "yes"}}));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_NE(prompts_[0].find("5 年 Spark 经验"), std::string::npos);
  EXPECT_NE(prompts_[0].find("数据工程师"), std::string::npos);
  const Json p = *storage::select_one(candidate_profile_v2_table(), storage::Where().eq("data_id", "c1"));
  // These three scores also give the stored average: 262 / 3 = 87.33, kept as 87.
  EXPECT_EQ(p["signals_json"]["radar_data"]["scores"], Json::array({92, 70, 100}));
  EXPECT_EQ(p["signals_json"]["radar_data"]["labels"], Json::array({"技能", "岗位匹配", "成长"}));
  EXPECT_EQ(p["tags"], Json::array({"大数据"}));
  EXPECT_EQ(p["signal_version"], kMegaProfileVersion);
  EXPECT_EQ(p["job_id"], job);
  EXPECT_EQ(p["age"], 29);
  // The list's sort keys are stored with the profile: the radar average, the
  // 岗位匹配 score, and the interaction's score truncated.
  EXPECT_EQ(p["avg_score"], 87);
  EXPECT_EQ(p["radar_fit_score"], 70.0);
  EXPECT_EQ(p["job_fit_score"], 81.0);
  const Json i = *storage::select_one(interactions_table(), storage::Where().eq("data_id", "c1"));
  EXPECT_EQ(i["ai_score_raw"], 81.0);
  // The weights are stored beside the score, so a later change to the job does not hide how 81
  // came about.
  EXPECT_EQ(i["weights_used"], (Json{{"skill", 1}, {"job_match", 1}}));

  // A rerun replaces the profile; a reply without dimensions or a candidate
  // without resume text fails the task and keeps what was stored.
  EXPECT_THROW(run_profile_task({{"data_id", "c1"}}, answering("抱歉")), std::runtime_error);
  // No base_info here, so even a good reply must not lead to a profile.
  add_candidate("empty");
  EXPECT_THROW(run_profile_task({{"data_id", "empty"}}, answering(reply)), std::runtime_error);
  // Still the one row of c1: neither failed run added a profile or removed the old one.
  EXPECT_EQ(storage::count(candidate_profile_v2_table()), 1);
  EXPECT_EQ(storage::select_one(interactions_table())->at("ai_score"), 81.0);
}

TEST_F(HrEvaluationTest, ScoringRules) {
  // The three arrays are parallel: index 2 is slot "m", labelled 岗位匹配, with 40. Its slot is not
  // job_match, so the fallback to the job match score has to go by the label.
  const Json radar = {{"slots", {"a", "b", "m"}}, {"labels", {"甲", "乙", "岗位匹配"}},
                      {"scores", {80, 61, 40}}};
  struct Case {
    Json weights;
    int64_t total;
  };
  // A weight that is not a number is skipped: with a at 2 and b at "x" only a counts, 160 / 2 =
  // 80. Null and empty weights fall back to job match.
  for (const Case& c : {Case{nullptr, 40}, Case{Json::object(), 40},
                        Case{{{"a", 1}, {"b", 1}}, 70},     // 70.5 -> 70
                        Case{{{"a", 0}, {"zz", 5}}, 40},    // nothing usable: job match
                        Case{{{"a", 2}, {"b", "x"}}, 80}}) {
    SCOPED_TRACE(c.weights.dump());
    EXPECT_EQ(weighted_total_score(radar, c.weights), c.total);
  }
  // Without labels there is no job match to fall back on, so the plain mean is used. Together with
  // 70.5 -> 70 above, 71.5 -> 72 shows that halves go to the even number.
  EXPECT_EQ(weighted_total_score({{"scores", {71, 72}}}, nullptr), 72);  // 71.5 -> 72
  // A rule may name its dimension by label or by slot. 乙 passes with 61 against 60.5, b fails with
  // 61 against 62, and q fails because it has no score. signals_json is passed as text here, not
  // as an object.
  const Json gate = apply_special_dimensions(
      70, Json{{"signals_json", Json{{"radar_data", radar}}.dump()}},
      Json::parse(R"([{"label":"乙","min_score":60.5},{"slot":"b","min_score":62},{"slot":"q","min_score":1}])"));
  // A failed gate leaves the score at 70; only gate_pass and the reasons tell of it.
  EXPECT_EQ(gate, (Json{{"final_score", 70.0}, {"gate_pass", false},
                        {"reasons", {"「b」61 低于门槛 62", "「q」缺少评分，未过门槛"}}}));
  // Lower bounds belong to the better band: 85 is strong_yes and 84.9 only yes.
  for (auto [score, word] : std::vector<std::pair<double, std::string>>{
           {85, "strong_yes"}, {84.9, "yes"}, {70, "yes"}, {55, "neutral"}, {40, "no"}, {39.9, "strong_no"}})
    EXPECT_EQ(fit_to_recommendation(score), word) << score;
  EXPECT_EQ(classify_job_type("高级 Java 工程师", nullptr), "tech");
  // The title alone does not settle this one; the second argument makes it sales.
  EXPECT_EQ(classify_job_type("渠道经理", "销售"), "sales");
  EXPECT_EQ(classify_job_type("店长", nullptr), "general");
  // The result is capped at 100 and rounded to one decimal.
  EXPECT_EQ(calibrate(104.26, "t", "tech"), 100.0);
  EXPECT_EQ(calibrate(77.26, "t", "tech"), 77.3);
}

}  // namespace
}  // namespace korvana::domains::hr::evaluation

namespace korvana::domains::hr::evaluation {
namespace {

// Holds its own copy of the reply and records nothing, so the tests below need no fixture.
GradeChatFn hr_eval_replying(std::string reply) {
  return [reply](const std::string&, const std::string&, int, double) { return reply; };
}

TEST(HrAuthoringTest, EssayScoresAreAveragedByCode) {
  const std::vector<std::pair<std::string, std::string>> qa = {{"Q1", "A1"}, {"Q2", "A2"}, {"Q3", ""}};
  const Json e = evaluate_essay(
      qa, "张三", "后端",
      hr_eval_replying(R"({"per_question":[{"verdict":"好","score":90},{"verdict":"差","score":-5},{}],
        "consistency_with_resume":"存疑","summary":"s","key_red_flags":["夸大",""],"overall":{"score":99}})"));
  // -5 is raised to 0 and still counts, while the entry without a score stays null and is left out
  // of the divisor.
  EXPECT_EQ(e["overall"]["score"], 45.0);  // (90 + 0) / 2, never the model's own total
  EXPECT_EQ(e["per_question"][1], (Json{{"verdict", "差"}, {"score", 0.0}}));
  EXPECT_EQ(e["per_question"][2]["score"], nullptr);
  EXPECT_EQ(e["overall"]["key_red_flags"], Json::array({"夸大"}));
  // A reply without per_question gives null, not a score of 0.
  EXPECT_TRUE(evaluate_essay(qa, "", "", hr_eval_replying("{}")).is_null());
}

TEST(HrAuthoringTest, RubricImportanceBecomesWeightsSummingToHundred) {
  const Json rubric = generate_rubric(
      "后端", "jd", "3年",
      hr_eval_replying(R"({"dimensions":{"job_match":{"name":"岗位匹配","importance":9,
        "criteria":[{"name":"匹配"},{"id":"x"}]},"skill":{"name":"技能","importance":2},
        "comm":{"name":"沟通","importance":2}},"rationale":"r"})"));
  // 9 is cut to 5, the top of the scale, before any weight is derived from it.
  EXPECT_EQ(rubric["dimensions"]["job_match"]["importance"], 5);
  // A criterion without a name is dropped, and one without an id is given its position, c1.
  EXPECT_EQ(rubric["dimensions"]["job_match"]["criteria"], Json::parse(R"([{"id":"c1","name":"匹配"}])"));
  struct Case {
    Json rubric, weights;
  };
  // Importances 5, 2 and 2 give 55.6, 22.2 and 22.2, rounded to 56, 22 and 22. Three equal
  // dimensions would give 33 each, 99 in all, so the first takes the missing point.
  for (const Case& c : {Case{rubric, {{"job_match", 56}, {"skill", 22}, {"comm", 22}}},
                        Case{Json::parse(R"({"dimensions":{"a":{},"b":{},"c":{}}})"), {{"a", 34}, {"b", 33}, {"c", 33}}},
                        Case{nullptr, Json::object()}}) {
    SCOPED_TRACE(c.rubric.dump());
    EXPECT_EQ(rubric_to_default_weights(c.rubric), c.weights);
  }
  // A reply that is not JSON yields null instead of an exception.
  EXPECT_TRUE(generate_target_profile("后端", "jd", hr_eval_replying("不知道")).is_null());
}

}  // namespace
}  // namespace korvana::domains::hr::evaluation
