// Trimming of text from outside: Unicode blanks off both ends in one pass,
// whatever runs of blanks the text holds inside (a pattern such as
// "^\s+|\s+$" rescans an inner run from each of its blanks). Kept apart
// from text.hpp, which nearly every file includes.
//
//   std::string name(core::trim_unicode(raw));
#pragma once
#include <string>
#include <string_view>

namespace korvana::core {

// Unicode blanks as Python's str.isspace sees them (ASCII blanks, U+001C–
// U+001F, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_unicode_blank(char32_t cp);
// Unicode blanks off both ends, in one pass: the trim for text from
// outside, whatever runs of blanks it holds. Invalid UTF-8 bytes are kept.
std::string_view trim_unicode(std::string_view s);
// The same, also dropping the code points in `also` at both ends.
std::string_view trim_unicode_and(std::string_view s, std::u32string_view also);

}  // namespace korvana::core
