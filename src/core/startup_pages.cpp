#include "src/core/startup_pages.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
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

// Set once the allocator is tuned for serving: heap ends are trimmed only
// then, as what is restored afterwards are the allocator's defaults for
// the top pad and the trim threshold (setting the threshold also ends its
// own adjustment, which tuning has ended already).
std::atomic<bool> g_tuned{false};
// While quiet the allocator keeps no slack at the ends of heaps.
std::atomic<bool> g_quiet{false};
std::mutex g_slack_mu;
constexpr int kAllocatorDefaultSlack = 128 * 1024;

// Whether a loaded object's code is patched at load (text relocations):
// its read-only segments then hold written pages that must stay.
bool has_text_relocations(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object.dlpi_phdr[i];
    if (segment.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + segment.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// Called for each loaded object (the program, its libraries) with the
// loader's lock held, so no object is loaded or unloaded meanwhile. Its
// segments the loader never makes writable (code and constants; the
// relocated read-only data lies in a writable segment) hold only what the
// file holds: dropping this process's mapping of their pages loses
// nothing, and a page used again is mapped from the page cache on its
// next touch. The pages of a library other processes map too stay in the
// cache for them; a page out (above) has already freed those only this
// process maps.
int drop_read_only_segments(dl_phdr_info* object, size_t, void* vdso) {
  if (object->dlpi_phdr == nullptr || has_text_relocations(*object)) return 0;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const uintptr_t at = object->dlpi_addr + segment.p_vaddr;
    // The kernel's own object (vdso) is no file's.
    if (vdso != nullptr && at <= reinterpret_cast<uintptr_t>(vdso) &&
        reinterpret_cast<uintptr_t>(vdso) < at + segment.p_memsz)
      return 0;
    // Whole pages only: a page shared with a neighbouring segment stays.
    const uintptr_t from = (at + page - 1) & ~(page - 1);
    const uintptr_t to = (at + segment.p_filesz) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return 0;
}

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
    ::dl_iterate_phdr(drop_read_only_segments,
                      reinterpret_cast<void*>(::getauxval(AT_SYSINFO_EHDR)));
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
