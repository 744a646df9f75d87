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
// Matching never gives up silently: when PCRE2 stops a match for any reason
// other than "no match" (its match or depth limit, an internal error), the
// call throws RegexLimitError, so a pattern that backtracks too far on
// hostile text is an error, not a miss. Its what() is a generic text that
// may reach whoever sent the text; the pattern is for the log only.
//
// A Regex is immutable after construction and may be shared by threads.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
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

// A match that PCRE2 could not decide (its match or depth limit was
// reached, or an internal error). what() says only that the text could
// not be matched, never the pattern (an answer that prints it shows no
// source); log_text() names the pattern and PCRE2's reason, for the log.
class RegexLimitError : public std::runtime_error {
 public:
  RegexLimitError(const std::string& pattern, int code);
  int code() const { return code_; }
  const std::string& log_text() const { return log_text_; }

 private:
  int code_;
  std::string log_text_;
};

// One match as visit_all shows it: offsets and views into the subject, valid
// only during the visit (nothing is copied).
class RegexView {
 public:
  size_t begin() const { return ov_[0]; }
  size_t end() const { return ov_[1]; }
  size_t groups() const { return count_; }
  bool has(size_t i) const;
  // The group's text, empty when it did not take part.
  std::string_view group(size_t i) const;

 private:
  friend class Regex;
  std::string_view subject_;
  const size_t* ov_ = nullptr;
  size_t count_ = 0;  // groups taking part, whole match included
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
  // Every non-overlapping match, left to right, each with copies of its
  // groups. For passes that only count or collect, visit_all costs less.
  std::vector<RegexMatch> find_all(std::string_view s) const;
  // Calls `visit` with every non-overlapping match, left to right, until it
  // answers false; nothing is copied and one match buffer serves the whole
  // pass. Answers how many matches were visited.
  size_t visit_all(std::string_view s, const std::function<bool(const RegexView&)>& visit) const;
  // Each match replaced by `with` (taken literally).
  std::string replace_all(std::string_view s, std::string_view with) const;
  // Whether the pattern runs compiled by the JIT.
  bool jit() const { return jit_; }
  // Whether this build of PCRE2 has a JIT for this machine.
  static bool jit_available();
  // Tests only: PCRE2's match limit for every later match (0: the library's
  // default), so a pattern's backtracking shows on small subjects.
  static void set_match_limit_for_tests(uint32_t limit);
  // Tests only: every later match runs in PCRE2's interpreter, as it does
  // where no JIT exists or a match outgrows the JIT's stack (the JIT skips
  // some work the interpreter does, so a pattern's cost shows here).
  static void set_interpreter_for_tests(bool on);

 private:
  // `checked_valid`: the whole subject is known to be valid UTF-8.
  std::optional<RegexMatch> run(std::string_view s, size_t start, unsigned options,
                                bool checked_valid) const;
  // One pcre2_match into `md` (a pcre2_match_data*): the count of groups
  // set, 0 for no match; throws RegexLimitError on any other outcome.
  int match_into(void* md, std::string_view s, size_t start, unsigned options,
                 bool checked_valid) const;
  std::string pattern_;     // for errors
  void* code_ = nullptr;    // tolerant of invalid UTF-8
  void* strict_ = nullptr;  // without the JIT: valid subjects only, unchecked
  bool jit_ = false;
};

}  // namespace korvana::core
