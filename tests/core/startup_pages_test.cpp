#include "src/core/startup_pages.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <string>
#include <vector>

#include "src/core/digest.hpp"
#include "tests/support/env_guard.hpp"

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

TEST(StartupPages, TheProgramsOwnCodeLeavesMemoryAndStillRunsAfterwards) {
#ifndef MADV_PAGEOUT
  GTEST_SKIP() << "this system's headers have no MADV_PAGEOUT: only the heap is trimmed";
#endif
  const long before = own_code_resident_kb();
  ASSERT_GT(before, 0);
  release_unused_pages();
  const long after = own_code_resident_kb();
  EXPECT_LT(after, before) << before << " kB before, " << after << " kB after";
  // Code of the program runs as before; its pages come back on use.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Twice in a row is harmless.
  release_unused_pages();
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// Called now and then by an idle program: it releases only once the
// program has grown by the amount asked since the last release.
TEST(StartupPages, AReleaseAgainWaitsUntilTheProgramHasGrownByTheAmountAsked) {
#ifndef MADV_PAGEOUT
  GTEST_SKIP() << "this system's headers have no MADV_PAGEOUT: only the heap is trimmed";
#endif
  release_unused_pages();
  // Code used again comes back.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  const long code_back = own_code_resident_kb();
  EXPECT_EQ(release_unused_pages_grown_by(1L << 30), 0);
  EXPECT_GE(own_code_resident_kb(), code_back);

  std::vector<char> touched(8 << 20, 1);
  release_unused_pages_grown_by(4096);
  EXPECT_LT(own_code_resident_kb(), code_back);
  EXPECT_EQ(touched[touched.size() / 2], 1);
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

// A library only this process maps (a private copy of one) that code
// touched whole: its pages leave memory too, and it still works after.
TEST(StartupPages, ALibrarysCodeOnlyThisProcessMapsLeavesMemoryAndStillRunsAfterwards) {
#ifndef MADV_PAGEOUT
  GTEST_SKIP() << "this system's headers have no MADV_PAGEOUT: only the heap is trimmed";
#endif
  const std::filesystem::path system_copy = "/lib/x86_64-linux-gnu/libz.so.1";
  ASSERT_TRUE(std::filesystem::exists(system_copy)) << system_copy << " is missing (zlib1g)";
  korvana::testing::TempDir dir;
  const std::string copy = (dir / "libz-private.so.1").string();
  std::filesystem::copy_file(system_copy, copy);
  // Written back first: the kernel pages out clean file pages only.
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  void* lib = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using Crc32 = unsigned long (*)(unsigned long, const unsigned char*, unsigned);
  auto crc32 = reinterpret_cast<Crc32>(::dlsym(lib, "crc32"));
  ASSERT_NE(crc32, nullptr);
  const auto* abc = reinterpret_cast<const unsigned char*>("abc");
  const unsigned long want = 0x352441c2;  // CRC-32 of "abc"
  ASSERT_EQ(crc32(0, abc, 3), want);
  // Every page of its read-only mappings read once.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  volatile unsigned char sum = 0;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {0};
    if (line.size() < copy.size() ||
        line.compare(line.size() - copy.size(), std::string::npos, copy) != 0 ||
        std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
        perms[1] == 'w')
      continue;
    for (unsigned long at = start; at < end; at += 4096)
      sum = sum + *reinterpret_cast<const unsigned char*>(at);
  }
  bool mapped = false;
  const long before = file_code_resident_kb(copy, &mapped);
  ASSERT_TRUE(mapped);
  ASSERT_GT(before, 16);
  release_unused_pages();
  const long after = file_code_resident_kb(copy);
  EXPECT_LT(after, before / 4) << before << " kB before, " << after << " kB after";
  EXPECT_EQ(crc32(0, abc, 3), want);
  ::dlclose(lib);
}

}  // namespace
}  // namespace korvana::core
