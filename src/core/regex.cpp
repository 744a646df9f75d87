/*
 * Compiles patterns with PCRE2 and runs them over byte strings. The constructor prepares one code,
 * or two where the JIT cannot take the pattern; searches that answer a RegexMatch go through run,
 * which copies the groups out, while visit_all and replace_all read offsets straight from one
 * reused match buffer. Both paths end in match_into, which calls pcre2_match and turns its outcome
 * into a group count, 0 or an exception. The passes over a whole subject share regex_next_start,
 * which keeps them moving after an empty match.
 */
#include "src/core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace korvana::core {

std::string RegexMatch::group(size_t i) const {
  return i < groups.size() && groups[i] ? *groups[i] : std::string();
}

namespace {

std::string regex_error_text(const std::string& pattern, int code) {
  PCRE2_UCHAR buf[256];
  // A negative answer leaves the reason empty; the number in the text still tells which error it
  // was.
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) buf[0] = 0;
  const std::string shown = pattern.size() > 120 ? pattern.substr(0, 120) + "…" : pattern;
  return "pattern gave up (" + std::to_string(code) + " " + reinterpret_cast<const char*>(buf) +
         "): " + shown;
}

// Process-wide, read by match_into at each match. Relaxed loads suffice there, as no other data
// depends on either value.
std::atomic<uint32_t> regex_match_limit{0};
std::atomic<bool> regex_interpreter{false};

}  // namespace

RegexLimitError::RegexLimitError(const std::string& pattern, int code)
    : std::runtime_error("文本过于复杂，无法判定"),
      code_(code),
      log_text_(regex_error_text(pattern, code)) {}

bool RegexView::has(size_t i) const {
  // Group i has its offsets at ov_[2i] and ov_[2i + 1]. The count is tested first, since it bounds
  // the read. A group below the count may still be unset: "(a)|(b)" on "b" gives a count of 3 with
  // group 1 unset.
  return i < count_ && ov_[2 * i] != PCRE2_UNSET;
}

std::string_view RegexView::group(size_t i) const {
  if (!has(i)) return {};
  return subject_.substr(ov_[2 * i], ov_[2 * i + 1] - ov_[2 * i]);
}

void Regex::set_match_limit_for_tests(uint32_t limit) { regex_match_limit = limit; }
void Regex::set_interpreter_for_tests(bool on) { regex_interpreter = on; }

