// The order in which this process's write transactions get a database's
// write lock.
//
// Write transactions (`Db::transaction`) of one file wait for the lock in
// this process, and a leaving writer wakes a waiting one at once, instead
// of each retrying on SQLite's busy handler with growing sleeps. A short
// write that a latency-sensitive request makes on its own (a client's poll
// stamping its token as seen) may go ahead of the waiting ordinary
// writers:
//
//   {
//     storage::UrgentWriteScope urgent;
//     storage::update(agent_tokens_table(), {{"last_seen_at", now}}, where);
//   }
//
// Keep urgent writes to a row or two: the ordinary writers wait for them.
// The other way round, a slow route's writes (core::YieldTurnsScope) let
// every waiting ordinary writer go first, for a bounded while.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace korvana::storage {

// While alive, the outer write transactions this thread opens are queued
// ahead of the ordinary ones (behind earlier urgent ones).
class UrgentWriteScope {
 public:
  UrgentWriteScope();
  ~UrgentWriteScope();
  UrgentWriteScope(const UrgentWriteScope&) = delete;
  UrgentWriteScope& operator=(const UrgentWriteScope&) = delete;

 private:
  bool previous_;
};

// How long a yielding writer (core::YieldTurnsScope: a slow route's) lets
// the writers waiting beside it go first before it waits among them.
inline constexpr std::chrono::milliseconds kDefaultWriteYieldBound{1000};
void set_write_yield_bound(std::chrono::milliseconds bound);

// Write transactions of the database file `file` (as the connections name
// it) waiting for their turn now.
size_t queued_write_transactions(const std::string& file);

}  // namespace korvana::storage
