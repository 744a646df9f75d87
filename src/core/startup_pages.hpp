// The pages that only the start-up or a past load used: the code and
// read-only data of the program and its libraries that code touched
// (migration, tables, routes, the handlers of a burst of requests), and
// the heap it freed. Once
// serving, and again each time the load is gone, the program gives them
// back, so an idle server holds what idle work needs; code that runs again
// comes back on its first use.
//
//   server.start();
//   core::release_unused_pages();
#pragma once
#include <cstddef>

namespace korvana::core {

// Unmaps from this process the resident pages of read-only file mappings
// (the program's and its libraries' code; Linux MADV_PAGEOUT, which keeps
// the pages other processes map too) and returns free heap to the system
// (malloc_trim). Returns the resident kilobytes it released as the
// kernel counts them (VmRSS before minus after). Never throws; on a kernel
// without MADV_PAGEOUT only the heap is trimmed.
long release_unused_pages() noexcept;

// For an idle program, called now and then: releases as above once its
// resident memory has grown by `min_growth_kb` or more since the last
// release (a load, or idle work such as a scheduled job, touched pages
// again), else only looks. Returns the kilobytes released (0 when it only
// looked).
long release_unused_pages_grown_by(long min_growth_kb) noexcept;

}  // namespace korvana::core
