// The standard template: marker parsing, the blank template, and the
// writer read back by the parser.
#include "src/core/reader_process.hpp"
#include "src/domains/hr/assessment/standard_template.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/domains/hr/assessment/paper_tree.hpp"
#include "tests/domains/assessment/paper_fixture.hpp"

namespace korvana::domains::hr::assessment {
namespace {

using korvana::testing::paper_blocks;
using korvana::testing::PaperFiles;

// Splits the stem at each newline, drops the lines that are empty or hold only spaces, and joins
// the rest with single newlines. For example, "a\n\nb" becomes "a\nb". A line holding a tab counts
// as text and stays.
std::string stem_without_blank_lines(const std::string& stem) {
  std::string out;
  size_t start = 0;
  // The bound includes the size itself, so an empty stem or one ending in a newline yields one
  // last empty piece, which is dropped. The loop still ends, because a search that finds no
  // newline moves start to one past the size.
  while (start <= stem.size()) {
    size_t end = stem.find('\n', start);
    if (end == std::string::npos) end = stem.size();
    const std::string line = stem.substr(start, end - start);
    // The newline goes in front of each kept line except the first, so the result has no newline
    // at either end.
    if (line.find_first_not_of(' ') != std::string::npos) out += (out.empty() ? "" : "\n") + line;
    start = end + 1;
  }
  return out;
}

// Flattens the questions of all sections into one array in document order, so an index counts
// through the whole paper. With three questions in the first section, index 3 is the first
// question of the second. The entries are copies; changing them leaves the paper as it was.
Json template_questions(const Json& paper) {
  Json out = Json::array();
  for (const Json& s : paper["sections"])
    for (const Json& q : s["questions"]) out.push_back(q);
  return out;
}

// A question or stem marker is enough, even with spaces before or inside the brackets. A title
// marker, a bracket that is never closed and a marker behind a table pipe do not count.
TEST(StandardTemplate, LooksStandard) {
  EXPECT_TRUE(looks_standard(paper_blocks({"【题干】什么是转化率"})));
  EXPECT_TRUE(looks_standard(paper_blocks({"  【 题目 1｜简答｜8分 】"})));
  EXPECT_FALSE(
      looks_standard(paper_blocks({"【试卷】晋升卷", "【题目正文x", "|【题干】|表格不算"})));
}

// Each case parses its own lines and hands the paper to its own check. A failed ASSERT inside a
// check returns from that lambda only, so the later cases still run.
TEST(StandardTemplate, Markers) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"question markers: type, score, no number, no score, no separator",
       {"【题目 3｜多选｜4分】", "【题目｜简答｜8分】", "【题目 2｜单选】", "【选项】A. 甲 B. 乙",
        "【题目 2】不是题目"},
       [](const Json& p) {
         // The last input line has a number but no type field, so it opens no fourth question. The
         // size is asserted first because the checks below index up to 2.
         const Json qs = template_questions(p);
         ASSERT_EQ(qs.size(), 3u);
         EXPECT_EQ(p["sections"][0]["title"], "（未分大题）");
         EXPECT_EQ(qs[0]["question_type"], "objective");
         EXPECT_EQ(qs[0]["max_score"], 4.0);
         EXPECT_EQ(qs[0]["options"], Json::array());
         EXPECT_EQ(qs[1]["question_type"], "subjective");
         EXPECT_EQ(qs[1]["max_score"], 8.0);
         // The marker carries no number, and the one before it says 3; the value 2 is the
         // question's position, not 3 + 1.
         EXPECT_EQ(qs[1]["seq"], 2);
         EXPECT_EQ(qs[2]["question_type"], "objective");
         // A missing score stays null, which keeps it distinct from a score of zero.
         EXPECT_TRUE(qs[2]["max_score"].is_null());
         EXPECT_EQ(qs[2]["options"], Json::parse(R"(["A. 甲","B. 乙"])"));
         EXPECT_EQ(qs[2]["stem"], "");
       }},
      {"continuation lines; rubric without score is skipped",
       {"【试卷】晋升卷", "【适用岗位】", "【总分】共 100 分", "【时长】90分钟",
        "【大题】一、简答（20分）", "【题目 1｜简答｜10分】定价", "【题干】如何定价", "请说明理由",
        "【参考要点】看成本；看竞品。", "看利润", "【评分】成本=6分；竞品", "利润：4"},
       [](const Json& p) {
         EXPECT_EQ(p["title"], "晋升卷");
         EXPECT_TRUE(p["role"].is_null());
         // The number is taken out of the surrounding words, "共 100 分" giving 100.
         EXPECT_EQ(p["total_score"], 100);
         EXPECT_EQ(p["duration_min"], 90);
         EXPECT_EQ(p["sections"][0]["score"], 20.0);
         const Json q = template_questions(p)[0];
         // Three sources feed one stem in order: the text behind the question marker, the stem
         // marker's text and the unmarked line after it.
         EXPECT_EQ(q["stem"], "定价\n如何定价\n请说明理由");
         // The entries are split at "；", the closing "。" is removed, and the unmarked line that
         // follows adds a third entry.
         EXPECT_EQ(q["reference_points"], Json::parse(R"(["看成本","看竞品","看利润"])"));
         EXPECT_EQ(q["rubric_items"],
                   Json::parse(R"([{"item":"成本","score":6.0},{"item":"利润","score":4.0}])"));
       }},
      {"backgrounds: case line, marker, instructions, cleared by a section",
       {"【大题】一", "案例一 店铺大促", "【题目 1｜简答｜5分】", "【题干】甲",
        "【题目 2｜简答｜5分】", "【题干】乙", "【背景】答题要求：独立完成",
        "【题目 3｜简答｜5分】", "【题干】丙", "【大题】二", "【题目 1｜简答｜5分】", "【题干】丁"},
       [](const Json& p) {
         // The case line needs no marker and is put before the stems of questions 1 and 2, with a
         // blank line between. The answering instructions never reach a stem, and question 3 no
         // longer carries the case.
         const Json qs = template_questions(p);
         ASSERT_EQ(qs.size(), 4u);
         EXPECT_EQ(qs[0]["stem"], "【背景】案例一 店铺大促\n\n甲");
         EXPECT_EQ(qs[1]["stem"], "【背景】案例一 店铺大促\n\n乙");
         EXPECT_EQ(qs[2]["stem"], "丙");
         EXPECT_EQ(qs[3]["stem"], "丁");
       }},
      {"a background marker between questions applies to the next only",
       {"【题目 1｜简答｜5分】", "【题干】甲", "【背景】新情况", "【题目 2｜简答｜5分】",
        "【题干】乙"},
       [](const Json& p) {
         const Json qs = template_questions(p);
         EXPECT_EQ(qs[0]["stem"], "甲");
         EXPECT_EQ(qs[1]["stem"], "【背景】新情况\n\n乙");
       }},
      {"inline options in the stem",
       {"【题目 1｜简答｜2分】", "【题干】哪个是主图作用 A. 点击 B. 运费 C. 库存",
        "【题目 2｜简答｜2分】", "【题干】A. 点击 B. 运费", "【题目 3｜简答｜2分】",
        "【题干】哪个正确 A. 点击 C. 库存"},
       [](const Json& p) {
         // All three questions are declared as short answers. The first has text followed by A, B
         // and C, so its options move out of the stem and its type changes. The second starts
         // directly at A, and the third jumps from A to C; both keep the declared type.
         const Json qs = template_questions(p);
         EXPECT_EQ(qs[0]["question_type"], "objective");
         EXPECT_EQ(qs[0]["stem"], "哪个是主图作用");
         EXPECT_EQ(qs[0]["options"], Json::parse(R"(["A. 点击","B. 运费","C. 库存"])"));
         EXPECT_EQ(qs[1]["question_type"], "subjective");
         EXPECT_EQ(qs[2]["question_type"], "subjective");
         EXPECT_EQ(qs[2]["stem"], "哪个正确 A. 点击 C. 库存");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_standard_blocks(paper_blocks(c.lines), "文件名"));
  }
}

