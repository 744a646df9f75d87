// The LLM paper parser against a scripted chat function: attempts, reply
// decoding, normalisation and the text sent.
#include "src/core/reader_process.hpp"
#include "src/domains/hr/assessment/llm_paper_parser.hpp"

#include <gtest/gtest.h>

#include "src/core/text.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "tests/domains/assessment/paper_fixture.hpp"

namespace korvana::domains::hr::assessment {
namespace {

using korvana::testing::PaperFiles;

// Stands in for the model: hands out the replies in order and notes each call, so the size of
// users is the number of attempts.
struct ScriptedChat {
  std::vector<std::string> replies;  // the last one repeats
  std::vector<std::string> users;
  std::vector<std::pair<int, double>> limits;

  // The returned function points to this object, which must stay in place and outlive every call.
  evaluation::GradeChatFn fn() {
    return [this](const std::string&, const std::string& user, int max_tokens, double temperature) {
      users.push_back(user);
      limits.emplace_back(max_tokens, temperature);
      // The user text is pushed first, so the first call sees size 1 and takes index 0. Later
      // calls stop at the last reply. The list must not be empty, or the index would wrap below
      // zero.
      return replies[std::min(users.size(), replies.size()) - 1];
    };
  }
};

// Prose around a fenced block, with loose values on purpose: numbers as strings, padded titles,
// mixed-case types, a fractional duration, a score in words (十) and a rubric entry that is no
// object.
const char* kLlmReply = R"(好的，结果如下：
```json
{"papers":[{"variant":"B","title":"  晋升卷 ","role":"","total_score":"100","duration_min":90.7,
 "sections":[{"title":" 一、简答 ","questions":[
   {"stem":" 如何定价 ","question_type":"Subjective","max_score":"10",
    "reference_points":["成本",3],"rubric_items":[{"item":"成本","score":"6"},{"item":"竞品"},"x"],
    "options":[],"correct_answer":""},
   {"stem":"主图作用","question_type":"OBJECTIVE","max_score":"十","options":["A. 点击","B. 运费"],
    "correct_answer":"A"}]}]}]}
```)";

TEST(LlmPaperParser, AttemptsAndNormalisation) {
  PaperFiles files;
  const auto path = files.write("卷.docx", {"晋升卷", "|题号|分值", "|1|10"});
  // The model is asked up to three times while replies hold no papers. A paper that is there but
  // has no questions ends the parse after one call, without a result.
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    size_t calls;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"fenced reply in prose", {kLlmReply}, 1, true},
      {"empty reply, empty papers, then a good one", {"", R"({"papers":[]})", kLlmReply}, 3, true},
      {"three replies without papers", {"不是 JSON", R"({"papers":{}})", R"([1])"}, 3, false},
      {"papers without questions", {R"({"papers":[{"title":"x","sections":[]}]})"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChat chat{c.replies, {}, {}};
    const auto papers = parse_all_with_llm(core::ReaderSlot("paper"), {path}, "llm", kLlmParseMaxChars, chat.fn());
    EXPECT_EQ(chat.users.size(), c.calls);
    EXPECT_EQ(papers.has_value(), c.parsed);
    EXPECT_EQ(chat.limits.front(), (std::pair<int, double>{8000, 0.3}));
    // Table cells are joined with " | ", and each file's text follows a line with its name.
    EXPECT_EQ(chat.users.front(),
              "待解析试卷全文：\n\n===== 文件: 卷.docx =====\n晋升卷\n题号 | 分值\n1 | 10");
  }
  ScriptedChat chat{{kLlmReply}, {}, {}};
  // Copied by value, since the returned optional is a temporary that ends with this statement.
  const Json p = parse_all_with_llm(core::ReaderSlot("paper"), {path}, "llm", kLlmParseMaxChars, chat.fn())->front();
  // Traced from the reply: "100" becomes 100, 90.7 becomes 90, the empty role becomes null, the
  // score 十 becomes null, the rubric item without a score gets 0.0, the bare "x" is dropped, the
  // reference point 3 becomes "3", and empty options and answers become null.
  const Json expected = Json::parse(R"({"title":"晋升卷","role":null,"total_score":100,
    "duration_min":90,"doc_kind":"llm","variant":"B","sections":[{"seq":1,"title":"一、简答",
    "score":null,"questions":[
    {"seq":1,"group":null,"stem":"如何定价","max_score":10.0,"reference_points":["成本","3"],
     "rubric_items":[{"item":"成本","score":6.0},{"item":"竞品","score":0.0}],
     "question_type":"subjective","options":null,"correct_answer":null},
    {"seq":2,"group":null,"stem":"主图作用","max_score":null,"reference_points":[],
     "rubric_items":[],"question_type":"objective","options":["A. 点击","B. 运费"],
     "correct_answer":"A"}]}],"parsed_by":"llm"})");
  EXPECT_EQ(p, expected);
}

TEST(LlmPaperParser, LongTextIsCutAndBadInputGivesNothing) {
  PaperFiles files;
  const auto big = files.write("big.docx", {std::string(30000, 'x')});
  ScriptedChat chat{{kLlmReply}, {}, {}};
  ASSERT_TRUE(parse_all_with_llm(core::ReaderSlot("paper"), {big}, "llm", kLlmParseMaxChars, chat.fn()).has_value());
  // Counted in characters, not bytes. The bound covers the paper text with its file-name line; the
  // leading sentence comes on top of it.
  EXPECT_EQ(core::utf8_length(chat.users.front()),
            core::utf8_length("待解析试卷全文：\n\n") + kLlmParseMaxChars);

  const auto junk = files.dir() / "junk.docx";
  korvana::testing::write_file(junk, "not a zip");
  ScriptedChat unused{{kLlmReply}, {}, {}};
  EXPECT_FALSE(parse_all_with_llm(core::ReaderSlot("paper"), {junk}, "llm", kLlmParseMaxChars, unused.fn()).has_value());
  // With no readable file the model is not asked at all.
  EXPECT_TRUE(unused.users.empty());

  // The JSON is sound, but a rubric score in words is an error for the caller, unlike a question's
  // max_score, which then becomes null.
  ScriptedChat bad_score{{R"({"papers":[{"sections":[{"questions":[{"stem":"a",
      "rubric_items":[{"item":"x","score":"很多"}]}]}]}]})"},
                         {},
                         {}};
  EXPECT_THROW(parse_all_with_llm(core::ReaderSlot("paper"), {big}, "llm", kLlmParseMaxChars, bad_score.fn()),
               std::invalid_argument);
}

// JSON is found bare, in a fence, or inside prose, as an object or an array; text without any
// gives null.
TEST(LlmGrading, ParseJsonOutput) {
  for (const auto& [text, value] :
       std::vector<std::pair<std::string, Json>>{{R"({"a":1})", Json{{"a", 1}}},
                                                 {"```json\n{\"a\":2}\n```", Json{{"a", 2}}},
                                                 {"前言 {\"a\":3} 后记", Json{{"a", 3}}},
                                                 {"结果：[1,2]。", Json::array({1, 2})},
                                                 {"没有 JSON", nullptr},
                                                 {"", nullptr}}) {
    EXPECT_EQ(evaluation::parse_json_output(text), value) << text;
  }
}

}  // namespace
}  // namespace korvana::domains::hr::assessment
