#include "src/domains/hr/pipeline/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace korvana::domains::hr::pipeline {

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() {
    if (code) pcre2_code_free(code);
  }
};

Pattern::Pattern(std::string_view pattern, bool dotall) : compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | (dotall ? PCRE2_DOTALL : 0u);
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &error, &offset, nullptr);
  if (!compiled_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
}

Pattern::~Pattern() = default;

std::optional<std::vector<std::string>> Pattern::search(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       0, data.get(), nullptr);
  if (rc <= 0) return std::nullopt;  // no match, bad UTF-8 or a match limit: no match
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  std::vector<std::string> groups;
  groups.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    PCRE2_SIZE start = ovector[2 * i];
    PCRE2_SIZE end = ovector[2 * i + 1];
    if (i >= static_cast<uint32_t>(rc) || start == PCRE2_UNSET) {
      groups.emplace_back();
    } else {
      groups.emplace_back(text.substr(start, end - start));
    }
  }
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
    if (d >= 0 && v < 1000000000) v = v * 10 + d;
  }
  return v;
}

}  // namespace korvana::domains::hr::pipeline
