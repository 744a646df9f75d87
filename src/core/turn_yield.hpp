// Work that gives way at the process's shared turns (the database's
// writers' turn), and the time a thread has waited at them.
//
// The HTTP server runs its slow routes (hand-ins, exports, anything that
// waits on an outside service) inside a YieldTurnsScope: their write
// transactions take the writers' turn only while no quick request's
// writer waits for it, so a burst of slow work never queues its writes
// ahead of a quick request's. A yielding writer gives way for a bounded
// while, then waits in line like any other, so it is never starved.
#pragma once
#include <chrono>

namespace korvana::core {

class YieldTurnsScope {
 public:
  YieldTurnsScope();
  ~YieldTurnsScope();
  YieldTurnsScope(const YieldTurnsScope&) = delete;
  YieldTurnsScope& operator=(const YieldTurnsScope&) = delete;

 private:
  bool previous_;
};

// Whether the calling thread's work gives way (inside a YieldTurnsScope).
bool yields_turns() noexcept;

// Adds to, and reads, the calling thread's total wait for turns another
// thread held.
void add_waited_on_others(std::chrono::nanoseconds waited) noexcept;
std::chrono::nanoseconds waited_on_others() noexcept;

}  // namespace korvana::core