namespace {

// The caller owns the code returned; ~Regex frees it.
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
    // The lead byte gives the length and the top bits. "中" (E4 B8 AD) starts with length 3 and cp
    // 4, then becomes 0x138 and 0x4E2D as the two continuation bytes add six bits each.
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
    // A sequence cut off by the end is invalid; this also keeps s[i + k] in range below.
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

Regex::Regex(std::string_view pattern, bool dotall) : pattern_(pattern) {
  const uint32_t base = PCRE2_UTF | PCRE2_UCP | (dotall ? PCRE2_DOTALL : 0u);
  // The JIT reads invalid UTF-8 as never matching without a pass over the
  // subject per call; the interpreter would validate the rest of the
  // subject at every call, which makes a loop of searches quadratic.
  auto* code = regex_compile(pattern, base | PCRE2_MATCH_INVALID_UTF);
  code_ = code;
  // On success strict_ stays null, and that null is what makes visit_all and find_all skip their
  // validity pass and match_into use the tolerant code.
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

int Regex::match_into(void* md_ptr, std::string_view s, size_t start, unsigned options,
                      bool checked_valid) const {
  auto* md = static_cast<pcre2_match_data*>(md_ptr);
  // The strict code and PCRE2_NO_UTF_CHECK go together and need a checked subject: PCRE2's
  // behaviour is undefined on invalid UTF-8 when told not to check.
  auto* code = static_cast<pcre2_code*>(checked_valid && strict_ ? strict_ : code_);
  if (checked_valid && strict_) options |= PCRE2_NO_UTF_CHECK;
  if (regex_interpreter.load(std::memory_order_relaxed)) options |= PCRE2_NO_JIT;
  // A null context means PCRE2's defaults.
  pcre2_match_context* ctx = nullptr;
  if (const uint32_t limit = regex_match_limit.load(std::memory_order_relaxed)) {
    ctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx, limit);
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  int rc = pcre2_match(code, subject, s.size(), start, options, md, ctx);
  // A pattern that outgrows the JIT's stack is run by the interpreter.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subject, s.size(), start, options | PCRE2_NO_JIT, md, ctx);
  pcre2_match_context_free(ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  // 0 would mean a buffer too small for the groups, so it counts as an error too and is never
  // mistaken for "no match".
  if (rc <= 0) throw RegexLimitError(pattern_, rc);
  return rc;
}

std::optional<RegexMatch> Regex::run(std::string_view s, size_t start, unsigned options,
                                     bool checked_valid) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  const int rc = match_into(md.get(), s, start, options, checked_valid);
  if (rc == 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  const uint32_t n = pcre2_get_ovector_count(md.get());
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.reserve(n);
  for (uint32_t g = 0; g < n; ++g) {
    // rc is one more than the highest group set, n covers every group of the pattern. "(a)|(b)" on
    // "a" gives rc 2 and n 3, so group 2 is stored as nullopt and the vector keeps its full
    // length.
    if (g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET)
      m.groups.emplace_back(std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
    else
      m.groups.emplace_back(std::nullopt);
  }
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view s, size_t start) const {
  // A start equal to the size is allowed, as an empty match can lie at the very end.
  if (start > s.size()) return std::nullopt;
  return run(s, start, 0, false);
}

std::optional<RegexMatch> Regex::full(std::string_view s) const {
  // The end anchor takes part in backtracking: "a|ab" on "ab" matches whole here, while prefix
  // stops at "a".
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, false);
}

std::optional<RegexMatch> Regex::prefix(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED, false);
}

namespace {

// Where the next search starts after a match [begin, end): its end, or one
// code point on after an empty match (past the subject: s.size() + 1).
size_t regex_next_start(std::string_view s, size_t begin, size_t end) {
  if (end != begin) return end;
  // One past the size fails the callers' "pos <= s.size()" test and so ends their loops.
  if (end >= s.size()) return s.size() + 1;
  // Searching again from the same place would find the same empty match forever. Before "中" the
  // step goes from 0 over both continuation bytes to 3, never into the character.
  size_t next = end + 1;
  while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
  return next;
}

}  // namespace

size_t Regex::visit_all(std::string_view s,
                        const std::function<bool(const RegexView&)>& visit) const {
  // One check serves every match of the pass.
  const bool valid = strict_ && regex_valid_utf8(s);
  // Either code has the same groups; one buffer for the whole pass.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(static_cast<pcre2_code*>(code_), nullptr),
      &pcre2_match_data_free);
  RegexView view;
  view.subject_ = s;
  // Each match overwrites the same offsets, so the pointer is taken once and a view kept after its
  // visit would show a later match.
  view.ov_ = pcre2_get_ovector_pointer(md.get());
  size_t visited = 0;
  size_t pos = 0;
  while (pos <= s.size()) {
    const int rc = match_into(md.get(), s, pos, 0, valid);
    if (rc == 0) break;
    view.count_ = static_cast<size_t>(rc);
    // Counted before the visit, so the match at which the visitor stops is included.
    ++visited;
    const size_t next = regex_next_start(s, view.begin(), view.end());
    if (!visit(view)) break;
    pos = next;
  }
  return visited;
}

std::vector<RegexMatch> Regex::find_all(std::string_view s) const {
  std::vector<RegexMatch> out;
  const bool valid = strict_ && regex_valid_utf8(s);
  size_t pos = 0;
  // The end itself is searched too: "x*" on "ab" gives empty matches at 0, 1 and 2.
  while (pos <= s.size()) {
    auto m = run(s, pos, 0, valid);
    if (!m) break;
    pos = regex_next_start(s, m->begin, m->end);
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view s, std::string_view with) const {
  std::string out;
  size_t last = 0;
  visit_all(s, [&](const RegexView& m) {
    // Copies the text between the previous match and this one. "a*" replaced by "-" in "baac"
    // gives "-b--c-": an empty match at 0, "aa", then empty ones at 3 and 4.
    out.append(s.substr(last, m.begin() - last));
    out.append(with);
    last = m.end();
    return true;
  });
  // The tail after the last match, or the whole subject when nothing matched.
  out.append(s.substr(std::min(last, s.size())));
  return out;
}

}  // namespace korvana::core
