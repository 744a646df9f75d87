#include "src/core/name_fold.hpp"

#include <algorithm>

#include <utf8.h>

#include "src/core/letter_exact_fold_table.hpp"
#include "src/core/letter_fold_table.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::core {
namespace {

// A combining mark: dropped by the loose fold, so a letter written with
// its marks apart reads as the same letter precomposed.
bool name_fold_combining_mark(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// A letter's lower-case base letter ("É" and "e\u0301" both read "e").
char32_t name_fold_letter(char32_t cp) {
  if (cp < 0x41 || (cp > 0x5A && cp < 0xC0)) return cp;
  const auto it = std::lower_bound(
      kLetterFoldTable.begin(), kLetterFoldTable.end(), cp,
      [](const std::pair<char32_t, char32_t>& row, char32_t key) { return row.first < key; });
  return it != kLetterFoldTable.end() && it->first == cp ? it->second : cp;
}

// The exact fold's row of a code point (null: it reads as itself).
const ExactLetterFold* name_fold_exact_row(char32_t cp) {
  const auto row = std::lower_bound(
      kExactLetterFoldTable.begin(), kExactLetterFoldTable.end(), cp,
      [](const ExactLetterFold& r, char32_t key) { return r.cp < key; });
  return row != kExactLetterFoldTable.end() && row->cp == cp ? &*row : nullptr;
}

void name_fold_exact_append(std::u32string& out, char32_t cp) {
  if (const ExactLetterFold* row = name_fold_exact_row(cp))
    out.append(row->to, row->size);
  else
    out.push_back(cp);
}

// The loose fold of one code point. Where case folding spells a letter
// out, the loose fold reads the same letters: a Greek letter with iota
// subscript ("ᾳ") reads its letter and iota ("αι"), a spacing accent
// ("΅") a blank (and "ͺ" a blank and iota), so a name that holds another loosely holds it exactly
// folded too, marks aside.
void name_fold_loose_append(std::u32string& out, char32_t cp) {
  if (name_fold_combining_mark(cp)) return;
  const ExactLetterFold* row = cp >= 0x80 ? name_fold_exact_row(cp) : nullptr;
  if (row && row->to[0] == 0x20) {
    for (unsigned char i = 0; i < row->size; ++i)
      if (!name_fold_combining_mark(row->to[i])) out.push_back(name_fold_letter(row->to[i]));
    return;
  }
  out.push_back(name_fold_letter(cp));
  if (row && row->size > 1 && row->to[row->size - 1] == 0x3B9 && out.back() != 0x3B9)
    out.push_back(0x3B9);
}

void name_fold_key_append(std::u32string& out, char32_t cp) {
  std::u32string exact;
  name_fold_exact_append(exact, cp);
  for (const char32_t e : exact)
    if (!name_fold_combining_mark(e)) out.push_back(name_fold_letter(e));
}

// core::fold_name of `s` as code points (invalid bytes dropped), each one
// handed to `add` with the text being built.
template <typename Add>
std::u32string name_fold_each(std::string_view s, Add add) {
  const std::string folded = fold_name(s);
  std::u32string out;
  out.reserve(folded.size());
  for (auto it = folded.begin(); it != folded.end();) {
    try {
      add(out, static_cast<char32_t>(utf8::next(it, folded.end())));
    } catch (const utf8::exception&) {
      ++it;
    }
  }
  return out;
}

}  // namespace

std::u32string fold_name_loose(std::string_view s) {
  return name_fold_each(s, name_fold_loose_append);
}

std::u32string fold_name_exact(std::string_view s) {
  return name_fold_each(s, name_fold_exact_append);
}

std::u32string name_search_key_of(char32_t cp) {
  std::u32string out;
  name_fold_key_append(out, cp);
  return out;
}

std::string name_search_key(std::string_view s) {
  const std::u32string cps = name_fold_each(s, name_fold_key_append);
  std::string out;
  out.reserve(cps.size());
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

}  // namespace korvana::core
