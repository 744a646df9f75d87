// Perl-compatible patterns over UTF-8 text (PCRE2 in UTF + UCP mode, so
// "\s", "\d" and "\w" cover Unicode blanks, digits and letters). Invalid
// UTF-8 never matches across the bad bytes.
//
//   static const core::Regex q(R"(^\s*(\d{1,2})\s*[.、．)]\s*(.*)$)");
//   if (auto m = q.full(line)) use(m->group(2));
//
// Every pattern is compiled by PCRE2's JIT where the library has it, so a
// match costs no pass over the rest of the subject and a loop of searches
// stays linear in the subject's length.
//
// A Regex is immutable after construction and may be shared by threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::core {

struct RegexMatch {
  size_t begin = 0;  // byte offsets of the whole match
  size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // [0] is the whole match

  // The group's text, "" when it did not take part.
  std::string group(size_t i) const;
  bool has(size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
 public:
  // Throws std::invalid_argument for a pattern that does not compile.
  // `dotall`: "." also matches a line break.
  explicit Regex(std::string_view pattern, bool dotall = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match at or after byte `start`.
  std::optional<RegexMatch> search(std::string_view s, size_t start = 0) const;
  // A match covering the whole text.
  std::optional<RegexMatch> full(std::string_view s) const;
  // A match beginning at byte 0.
  std::optional<RegexMatch> prefix(std::string_view s) const;
  bool contains(std::string_view s) const { return search(s).has_value(); }
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view s) const;
  // Each match replaced by `with` (taken literally).
  std::string replace_all(std::string_view s, std::string_view with) const;
  // Whether the pattern runs compiled by the JIT.
  bool jit() const { return jit_; }
  // Whether this build of PCRE2 has a JIT for this machine.
  static bool jit_available();

 private:
  // `checked_valid`: the whole subject is known to be valid UTF-8.
  std::optional<RegexMatch> run(std::string_view s, size_t start, unsigned options,
                                bool checked_valid) const;
  void* code_ = nullptr;    // tolerant of invalid UTF-8
  void* strict_ = nullptr;  // without the JIT: valid subjects only, unchecked
  bool jit_ = false;
};

}  // namespace korvana::core
