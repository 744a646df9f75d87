#pragma once

#include <cstdint>

namespace korvana::core {

// One row of a generated name-fold table: code point `cp` reads as the
// `size` code points of the table's text from `at`.
struct NameFoldRow {
  char32_t cp;
  uint16_t at;
  uint8_t size;
};

}  // namespace korvana::core
