// Small text helpers shared by every area.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::core {

std::string_view trim(std::string_view s);
std::string lower(std::string_view s);  // ASCII only
std::string upper(std::string_view s);  // ASCII only
bool starts_with_ci(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// A whole number with optional sign and surrounding blanks; nothing else.
std::optional<long long> parse_int(std::string_view s);
// A decimal number (surrounding blanks allowed); no trailing junk.
std::optional<double> parse_double(std::string_view s);

// A float as Python's repr prints it: the shortest text that reads back the
// same value, with ".0" on whole numbers, exponent form below 1e-4 and from
// 1e16 ("68.0", "0.1", "1e-05", "1e+16", "nan", "inf").
std::string format_float(double v);

// Code points of UTF-8 text (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// The first `n` code points of UTF-8 text.
std::string utf8_prefix(std::string_view s, size_t n);

// Lower-case hexadecimal of bytes.
std::string to_hex(std::string_view bytes);

}  // namespace korvana::core
