// The patterns the paper readers run over uploaded text: each still reads
// the lines it was written for, and none backtracks over a long run. The
// screen lowers PCRE2's match limit so that a pattern whose adjacent parts
// can take the same characters fails here on 20,000 of them (as it would
// fail on a few thousand more at the library's own limit), and compares the
// cost of n and 8n characters without asserting a time.
#include "src/domains/hr/assessment/paper_patterns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/linear_cost.hpp"

namespace korvana::domains::hr::assessment {
namespace {

using core::Regex;
using korvana::testing::costs_linearly;
using korvana::testing::repeat_text;

enum class Use { kFull, kPrefix, kAnywhere };

struct Screened {
  const char* name;
  const Regex& re;
  Use use;
  std::string marker;  // what opens the pattern
  std::string unit;    // the shortest piece its repeated parts take
};

std::vector<Screened> screened() {
  return {
      {"pp_section_re", pp_section_re(), Use::kPrefix, "第", "一"},
      {"pp_question_re", pp_question_re(), Use::kFull, "1", " ."},
      {"pp_score_mark_re", pp_score_mark_re(), Use::kAnywhere, "（", "1"},
      {"pp_per_question_re", pp_per_question_re(), Use::kAnywhere, "每", " 题"},
      {"pp_total_re", pp_total_re(), Use::kAnywhere, "总分", "：1"},
      {"pp_time_re", pp_time_re(), Use::kAnywhere, "考试时间", "|1"},
      {"pp_case_re", pp_case_re(), Use::kPrefix, "案例", " "},
      {"pp_option_re", pp_option_re(), Use::kFull, "A", " 、"},
      {"pp_answer_re", pp_answer_re(), Use::kFull, "答案：", " "},
      {"pp_bullet_head_re", pp_bullet_head_re(), Use::kPrefix, "-", " "},
      {"pp_answer_seq_re", pp_answer_seq_re(), Use::kAnywhere, "1.", "1. A"},
      {"pp_a_mark_re", pp_a_mark_re(), Use::kAnywhere, "试卷", "A"},
      {"pp_b_mark_re", pp_b_mark_re(), Use::kAnywhere, "B", " "},
      {"pp_number_re", pp_number_re(), Use::kAnywhere, "1", "1."},
      {"pp_digits_re", pp_digits_re(), Use::kFull, "1", "1"},
      {"pp_choice_token_re", pp_choice_token_re(), Use::kFull, "A", "B"},
      {"pp_role_cut_re", pp_role_cut_re(), Use::kAnywhere, "考试", "总"},
      {"pp_role_score_re", pp_role_score_re(), Use::kAnywhere, "1", "1"},
      {"pp_declared_role_re", pp_declared_role_re(), Use::kPrefix, "考试对象", " "},
      {"pp_bar_re", pp_bar_re(), Use::kAnywhere, "｜", "a"},
      {"st_marker_re", st_marker_re(), Use::kFull, "【", " "},
      {"st_question_marker_re", st_question_marker_re(), Use::kPrefix, "题目", " 1"},
      {"st_question_head_re", st_question_head_re(), Use::kPrefix, "题目", " 1"},
      {"st_question_head_re (digits)", st_question_head_re(), Use::kPrefix, "题目 ", "1"},
      {"st_option_start_re", st_option_start_re(), Use::kAnywhere, "A", " "},
      {"st_split_re", st_split_re(), Use::kAnywhere, "；", " "},
      {"st_digits_re", st_digits_re(), Use::kAnywhere, "1", "1"},
      {"st_score_tail_re", st_score_tail_re(), Use::kFull, "1", " "},
      {"st_score_tail_re (digits)", st_score_tail_re(), Use::kFull, " ", "1"},
      {"st_a_mark_re", st_a_mark_re(), Use::kAnywhere, "A", " "},
      {"st_case_line_re", st_case_line_re(), Use::kPrefix, "案例", " "},
      {"st_letter_re", st_letter_re(), Use::kAnywhere, "A", "x"},
      {"paper_line_breaks_re", paper_line_breaks_re(), Use::kAnywhere, "\r", "\n"},
      {"paper_answer_noise_re", paper_answer_noise_re(), Use::kAnywhere, "，", " "},
      {"paper_key_letter_re", paper_key_letter_re(), Use::kAnywhere, "A", "x"},
  };
}

size_t apply(const Screened& p, const std::string& s) {
  switch (p.use) {
    case Use::kFull:
      return p.re.full(s) ? 1 : 0;
    case Use::kPrefix:
      return p.re.prefix(s) ? 1 : 0;
    case Use::kAnywhere:
      return p.re.visit_all(s, [](const core::RegexView&) { return true; }) +
             (p.re.search(s) ? 1 : 0);
  }
  return 0;
}

// The subjects of a screen of n units: blanks alone, the marker then
// blanks, the marker then repeats of the unit; each also ends in a
// character the pattern does not expect, so a match must fail at the end.
std::vector<std::string> subjects(const Screened& p, size_t n) {
  const std::string blanks(n, ' ');
  return {blanks,
          repeat_text("\u3000", n),
          p.marker + blanks + "x",
          p.marker + repeat_text("\u3000", n) + "x",
          repeat_text(p.unit, n),
          p.marker + repeat_text(p.unit, n) + "x",
          p.marker + repeat_text(p.unit, n) + "】"};
}

struct LowMatchLimit {
  LowMatchLimit() { Regex::set_match_limit_for_tests(100'000); }
  ~LowMatchLimit() { Regex::set_match_limit_for_tests(0); }
};

TEST(PaperPatterns, NoPatternReachesTheMatchLimitOnLongRuns) {
  LowMatchLimit low;
  for (const Screened& p : screened()) {
    SCOPED_TRACE(p.name);
    for (const std::string& s : subjects(p, 20'000))
      EXPECT_NO_THROW(apply(p, s)) << s.substr(0, 40);
  }
}

TEST(PaperPatterns, EveryPatternCostsLinearlyInItsSubject) {
  for (const Screened& p : screened()) {
    SCOPED_TRACE(p.name);
    const auto small = subjects(p, 4'000), large = subjects(p, 32'000);
    size_t sink = 0;
    EXPECT_TRUE(costs_linearly([&](size_t k) {
      for (const std::string& s : k == 1 ? small : large) sink += apply(p, s) + s.size();
    }));
  }
}

// The rewritten patterns read the lines they were written for.
TEST(PaperPatterns, CapturesOfTheLinesTheyRead) {
  struct Row {
    const char* line;
    const Regex& re;
    bool full;  // else prefix
    bool matches;
    std::vector<std::string> groups;
  };
  const std::vector<Row> rows = {
      {"  【 总分 】 100 ", st_marker_re(), true, true, {" 总分 ", "100 "}},
      {"【题目1｜单选｜2分】正文】", st_marker_re(), true, true, {"题目1｜单选｜2分", "正文】"}},
      {"【未闭合 正文", st_marker_re(), true, false, {}},
      {"题目 12 ｜", st_question_marker_re(), false, true, {}},
      {"题目｜", st_question_marker_re(), false, true, {}},
      {"题目x｜", st_question_marker_re(), false, false, {}},
      {" 12 . 题干 ", pp_question_re(), true, true, {"12", "题干 "}},
      {"123. 题干", pp_question_re(), true, false, {}},
      {"Ｂ ） 选项", pp_option_re(), true, true, {"Ｂ", "选项"}},
      {"考试对象 ： 店长", pp_declared_role_re(), false, true, {"店长"}},
      {"总分：100分", pp_total_re(), false, true, {"100"}},
      {" 2.5 分 ", st_score_tail_re(), true, true, {"2.5"}},
      {"2.5.1", st_score_tail_re(), true, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const auto m = r.full ? r.re.full(r.line) : r.re.prefix(r.line);
    ASSERT_EQ(m.has_value(), r.matches);
    for (size_t i = 0; m && i < r.groups.size(); ++i) EXPECT_EQ(m->group(i + 1), r.groups[i]);
  }
}

// The lines read in code around the patterns: a score found from the end
// of the line, the item or type before it.
TEST(PaperPatterns, ItemsAndScoresOfTheLinesTheyRead) {
  using Read = std::optional<ItemScore> (*)(std::string_view);
  struct Row {
    const char* line;
    Read read;
    std::optional<std::pair<std::string, std::string>> got;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Row> rows = {
      {"- 逻辑清晰：10分", pp_rubric_bullet, P{"逻辑清晰", "10"}},
      {"• 第2点 5分", pp_rubric_bullet, P{"第2点", "5"}},
      {"*表达 : 2.5 分 ", pp_rubric_bullet, P{"表达", "2.5"}},
      {"- abc1.2.5分", pp_rubric_bullet, P{"abc1.", "2.5"}},
      {"- a: :3", pp_rubric_bullet, P{"a:", "3"}},
      {"- 没有分值", pp_rubric_bullet, std::nullopt},
      {"- 分值 12x", pp_rubric_bullet, std::nullopt},
      {"- 5分", pp_rubric_bullet, std::nullopt},
      {"逻辑 5分", pp_rubric_bullet, std::nullopt},
      {"题目1｜单选｜2分", st_question_head, P{"单选", "2"}},
      {"题目 3 多选 4 分", st_question_head, P{"多选", "4"}},
      {"题目10 单选 5分", st_question_head, P{"单选", "5"}},
      {"题目、简答、10", st_question_head, P{"简答", "10"}},
      {"题目2｜案例 分析 ｜ 15分", st_question_head, P{"案例 分析", "15"}},
      {"题目 判断 1.5", st_question_head, P{"判断", "1.5"}},
      {"题目单选2分", st_question_head, std::nullopt},
      {"题目1｜单选｜", st_question_head, std::nullopt},
      {"题目1｜单选2分", st_question_head, std::nullopt},
      {"题目1｜单｜选｜2分", st_question_head, std::nullopt},
      {"逻辑清晰=5分", st_rubric_item, P{"逻辑清晰", "5"}},
      {"a:b=3", st_rubric_item, P{"a:b", "3"}},
      {"表达 ： 2.5", st_rubric_item, P{"表达", "2.5"}},
      {"表达：两分", st_rubric_item, std::nullopt},
      {"=3", st_rubric_item, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const auto m = r.read(r.line);
    ASSERT_EQ(m.has_value(), r.got.has_value());
    if (m) {
      EXPECT_EQ(m->item, r.got->first);
      EXPECT_EQ(m->score, r.got->second);
    }
  }
}

// The same readers on long runs: under the lowered match limit, and
// linear in the line's length.
TEST(PaperPatterns, ItemAndScoreReadersStayLinear) {
  using Read = std::optional<ItemScore> (*)(std::string_view);
  struct Row {
    const char* name;
    Read read;
    std::string head;
    std::string unit;
  };
  const std::vector<Row> rows = {
      {"pp_rubric_bullet", pp_rubric_bullet, "-", "a 1"},
      {"pp_rubric_bullet (digits)", pp_rubric_bullet, "- a", "1"},
      {"pp_rubric_bullet (blanks)", pp_rubric_bullet, "- a", " "},
      {"st_question_head", st_question_head, "题目1｜", "单 "},
      {"st_question_head (bars)", st_question_head, "题目 1 单选", " ｜"},
      {"st_question_head (digits)", st_question_head, "题目 单选｜", "1"},
      {"st_rubric_item", st_rubric_item, "逻辑", " ="},
      {"st_rubric_item (letters)", st_rubric_item, "逻辑", "a "},
      {"st_rubric_item (digits)", st_rubric_item, "逻辑=", "1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto line = [&](size_t n, const char* end) { return r.head + repeat_text(r.unit, n) + end; };
    {
      LowMatchLimit low;
      for (const char* end : {"x", "5分", "】"}) EXPECT_NO_THROW(r.read(line(20'000, end)));
    }
    const std::string small = line(4'000, "x"), large = line(32'000, "x");
    size_t sink = 0;
    EXPECT_TRUE(costs_linearly([&](size_t k) { sink += r.read(k == 1 ? small : large).has_value() + 1; }));
  }
}

}  // namespace
}  // namespace korvana::domains::hr::assessment
