// Text measured the way the agent context counts it: in Unicode code
// points, not bytes, with Unicode whitespace (the ideographic space and the
// other space characters included) where text is trimmed or collapsed.
// Input is UTF-8 (as every JSON string is); on other bytes the counts are
// approximate, never out of bounds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace korvana::agent_context {

// Code points of `text`.
int64_t code_points(std::string_view text);
// The first / last `n` code points.
std::string_view cp_prefix(std::string_view text, int64_t n);
std::string_view cp_suffix(std::string_view text, int64_t n);

// Leading and trailing Unicode whitespace removed.
std::string_view trim_unicode(std::string_view text);
// Every run of Unicode whitespace made one space, the ends trimmed.
std::string collapse_whitespace(std::string_view text);

// Tokens of a text: 0 when empty, else max(1, code points / 3).
int64_t estimate_tokens(std::string_view text);

}  // namespace korvana::agent_context
