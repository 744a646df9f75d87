#include "src/core/startup_pages.hpp"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// One mapping of a file, from /proc/self/maps and /proc/self/pagemap.
struct FileMapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool writable = true;
  bool written = true;  // holds a private copy of a page (or could not tell)
  long rss_kb = 0;
};

// Reads this process's page-table entries of a mapping: the pages present,
// and whether any is a private copy (present and not the file's page, or
// swapped out: only a written page can be either). Unreadable, it stays
// "written". `fd`: /proc/self/pagemap, open (or -1).
void read_page_entries(FileMapping& m, int fd) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (fd < 0) return;
  constexpr uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFilePage = 1ULL << 61;
  std::vector<uint64_t> entries(512);
  long present = 0;
  bool copied = false;
  for (uintptr_t at = m.start; at < m.end && !copied;) {
    const size_t count = std::min<size_t>(entries.size(), (m.end - at) / page);
    const ssize_t n = ::pread(fd, entries.data(), count * sizeof(uint64_t),
                              static_cast<off_t>(at / page * sizeof(uint64_t)));
    if (n != static_cast<ssize_t>(count * sizeof(uint64_t))) return;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t e = entries[i];
      if ((e & kSwapped) || ((e & kPresent) && !(e & kFilePage))) copied = true;
      if (e & kPresent) ++present;
    }
    at += count * page;
  }
  m.written = copied;
  m.rss_kb = present * (page / 1024);
}

// The mappings of the file `path`, as /proc/self/maps names it.
std::vector<FileMapping> file_mappings(std::string_view path) {
  std::ifstream maps("/proc/self/maps");
  std::vector<FileMapping> found;
  // One descriptor for every mapping's entries.
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  std::string line;
  while (std::getline(maps, line)) {
    // Range, permissions, offset, device, inode, then the name after spaces.
    size_t at = 0;
    for (int field = 0; field < 5 && at != std::string::npos; ++field) {
      at = line.find_first_not_of(' ', at);
      if (at != std::string::npos) at = line.find(' ', at);
    }
    const size_t name = at == std::string::npos ? at : line.find_first_not_of(' ', at);
    if (name == std::string::npos || std::string_view(line).substr(name) != path) continue;
    FileMapping m;
    char* end = nullptr;
    m.start = std::strtoull(line.c_str(), &end, 16);
    m.end = std::strtoull(end + 1, &end, 16);
    m.writable = end[2] == 'w';
    if (!m.writable) read_page_entries(m, pagemap);
    found.push_back(m);
  }
  if (pagemap >= 0) ::close(pagemap);
  return found;
}

}  // namespace

long drop_clean_file_mappings(const char* path) noexcept {
  try {
    long dropped = 0;
    for (const FileMapping& m : file_mappings(path)) {
      // Not writable now and no page copied: every page reads as the
      // file's, from the page cache, once faulted in again. (Nothing can
      // copy a page in between: the mapping is not writable.)
      if (m.writable || m.written || m.rss_kb == 0) continue;
      if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0)
        dropped += m.rss_kb;
    }
    return dropped;
  } catch (...) {
    return 0;
  }
}

long drop_startup_code_pages() noexcept {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  return drop_clean_file_mappings(exe);
}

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
