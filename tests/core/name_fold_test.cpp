#include "src/core/name_fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <utf8.h>

#include "src/core/text_trim.hpp"

namespace korvana::core {
namespace {

std::u32string key_cps(const std::string& key) {
  std::u32string out;
  utf8::utf8to32(key.begin(), key.end(), std::back_inserter(out));
  return out;
}

// The search key of text already folded, code point by code point.
std::u32string keyed(const std::u32string& folded) {
  std::u32string out;
  for (const char32_t cp : folded) out += name_search_key_of(cp);
  return out;
}

// Every fold maps a name code point by code point, and the search key is
// the same text whichever fold it is taken after: so a name that holds
// another under either fold holds it under the keys, and a search of the
// stored keys misses no name either fold would find. Checked for every
// code point, beside letters on both sides.
TEST(NameFold, WhatEitherFoldHoldsTheSearchKeyHolds) {
  std::vector<char32_t> differ;
  for (char32_t cp = 1; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s = "a";
    append_utf8(s, cp);
    s += "b";
    const std::u32string key = key_cps(name_search_key(s));
    if (key != keyed(fold_name_loose(s)) || key != keyed(fold_name_exact(s))) differ.push_back(cp);
  }
  EXPECT_TRUE(differ.empty()) << differ.size() << " code points, the first U+" << std::hex
                              << (differ.empty() ? 0u : static_cast<unsigned>(differ.front()));
}

TEST(NameFold, KeysFoldCaseMarksAndCompatibilityForms) {
  struct Row {
    const char* name;
    const char* key;
  };
  const std::vector<Row> rows = {
      {"Töm LEE", "tom lee"},          {"TO\u0308M Lee", "tom lee"},  // composed or apart
      {"Strauß", "strauss"},           {"STRAUSS", "strauss"},
      {"\u212Aai Wu", "kai wu"},       // the Kelvin sign
      {"Ｔｏｍ", "tom"},               // full-width forms
      {"王\u200b五 ", "王五"},         // a zero-width character, a blank at the end
      {"\uFB01ona", "fiona"},          // a ligature
      {"ΆΝΝΑ", "αννα"},
  };
  for (const Row& r : rows) EXPECT_EQ(name_search_key(r.name), r.key) << r.name;
}

}  // namespace
}  // namespace korvana::core
