#include "src/domains/hr/services/no_interest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvana::domains::hr {
namespace {

TEST(NoInterestTest, SortsTextIntoStrongWeakOrNothing) {
  struct Case {
    const char* text;
    std::optional<std::string> tier;
  };
  for (const Case& c : std::vector<Case>{
           {"我已经 入职了，谢谢", "strong"},     // blank inside the keyword
           {"已\u3000经入职", "strong"},          // full-width blank
           {"暂时不考虑，而且已入职", "strong"},  // strong wins whatever the order
           {"我拿到offer了", "weak"},
           {"我已经拿到 offer 了", "weak"},  // blank before the Latin letters
           {"我拿到OFFER了", std::nullopt},  // case-sensitive
           {"拒绝了面试邀请", "strong"},     // no context
           {"面试已取消", "weak"},
           {"已签到", "weak"},
           {"好的，明天见", std::nullopt},
           {" \t\n\u3000 ", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(services::detect_no_interest(c.text), c.tier);
  }
}

TEST(NoInterestTest, CombinedListIsStrongThenWeakAndMatchesRawText) {
  std::vector<std::string_view> joined(services::kStrongKeywords.begin(),
                                       services::kStrongKeywords.end());
  joined.insert(joined.end(), services::kWeakKeywords.begin(), services::kWeakKeywords.end());
  EXPECT_EQ(joined, std::vector<std::string_view>(services::kNoInterestKeywords.begin(),
                                                  services::kNoInterestKeywords.end()));
  EXPECT_TRUE(services::contains_no_interest_keyword("候选人表示不感兴趣"));
  // The raw search keeps whitespace: a split keyword is not found.
  EXPECT_FALSE(services::contains_no_interest_keyword("不感 兴趣"));
}

}  // namespace
}  // namespace korvana::domains::hr
