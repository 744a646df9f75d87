// The two truthiness rules against the helpers they replaced: every JSON
// kind, and the texts models and clients send.
#include "src/core/truthy.hpp"

#include <gtest/gtest.h>

#include "src/core/text.hpp"

namespace korvana {
namespace {

// The former copies, as they read (flag fields: skills, cookies, pulls,
// switches; model answers: sourcing verdicts).
bool former_registry(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}
bool former_cookie_capture(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null() && !v.empty();
}
bool former_pulls_and_switch(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}
bool former_verdicts(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = core::lower(core::trim(v.get_ref<const std::string&>()));
    return s == "true" || s == "yes" || s == "1";
  }
  return false;
}

struct Case {
  Json value;
  bool nonempty;  // nonzero_or_nonempty
  bool yes;       // yes_answer
};

TEST(Truthy, BothRulesKeepTheFormerResults) {
  const std::vector<Case> cases = {
      {Json(), false, false},
      {true, true, true},
      {false, false, false},
      {0, false, false},
      {-1, true, true},
      {0.0, false, false},
      {0.5, true, true},
      {7u, true, true},
      {"", false, false},
      {"0", true, false},
      {"1", true, true},
      {"false", true, false},
      {"no", true, false},
      {" True ", true, true},
      {"YES", true, true},
      {"on", true, false},
      {"是", true, false},
      {Json::array(), false, false},
      {Json::array({0}), true, false},
      {Json::object(), false, false},
      {Json{{"a", 1}}, true, false},
  };
  EXPECT_TRUE(former_registry(""));
  for (const auto& c : cases) {
    const std::string name = c.value.dump();
    EXPECT_EQ(core::nonzero_or_nonempty(c.value), c.nonempty) << name;
    EXPECT_EQ(core::yes_answer(c.value), c.yes) << name;
    // The skill registry's copy read an empty text as true: nlohmann's
    // empty() is false for every text. Its conditions now read "" as unset.
    if (c.value != "") {
      EXPECT_EQ(former_registry(c.value), c.nonempty) << name;
    }
    EXPECT_EQ(former_cookie_capture(c.value), c.nonempty) << name;
    EXPECT_EQ(former_pulls_and_switch(c.value), c.nonempty) << name;
    EXPECT_EQ(former_verdicts(c.value), c.yes) << name;
  }
}

}  // namespace
}  // namespace korvana
