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

// Appends the UTF-8 form of code point `cp`.
void append_utf8(std::string& out, char32_t cp);
// Unicode's format characters (category Cf): zero-width characters,
// bidirectional controls, U+00AD, U+061C, U+FEFF, the tag characters.
bool is_format_char(char32_t cp);
// The text without C0 and C1 control characters (U+0000–U+001F, U+007F,
// U+0080–U+009F) and without format characters; when `keep_line_breaks`,
// tabs and line breaks stay. Invalid UTF-8 bytes are kept as they are.
std::string drop_control_and_format(std::string_view s, bool keep_line_breaks = false);
// A person's name as the program compares, counts and types it: format
// characters dropped, full-width ASCII forms folded to ASCII, the
// ideographic space to a blank, Unicode blanks trimmed off both ends.
// "Ｌｉｎａ" and "王\u200b五 " fold to "Lina" and "王五". Case is kept.
std::string fold_name(std::string_view s);

}  // namespace korvana::core
