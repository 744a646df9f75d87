#include "src/core/startup_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace korvana::core {
namespace {

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Resident kilobytes right after the last release.
std::atomic<long> g_after_release{0};

}  // namespace

long release_unused_pages() noexcept {
  try {
    const long before = resident_kb();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long start = 0, end = 0;
      char perms[5] = {0};
      int path_at = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms,
                      &path_at) < 3 ||
          path_at <= 0)
        continue;
      // Only read-only mappings of files (the program's and its libraries'
      // code and constants): nothing written, so nothing is lost, and a
      // page used again is read back from the file. The kernel leaves the
      // pages another process maps too (the C library's, most of them).
      if (line.compare(static_cast<size_t>(path_at), 1, "/") != 0) continue;
      if (perms[1] == 'w') continue;
#ifdef MADV_PAGEOUT
      ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
#endif
    }
    ::malloc_trim(0);
    const long after = resident_kb();
    g_after_release = after;
    return before - after;
  } catch (...) {
    // Giving pages back is a saving, never a need: a failure leaves them.
    return 0;
  }
}

long release_unused_pages_grown_by(long min_growth_kb) noexcept {
  try {
    if (resident_kb() < g_after_release.load() + min_growth_kb) return 0;
  } catch (...) {
    return 0;
  }
  return release_unused_pages();
}

}  // namespace korvana::core
