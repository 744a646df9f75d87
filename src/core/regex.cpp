#include "src/core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace korvana::core {

std::string RegexMatch::group(size_t i) const {
  return i < groups.size() && groups[i] ? *groups[i] : std::string();
}

Regex::Regex(std::string_view pattern, bool dotall) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (dotall ? PCRE2_DOTALL : 0u), &err, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(buf));
  }
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<RegexMatch> Regex::run(std::string_view s, size_t start, unsigned options) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, options,
                             md, nullptr);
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
  return run(s, start, 0);
}

std::optional<RegexMatch> Regex::full(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<RegexMatch> Regex::prefix(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view s) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    auto m = search(s, pos);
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
