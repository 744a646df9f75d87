#include "src/core/startup_pages.hpp"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/core/lazy_library.hpp"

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
// How far the program had grown past that at the previous quiet spell.
std::atomic<long> g_growth_at_last_spell{0};
// The heap the work between two spells uses each time (a page of profile
// cards: about 1.7 MB) is kept: given back, it would be faulted straight
// back in by the next request. Growth beyond this, or by more than the
// allowance since the spell before, is new and goes back.
constexpr long kSteadyWorkKb = 2048;
constexpr long kSteadyAllowanceKb = 256;

// Set once the allocator is tuned for serving: heap ends are trimmed only
// then, as what is restored afterwards are the allocator's defaults for
// the top pad and the trim threshold (setting the threshold also ends its
// own adjustment, which tuning has ended already).
std::atomic<bool> g_tuned{false};
// While quiet the allocator keeps no slack at the ends of heaps.
std::atomic<bool> g_quiet{false};
std::mutex g_slack_mu;
constexpr int kAllocatorDefaultSlack = 128 * 1024;

// The page-table entries of [start, end): how many pages are present, and
// whether any is a private copy (present and not the file's page, or
// swapped out: only a written page can be either). Unreadable, it counts
// as copied. `fd`: /proc/self/pagemap, open (or -1).
struct RangeEntries {
  long present = 0;
  bool copied = true;
};
RangeEntries read_page_entries(uintptr_t start, uintptr_t end, int fd) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (fd < 0) return {};
  constexpr uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFilePage = 1ULL << 61;
  // On the stack: the walk runs with the loader's lock held.
  uint64_t entries[512];
  RangeEntries found{0, false};
  for (uintptr_t at = start; at < end && !found.copied;) {
    const size_t count = std::min<size_t>(std::size(entries), (end - at) / page);
    const ssize_t n = ::pread(fd, entries, count * sizeof(uint64_t),
                              static_cast<off_t>(at / page * sizeof(uint64_t)));
    if (n != static_cast<ssize_t>(count * sizeof(uint64_t))) return {};
    for (size_t i = 0; i < count; ++i) {
      const uint64_t e = entries[i];
      if ((e & kSwapped) || ((e & kPresent) && !(e & kFilePage))) found.copied = true;
      if (e & kPresent) ++found.present;
    }
    at += count * page;
  }
  return found;
}

// Drops the page-table entries of a range that is not writable, unless a
// page of it holds a private copy: every page then reads as the file's,
// from the page cache, once faulted in again. (Nothing can copy a page in
// between: the range is not writable.) Returns the kilobytes dropped.
long drop_unwritten(uintptr_t start, uintptr_t end, int pagemap) {
  const long page = ::sysconf(_SC_PAGESIZE);
  start = start / page * page;
  end = (end + page - 1) / page * page;
  const RangeEntries e = read_page_entries(start, end, pagemap);
  if (e.copied || e.present == 0) return 0;
  if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) return 0;
  return e.present * (page / 1024);
}

// An object whose pages were dropped once, by load address, with the
// range of the tables the loader looks names up in (its dynamic symbols,
// their names, hash and versions): every later load binds the new
// library's names through them, and a lookup faults them in again.
struct KnownObject {
  uintptr_t base = 0;
  uintptr_t lookup_start = 0;
  uintptr_t lookup_end = 0;
};
struct DroppedObjects {
  std::mutex mu;
  std::vector<KnownObject> known;
  unsigned long long loads_seen = 0;
  unsigned long lookups_seen = 0;
};
DroppedObjects& dropped_objects() {
  static DroppedObjects d;
  return d;
}

