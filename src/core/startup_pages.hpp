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

// Gives back the resident pages of read-only file mappings (the program's
// and its libraries' code and constants): those only this process maps are
// paged out (Linux MADV_PAGEOUT), and this process's mapping of the
// segments the loader never made writable is dropped, so a library page
// other processes map too stays in the page cache for them but no longer
// counts here. Then returns free heap to the system (malloc_trim). Returns
// the resident kilobytes it released as the kernel counts them (VmRSS
// before minus after). Never throws; on a kernel without MADV_PAGEOUT only
// the heap is trimmed and the segments dropped.
long release_unused_pages() noexcept;

// For an idle program, called now and then: releases as above once its
// resident memory has grown by `min_growth_kb` or more since the last
// release (a load, or idle work such as a scheduled job, touched pages
// again), else only looks. Returns the kilobytes released (0 when it only
// looked).
long release_unused_pages_grown_by(long min_growth_kb) noexcept;

// Sets the allocator up for a server: large buffers mapped on their own,
// small blocks merged when freed. Called once, before serving.
void tune_allocator_for_serving() noexcept;

// While quiet, the allocator keeps none of its slack at the ends of heaps
// (by default up to 128 KiB of touched memory above a 128 KiB trim
// threshold in each): every large free trims its heap's end. The first
// request after a quiet spell leaves the mode (a relaxed load when not in
// it); busy code pays for trimming with system calls and page faults.
// Both do nothing until the allocator is tuned for serving.
void enter_quiet_heap() noexcept;
void leave_quiet_heap() noexcept;
bool heap_is_quiet() noexcept;

// Gives back the free space at the end of the calling thread's heap, and
// enters the quiet mode above: malloc_trim leaves a thread's heap end as
// it is, and the allocator trims it only when a large block is freed into
// that heap. A thread that leaves calls this last, so that what it frees
// as it ends (its cache of small blocks, its thread-locals) is trimmed
// too: once it is gone nothing frees into that heap again, and the pages
// would stay for the life of the process.
void release_thread_heap_end() noexcept;

}  // namespace korvana::core
