// Text tools of the paper readers: a small PCRE2 wrapper in UTF + UCP mode
// (so "\s" and "\d" cover Unicode blanks and digits) and Unicode-aware
// trimming and cutting.
//
//   static const Regex q(R"(^\s*(\d{1,2})\s*[.、．)]\s*(.*)$)");
//   if (auto m = q.full(line)) use(m->group(2));
//
// A Regex is immutable after construction and may be shared by threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::domains::hr::assessment {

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
  explicit Regex(std::string_view pattern);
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

 private:
  std::optional<RegexMatch> run(std::string_view s, size_t start, unsigned options) const;
  void* code_ = nullptr;
};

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