// Goes through real files: the template is written to disk, then read by the same functions that
// handle other papers.
TEST(StandardTemplate, BlankTemplateIsStandardAndDegraded) {
  PaperFiles files;
  const auto path = build_blank_template(files.dir() / "试卷标准模板.docx");
  ASSERT_TRUE(looks_standard(read_blocks(core::ReaderSlot("paper"), path)));
  // The plain document comes first in the list, yet only the template yields a paper, so a file
  // that is not standard is passed over and does not end the run.
  const auto papers = parse_standard_files(core::ReaderSlot("paper"), {files.write("other.docx", {"普通文档"}), path});
  ASSERT_TRUE(papers.has_value());
  ASSERT_EQ(papers->size(), 1u);
  const Json& p = papers->front();
  EXPECT_EQ(p["doc_kind"], "standard");
  EXPECT_EQ(p["total_score"], 100);
  EXPECT_EQ(p["duration_min"], 90);
  EXPECT_EQ(question_count(p), 4);
  const Json qs = template_questions(p);
  EXPECT_EQ(qs[2]["correct_answer"], "ABDE");
  EXPECT_EQ(qs[2]["options"].size(), 5u);
  EXPECT_EQ(qs[3]["question_type"], "judge");
  const auto [ok, report] = validate(p);
  EXPECT_FALSE(ok);  // the sample scores do not add up to the total
  EXPECT_EQ(report["mismatch"][0]["scope"], "paper");
  // A title marker alone does not make a paper, and the result is then an absent value, not an
  // empty list.
  EXPECT_FALSE(parse_standard_files(core::ReaderSlot("paper"), {files.write("plain.docx", {"【试卷】只有标题"})}).has_value());
}

// Runs template, parse, edit, render and parse again, then compares the edited tree with the one
// read back.
TEST(StandardTemplate, RenderedTreeReadsBack) {
  PaperFiles files;
  const Json source = parse_standard(core::ReaderSlot("paper"), build_blank_template(files.dir() / "blank.docx"));
  // Works on a copy, so that source keeps the unedited values used for comparison below.
  Json edited = source;
  edited["title"] = "";
  // This must be a reference: the new stem has to land in the edited tree, which is what gets
  // rendered.
  Json& q1 = edited["sections"][0]["questions"][0];
  q1["stem"] = q1["stem"].get<std::string>() + "\n\n最后一行";
  const auto out = render_standard(edited, files.dir() / "晋升卷.docx");
  const Json back = parse_standard(core::ReaderSlot("paper"), out);
  EXPECT_EQ(back["title"], "晋升卷");  // untitled: the file name
  EXPECT_EQ(back["total_score"], source["total_score"]);
  ASSERT_EQ(back["sections"].size(), source["sections"].size());
  const Json a = template_questions(edited);
  const Json b = template_questions(back);
  // Equal lengths are required before the loop, which uses one index for both arrays.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    // The stem is left out of these keys because it may change on the way; it is compared
    // separately below, for the first question.
    for (const char* key : {"question_type", "max_score", "correct_answer", "options",
                            "rubric_items", "reference_points"})
      EXPECT_EQ(b[i][key], a[i][key]) << key;
  }
  // Blank stem lines are dropped.
  EXPECT_EQ(b[0]["stem"], stem_without_blank_lines(a[0]["stem"].get<std::string>()));
}

}  // namespace
}  // namespace korvana::domains::hr::assessment
