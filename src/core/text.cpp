/*
 * Trims, cleans, splits, compares, parses and prints text held as bytes, reading it as UTF-8 where
 * code points matter. Trimming and cleaning share one decoder, text_next_cp, driven by two
 * templates: text_trim_cps narrows a view at both ends, and text_map_cps builds a new string
 * through a map. Invalid bytes travel through both with bit 31 set, so they are kept. Trims that
 * return a view point into the caller's text, which must outlive the result. No state is kept
 * between calls.
 */
#include "src/core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "src/core/clean_name.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::core {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // Text of blanks alone has no kept byte; going on would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {

// The code point at `i` (advancing it); an invalid byte reads as itself
// with the high bit set, so it is never taken for a blank.
char32_t text_next_cp(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t cp = b0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  if (b0 < 0x80) {
    ++i;
    return cp;
  }
  // A byte that cannot lead a sequence left `len` at 1, and a sequence cut off by the end would be
  // read past the view. Either way one byte is consumed, so callers' loops move on.
  if (len == 1 || i + len > s.size()) {
    ++i;
    return 0x80000000u | b0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up here: the byte that broke the sequence is decoded on its own
    // next, so E4 followed by "A" still yields the "A".
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0x80000000u | b0;
    }
    // Each continuation byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

template <class Drop>
std::string_view text_trim_cps(std::string_view s, Drop drop) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!drop(text_next_cp(s, next))) break;
    begin = next;
  }
  // Forward to the end, remembering where the last kept code point ends:
  // one pass, however long the inner runs of blanks.
  size_t end = begin;
  // `end` starts at `begin`, so text that is all dropped gives an empty view. For "  a b " `begin`
  // is 2 and `end` moves to 3, then 5, which leaves "a b".
  for (size_t i = begin; i < s.size();) {
    if (!drop(text_next_cp(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

bool is_unicode_blank(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) { return text_trim_cps(s, is_unicode_blank); }

// The top bits go in the lead byte and six in each byte after it: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_format_char(char32_t cp) {
  // Lets ASCII, the common case, leave after one comparison.
  if (cp < 0xAD) return false;
  return cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD ||
         cp == 0x70F || cp == 0x890 || cp == 0x891 || cp == 0x8E2 || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x110BD || cp == 0x110CD ||
         (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

namespace {

// Each code point of `s` through `map`, which answers the code point to
// write or 0 to drop it; invalid bytes are copied as they are.
template <class Map>
std::string text_map_cps(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t cp = text_next_cp(s, i);
    // Tested before `map` sees the value: a marked byte is no code point and append_utf8 would
    // write it as a different sequence.
    if (cp & 0x80000000u) {
      out.append(s.substr(at, i - at));
      continue;
    }
    // As 0 means drop, U+0000 never reaches the output, even when the map hands back its input.
    if (const char32_t to = map(cp)) append_utf8(out, to);
  }
  return out;
}

}  // namespace

std::string drop_control_and_format(std::string_view s, bool keep_line_breaks) {
  return text_map_cps(s, [keep_line_breaks](char32_t cp) -> char32_t {
    // Must stand before the next test, which would drop these three as controls below 0x20.
    if (keep_line_breaks && (cp == '\t' || cp == '\n' || cp == '\r')) return cp;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_format_char(cp)) return 0;
    return cp;
  });
}

std::string fold_name(std::string_view s) {
  const std::string folded = text_map_cps(s, [](char32_t cp) -> char32_t {
    if (is_format_char(cp)) return 0;
    // Full-width forms lie a fixed distance above ASCII: U+FF2C minus 0xFEE0 is 0x4C, "L".
    if (cp >= 0xFF01 && cp <= 0xFF5E) return cp - 0xFEE0;
    if (cp == 0x3000) return U' ';
    return cp;
  });
  return std::string(trim_unicode(folded));
}

// Line breaks and tabs are removed as controls before the trim, not turned into blanks, so "a\nb"
// gives "ab".
std::string clean_name(std::string_view s) {
  return std::string(trim_unicode(drop_control_and_format(s)));
}

// Blanks and `also` characters may be mixed in any order: with "," in `also`, " , a" gives "a".
std::string_view trim_unicode_and(std::string_view s, std::u32string_view also) {
  return text_trim_cps(s, [also](char32_t cp) {
    return is_unicode_blank(cp) || also.find(cp) != std::u32string_view::npos;
  });
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of longer UTF-8 sequences stay
// intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test spares two lowered copies when the lengths already differ.
  return a.size() == b.size() && lower(a) == lower(b);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at `start` without moving it, so the loop below would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    // The rest after the last separator is always added, even when empty: "a,,b" gives "a", "",
    // "b", and empty text gives one empty piece.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so replacing "a" with "aa" ends instead of matching its own
    // output.
    pos += to.size();
  }
  return s;
}

std::optional<long long> parse_int(std::string_view s) {
  s = trim(s);
  // from_chars takes a minus sign but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `ec` refuses a value outside long long; the pointer test refuses leftovers, as in "12x".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  // from_chars reads "." as the decimal point in any locale; a value out of range, such as
  // "1e999", sets `ec` and answers nothing.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Zero compares equal to -0.0, so the sign bit decides.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as `v`; the layout
  // below only moves the point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // like "-6.8e+01"
  bool neg = sci.front() == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  // "6.8e+01" yields the digits "68" and `exp` 1, so two digits stand before the point: "68.0".
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out = neg ? "-" : "";
  if (exp >= -5 + 1 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // For 0.00012 `exp` is -4, which puts three zeros before "12".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        // 1500 has the digits "15" and `exp` 3: four whole places, so two zeros are added.
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  // At least two exponent digits, as in "1e-05"; larger exponents take three.
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end counts byte by byte: E4 B8 alone counts 2.
    if (i + len > s.size()) len = 1;
    i += len;
    ++n;
  }
  return n;
}

// Steps exactly as utf8_length does, so both must change together for the prefix to measure `n`.
// Text shorter than `n` comes back whole.
std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7F too.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

}  // namespace korvana::core
