#include "src/core/startup_pages.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "src/core/digest.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::core {
namespace {

// Resident kilobytes of this program's own read-only file mappings.
long own_code_resident_kb() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool own = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    const std::string first = line.substr(0, line.find(' '));
    if (!first.empty() && first.back() != ':') {  // a mapping's first line
      const size_t perms = line.find(' ') + 1;
      own = line.size() > perms + 1 && line[perms + 1] != 'w' &&
            line.size() >= std::string(exe).size() &&
            line.compare(line.size() - std::string(exe).size(), std::string::npos, exe) == 0;
    } else if (own && line.rfind("Rss:", 0) == 0) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

// Heap freed in the middle, below a block still in use: the allocator
// gives such pages back only when trimmed. Kilobytes, in 4 KB blocks.
struct FreedHeap {
  explicit FreedHeap(size_t kb) {
    for (size_t i = 0; i < kb / 4; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(4000)));
      std::memset(blocks.back(), 1, 4000);
    }
    last = static_cast<char*>(std::malloc(4000));
    for (char* b : blocks) std::free(b);
  }
  ~FreedHeap() { std::free(last); }
  std::vector<char*> blocks;
  char* last = nullptr;
};

// Called once per quiet spell by an idle program: it releases only once
// the program has grown by the amount asked since the last release.
TEST(StartupPages, AReleaseAgainWaitsUntilTheProgramHasGrownByTheAmountAsked) {
  release_unused_pages();
  EXPECT_EQ(release_unused_pages_grown_by(1L << 30), 0);
  FreedHeap freed(8 << 10);
  EXPECT_GT(release_unused_pages_grown_by(4096), 4096);
  // Just released: nothing has grown since.
  EXPECT_EQ(release_unused_pages_grown_by(4096), 0);
}

// A quiet spell gives back heap that is new since the spell before, never
// the heap the work between spells uses each time: that would be faulted
// straight back in by the next request. The steps run in order, each
// growing the program by the heap of one piece of work freed before the
// spell.
TEST(StartupPages, AQuietSpellGivesBackNewHeapButNotWhatTheWorkBetweenSpellsRegrows) {
  struct Step {
    const char* what;
    size_t grown_kb;
    bool given_back;
  };
  const Step steps[] = {
      {"a first piece of work after a spell with nothing grown", 1024, true},
      {"the same work again: its heap came straight back", 1024, false},
      {"and again", 1024, false},
      {"a load far larger than the work between spells", 8 << 10, true},
      {"the small work after the load", 1024, false},
      {"work that needs more than the allowance beyond the spell before", 1800, true},
  };
  release_unused_pages();
  EXPECT_EQ(release_unused_pages_grown_by(1L << 30), 0);  // the spell before: nothing grown
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    long released = 0;
    {
      FreedHeap work(step.grown_kb);
      released = release_unused_pages_grown_by(512);
    }
    if (step.given_back)
      EXPECT_GT(released, static_cast<long>(step.grown_kb) / 2);
    else
      EXPECT_EQ(released, 0);
  }
}

