/*
 * Sorts a message into a refusal tier by plain substring search, after removing blanks that could
 * split a keyword. detect_no_interest works on the stripped text and tries the strong list before
 * the weak one, while contains_no_interest_keyword searches the text as it was given.
 */
#include "src/domains/hr/services/no_interest.hpp"

namespace korvana::domains::hr::services {
namespace {

// UTF-8 forms of the non-ASCII whitespace characters: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kNoInterestSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool no_interest_ascii_space(unsigned char ch) {
  return ch == ' ' || (ch >= 0x09 && ch <= 0x0d) || (ch >= 0x1c && ch <= 0x1f);
}

template <class Keywords>
bool no_interest_any_in(std::string_view text, const Keywords& keywords) {
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string remove_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (no_interest_ascii_space(ch)) {
      ++i;
      continue;
    }
    bool skipped = false;
    // The listed spaces all begin with a byte of 0x80 or above, so ASCII text skips the table.
    // Their first bytes are UTF-8 lead bytes, which never occur inside another character, so
    // copying byte by byte cannot cut a character apart.
    if (ch >= 0x80) {
      for (std::string_view space : kNoInterestSpaces) {
        if (text.compare(i, space.size(), space) == 0) {
          i += space.size();
          skipped = true;
          break;
        }
      }
    }
    if (!skipped) out += text[i++];
  }
  return out;
}

std::optional<std::string> detect_no_interest(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string normalised = remove_whitespace(text);
  if (normalised.empty()) return std::nullopt;
  // The order decides mixed messages: "暂时不考虑，已入职" holds a weak and a strong keyword and is
  // answered "strong".
  if (no_interest_any_in(normalised, kStrongKeywords)) return "strong";
  if (no_interest_any_in(normalised, kWeakKeywords)) return "weak";
  return std::nullopt;
}

bool contains_no_interest_keyword(std::string_view text) {
  // Blanks count here: "不感 兴趣" contains no keyword, though detect_no_interest calls it "strong".
  return no_interest_any_in(text, kNoInterestKeywords);
}

}  // namespace korvana::domains::hr::services
