// The sizes a bench builds: its full size normally, a tiny one when
// KORVANA_BENCH_SMOKE is set (the smoke run under ctest, which only checks
// in seconds that the bench still runs, is refused nothing and exits 0).
#pragma once
#include "src/core/env.hpp"

namespace korvana::bench {

inline bool smoke_run() { return env::flag("KORVANA_BENCH_SMOKE", false); }

inline int bench_size(int full, int tiny) { return smoke_run() ? tiny : full; }

}  // namespace korvana::bench
