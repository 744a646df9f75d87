#include "src/agent_context/text_units.hpp"

#include <utf8.h>

#include <bit>
#include <cstring>

#include "src/core/text_trim.hpp"

namespace korvana::agent_context {
namespace {

bool tu_is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Python's str.isspace for one code point.
bool tu_is_unicode_space(uint32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20)) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point at `it` (advancing it), or the byte itself when the text
// is not valid UTF-8 there.
uint32_t tu_next_code_point(std::string_view::const_iterator& it,
                            std::string_view::const_iterator end) {
  auto probe = it;
  try {
    uint32_t cp = utf8::next(probe, end);
    it = probe;
    return cp;
  } catch (const utf8::exception&) {
    return static_cast<unsigned char>(*it++) | 0x80000000u;  // never a space
  }
}

}  // namespace

int64_t code_points(std::string_view text) {
  // A lead byte starts every code point of valid UTF-8, so counting the
  // bytes that are not continuation bytes (10xxxxxx) equals utf8::distance
  // there. Eight bytes at a time: the estimate runs over the whole
  // conversation before every LLM call.
  const char* p = text.data();
  size_t left = text.size();
  int64_t continuation = 0;
  while (left >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    continuation += std::popcount(w & ~(w << 1) & 0x8080808080808080ULL);
    p += 8;
    left -= 8;
  }
  for (; left > 0; --left, ++p)
    continuation += tu_is_continuation_byte(static_cast<unsigned char>(*p));
  return static_cast<int64_t>(text.size()) - continuation;
}

std::string_view cp_prefix(std::string_view text, int64_t n) {
  if (n <= 0) return text.substr(0, 0);
  size_t i = 0;
  for (int64_t seen = 0; i < text.size(); ++i) {
    if (!tu_is_continuation_byte(static_cast<unsigned char>(text[i])) && seen++ == n) break;
  }
  return text.substr(0, i);
}

std::string_view cp_suffix(std::string_view text, int64_t n) {
  if (n <= 0) return text.substr(text.size());
  size_t i = text.size();
  for (int64_t seen = 0; i > 0;) {
    --i;
    if (!tu_is_continuation_byte(static_cast<unsigned char>(text[i])) && ++seen == n) break;
  }
  return text.substr(i);
}

std::string_view trim_unicode(std::string_view text) { return core::trim_unicode(text); }

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (auto it = text.begin(); it != text.end();) {
    auto start = it;
    if (tu_is_unicode_space(tu_next_code_point(it, text.end()))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(start, it);
  }
  return out;
}

int64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  return std::max<int64_t>(1, code_points(text) / 3);
}

}  // namespace korvana::agent_context
