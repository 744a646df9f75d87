// Work the process does on its own, apart from answering requests: a
// scheduled job, an agent run, the client's pipeline. The server's idle
// check reads these counts, so a program is idle only when no request and
// no such work runs, and a spell of background work ends an idle spell as a
// request does.
//
//   core::BackgroundWork busy;  // for the life of the job's body
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvana::core {

// Counts itself as running background work while it lives. Leaves the
// allocator's quiet mode: what the work frees is not trimmed piece by
// piece while it runs.
class BackgroundWork {
 public:
  BackgroundWork() noexcept;
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
};

// Background work running now.
size_t background_work_running() noexcept;
// Background work started since the process began (never goes down).
uint64_t background_work_started() noexcept;

}  // namespace korvana::core
