// The heuristic paper parser over small generated DOCX papers: sections,
// questions, keys, answer regions, A/B papers, two-file papers and the
// paper-level fields.
#include "src/core/reader_process.hpp"
#include "src/domains/hr/assessment/paper_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "src/domains/hr/assessment/paper_tree.hpp"
#include "src/domains/hr/assessment/standard_template.hpp"
#include "tests/domains/assessment/paper_fixture.hpp"
#include "tests/support/linear_cost.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::domains::hr::assessment {
namespace {

using korvana::testing::PaperFiles;

// Flattens the sections into one list in paper order, so a check can index questions across
// headings.
Json questions_of(const Json& paper) {
  Json out = Json::array();
  for (const Json& s : paper["sections"])
    for (const Json& q : s["questions"]) out.push_back(q);
  return out;
}

// One entry per question, with "-" for a missing key, so a gap shows at its place and shifts no
// other.
std::vector<std::string> keys_of(const Json& paper) {
  std::vector<std::string> out;
  for (const Json& q : questions_of(paper))
    out.push_back(q["correct_answer"].is_string() ? q["correct_answer"].get<std::string>() : "-");
  return out;
}

TEST(PaperParser, OneFileLayouts) {
  // Each case carries its own check. The checks return void, as ASSERT macros require; a failed
  // ASSERT leaves only that check, and the remaining cases still run.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::function<void(const std::vector<Json>&)> check;
  };
  const std::vector<Case> cases = {
      {"per-question score from the heading; declared section score",
       {"晋升考试", "一、单项选择题（每题3分，共12题）", "1. 店铺首页的作用",
        "二、简答题（共40分）", "1. 请简述你的工作方法（8分）"},
       [](const std::vector<Json>& p) {
         ASSERT_EQ(p.size(), 1u);
         const Json& s = p[0]["sections"];
         // 每题3分 sets the score of each question but declares no total, so the section score stays
         // null; 共40分 in the next section does declare one.
         EXPECT_TRUE(s[0]["score"].is_null());
         EXPECT_EQ(s[0]["questions"][0]["max_score"], 3.0);
         EXPECT_EQ(s[1]["score"], 40.0);
         // The score mark is taken out of the stem once it has been read.
         EXPECT_EQ(s[1]["questions"][0]["stem"], "请简述你的工作方法");
         EXPECT_EQ(s[1]["questions"][0]["max_score"], 8.0);
         EXPECT_EQ(p[0]["doc_kind"], "single_with_answers");
       }},
      {"numbered line without score continues the stem",
       {"卷", "一、简答题", "1. 不带分值的行", "2. 请说明流程（10分）", "3. 补充说明"},
       [](const std::vector<Json>& p) {
         const Json qs = questions_of(p[0]);
         ASSERT_EQ(qs.size(), 1u);
         EXPECT_EQ(qs[0]["stem"], "请说明流程\n3. 补充说明");
       }},
      {"options make a question objective; answer line and judge section",
       {"卷", "一、选择题", "1. 主图的作用（2分）", "A. 提高点击率", "B. 降低运费", "C．增加库存",
        "D) 减少咨询", "答案：A__", "二、判断题（每题1分）", "1. 可以刷单", "2. 要如实描述"},
       [](const std::vector<Json>& p) {
         const Json qs = questions_of(p[0]);
         ASSERT_EQ(qs.size(), 3u);
         EXPECT_EQ(qs[0]["question_type"], "objective");
         // Options keep their letter and punctuation as written, whether a dot, a full-width dot
         // or a bracket.
         EXPECT_EQ(qs[0]["options"],
                   Json::parse(R"(["A. 提高点击率","B. 降低运费","C．增加库存","D) 减少咨询"])"));
         // The underscores of the blank after the answer are removed.
         EXPECT_EQ(qs[0]["correct_answer"], "A");
         EXPECT_EQ(qs[1]["question_type"], "judge");
         EXPECT_TRUE(qs[1]["correct_answer"].is_null());
       }},
      {"transposed key table fills three objective questions",
       {"卷", "一、选择题（每题2分）", "1. 甲", "A. x", "B. y", "2. 乙", "A. x", "B. y", "3. 丙",
        "A. x", "B. y", "|1|2|3", "|B|a|D"},
       [](const std::vector<Json>& p) {
         // The first table row holds question numbers and the second the keys, assigned in order;
         // a small "a" becomes "A".
         EXPECT_EQ(keys_of(p[0]), (std::vector<std::string>{"B", "A", "D"}));
       }},
      {"answer sequence in prose; divider keeps later headings out",
       {"卷", "一、选择题（每题2分）", "1. 甲", "A. x", "B. y", "2. 乙", "A. x", "B. y",
        "二、判断题（每题1分）", "1. 丙", "—— 以下为答案 ——", "一、选择题",
        "1.B 2.C 3.对 其中 B 是关键"},
       [](const std::vector<Json>& p) {
         // The 一、选择题 heading after the divider belongs to the answers and opens no third section.
         ASSERT_EQ(p[0]["sections"].size(), 2u);
         // The sequence runs on across sections, so the third key goes to the judge question; the
         // B in the closing words is not taken as a key.
         EXPECT_EQ(keys_of(p[0]), (std::vector<std::string>{"B", "C", "对"}));
       }},
      {"a sentence with 参考答案 and 。 is no divider; a 答案 heading is",
       {"卷", "一、简答题", "1. 请写出处理流程。（5分）", "本题参考答案见后，请认真作答。",
        "2. 第二题（5分）", "3. 第三题（5分）", "第二部分：答案与评分标准", "一、简答题",
        "1. 不应成为题目（5分）"},
       [](const std::vector<Json>& p) {
         const Json qs = questions_of(p[0]);
         // Questions 2 and 3 are still found after the sentence, and the one below the 答案 heading
         // is not counted.
         ASSERT_EQ(qs.size(), 3u);
         EXPECT_EQ(qs[0]["stem"], "请写出处理流程。");
         EXPECT_EQ(qs[1]["stem"], "第二题");
       }},
      {"A/B double paper, each titled from its own first paragraph",
       {"试卷A", "一、简答题", "1. 甲题（10分）", "2. 甲二（10分）", "3. 甲三（10分）",
        "4. 甲四（10分）", "试卷B 参考答案及评分标准", "试卷B", "一、简答题", "1. 乙题（10分）",
        "2. 丙题（10分）"},
       [](const std::vector<Json>& p) {
         ASSERT_EQ(p.size(), 2u);
         EXPECT_EQ(p[0]["variant"], "A");
         EXPECT_EQ(p[0]["title"], "试卷A");
         // The two halves have different counts, 4 and 2, so questions landing in the wrong paper
         // would show.
         EXPECT_EQ(question_count(p[0]), 4);
         EXPECT_EQ(p[1]["variant"], "B");
         EXPECT_EQ(p[1]["title"], "试卷B");
         EXPECT_EQ(question_count(p[1]), 2);
         EXPECT_EQ(p[1]["doc_kind"], "ab_combined");
       }},
      {"case section with background and rubric table",
       {"卷", "二、案例分析题（30分）", "某店铺销量下滑。", "请给出方案。", "|评分项|分值|要点",
        "|诊断|10|看数据", "|方案|20|可执行"},
       [](const std::vector<Json>& p) {
         const Json qs = questions_of(p[0]);
         // A case section without numbered lines becomes a single question, worth the 30 points of
         // its heading, with the heading and background as its stem.
         ASSERT_EQ(qs.size(), 1u);
         EXPECT_EQ(qs[0]["max_score"], 30.0);
         EXPECT_EQ(qs[0]["stem"], "二、案例分析题（30分）\n某店铺销量下滑。\n请给出方案。");
         EXPECT_EQ(qs[0]["rubric_items"],
                   Json::parse(R"([{"item":"诊断","score":10.0},{"item":"方案","score":20.0}])"));
         // The table's third column feeds the reference points, while the first two make the
         // rubric items.
         EXPECT_EQ(qs[0]["reference_points"], Json::parse(R"(["看数据","可执行"])"));
       }},
      {"reference points, rubric bullets and groups",
       {"卷", "一、简答题", "案例一：新品上架", "1. 如何定价（10分）", "答案要点：看成本", "看竞品",
        "评分标准", "- 成本分析：6分", "• 竞品 4"},
       [](const std::vector<Json>& p) {
         const Json q = questions_of(p[0])[0];
         EXPECT_EQ(q["group"], "案例一：新品上架");
         // The label 答案要点： is stripped, and the following line is still a reference point until
         // 评分标准 switches to rubric items.
         EXPECT_EQ(q["reference_points"], Json::parse(R"(["看成本","看竞品"])"));
         // A rubric score is read with or without a colon and 分, and the bullet sign is removed.
         EXPECT_EQ(q["rubric_items"],
                   Json::parse(R"([{"item":"成本分析","score":6.0},{"item":"竞品","score":4.0}])"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary folder for each case, so the repeated name paper.docx never meets an older
    // file.
    PaperFiles files;
    c.check(parse_all(core::ReaderSlot("paper"), {files.write("paper.docx", c.lines)}));
  }
}

// Filling three of four could put keys on the wrong questions, so a count that differs leaves all
// of them empty.
TEST(PaperParser, FourQuestionsAndThreeKeysFillNothing) {
  PaperFiles files;
  std::vector<std::string> lines = {"卷", "一、选择题（每题2分）"};
  for (const char* q : {"1. 甲", "2. 乙", "3. 丙", "4. 丁"}) {
    lines.push_back(q);
    lines.push_back("A. x");
    lines.push_back("B. y");
  }
  lines.push_back("|1|2|3");
  lines.push_back("|B|A|D");
  const Json paper = parse_all(core::ReaderSlot("paper"), {files.write("p.docx", lines)})[0];
  EXPECT_EQ(keys_of(paper), (std::vector<std::string>(4, "-")));
  const auto [ok, report] = validate(paper);
  EXPECT_FALSE(ok);
  // The paper is reported as invalid, and the report names all four questions rather than only the
  // one too many.
  EXPECT_EQ(report["mismatch"][0]["scope"], "objective_without_answer_key");
  EXPECT_EQ(report["mismatch"][0]["items"].size(), 4u);
}

TEST(PaperParser, QuestionFileAndAnswerFileMergeOnlyWhenCountsAgree) {
  PaperFiles files;
  std::vector<std::string> q_lines = {"晋升试题", "考试对象：运营专员", "一、简答题（每题5分）"};
  for (int i = 1; i <= 20; ++i)
    q_lines.push_back(std::to_string(i) + ". 第" + std::to_string(i) + "题");
  // The total stands only in this file and the role only in the question file, so the merged paper
  // must draw on both.
  std::vector<std::string> a_lines = {"答案与评分标准（内部阅卷）", "总分：100分",
                                      "一、简答题（每题5分）"};
  for (int i = 1; i <= 20; ++i) {
    a_lines.push_back(std::to_string(i) + ". 答案" + std::to_string(i));
    a_lines.push_back("参考答案：要点" + std::to_string(i));
  }
  const auto q = files.write("q.docx", q_lines);
  const auto a = files.write("a.docx", a_lines);
  // The answer file is passed first on purpose: which file holds the questions must not depend on
  // the order given.
  const Json merged = parse(core::ReaderSlot("paper"), std::vector<std::filesystem::path>{a, q});
  EXPECT_EQ(merged["doc_kind"], "paired_qa");
  EXPECT_EQ(merged["title"], "晋升试题");
  EXPECT_EQ(merged["role"], "运营专员");
  EXPECT_EQ(merged["total_score"], 100);
  EXPECT_EQ(question_count(merged), 20);
  const Json first = questions_of(merged)[0];
  EXPECT_EQ(first["stem"], "第1题");
  EXPECT_EQ(first["reference_points"], Json::parse(R"(["要点1"])"));
  // The scores agree with the declared total: 20 questions of 5 points make 100.
  EXPECT_TRUE(validate(merged).first);

  // 19 answers: the file with more questions is used alone.
  a_lines.resize(a_lines.size() - 2);
  // Each answer took two lines, so removing the last two leaves 19.
  const auto a19 = files.write("a19.docx", a_lines);
  const Json alone = parse(core::ReaderSlot("paper"), std::vector<std::filesystem::path>{q, a19});
  EXPECT_EQ(question_count(alone), 20);
  EXPECT_EQ(questions_of(alone)[0]["stem"], "第1题");
  EXPECT_TRUE(questions_of(alone)[0]["reference_points"].empty());
}

TEST(PaperParser, PaperFields) {
  // The expected values are Json so that a field that must stay empty can be given as null.
  struct Case {
    std::vector<std::string> lines;
    Json role, total, minutes;
  };
  // A role ends before the next label (考试时间), may stand in the table cell after its label, and is
  // taken from 部门 when 适用岗位 follows on the same line. Sentences and score phrases are refused as
  // roles: 所有员工均须作答。 is passed over for the later 客服组长, and 满分100分 gives neither a role nor a
  // total.
  const std::vector<Case> cases = {
      {{"卷", "考试对象：电商运营专员  考试时间：90分钟", "总分：100分"}, "电商运营专员", 100, 90},
      {{"卷", "|考核对象|店长|总分|120分", "|考试时间：60分钟|"}, "店长", 120, 60},
      {{"卷", "部门：运营部｜适用岗位：主管"}, "运营部", nullptr, nullptr},
      {{"卷", "适用：所有员工均须作答。", "考核岗位：客服组长"}, "客服组长", nullptr, nullptr},
      {{"卷", "考试对象：满分100分", "适用对象：请认真填写"}, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Names the case by its second line, so each case needs at least two.
    SCOPED_TRACE(c.lines[1]);
    const PaperMeta meta = read_meta(korvana::testing::paper_blocks(c.lines));
    EXPECT_EQ(meta.title, "卷");
    EXPECT_EQ(meta.role, c.role);
    EXPECT_EQ(meta.total_score, c.total);
    EXPECT_EQ(meta.duration_min, c.minutes);
  }
}

TEST(PaperParser, DocKindAndUnreadableFiles) {
  PaperFiles files;
  const auto ab = files.write("x.docx", {"试卷 A", "B卷"});
  // The contents say nothing of two papers; the file name alone decides.
  const auto named = files.write("晋升AB卷.docx", {"试卷"});
  const auto plain = files.write("p.docx", {"试卷"});
  EXPECT_EQ(detect_doc_kind(core::ReaderSlot("paper"), {ab}), "ab_combined");
  EXPECT_EQ(detect_doc_kind(core::ReaderSlot("paper"), {named}), "ab_combined");
  EXPECT_EQ(detect_doc_kind(core::ReaderSlot("paper"), {plain}), "single_with_answers");
  // Two files are a question and answer pair, even when one of them has A/B marks.
  EXPECT_EQ(detect_doc_kind(core::ReaderSlot("paper"), {plain, ab}), "paired_qa");
  const auto junk = files.dir() / "junk.docx";
  korvana::testing::write_file(junk, "not a zip");
  // An unreadable file throws here, while the LLM parser answers it with an empty result.
  EXPECT_THROW(parse_all(core::ReaderSlot("paper"), {junk}), DocxError);
}

// One long paragraph of hostile lines, read through the Word reader and
// every recogniser: eight times the line costs under sixteen times as much
// (the paragraph bound of 100,000 characters caps the longest line).
// Both parsers count questions as they go and stop at the first past the
// bound (a paper of 19,000 questions is not parsed whole first).
TEST(PaperParser, QuestionsAreCountedWhileParsingAndTheParseStopsPastTheBound) {
  PaperFiles files;
  // The score comes from the heading, so each short line counts as a question; the repeated number
  // 1 does not matter.
  auto heuristic = [](int n) {
    std::vector<std::string> lines = {"晋升考试", "一、简答题（每题1分）"};
    for (int i = 1; i <= n; ++i) lines.push_back("1. 题");
    return lines;
  };
  auto standard = [](int n) {
    std::vector<std::string> lines = {"【试卷】晋升考试"};
    for (int i = 1; i <= n; ++i) lines.push_back("【题目 " + std::to_string(i) + "｜简答｜1分】题");
    return lines;
  };
  struct Row {
    const char* name;
    std::function<std::vector<std::string>(int)> lines;
    std::function<std::vector<Json>(const std::filesystem::path&)> parse;
  };
  const Row rows[] = {
      {"heuristic", heuristic, [](const auto& p) { return parse_all(core::ReaderSlot("paper"), {p}); }},
      {"standard template", standard,
       [](const auto& p) { return std::vector<Json>{parse_standard(core::ReaderSlot("paper"), p)}; }},
  };
  // Numbers the files across both parsers, so each paper gets a name of its own.
  int file = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Exactly at the bound the paper must still parse in full; the loop below then goes one past
    // it and far past it.
    const auto at = files.write(std::to_string(++file) + ".docx", r.lines(kPaperMaxQuestions));
    const auto papers = r.parse(at);
    ASSERT_EQ(papers.size(), 1u);
    EXPECT_EQ(question_count(papers[0]), kPaperMaxQuestions);
    for (const int n : {kPaperMaxQuestions + 1, 19 * kPaperMaxQuestions}) {
      const auto over = files.write(std::to_string(++file) + ".docx", r.lines(n));
      // Caught by hand instead of with EXPECT_THROW so that the message can be compared; an
      // exception of another type leaves the test and fails it.
      try {
        r.parse(over);
        ADD_FAILURE() << n << " questions parsed";
      } catch (const PaperTooManyQuestions& e) {
        // The limit is spelled out as 1000, so changing kPaperMaxQuestions means changing this
        // text too.
        EXPECT_EQ(std::string(e.what()), "试卷题目超过上限 1000 题");
      }
    }
  }
}

// The peak of one paper parse, measured on the largest text the bounds let
// through: 640 paragraphs of 100,000 characters (about 64 MB, the unpack
// bound), each a numbered question with a score. The figure the README's
// "Bounds" states.
TEST(PaperParser, APaperAtItsBoundsIsParsedWithinItsMeasuredPeak) {
  PaperFiles files;
  std::vector<std::string> lines = {"晋升考试", "一、简答题（每题1分）"};
  // 4 characters before the run, 99,990 in it and 4 after it make 99,998, just under the paragraph
  // bound.
  for (int i = 0; i < 640; ++i) lines.push_back("1. 问" + std::string(99990, 'x') + "（1分）");
  const auto path = files.write("large.docx", lines);
  // Releases the source lines before the meter starts, since they are as large as the paper
  // itself.
  lines.clear();
  lines.shrink_to_fit();
  korvana::testing::PeakMemory peak;
  const auto papers = parse_all(core::ReaderSlot("paper"), {path});
  // Shifting by 20 bits turns bytes into whole megabytes.
  const long mb = static_cast<long>(peak.growth() >> 20);
  std::printf("[peak] paper: 640 paragraphs of 100,000 characters: %ld MB\n", mb);
  ASSERT_EQ(papers.size(), 1u);
  // The ceiling is several times the roughly 64 MB of text, leaving room for the copies held while
  // the tree is built.
  EXPECT_LT(mb, 300);
}

TEST(PaperParser, LongLinesCostLinearly) {
  using korvana::testing::repeat_text;
  // Each unit nearly matches one recogniser, or matches it many times over, which is where a
  // pattern that rescans the line would grow with the square of its length.
  struct Case {
    std::string name;
    std::string unit;
    size_t n;
  };
  const std::vector<Case> cases = {
      {"score marks", "1. 问题（1分）", 1200},
      {"answer sequence", "1.A ", 2400},
      {"total and time marks without numbers", "总分：考试时间：", 1200},
      {"rubric bullet without score", "- 评分项：很好 ", 1200},
      {"role declarations", "｜适用岗位：", 1500},
      {"inner run of blanks", "\u3000 \t", 3000},
      {"numbered lines and options", "1. A. B、", 1500},
  };
  PaperFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing 尾 keeps the repeated part inside the line, so trimming the ends cannot remove a
    // run of blanks before the recognisers see it.
    const auto one = files.write("one.docx", {"晋升考试", "一、简答题（每题1分）",
                                              "1. 问" + repeat_text(c.unit, c.n) + "尾"});
    // Eight repeats must stay within 100,000 characters: the largest case is 8 characters times
    // 12,000, or 96,000, plus 5 around it. A larger n or a longer unit could have the paragraph
    // refused instead of parsed.
    const auto eight = files.write("eight.docx", {"晋升考试", "一、简答题（每题1分）",
                                                  "1. 问" + repeat_text(c.unit, 8 * c.n) + "尾"});
    size_t questions = 0;
    // Started after both files are written, so only parsing is measured.
    korvana::testing::PeakMemory peak;
    // Any size other than 1 reads the eightfold file. The questions are added up so that the check
    // below can prove the parses found something.
    EXPECT_TRUE(korvana::testing::costs_linearly(
        [&](size_t k) { questions += questions_of(parse_all(core::ReaderSlot("paper"), {k == 1 ? one : eight})[0]).size(); }));
    EXPECT_GT(questions, 0u);
    // A paragraph of at most 100,000 characters: its tree and texts stay small.
    EXPECT_LT(peak.growth(), size_t{32} << 20);
  }
  // Past the bound the paragraph is refused before any recogniser runs.
  const auto over = files.write("over.docx", {"晋升考试", std::string(100001, 'x')});
  try {
    parse_all(core::ReaderSlot("paper"), {over});
    ADD_FAILURE() << "not refused";
  } catch (const DocxError& e) {
    EXPECT_STREQ(e.what(), "docx 的段落超过上限 100000 字");
  }
  // Characters of three bytes each: the text is 300,000 bytes long and still accepted, because the
  // bound counts characters.
  const auto at = files.write("at.docx", {"晋升考试", repeat_text("字", 100000)});
  EXPECT_NO_THROW(parse_all(core::ReaderSlot("paper"), {at}));
}

}  // namespace
}  // namespace korvana::domains::hr::assessment
