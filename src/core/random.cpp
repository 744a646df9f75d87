/*
 * Keeps a lock-free engine per thread, and fills secret buffers straight from the kernel without
 * touching that engine.
 */
#include "src/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <memory>

namespace korvana::core {

std::mt19937_64& thread_random() {
  thread_local std::unique_ptr<std::mt19937_64> engine;
  if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *engine;
}

bool secure_random(void* out, size_t n) noexcept {
  auto* at = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Earlier passes may have filled part of `out` by now.
      return false;
    }
    // getrandom may return short: with n = 300 and got = 256, the next pass asks for 44.
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace korvana::core
