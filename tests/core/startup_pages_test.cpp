#include "src/core/startup_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/core/digest.hpp"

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

}  // namespace
}  // namespace korvana::core
