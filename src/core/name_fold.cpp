/*
 * Folds names into comparison keys at two strengths, loose and exact, which share one path and
 * differ only in their tables. The text goes through fold_name, is decoded to code points, has
 * each one replaced by its table row, and is gathered with blanks collapsed. The search key is the
 * loose fold, for a whole name or a single code point.
 */
#include "src/core/name_fold.hpp"

#include <algorithm>
#include <array>

#include <utf8.h>

#include "src/core/name_fold_exact_table.hpp"
#include "src/core/name_fold_loose_table.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::core {
namespace {

// Runs of spaces read as one, and none starts the text.
void name_fold_push(std::u32string& out, char32_t cp) {
  if (cp == U' ' && (out.empty() || out.back() == U' ')) return;
  out.push_back(cp);
}

template <size_t Rows, size_t Text>
void name_fold_append(std::u32string& out, char32_t cp, const std::array<NameFoldRow, Rows>& rows,
                      const std::array<char32_t, Text>& text) {
  // The binary search needs `rows` sorted by cp. A code point without a row is kept as it is; a
  // row of size 0 would drop it.
  const auto it = std::lower_bound(rows.begin(), rows.end(), cp,
                                   [](const NameFoldRow& r, char32_t key) { return r.cp < key; });
  if (it == rows.end() || it->cp != cp) {
    name_fold_push(out, cp);
    return;
  }
  for (size_t i = 0; i < it->size; ++i) name_fold_push(out, text[it->at + i]);
}

// A Hangul syllable decomposed into its jamo (the tables leave syllables to
// this arithmetic), each then folded like any other character.
template <size_t Rows, size_t Text>
void name_fold_char(std::u32string& out, char32_t cp, const std::array<NameFoldRow, Rows>& rows,
                    const std::array<char32_t, Text>& text) {
  // There are 588 = 21 * 28 syllables per leading consonant and 28 per vowel. U+D55C gives s =
  // 10588, so 18, 0 and 4: U+1112, U+1161 and U+11AB. A remainder of 0 means no final consonant.
  constexpr char32_t kSyllables = 0xAC00, kLast = 0xD7A3;
  if (cp >= kSyllables && cp <= kLast) {
    const char32_t s = cp - kSyllables;
    name_fold_append(out, 0x1100 + s / 588, rows, text);
    name_fold_append(out, 0x1161 + (s % 588) / 28, rows, text);
    if (s % 28 != 0) name_fold_append(out, 0x11A7 + s % 28, rows, text);
    return;
  }
  name_fold_append(out, cp, rows, text);
}

template <size_t Rows, size_t Text>
std::u32string name_fold_cps(std::string_view s, const std::array<NameFoldRow, Rows>& rows,
                             const std::array<char32_t, Text>& text) {
  const std::string folded = fold_name(s);
  std::u32string out;
  out.reserve(folded.size());
  for (auto it = folded.begin(); it != folded.end();) {
    try {
      name_fold_char(out, static_cast<char32_t>(utf8::next(it, folded.end())), rows, text);
    } catch (const utf8::exception&) {
      // A failed utf8::next leaves `it` where it was, so this drops one bad byte and decoding
      // resumes at the next; without it the loop would not end.
      ++it;
    }
  }
  // One pop is enough, since name_fold_push never stores two spaces in a row.
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

std::string name_fold_utf8(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

}  // namespace

std::u32string fold_name_loose_cps(std::string_view s) {
  return name_fold_cps(s, kNameFoldLooseRows, kNameFoldLooseText);
}

std::string fold_name_loose(std::string_view s) { return name_fold_utf8(fold_name_loose_cps(s)); }

std::u32string fold_name_exact_cps(std::string_view s) {
  return name_fold_cps(s, kNameFoldExactRows, kNameFoldExactText);
}

std::string fold_name_exact(std::string_view s) { return name_fold_utf8(fold_name_exact_cps(s)); }

std::string name_search_key(std::string_view s) { return fold_name_loose(s); }

// Uses the same loose tables as name_search_key, so the two must change together; fold_name is not
// applied here. U' ' gives " ", where name_fold_cps would give an empty key.
std::u32string name_search_key_of(char32_t cp) {
  // After a letter, so that a blank the code point reads as is kept.
  std::u32string out(1, U'a');
  name_fold_char(out, cp, kNameFoldLooseRows, kNameFoldLooseText);
  return out.substr(1);
}

}  // namespace korvana::core
