// The validation gate and answer normalisation over hand-made trees.
#include "src/domains/hr/assessment/paper_tree.hpp"

#include <gtest/gtest.h>

namespace korvana::domains::hr::assessment {
namespace {

// A one-section paper from question records {max_score, question_type,
// correct_answer, rubric_items} (missing keys take the empty values).
Json one_section(Json total, const std::vector<Json>& questions) {
  Json qs = Json::array();
  for (size_t i = 0; i < questions.size(); ++i) {
    // The questions are numbered from 1, which is why the reports below speak of sec1.q1 and
    // sec1.q2. A record's keys then overwrite the defaults of make_question, so a case names only
    // the fields it is about.
    Json q = make_question(static_cast<int>(i) + 1);
    for (const auto& [k, v] : questions[i].items()) q[k] = v;
    qs.push_back(q);
  }
  // The section's own score stays null, so the gate has only the paper's total to compare with the
  // sum of the questions. A null total leaves it nothing declared at all.
  return {
      {"total_score", total},
      {"sections", {{{"seq", 1}, {"title", "一、简答题"}, {"score", nullptr}, {"questions", qs}}}}};
}

// The expected lists are compared whole, so an extra finding fails a case just as a missing one
// does.
TEST(PaperValidation, Gate) {
  struct Case {
    std::string name;
    Json paper;
    bool ok;
    Json mismatch;  // expected mismatch list
    Json missing;
  };
  const Json none = Json::array();
  // In the first case 50 + 49.995 is 99.995, off by 0.005 and accepted; in the second 50 + 49.5 is
  // 99.5, off by 0.5 and reported. In the case on keys, "A.提高点击率" causes no finding, so a leading
  // letter is enough. The rubric case adds 4 and 4.0 and expects "Σ8≠10", with whole numbers
  // printed without a decimal part.
  const std::vector<Case> cases = {
      {"sum within a hundredth passes",
       one_section(100, {{{"max_score", 50}}, {{"max_score", 49.995}}}), true, none, none},
      {"sum off by 0.5 fails on the paper",
       one_section(100, {{{"max_score", 50}}, {{"max_score", 49.5}}}), false,
       Json::parse(R"([{"scope":"paper","expected":100,"got":99.5}])"), none},
      {"no declared total is inferred", one_section(nullptr, {{{"max_score", 95}}}), true, none,
       none},
      {"no questions", one_section(nullptr, {}), false, none,
       Json::parse(
           R"(["questions（未解析出任何小题）","total_score（正文/表格未识别到「总分 N 分」）"])")},
      {"keys: missing, unnormalisable judge, option text after the letter",
       one_section(9, {{{"max_score", 3}, {"question_type", "objective"}, {"correct_answer", " "}},
                       {{"max_score", 3}, {"question_type", "judge"}, {"correct_answer", "是"}},
                       {{"max_score", 3},
                        {"question_type", "objective"},
                        {"correct_answer", "A.提高点击率"}}}),
       false, Json::parse(R"([{"scope":"objective_without_answer_key","items":["sec1.q1"]},
                       {"scope":"judge_answer_key_unnormalizable","items":["sec1.q2"]}])"),
       none},
      {"objective key without letters; question without score",
       one_section(5, {{{"max_score", 5}, {"question_type", "objective"}, {"correct_answer", "是"}},
                       {{"max_score", 0}}}),
       false, Json::parse(R"([{"scope":"questions_without_score","items":["sec1.q2"]},
                       {"scope":"objective_answer_key_not_letters","items":["sec1.q1"]}])"),
       none},
      {"rubric items off the full marks",
       one_section(10, {{{"max_score", 10.0},
                         {"rubric_items",
                          {{{"item", "a"}, {"score", 4}}, {{"item", "b"}, {"score", 4.0}}}}}}),
       false, Json::parse(R"x([{"scope":"rubric_sum_mismatch","items":["sec1.q1(Σ8≠10)"]}])x"),
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.paper;
    const auto [ok, report] = validate(c.paper);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(report["ok"], c.ok);
    EXPECT_EQ(report["mismatch"], c.mismatch);
    EXPECT_EQ(report["missing"], c.missing);
    EXPECT_EQ(c.paper, before);  // never written back
  }
  // The table checks only the flag and the two lists, so the inferred total is read here. It
  // appears in the report, while the paper itself keeps its null.
  const auto [ok, inferred] = validate(one_section(nullptr, {{{"max_score", 95}}}));
  EXPECT_EQ(inferred["total_score"], 95.0);
  EXPECT_EQ(inferred["total_inferred"], true);
  // The value under "declared" is the section's null score, and "sum" is the single question's 95.
  EXPECT_EQ(inferred["sections"],
            Json::parse(R"([{"seq":1,"title":"一、简答题","declared":null,"sum":95.0,"n_q":1}])"));
}

// Separators and blanks go and letters become half-width capitals, so " a, b、d " gives "ABD".
// Judgement words and signs become T or F even with a full stop after them, as "错。" shows. Text
// after an option letter stays and only the dot is lost.
TEST(PaperValidation, AnswerNormalisation) {
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {" a, b、d ", "ABD"},
                                                        {"ＡＢｄ", "ABD"},
                                                        {"正确", "T"},
                                                        {"错误", "F"},
                                                        {"对", "T"},
                                                        {"错。", "F"},
                                                        {"√", "T"},
                                                        {"×", "F"},
                                                        {"A.提高点击率", "A提高点击率"}}) {
    EXPECT_EQ(norm_answer(in), out) << in;
  }
}

}  // namespace
}  // namespace korvana::domains::hr::assessment
