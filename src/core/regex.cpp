#include "src/core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace korvana::core {

std::string RegexMatch::group(size_t i) const {
  return i < groups.size() && groups[i] ? *groups[i] : std::string();
}

namespace {

pcre2_code* regex_compile(std::string_view pattern, uint32_t options) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
  return code;
}

// Where the subject is valid UTF-8 from `start` on: the one check the
// strict code relies on (it is told not to check again).
bool regex_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

Regex::Regex(std::string_view pattern, bool dotall) {
  const uint32_t base = PCRE2_UTF | PCRE2_UCP | (dotall ? PCRE2_DOTALL : 0u);
  // The JIT reads invalid UTF-8 as never matching without a pass over the
  // subject per call; the interpreter would validate the rest of the
  // subject at every call, which makes a loop of searches quadratic.
  auto* code = regex_compile(pattern, base | PCRE2_MATCH_INVALID_UTF);
  code_ = code;
  if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0) {
    jit_ = true;
    return;
  }
  // No JIT here: a strict code for subjects checked once per call of
  // find_all / replace_all; invalid ones go to the tolerant code.
  strict_ = regex_compile(pattern, base);
}

bool Regex::jit_available() {
  uint32_t jit = 0;
  return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_code_free(static_cast<pcre2_code*>(strict_));
}

std::optional<RegexMatch> Regex::run(std::string_view s, size_t start, unsigned options,
                                     bool checked_valid) const {
  auto* code = static_cast<pcre2_code*>(checked_valid && strict_ ? strict_ : code_);
  if (checked_valid && strict_) options |= PCRE2_NO_UTF_CHECK;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, options,
                       md, nullptr);
  // A pattern that outgrows the JIT's stack is run by the interpreter.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                     options | PCRE2_NO_JIT, md, nullptr);
  std::optional<RegexMatch> out;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const uint32_t n = pcre2_get_ovector_count(md);
    RegexMatch m;
    m.begin = ov[0];
    m.end = ov[1];
    for (uint32_t g = 0; g < n; ++g) {
      if (g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET)
        m.groups.emplace_back(std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
      else
        m.groups.emplace_back(std::nullopt);
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

std::optional<RegexMatch> Regex::search(std::string_view s, size_t start) const {
  if (start > s.size()) return std::nullopt;
  return run(s, start, 0, false);
}

std::optional<RegexMatch> Regex::full(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, false);
}

std::optional<RegexMatch> Regex::prefix(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED, false);
}

std::vector<RegexMatch> Regex::find_all(std::string_view s) const {
  std::vector<RegexMatch> out;
  const bool valid = strict_ && regex_valid_utf8(s);
  size_t pos = 0;
  while (pos <= s.size()) {
    auto m = run(s, pos, 0, valid);
    if (!m) break;
    if (m->end == m->begin) {
      // Step over one code point after an empty match.
      size_t next = m->end;
      if (next < s.size()) {
        ++next;
        while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
      } else
        next = s.size() + 1;
      out.push_back(std::move(*m));
      pos = next;
      continue;
    }
    pos = m->end;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view s, std::string_view with) const {
  std::string out;
  size_t last = 0;
  for (const RegexMatch& m : find_all(s)) {
    out.append(s.substr(last, m.begin - last));
    out.append(with);
    last = m.end;
  }
  out.append(s.substr(std::min(last, s.size())));
  return out;
}

}  // namespace korvana::core
