// The packaged client's daily log: one file per log day (04:00 to 03:59),
// "client-YYYY-MM-DD.log", appended line-buffered, never deleted. write()
// and flush() never throw: lost writes are counted and reported by the
// first line of the next file that opens.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/core/clock.hpp"

namespace korvana::entry_support {

// An open log file; write/flush report failure by returning false.
class LogHandle {
 public:
  virtual ~LogHandle() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;
};

// Opens `path` for appending; nullptr (or a throw) when it cannot.
using LogOpener = std::function<std::unique_ptr<LogHandle>(const std::filesystem::path&)>;
// The local wall-clock time, naive.
using LocalClock = std::function<core::Timestamp()>;

LogOpener append_opener();
LocalClock local_wall_clock();

class DailyLogFile {
 public:
  explicit DailyLogFile(std::filesystem::path log_dir, int day_start_hour = 4,
                        std::string name_prefix = "client-", double reopen_throttle_s = 30,
                        LogOpener opener = nullptr, LocalClock clock = nullptr);
  void write(std::string_view data) noexcept;
  void flush() noexcept;

  int failed_writes() const;
  // The log day ("YYYY-MM-DD") of a local time.
  std::string log_day(core::Timestamp local) const;

 private:
  bool ensure_handle(core::Timestamp now);

  std::filesystem::path dir_;
  int day_start_hour_;
  std::string prefix_;
  double throttle_s_;
  LogOpener opener_;
  LocalClock clock_;

  mutable std::mutex mu_;
  std::unique_ptr<LogHandle> handle_;
  std::string handle_day_;
  int failed_ = 0;
  std::optional<core::Timestamp> last_attempt_;
  std::string last_attempt_day_;  // the log day the last open was for
};

}  // namespace korvana::entry_support
