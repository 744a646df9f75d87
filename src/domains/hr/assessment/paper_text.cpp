/*
 * Supplies the text helpers of the paper readers, working on UTF-8 by code point. Stripping and
 * letter folding share one decoder, which moves forward by at least one byte per call, so their
 * loops end on broken input too. The other helpers mostly pass the work to core functions.
 */
#include "src/domains/hr/assessment/paper_text.hpp"

#include <cmath>
#include <stdexcept>

#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::domains::hr::assessment {

namespace {

// One code point from UTF-8 at `i` (advancing it); invalid bytes read as
// themselves.
char32_t paper_text_next_cp(std::string_view s, size_t& i) {
  // The caller must keep `i` below the size. The lead byte gives the length and the top bits, and
  // each later byte adds six: EF BC A1 becomes U+FF21, "Ａ".
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  // Checked before the loop below, so a sequence cut off by the end of the text is not read past
  // it.
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed; the byte that broke the sequence is decoded afresh on the
      // next call.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// Byte offsets of the kept range after dropping code points matching `drop`
// at both ends.
template <class Pred>
std::string paper_text_strip(std::string_view s, Pred drop, bool left, bool right) {
  size_t begin = 0;
  size_t end = s.size();
  if (left) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      if (!drop(paper_text_next_cp(s, j))) break;
      i = j;
    }
    begin = i;
  }
  if (right) {
    // Walk forward, remembering where the last kept code point ends.
    size_t i = begin;
    // Starting at `begin` makes text with nothing to keep come out empty. Dropped code points
    // between two kept ones survive, because a later kept one moves this mark past them.
    size_t last_keep_end = begin;
    while (i < s.size()) {
      size_t j = i;
      if (!drop(paper_text_next_cp(s, j))) last_keep_end = j;
      i = j;
    }
    end = last_keep_end;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

// ---- text ----

bool is_space_cp(char32_t cp) { return core::is_unicode_blank(cp); }

std::string utrim(std::string_view s) { return std::string(core::trim_unicode(s)); }

std::string urtrim(std::string_view s) { return paper_text_strip(s, is_space_cp, false, true); }

std::string strip_chars(std::string_view s, std::u32string_view chars) {
  return paper_text_strip(
      s, [chars](char32_t cp) { return chars.find(cp) != std::u32string_view::npos; }, true, true);
}

std::string ucut(std::string_view s, size_t n) { return core::utf8_prefix(s, n); }

size_t ulen(std::string_view s) { return core::utf8_length(s); }

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (contains(s, p)) return true;
  return false;
}

// Everything that is not a letter in these ranges, such as digits and ideographs, is written back
// as decoded.
std::string normalize_letters(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = paper_text_next_cp(s, i);
    if (cp >= 'a' && cp <= 'z')
      cp = cp - 'a' + 'A';
    else if (cp >= 0xFF21 && cp <= 0xFF3A)
      cp = cp - 0xFF21 + 'A';
    else if (cp >= 0xFF41 && cp <= 0xFF5A)
      cp = cp - 0xFF41 + 'A';
    core::append_utf8(out, cp);
  }
  return out;
}

std::string number_text(double v) {
  // The size bound keeps the cast within long long, and the finite test comes first so that
  // infinities and NaN go to format_float.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  return core::format_float(v);
}

std::optional<double> to_number(std::string_view s) { return core::parse_double(s); }

}  // namespace korvana::domains::hr::assessment