// Resident kilobytes of the read-only mappings of `file`, and whether
// any was found.
long file_code_resident_kb(const std::string& file, bool* mapped = nullptr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  long kb = 0;
  if (mapped) *mapped = false;
  while (std::getline(smaps, line)) {
    const std::string first = line.substr(0, line.find(' '));
    if (!first.empty() && first.back() != ':') {
      const size_t perms = line.find(' ') + 1;
      in_file = line.size() > perms + 1 && line[perms + 1] != 'w' && line.size() >= file.size() &&
                line.compare(line.size() - file.size(), std::string::npos, file) == 0;
      if (in_file && mapped) *mapped = true;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

// A private copy of zlib, loaded, with every page of its read-only
// mappings read once: a library whose pages no other program on the
// machine maps unless the test lets one.
struct TouchedLibrary {
  using Crc32 = unsigned long (*)(unsigned long, const unsigned char*, unsigned);
  korvana::testing::TempDir dir;
  std::string path;
  void* handle = nullptr;
  Crc32 crc32 = nullptr;
  std::vector<std::pair<unsigned long, unsigned long>> read_only;

  TouchedLibrary() {
    const std::filesystem::path system_copy = "/lib/x86_64-linux-gnu/libz.so.1";
    if (!std::filesystem::exists(system_copy)) return;  // the caller asserts on crc32
    path = (dir / "libz-private.so.1").string();
    std::filesystem::copy_file(system_copy, path);
    // Written back first: the kernel pages out clean file pages only.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    crc32 = reinterpret_cast<Crc32>(::dlsym(handle, "crc32"));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long start = 0, end = 0;
      char perms[5] = {0};
      if (line.size() < path.size() ||
          line.compare(line.size() - path.size(), std::string::npos, path) != 0 ||
          std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
          perms[1] == 'w')
        continue;
      read_only.emplace_back(start, end);
    }
    touch();
  }
  // Reads every page of its read-only mappings once (no allocation: also
  // for a forked child).
  void touch() const {
    volatile unsigned char sum = 0;
    for (const auto& [start, end] : read_only)
      for (unsigned long at = start; at < end; at += 4096)
        sum = sum + *reinterpret_cast<const unsigned char*>(at);
  }
  ~TouchedLibrary() {
    if (handle != nullptr) ::dlclose(handle);
  }
  unsigned long crc_of_abc() const {
    return crc32(0, reinterpret_cast<const unsigned char*>("abc"), 3);
  }
};

constexpr unsigned long kCrcOfAbc = 0x352441c2;

// Pointers the loader fills in at start: they lie in the read-only data it
// wrote and then protected, which must keep what it wrote.
const char* const kRelocatedNames[] = {"alpha", "beta", "gamma"};

// The release gives back freed heap and leaves code mapped: the program's
// own code and a library only this process maps stay resident (a dropped
// page would fault back in on the next request), and both still run.
TEST(StartupPages, TheReleaseGivesBackFreedHeapAndKeepsCodeResident) {
  TouchedLibrary lib;
  ASSERT_NE(lib.crc32, nullptr) << "no private zlib (zlib1g): " << ::dlerror();
  ASSERT_EQ(lib.crc_of_abc(), kCrcOfAbc);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const long program_before = own_code_resident_kb();
  const long library_before = file_code_resident_kb(lib.path);
  ASSERT_GT(program_before, 0);
  ASSERT_GT(library_before, 16);
  long released = 0;
  {
    FreedHeap freed(4 << 10);
    released = release_unused_pages();
  }
  EXPECT_GT(released, 2 << 10);
  EXPECT_GE(own_code_resident_kb(), program_before);
  EXPECT_GE(file_code_resident_kb(lib.path), library_before);
  EXPECT_EQ(lib.crc_of_abc(), kCrcOfAbc);
  EXPECT_STREQ(kRelocatedNames[1], "beta");
}

// This process's page-table entries over [start, end), one per page: in
// the page tables at all, and a private copy (written) rather than the
// file's page.
struct PageEntries {
  long present = 0;
  long copies = 0;
};
PageEntries page_entries(uintptr_t start, uintptr_t end) {
  PageEntries e;
  const long page = ::sysconf(_SC_PAGESIZE);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {-1, -1};
  std::vector<uint64_t> entries((end - start) / page);
  const ssize_t n = ::pread(fd, entries.data(), entries.size() * sizeof(uint64_t),
                            static_cast<off_t>(start / page * sizeof(uint64_t)));
  ::close(fd);
  if (n != static_cast<ssize_t>(entries.size() * sizeof(uint64_t))) return {-1, -1};
  for (const uint64_t entry : entries) {
    if (!(entry >> 63 & 1)) continue;
    ++e.present;
    if (!(entry >> 61 & 1)) ++e.copies;
  }
  return e;
}

// One loaded object's segments as the loader mapped them: range, and
// whether the segment is writable.
struct Segment {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool writable = false;
};
struct SegmentsOf {
  std::string path;  // empty: the program
  std::vector<Segment> found;
};
std::vector<Segment> segments_of(const std::string& path) {
  SegmentsOf walk{path, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& w = *static_cast<SegmentsOf*>(data);
        const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
        if (w.path.empty() ? !program : w.path != info->dlpi_name) return 0;
        const long page = ::sysconf(_SC_PAGESIZE);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD) continue;
          const uintptr_t start = info->dlpi_addr + p.p_vaddr;
          w.found.push_back({start / page * page, (start + p.p_memsz + page - 1) / page * page,
                             (p.p_flags & PF_W) != 0});
        }
        return 1;
      },
      &walk);
  return walk.found;
}

