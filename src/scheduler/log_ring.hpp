// The in-memory log ring the consoles read: the last 2000 log records of
// the whole process, the oldest dropped first. Every logger feeds it once
// install_log_ring() has run (the scheduler's runner does that when it is
// first used). Appends come from any thread; reads copy under the lock.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::scheduler {

inline constexpr size_t kLogRingMax = 2000;

struct LogEntry {
  std::string ts;     // local "%H:%M:%S" at which the record was made
  std::string level;  // "INFO", "WARNING", "ERROR", "CRITICAL", "DEBUG"
  std::string name;   // the logger's name
  std::string msg;    // the message, arguments filled in

  Json to_json() const;
};

class LogRing {
 public:
  explicit LogRing(size_t capacity = kLogRingMax) : capacity_(capacity) {}
  void append(LogEntry entry);
  // The entries from position `after_index` on (0 is the oldest held).
  std::vector<LogEntry> since(size_t after_index) const;
  size_t size() const;
  void clear();

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::deque<LogEntry> entries_;
};

// The process-wide ring.
LogRing& log_ring();

// Makes every logger, present and future, append to log_ring(). Idempotent.
void install_log_ring();

}  // namespace korvana::scheduler
