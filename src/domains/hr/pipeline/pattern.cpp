/*
 * Compiles a regular expression once, runs searches with it and hands matches back as plain
 * strings; a separate helper turns a captured run of digits into a number. The regex type stays
 * inside Compiled, so code that includes the header does not depend on it.
 */
#include "src/domains/hr/pipeline/pattern.hpp"

#include <utf8.h>

#include "src/core/regex.hpp"

namespace korvana::domains::hr::pipeline {

struct Pattern::Compiled {
  explicit Compiled(std::string_view pattern, bool dotall) : regex(pattern, dotall) {}
  core::Regex regex;
};

Pattern::Pattern(std::string_view pattern, bool dotall)
    : compiled_(std::make_unique<Compiled>(pattern, dotall)) {}

// Defined here because unique_ptr can only delete Compiled where that type is complete.
Pattern::~Pattern() = default;

std::optional<std::vector<std::string>> Pattern::search(std::string_view text) const {
  // Text that is not valid UTF-8 matches nothing.
  if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;
  auto m = compiled_->regex.search(text);
  if (!m) return std::nullopt;
  std::vector<std::string> groups;
  groups.reserve(m->groups.size());
  // An absent group becomes "" so that later groups keep their index.
  for (auto& g : m->groups) groups.push_back(g ? std::move(*g) : std::string());
  return groups;
}

long long digit_run_value(std::string_view digits) {
  long long v = 0;
  for (size_t i = 0; i < digits.size();) {
    auto c = static_cast<unsigned char>(digits[i]);
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
      i += 1;
    } else if (c == 0xEF && i + 2 < digits.size() &&
               static_cast<unsigned char>(digits[i + 1]) == 0xBC &&
               static_cast<unsigned char>(digits[i + 2]) >= 0x90 &&
               static_cast<unsigned char>(digits[i + 2]) <= 0x99) {
      d = static_cast<unsigned char>(digits[i + 2]) - 0x90;  // U+FF10..U+FF19
      i += 3;
    } else {
      i += 1;
    }
    // The check precedes the step, so v peaks at 9999999999 (999999999 * 10 + 9) and further
    // digits are dropped.
    if (d >= 0 && v < 1000000000) v = v * 10 + d;
  }
  return v;
}

}  // namespace korvana::domains::hr::pipeline
