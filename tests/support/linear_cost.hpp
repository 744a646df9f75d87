// Whether some work grows linearly with its input, without asserting a
// time: the work is run on an input of size n and of size 8n, and the CPU
// time this thread spent is compared. Linear work costs about 8 times as
// much, quadratic about 64; a check passes under 16 times, plus a slack of
// 20 ms for the step in cost between a small and a large input (the
// allocator's switch to fresh mappings, page faults on a virtual machine).
// The process's allocator keeps freed memory from the first check on, so
// later runs of the same sizes touch no fresh pages.
// Work whose cost does not grow with k at all (under twice as much at 8n)
// fails: the input did not grow, so the check would prove nothing.
//
//   EXPECT_TRUE(korvana::testing::costs_linearly(
//       [&](size_t k) { parse(repeat(unit, 1000 * k)); }));
//
// Work too quick to time at 8n passes.
#pragma once
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvana::testing {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline constexpr double kLinearCostSlack = 0.020;  // seconds of CPU

// `work(k)` does the work on an input k times the base size (k is 1 or 8).
// The two sizes run in turn, five times each, and each keeps its least
// time, so a burst of load on the machine falls on both alike; a
// measurement that fails is taken again, up to three in all (work that
// really grows faster fails every one).
inline ::testing::AssertionResult costs_linearly(const std::function<void(size_t)>& work) {
  // Freed memory stays with the allocator and large blocks come from the
  // heap, so a repeated run reuses pages it has touched: the kernel's cost
  // of mapping and zeroing fresh pages (high on a virtual machine, and
  // higher on a busy one) is left out of what is compared.
  static const bool kept = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)kept;
  auto timed = [&](size_t k) {
    const double start = thread_cpu_seconds();
    work(k);
    return thread_cpu_seconds() - start;
  };
  ::testing::AssertionResult last = ::testing::AssertionSuccess();
  for (int round = 0; round < 3; ++round) {
    double t1 = 1e9, t8 = 1e9;
    for (int i = 0; i < 5; ++i) {
      t1 = std::min(t1, timed(1));
      t8 = std::min(t8, timed(8));
    }
    if (t8 < 1e-4) return ::testing::AssertionSuccess();
    if (t8 < 2 * t1) {
      last = ::testing::AssertionFailure() << "the work did not grow with its input: n: " << t1
                                           << " s CPU, 8n: " << t8 << " s CPU";
      continue;
    }
    if (t8 < 16 * t1 + kLinearCostSlack) return ::testing::AssertionSuccess();
    last = ::testing::AssertionFailure() << "n: " << t1 << " s CPU, 8n: " << t8 << " s CPU";
  }
  return last;
}

inline std::string repeat_text(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace korvana::testing
