/*
 * Checks how a job title is drawn from an applicant's text through a model call passed in by the
 * caller. The lambdas play the model: they record what they are sent, and return a set answer or
 * throw. No network is needed.
 */
#include "src/domains/hr/services/intended_position.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvana::testing {
namespace {

namespace svc = domains::hr::services;

TEST(IntendedPosition, AnswersAreCleaned) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  // Quotes, brackets and the full stop go, and only the first line counts. The last answer has 23
  // characters and is cut to 20, counted in characters, not UTF-8 bytes.
  const Case cases[] = {
      {"「跨境电商运营」。", "跨境电商运营"},
      {"  《Java开发》 ", "Java开发"},
      {"未明确", std::nullopt},
      {"。", std::nullopt},
      {"新媒体运营\n因为他做过小红书", "新媒体运营"},
      {"一二三四五六七八九十一二三四五六七八九十一二三",
       "一二三四五六七八九十一二三四五六七八九十"},
  };
  for (const auto& c : cases) {
    Json seen;
    double temp = 0;
    int tokens = 0;
    auto title = svc::infer_position_from_text("  我想应聘贵公司的运营岗位，有三年经验  ",
                                               [&](const Json& m, double t, int n) {
                                                 seen = m;
                                                 temp = t;
                                                 tokens = n;
                                                 return c.answer;
                                               });
    EXPECT_EQ(title, c.title) << c.answer;
    EXPECT_EQ(seen[1]["content"], "我想应聘贵公司的运营岗位，有三年经验");
    EXPECT_EQ(seen[0]["role"], "system");
    EXPECT_DOUBLE_EQ(temp, 0.2);
    EXPECT_EQ(tokens, 30);
  }
}

TEST(IntendedPosition, ShortTextAndFailures) {
  int calls = 0;
  auto counting = [&](const Json&, double, int) {
    ++calls;
    return std::string("运营");
  };
  // Nine characters are too few and the model is not called; ten are enough.
  EXPECT_EQ(svc::infer_position_from_text("一二三四五六七八九", counting), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(svc::infer_position_from_text("一二三四五六七八九十", counting), "运营");
  EXPECT_EQ(calls, 1);
  std::string long_text(5000, 'a');
  size_t sent = 0;
  svc::infer_position_from_text(long_text, [&](const Json& m, double, int) {
    sent = m[1]["content"].get<std::string>().size();
    return std::string("x");
  });
  // ASCII text, so bytes equal characters: 5000 are cut to 3000.
  EXPECT_EQ(sent, 3000u);
  // Twelve characters pass the length check, so the nullopt comes from the caught exception.
  EXPECT_EQ(svc::infer_position_from_text("我想应聘贵公司的运营岗位",
                                          [](const Json&, double, int) -> std::string {
                                            throw std::runtime_error("llm down");
                                          }),
            std::nullopt);
}

}  // namespace
}  // namespace korvana::testing