// A library opened after start-up (as the program opens its crypto and
// HTTP client libraries on first use), used, then walked: its code and
// constants leave the page tables, its relocated constants and its data
// keep every page, and everything reads as before. Walked again after its
// code ran once more, it loses nothing: an object is dropped once. The
// rows are the library's segments as its loader mapped them.
TEST(StartupPages, ALibraryOpenedLaterLeavesThePageTablesOnceAndItsWrittenPagesStay) {
  drop_new_code_pages();  // whatever this process had loaded so far
  void* module = ::dlopen(KORVANA_LOADED_LATER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto sum = reinterpret_cast<unsigned long (*)()>(::dlsym(module, "loaded_later_sum"));
  auto name = reinterpret_cast<const char* (*)(int)>(::dlsym(module, "loaded_later_name"));
  auto count = reinterpret_cast<int (*)()>(::dlsym(module, "loaded_later_count"));
  ASSERT_TRUE(sum && name && count);
  const unsigned long sum_before = sum();
  EXPECT_STREQ(name(2), "east");
  const std::vector<Segment> segments = segments_of(KORVANA_LOADED_LATER);
  ASSERT_GE(segments.size(), 3u);
  std::vector<PageEntries> before;
  for (const Segment& s : segments) before.push_back(page_entries(s.start, s.end));

  const long kb = drop_new_code_pages();

  long clean_before = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const PageEntries after = page_entries(s.start, s.end);
    SCOPED_TRACE(::testing::Message() << "segment " << i << (s.writable ? " (rw)" : " (r/rx)"));
    if (s.writable) {
      EXPECT_EQ(after.present, before[i].present);
      EXPECT_EQ(after.copies, before[i].copies);
    } else if (before[i].copies == 0) {
      clean_before += before[i].present;
      EXPECT_EQ(after.present, 0);
    }
  }
  EXPECT_GT(clean_before, 0) << "nothing of the library resident to tell";
  EXPECT_GE(kb, clean_before * ::sysconf(_SC_PAGESIZE) / 1024);
  EXPECT_EQ(sum(), sum_before);
  EXPECT_STREQ(name(3), "west");
  EXPECT_EQ(count(), 9);

  // Its code ran again and faulted back in: a second walk leaves it.
  long code_present = 0;
  for (const Segment& s : segments)
    if (!s.writable) code_present += page_entries(s.start, s.end).present;
  EXPECT_GT(code_present, 0);
  EXPECT_EQ(drop_new_code_pages(), 0);
  long code_after = 0;
  for (const Segment& s : segments)
    if (!s.writable) code_after += page_entries(s.start, s.end).present;
  EXPECT_EQ(code_after, code_present);
}

