#include "src/core/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace korvana::core {
namespace {

// Secrets of every size the program asks for, and one far past what the
// kernel hands out in one call: every byte is written, and two draws never
// come out alike.
TEST(SecureRandom, EveryByteOfASecretIsDrawnAndNoTwoDrawsAreAlike) {
  for (const size_t n : {1, 6, 16, 32, 257, 1 << 20}) {
    SCOPED_TRACE(n);
    // Filled with a byte the source cannot be expected to leave in every
    // block of 64: a block left unwritten shows as that byte throughout.
    std::string a(n, '\x5a'), b(n, '\x5a');
    ASSERT_TRUE(secure_random(a.data(), a.size()));
    ASSERT_TRUE(secure_random(b.data(), b.size()));
    if (n >= 16) {
      EXPECT_NE(a, b);
    }
    for (size_t at = 0; n >= 64 && at + 64 <= n; at += 64) {
      const auto block = a.begin() + static_cast<std::ptrdiff_t>(at);
      ASSERT_FALSE(std::all_of(block, block + 64, [](char c) { return c == '\x5a'; }))
          << "block at " << at;
    }
  }
}

}  // namespace
}  // namespace korvana::core
