// Text tools of the paper readers: the shared PCRE2 patterns (core::Regex)
// and Unicode-aware trimming and cutting.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/regex.hpp"
#include "src/domains/hr/assessment/paper_patterns.hpp"

namespace korvana::domains::hr::assessment {

using core::Regex;
using core::RegexMatch;

// Unicode white space as Python's str.isspace sees it.
bool is_space_cp(char32_t cp);
// Trimmed of Unicode white space at both ends.
std::string utrim(std::string_view s);
std::string urtrim(std::string_view s);
// Trimmed of the given code points (and only those) at both ends.
std::string strip_chars(std::string_view s, std::u32string_view chars);
// The first `n` code points.
std::string ucut(std::string_view s, size_t n);
size_t ulen(std::string_view s);
bool contains(std::string_view s, std::string_view part);
bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts);
// Upper-cased ASCII letters with full-width Ａ–Ｚ (and ａ–ｚ) turned into A–Z.
std::string normalize_letters(std::string_view s);
// A number as the papers show it: whole values without decimals (8.0 → "8"),
// else the shortest round trip.
std::string number_text(double v);
// A number parsed from text ("8", "2.5"); nothing for anything else.
std::optional<double> to_number(std::string_view s);

}  // namespace korvana::domains::hr::assessment
