#include "src/core/name_fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/text_trim.hpp"

namespace korvana::core {
namespace {

std::string utf8_of(const std::u32string& cps) {
  std::string out;
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// Exact-folded text with each code point's marks dropped, then blanks run
// together and trimmed: what the search key must be.
std::u32string exact_with_marks_dropped(const std::u32string& exact) {
  std::u32string out;
  for (const char32_t cp : exact)
    for (const char32_t k : name_search_key_of(cp)) {
      if (k == U' ' && (out.empty() || out.back() == U' ')) continue;
      out.push_back(k);
    }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// Every text that holds `name` under either fold holds its key under the
// keys (checked for every piece of the folds of `text`).
void expect_key_holds_what_folds_hold(const std::string& text, std::vector<std::string>& broken) {
  const std::string key = name_search_key(text);
  for (const std::u32string& folded : {fold_name_exact_cps(text), fold_name_loose_cps(text)})
    for (size_t at = 0; at < folded.size(); ++at)
      for (size_t n = 1; at + n <= folded.size(); ++n) {
        const std::string piece = utf8_of(folded.substr(at, n));
        if (key.find(name_search_key(piece)) == std::string::npos) broken.push_back(text);
      }
}

// The search key is the exact fold with its marks dropped, for every code
// point beside letters and beside blanks: so a stored name that holds
// another under fold_name_exact or fold_name_loose holds its key in its key,
// and a search of the stored keys misses no name either fold would find.
// Every code point the folds change is checked against every piece of its
// folds too.
TEST(NameFold, WhatEitherFoldHoldsTheSearchKeyHolds) {
  std::vector<char32_t> differ;
  std::vector<std::string> broken;
  for (char32_t cp = 1; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, cp);
    for (const std::string& s : {"a" + one + "b", one + " a " + one}) {
      if (fold_name_loose_cps(s) != exact_with_marks_dropped(fold_name_exact_cps(s)))
        differ.push_back(cp);
      if (name_search_key(s) != fold_name_loose(s)) differ.push_back(cp);
    }
    if (fold_name_exact(one) != one || fold_name_loose(one) != one)
      expect_key_holds_what_folds_hold("a " + one + " b" + one, broken);
  }
  EXPECT_TRUE(differ.empty()) << differ.size() << " cases, the first U+" << std::hex
                              << (differ.empty() ? 0u : static_cast<unsigned>(differ.front()));
  EXPECT_TRUE(broken.empty()) << broken.size() << " cases, the first " << (broken.empty() ? "" : broken.front());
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
      {"\U0001D413\U0001D428\U0001D426 \U0001D40B\U0001D41E\U0001D41E", "tom lee"},
      {"ALİ KAYA", "ali kaya"},
      {"\u0639\u0644\u064a\u0651 \u062d\u0633\u0646", "\u0639\u0644\u064a \u062d\u0633\u0646"},
      {"\u05d3\u05b8\u05bc\u05d5\u05b4\u05d3", "\u05d3\u05d5\u05d3"},
      {"Tom \u0301 Lee", "tom lee"},   // a mark alone between blanks: one blank
      {"\u0301Tom Lee\u0301 ", "tom lee"},  // nor a blank at either end
  };
  for (const Row& r : rows) EXPECT_EQ(name_search_key(r.name), r.key) << r.name;
}

}  // namespace
}  // namespace korvana::core
