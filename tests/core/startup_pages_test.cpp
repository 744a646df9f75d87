#include "src/core/startup_pages.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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

// The ways a loader maps a program's file, each over a file of 16 pages
// whose page i holds i + 1, every page read once: a mapping leaves the page
// tables only when it is not writable and no page of it was ever written,
// and every page reads afterwards what it read before (a dropped private
// copy would read back the file's byte).
TEST(StartupPages, OnlyMappingsNeverWrittenLeaveThePageTablesAndEveryPageReadsAsBefore) {
  constexpr int kPages = 16;
  const long page = ::sysconf(_SC_PAGESIZE);
  constexpr unsigned char kWritten = 0xee;
  struct Row {
    const char* name;
    int prot;
    bool write_page_3;  // as the loader writes the relocations of a few pages
    int prot_after;
    bool dropped;
  };
  const Row rows[] = {
      {"code (r-x)", PROT_READ | PROT_EXEC, false, PROT_READ | PROT_EXEC, true},
      {"constants (r--)", PROT_READ, false, PROT_READ, true},
      {"relocated, then read-only (RELRO)", PROT_READ | PROT_WRITE, true, PROT_READ, false},
      {"data, written (rw-)", PROT_READ | PROT_WRITE, true, PROT_READ | PROT_WRITE, false},
      {"data, only read so far (rw-)", PROT_READ | PROT_WRITE, false, PROT_READ | PROT_WRITE,
       false},
  };
  korvana::testing::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = (dir / (std::string("segment-") + std::to_string(&row - rows))).string();
    {
      std::ofstream out(path, std::ios::binary);
      for (int i = 0; i < kPages; ++i) out << std::string(page, static_cast<char>(i + 1));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* at = ::mmap(nullptr, kPages * page, row.prot, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(at, MAP_FAILED);
    auto* bytes = static_cast<volatile unsigned char*>(at);
    const auto start = reinterpret_cast<uintptr_t>(at);
    for (int i = 0; i < kPages; ++i) (void)bytes[i * page];
    if (row.write_page_3) bytes[3 * page] = kWritten;
    ASSERT_EQ(::mprotect(at, kPages * page, row.prot_after), 0);
    ASSERT_EQ(page_entries(start, start + kPages * page).present, kPages);

    const long kb = drop_clean_file_mappings(path.c_str());

    const PageEntries after = page_entries(start, start + kPages * page);
    EXPECT_EQ(after.present, row.dropped ? 0 : kPages);
    EXPECT_EQ(after.copies, row.write_page_3 ? 1 : 0);
    EXPECT_EQ(kb, row.dropped ? kPages * page / 1024 : 0);
    for (int i = 0; i < kPages; ++i) {
      const int read = bytes[i * page];
      EXPECT_EQ(read, row.write_page_3 && i == 3 ? kWritten : i + 1) << "page " << i;
    }
    ::munmap(at, kPages * page);
  }
}

// The program's own mappings: `(start, end, writable)`.
std::vector<std::tuple<uintptr_t, uintptr_t, bool>> own_mappings() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, n);
  std::vector<std::tuple<uintptr_t, uintptr_t, bool>> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {0};
    if (line.size() > path.size() &&
        line.compare(line.size() - path.size(), std::string::npos, path) == 0 &&
        std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3)
      found.emplace_back(start, end, perms[1] == 'w');
  }
  return found;
}

// Once start-up is over, the program's code and constants leave its page
// tables: only what runs afterwards comes back (this test's own code, a
// few windows of pages), while the constants the loader relocated keep
// their private copies and still point where they did.
TEST(StartupPages, AfterStartUpTheProgramsCodeLeavesThePageTablesAndRelocatedConstantsStay) {
  auto count = [] {
    PageEntries file_pages, read_only_copies;
    for (const auto& [start, end, writable] : own_mappings()) {
      const PageEntries e = page_entries(start, end);
      if (writable) continue;
      file_pages.present += e.present - e.copies;
      read_only_copies.copies += e.copies;
    }
    return std::pair(file_pages.present, read_only_copies.copies);
  };
  const auto [file_before, copies_before] = count();
  ASSERT_GT(file_before, 256) << "too little of the program resident to tell";
  ASSERT_GT(copies_before, 0) << "no relocated read-only constants";

  const long kb = drop_startup_code_pages();

  const auto [file_after, copies_after] = count();
  EXPECT_GT(kb, 0);
  EXPECT_LT(file_after, file_before / 2) << file_before << " -> " << file_after << " pages";
  EXPECT_EQ(copies_after, copies_before);
  volatile int gamma = 2;  // read from the table, not folded into the test
  EXPECT_STREQ(kRelocatedNames[gamma], "gamma");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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
