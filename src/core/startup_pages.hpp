// The heap a past load or the start-up freed, and the allocator's slack:
// once serving, and again each time the server is idle, the program gives
// them back. The code and constants of the program and its libraries stay
// mapped at idle: the next request would fault them back in, page by page.
// Once per object, when start-up is over and when a library is first
// opened later, the code and constants of the program and its libraries
// leave its page tables, so that what start-up alone ran stops counting.
//
//   server.start();
//   core::release_unused_pages();
//   core::drop_new_code_pages();
#pragma once
#include <cstddef>

namespace korvana::core {

// Returns the free heap to the system (malloc_trim) and returns the
// resident kilobytes that released as the kernel counts them (RssAnon
// before minus after). Never throws.
long release_unused_pages() noexcept;

// For an idle program, once per quiet spell: releases as above once its
// resident memory has grown by `min_growth_kb` or more since the last
// release (a load, or background work such as a scheduled job, left heap),
// else only looks. A growth of at most 2 MB that is no larger (by a
// quarter megabyte) than at the spell before is the heap the work between
// spells uses each time, faulted straight back in if given back: it stays.
// Returns the kilobytes released (0 when it only looked).
long release_unused_pages_grown_by(long min_growth_kb) noexcept;

// Once per object: takes this process's page-table entries of the code and
// constants of every object loaded since the last call (the program and
// its libraries the first time, a library opened on first use later)
// away with MADV_DONTNEED. Called when start-up is over, and at each quiet
// spell, which finds nothing new but once per library so opened (one look
// at the loader's count of loads). The pages stay in the kernel's page
// cache, so the code serving runs comes back by a minor fault, at its
// first use only; what only start-up, or a library's own set-up on its
// first use, ran stops counting. An object is never dropped twice: each
// drop makes the next work fault its code in again. A segment the loader
// wrote (relocated constants made read-only afterwards) or that is
// writable keeps every page, as a dropped copy would read back as the
// file's bytes. Loading a library, or looking a name up in one on first
// use (core::lazy_library_symbol), reads the symbol tables of the objects
// loaded before it: at the next walk those tables leave again (they are
// read only to bind names, which the program does at start and at such a
// first use only). Returns the kilobytes dropped. Never throws.
long drop_new_code_pages() noexcept;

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
