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
      {"words around invalid UTF-8 bytes (visit_all)",
       [](size_t k) { return repeat("ab\xff\xfe 中文 ", 10000 * k); },
       [](const std::string& s) {
         return word.visit_all(s, [](const RegexView&) { return true; });
       }},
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

namespace korvana::core {
namespace {

// Spends CPU in proportion to `units` (a loop the optimiser cannot drop).
size_t busy(size_t units) {
  volatile size_t acc = 0;
  for (size_t i = 0; i < units; ++i) acc = acc + (i ^ (acc >> 3));
  return acc;
}

TEST(LinearCost, TellsLinearFromQuadraticAndFromWorkThatIgnoresItsInput) {
  struct Row {
    const char* name;
    std::function<void(size_t)> work;
    bool linear;
  };
  const Row rows[] = {
      {"linear", [](size_t k) { busy(4'000'000 * k); }, true},
      {"linear with a fixed start", [](size_t k) { busy(1'000'000 + 4'000'000 * k); }, true},
      {"quadratic", [](size_t k) { busy(1'500'000 * k * k); }, false},
      {"ignores k", [](size_t) { busy(8'000'000); }, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(static_cast<bool>(korvana::testing::costs_linearly(r.work)), r.linear) << r.name;
}

TEST(RegexVisit, SeesEveryMatchWithItsGroupsWithoutCopies) {
  const Regex re(R"((\d+)(?:-(\w+))?)");
  const std::string s = "a1-x 22 333-yy";
  std::vector<std::string> seen;
  const size_t n = re.visit_all(s, [&](const RegexView& m) {
    seen.push_back(std::string(m.group(1)) + "|" + (m.has(2) ? std::string(m.group(2)) : "-") +
                   "@" + std::to_string(m.begin()));
    return true;
  });
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{"1|x@1", "22|-@5", "333|yy@8"}));
  // The visit stops when asked, and agrees with find_all where it runs.
  size_t visited = re.visit_all(s, [](const RegexView&) { return false; });
  EXPECT_EQ(visited, 1u);
  EXPECT_EQ(re.find_all(s).size(), 3u);
  // Empty matches step over one code point, as find_all does.
  const Regex empty("x*");
  EXPECT_EQ(empty.visit_all("中a", [](const RegexView&) { return true; }),
            empty.find_all("中a").size());
}

TEST(RegexVisit, AMatchLimitIsAnErrorNotAMiss) {
  // Two adjacent parts that can take the same blanks: past a few thousand
  // blanks PCRE2 backtracks to its match limit (lowered here so the test
  // stays quick). And a nested repeat that fails at the very end.
  const Regex marker(R"((?s)\s*【\s*([^】]*?)\s*】\s*(.*))");
  const std::string blanks = "【" + std::string(20000, ' ') + "x";
  const Regex nested(R"((a+)+$)");
  const std::string as = std::string(40, 'a') + "b";
  Regex::set_match_limit_for_tests(100'000);
  struct Reset {
    ~Reset() { Regex::set_match_limit_for_tests(0); }
  } reset;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"full", [&] { (void)marker.full(blanks); }},
      {"prefix", [&] { (void)marker.prefix(blanks); }},
      {"search", [&] { (void)nested.search(as); }},
      {"find_all", [&] { (void)nested.find_all(as); }},
      {"visit_all", [&] { nested.visit_all(as, [](const RegexView&) { return true; }); }},
      {"replace_all", [&] { (void)nested.replace_all(as, ""); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << ": no error";
    } catch (const RegexLimitError& e) {
      EXPECT_EQ(e.code(), -47) << name << ": " << e.log_text();
      // The log names the pattern; the error's own text, which an answer
      // may print, never does.
      EXPECT_NE(e.log_text().find("pattern gave up (-47"), std::string::npos) << e.log_text();
      EXPECT_NE(e.log_text().find(name == std::string("full") || name == std::string("prefix")
                                      ? "【"
                                      : "(a+)+$"),
                std::string::npos)
          << e.log_text();
      const std::string shown = e.what();
      EXPECT_EQ(shown.find("【"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("a+"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("pattern"), std::string::npos) << shown;
    }
  }
  // A plain miss is still no match, and the same patterns answer at once.
  EXPECT_FALSE(marker.search("no marker here"));
  EXPECT_TRUE(nested.search("aaa"));
}

}  // namespace
}  // namespace korvana::core
