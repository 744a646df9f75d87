// Passes over text from outside stay linear in its length: patterns run by
// the JIT (no UTF-8 check of the rest of the subject per match) and the
// Unicode-blank trim in one pass. Each row compares a subject of n bytes
// with one of 8n (up to 1 MB), and states the memory a pass may take; no
// absolute time is asserted.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "tests/support/linear_cost.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::core {
namespace {

using korvana::testing::costs_linearly;

std::string repeat(std::string_view unit, size_t n) { return korvana::testing::repeat_text(unit, n); }

struct LinearCase {
  std::string name;
  // The subject for a size factor (1 or 8).
  std::function<std::string(size_t)> subject;
  std::function<size_t(const std::string&)> pass;  // returns something to keep the work
};

TEST(LinearText, EightTimesTheTextCostsUnderSixteenTimes) {
  static const Regex score(R"([，,（(]\s*(?:共\s*)?(\d+(?:\.\d+)?)\s*分)");
  static const Regex tag("<[^>]+>");
  static const Regex word(R"(\w+)");
  const std::vector<LinearCase> cases = {
      {"score marks of one long paper line (find_all)",
       [](size_t k) { return repeat("1. 问题（1分）", 6000 * k); },
       [](const std::string& s) { return score.find_all(s).size(); }},
      {"tags of an HTML body (replace_all)",
       [](size_t k) { return repeat("<p>简历</p>", 10000 * k); },
       [](const std::string& s) { return tag.replace_all(s, " ").size(); }},
      {"words around invalid UTF-8 bytes (find_all)",
       [](size_t k) { return repeat("ab\xff\xfe 中文 ", 10000 * k); },
       [](const std::string& s) { return word.find_all(s).size(); }},
      {"trim of an inner run of ASCII blanks",
       [](size_t k) { return "x" + std::string(120000 * k, ' ') + "x"; },
       [](const std::string& s) { return trim_unicode(s).size(); }},
      {"trim of an inner run of ideographic spaces",
       [](size_t k) { return "\u3000x" + repeat("\u3000", 40000 * k) + "x\u3000"; },
       [](const std::string& s) { return trim_unicode(s).size(); }},
      {"trim with extra characters",
       [](size_t k) { return "《x" + repeat("，\u00a0", 20000 * k) + "x》"; },
       [](const std::string& s) { return trim_unicode_and(s, U"《》，").size(); }},
  };
  for (const LinearCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.subject(8).size(), 1u << 20);
    const std::string small = c.subject(1), large = c.subject(8);
    size_t sink = 0;
    korvana::testing::PeakMemory peak;
    EXPECT_TRUE(costs_linearly([&](size_t k) { sink += c.pass(k == 1 ? small : large); }));
    EXPECT_GT(sink, 0u);
    // The matches and copies of a pass, a few times the subject at most.
    EXPECT_LT(peak.growth(), 16 * large.size() + (16u << 20));
  }
}

TEST(LinearText, PatternsAreCompiledByTheJit) {
  const Regex re(R"(\s+)");
  if (Regex::jit_available())
    EXPECT_TRUE(re.jit());
  else
    EXPECT_FALSE(re.jit());
  // Either way invalid UTF-8 never matches across its bad bytes.
  const Regex han(R"(\p{Han}+)");
  const auto all = han.find_all("中\xff文");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(0), "中");
  EXPECT_EQ(all[1].group(0), "文");
}

TEST(LinearText, TrimDropsUnicodeBlanksOnly) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0甲 乙\u2003\u0085", "甲 乙"},
      {"\x1c" "x\x1f", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // lone bytes, not blanks
      {"  a  b  ", "a  b"},
  };
  for (const Row& r : rows) EXPECT_EQ(trim_unicode(r.in), r.out) << r.in;
  EXPECT_EQ(trim_unicode_and("。“x”，\u3000", U"。，"), "“x”");
}

}  // namespace
}  // namespace korvana::core
