#include "src/core/startup_pages.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace korvana::core {
namespace {

// Resident memory that is no file's (the heaps, the stacks): what a trim
// can give back.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

// Anonymous resident kilobytes right after the last release.
std::atomic<long> g_after_release{0};

// Set once the allocator is tuned for serving: heap ends are trimmed only
// then, as what is restored afterwards are the allocator's defaults for
// the top pad and the trim threshold (setting the threshold also ends its
// own adjustment, which tuning has ended already).
std::atomic<bool> g_tuned{false};
// While quiet the allocator keeps no slack at the ends of heaps.
std::atomic<bool> g_quiet{false};
std::mutex g_slack_mu;
constexpr int kAllocatorDefaultSlack = 128 * 1024;

}  // namespace

long release_unused_pages() noexcept {
  try {
    const long before = resident_kb();
    // Only the free heap: the program's code and constants stay mapped, as
    // the next request would fault every page it runs back in.
    ::malloc_trim(0);
    const long after = resident_kb();
    g_after_release = after;
    return before - after;
  } catch (...) {
    // Giving pages back is a saving, never a need: a failure leaves them.
    return 0;
  }
}

void tune_allocator_for_serving() noexcept {
  // Request bodies and what is parsed from them are large, short-lived
  // buffers made on many threads: from 1 MB up they are mapped and go back
  // to the system when freed, instead of staying in a thread's heap (the
  // allocator's own threshold rises to 32 MB after the first such free).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Small blocks are merged with their free neighbours when freed rather
  // than kept on the allocator's fast lists. Those lists are merged only by
  // a later large request or by malloc_trim, which then leaves the merged
  // space at the end of a thread's arena, where only a large free gives it
  // back: a worker that left after a load kept its peak (about 2 MB each)
  // for the life of the process.
  ::mallopt(M_MXFAST, 0);
  g_tuned = true;
}

void enter_quiet_heap() noexcept {
  if (!g_tuned.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_slack_mu);
  if (g_quiet.load(std::memory_order_relaxed)) return;
  ::mallopt(M_TOP_PAD, 0);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  g_quiet.store(true, std::memory_order_relaxed);
}

void leave_quiet_heap() noexcept {
  if (!g_quiet.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_slack_mu);
  if (!g_quiet.load(std::memory_order_relaxed)) return;
  ::mallopt(M_TRIM_THRESHOLD, kAllocatorDefaultSlack);
  ::mallopt(M_TOP_PAD, kAllocatorDefaultSlack);
  g_quiet.store(false, std::memory_order_relaxed);
}

bool heap_is_quiet() noexcept { return g_quiet.load(std::memory_order_relaxed); }

void release_thread_heap_end() noexcept {
  if (!g_tuned.load(std::memory_order_relaxed)) return;
  enter_quiet_heap();
  // A block this large, freed, has the allocator trim the end of the
  // calling thread's heap down to the top pad, now none.
  constexpr size_t kBlock = 128 * 1024;  // well under the 1 MB mapping threshold
  std::free(std::malloc(kBlock));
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