// The range of an object's lookup tables, from its dynamic section (the
// loader has made its addresses absolute, or left them relative to the
// base: both are taken). Empty when it has none.
std::pair<uintptr_t, uintptr_t> lookup_tables(const dl_phdr_info& info) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info.dlpi_phnum; ++i)
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
  if (!dynamic) return {0, 0};
  auto at = [&info](ElfW(Addr) v) { return v < info.dlpi_addr ? info.dlpi_addr + v : v; };
  uintptr_t start = UINTPTR_MAX, end = 0, symbols = 0, names = 0, versions = 0;
  size_t names_size = 0;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_GNU_HASH:
      case DT_HASH:
        start = std::min<uintptr_t>(start, at(d->d_un.d_ptr));
        break;
      case DT_SYMTAB: symbols = at(d->d_un.d_ptr); break;
      case DT_STRTAB: names = at(d->d_un.d_ptr); break;
      case DT_STRSZ: names_size = d->d_un.d_val; break;
      case DT_VERSYM: versions = at(d->d_un.d_ptr); break;
      default: break;
    }
  }
  if (!symbols || !names) return {0, 0};
  start = std::min({start, symbols, names});
  end = names + names_size;
  // One version entry (2 bytes) a symbol, the symbols counted by where
  // their names begin when they come first (as the linkers lay them out).
  if (versions && names > symbols)
    end = std::max<uintptr_t>(end, versions + (names - symbols) / sizeof(ElfW(Sym)) * 2);
  return {start, end};
}

struct ObjectWalk {
  DroppedObjects* seen;
  int pagemap;
  uintptr_t vdso;
  long dropped_kb = 0;
};

// Called by dl_iterate_phdr for each loaded object, with the loader's
// lock held: an object in its list is still mapped (a library being
// closed leaves the list before its pages are unmapped), so no range
// dropped here can have become another mapping meanwhile.
int drop_new_object(dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<ObjectWalk*>(data);
  std::vector<KnownObject>& known = walk.seen->known;
  const auto found = std::find_if(known.begin(), known.end(), [info](const KnownObject& k) {
    return k.base == info->dlpi_addr;
  });
  if (found != known.end()) {
    // Seen before: only the lookup tables, which binding the new names
    // read. (Its headers are not read again: they share its first page.)
    if (found->lookup_end > found->lookup_start)
      walk.dropped_kb += drop_unwritten(found->lookup_start, found->lookup_end, walk.pagemap);
    return 0;
  }
  // The ranges first: the segment headers are read from the object's
  // first page, which a drop would fault back in.
  std::pair<uintptr_t, uintptr_t> ranges[16];
  size_t count = 0;
  for (int i = 0; i < info->dlpi_phnum && count < std::size(ranges); ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    // The kernel's own object (vdso) is no file's.
    if (walk.vdso >= start && walk.vdso < start + segment.p_memsz) {
      known.push_back({info->dlpi_addr, 0, 0});
      return 0;
    }
    ranges[count++] = {start, start + segment.p_memsz};
  }
  const auto [lookup_start, lookup_end] = lookup_tables(*info);
  known.push_back({info->dlpi_addr, lookup_start, lookup_end});
  for (size_t i = 0; i < count; ++i)
    walk.dropped_kb += drop_unwritten(ranges[i].first, ranges[i].second, walk.pagemap);
  return 0;
}

// The loader's count of objects loaded so far.
unsigned long long loads_so_far() {
  unsigned long long adds = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<unsigned long long*>(data) = info->dlpi_adds;
        return 1;
      },
      &adds);
  return adds;
}

}  // namespace

long drop_new_code_pages() noexcept {
  try {
    DroppedObjects& seen = dropped_objects();
    std::lock_guard lock(seen.mu);
    // Nothing loaded or looked up since the last walk: a quiet spell's
    // usual case.
    const unsigned long long loads = loads_so_far();
    const unsigned long lookups = lazy_library_lookups();
    if (loads == seen.loads_seen && lookups == seen.lookups_seen) return 0;
    seen.loads_seen = loads;
    seen.lookups_seen = lookups;
    // Room for every object ever loaded: nothing is allocated while the
    // walk holds the loader's lock.
    seen.known.reserve(loads);
    ObjectWalk walk{&seen, ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC),
                    static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR))};
    ::dl_iterate_phdr(drop_new_object, &walk);
    if (walk.pagemap >= 0) ::close(walk.pagemap);
    return walk.dropped_kb;
  } catch (...) {
    return 0;
  }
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
    const long growth = resident_kb() - g_after_release.load();
    const long before = g_growth_at_last_spell.exchange(growth);
    if (growth < min_growth_kb) return 0;
    if (growth <= kSteadyWorkKb && growth <= before + kSteadyAllowanceKb) return 0;
  } catch (...) {
    return 0;
  }
  return release_unused_pages();
}

}  // namespace korvana::core
