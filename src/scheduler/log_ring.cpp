/*
 * Turns log records into plain text entries and keeps the newest ones in memory for polling
 * readers. A sink attached to the core loggers formats each record and appends it to one
 * process-wide ring, and the ring's mutex covers appends, reads and clearing. Records arrive only
 * after the sink has been installed.
 */
#include "src/scheduler/log_ring.hpp"

#include <spdlog/sinks/base_sink.h>
#include <time.h>

#include "src/core/log.hpp"

namespace korvana::scheduler {
namespace {

// Trace is folded into DEBUG. Values that are not real message levels, such as off, end up as
// NOTSET.
const char* ring_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

class RingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    time_t t = std::chrono::system_clock::to_time_t(msg.time);
    struct tm local {};
    localtime_r(&t, &local);
    char ts[16];
    std::strftime(ts, sizeof ts, "%H:%M:%S", &local);
    // The logger name and payload are views that are valid only during this call, so both are
    // copied into owned strings.
    log_ring().append(LogEntry{ts, ring_level_name(msg.level),
                               std::string(msg.logger_name.begin(), msg.logger_name.end()),
                               std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

}  // namespace

Json LogEntry::to_json() const {
  return Json{{"ts", ts}, {"level", level}, {"name", name}, {"msg", msg}};
}

void LogRing::append(LogEntry entry) {
  std::lock_guard lock(mu_);
  // Added first and trimmed afterwards, so the size never exceeds capacity_ once the lock is
  // released.
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<LogEntry> LogRing::since(size_t after_index) const {
  std::lock_guard lock(mu_);
  // Keeps the iterator below within range. With 3 entries held, 2 returns the last one and 3
  // returns nothing. In a full ring each append moves the remaining entries down one position.
  if (after_index >= entries_.size()) return {};
  return {entries_.begin() + static_cast<std::ptrdiff_t>(after_index), entries_.end()};
}

size_t LogRing::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void LogRing::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

LogRing& log_ring() {
  static LogRing* ring = new LogRing();  // outlives every logger
  return *ring;
}

void install_log_ring() {
  // The static's initialiser runs once even when several threads call at the same time, so the
  // sink is not added twice and no record is stored double.
  static std::shared_ptr<spdlog::sinks::sink> sink = [] {
    auto s = std::make_shared<RingSink>();
    core::add_observer_sink(s);
    return s;
  }();
  (void)sink;
}

}  // namespace korvana::scheduler