// The first walk, when start-up is over, takes the program's code and
// constants out of its page tables: only what runs afterwards comes back
// (this test's own code, a few windows of pages), while the constants the
// loader relocated keep their private copies and still point where they
// did. In a fresh copy of the test program, whose first walk this is.
TEST(StartupPagesDeathTest, AfterStartUpTheProgramsCodeLeavesThePageTablesAndRelocatedConstantsStay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto count = [] {
    PageEntries file_pages, read_only_copies;
    for (const Segment& s : segments_of("")) {
      const PageEntries e = page_entries(s.start, s.end);
      if (s.writable) {
        read_only_copies.copies += e.copies;  // the relocated constants live here
        continue;
      }
      file_pages.present += e.present - e.copies;
    }
    return std::pair(file_pages.present, read_only_copies.copies);
  };
  // The child's exit code says which check failed (0: none).
  auto first_walk = [&count]() -> int {
    const auto [file_before, copies_before] = count();
    if (file_before <= 256) return 1;  // too little of the program resident to tell
    if (copies_before == 0) return 2;  // no relocated constants
    const long kb = drop_new_code_pages();
    const auto [file_after, copies_after] = count();
    if (kb <= 0) return 3;
    if (file_after >= file_before / 2) return 4;
    if (copies_after != copies_before) return 5;
    volatile int gamma = 2;  // read from the table, not folded into the test
    if (std::string_view(kRelocatedNames[gamma]) != "gamma") return 6;
    if (sha256_hex("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      return 7;
    return 0;
  };
  EXPECT_EXIT(std::exit(first_walk()),
      ::testing::ExitedWithCode(0), "");
}

// Resident memory that is not a file's: code run for the first time maps
// its pages in blocks of up to 64 KB, which says nothing about the heap.
long anonymous_kb() { return static_cast<long>(testing::proc_status_bytes("RssAnon:") / 1024); }

// How much a thread that ran `work` and left adds to what is resident
// once it is gone, in a fresh copy of the test program (the death-test
// child re-runs only the test) with its allocator tuned as a server's. A
// first thread that did nothing has already made the heap and the stack
// the measured one reuses. Kilobytes, in steps of 4 up to 1020.
template <class Work>
long kb_left_by_a_thread(Work work) {
  long kb = -1;
  EXPECT_EXIT(
      {
        tune_allocator_for_serving();
        std::thread([] { std::free(std::malloc(100)); }).join();
        const long before = anonymous_kb();
        std::thread(work).join();
        ::malloc_trim(0);
        std::exit(static_cast<int>(std::clamp((anonymous_kb() - before) / 4, 0L, 255L)));
      },
      [&kb](int status) {
        kb = WIFEXITED(status) ? WEXITSTATUS(status) * 4L : -1;
        return WIFEXITED(status);
      },
      "");
  return kb;
}

// A thread builds and drops 4 MB in small blocks, then leaves. Giving its
// heap end back as it leaves, or leaving while the process is quiet,
// nothing of that stays resident once it is gone; otherwise (also once the
// quiet spell has ended) the allocator keeps its 128 KiB top pad of
// touched memory in a heap no thread uses any more.
TEST(StartupPagesDeathTest, AThreadThatLeftKeepsNoneOfTheEndOfItsHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto churn = [] {
    // Through pointers the compiler cannot see through: it may otherwise
    // leave out a block that nothing reads.
    static void* (*volatile allocate)(size_t) = std::malloc;
    static void (*volatile release)(void*) = std::free;
    std::vector<void*> blocks(20000);
    for (void*& p : blocks) {
      p = allocate(200);
      std::memset(p, 1, 200);
    }
    for (void* p : blocks) release(p);
  };
  // (A death-test child runs the body up to its own statement: no check
  // before the last statement may end the body early.)
  const long idle = kb_left_by_a_thread([] {});
  struct Row {
    const char* name;
    std::function<void()> work;
    bool heap_end_kept;
  };
  const Row rows[] = {
      {"left by plain code", churn, true},
      {"given back as it leaves", [&] { churn(); release_thread_heap_end(); }, false},
      {"left while quiet", [&] { enter_quiet_heap(); churn(); }, false},
      {"left after a quiet spell ended", [&] { enter_quiet_heap(); leave_quiet_heap(); churn(); },
       true},
  };
  std::vector<long> left;
  for (const Row& row : rows) left.push_back(kb_left_by_a_thread(row.work));
  ASSERT_GE(idle, 0);
  for (size_t i = 0; i < left.size(); ++i) {
    const long kb = left[i] - idle;
    if (rows[i].heap_end_kept)
      EXPECT_GE(kb, 100) << rows[i].name << ": " << kb << " KB left";
    else
      EXPECT_LT(kb, 32) << rows[i].name << ": " << kb << " KB left";
  }
}

}  // namespace
}  // namespace korvana::core
