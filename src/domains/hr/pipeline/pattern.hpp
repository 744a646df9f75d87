// Perl-compatible patterns over UTF-8 text, with Unicode character classes
// (\d, \s and \w also match Chinese text and full-width forms) and lengths
// counted in code points. Thread-safe: one compiled pattern serves any number
// of concurrent searches.
//
//   static const Pattern years(R"((\d+)\s*年)");
//   if (auto m = years.search("3年以上")) use((*m)[1]);  // "3"
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::domains::hr::pipeline {

class Pattern {
 public:
  // Compiles `pattern`; throws std::invalid_argument with the compiler's
  // message when it is not a valid pattern. `dotall`: "." also matches a
  // line break.
  explicit Pattern(std::string_view pattern, bool dotall = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match: the whole match first, then every capture group
  // ("" for a group that took no part). Nothing when the text does not
  // match or is not valid UTF-8.
  std::optional<std::vector<std::string>> search(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The value of a run of the digits job texts are written with, ASCII or
// full-width (match them with "[0-9０-９]+"); other bytes are skipped.
// Saturates far above any count of years or salary.
long long digit_run_value(std::string_view digits);

}  // namespace korvana::domains::hr::pipeline
