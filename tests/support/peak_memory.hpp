// Peak resident memory of the test process, for tests that state a memory
// bound on some work:
//
//   PeakMemory peak;                 // resets the high-water mark
//   read_hostile_document();
//   EXPECT_LT(peak.growth(), 100u << 20);
//
// Linux only: the high-water mark is VmHWM of /proc/self/status, reset by
// writing "5" to /proc/self/clear_refs. Where the reset is refused the
// growth is measured from the old mark, which can only hide growth below
// it, never invent growth.
#pragma once
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace korvana::testing {

// A "VmHWM:"-style field of /proc/self/status in bytes (0 when missing).
inline size_t proc_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    size_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

class PeakMemory {
 public:
  PeakMemory() { reset(); }
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = proc_status_bytes("VmRSS:");
    const size_t hwm = proc_status_bytes("VmHWM:");
    if (hwm > base_) base_ = hwm;  // the reset was refused: start from the old mark
  }
  // Bytes the peak rose above the resident size at the last reset.
  size_t growth() const {
    const size_t hwm = proc_status_bytes("VmHWM:");
    return hwm > base_ ? hwm - base_ : 0;
  }

 private:
  size_t base_ = 0;
};

}  // namespace korvana::testing
