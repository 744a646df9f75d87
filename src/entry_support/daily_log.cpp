/*
 * Appends text to a file chosen by the local time, moving to a new file when the log day changes.
 * write() reads the clock, takes mu_, lets ensure_handle() keep or replace the open handle, then
 * passes the data on. A failed write or flush drops the handle and raises failed_; the next
 * successful open first writes a line with that count and starts again from zero. The opener and
 * the clock are functions given to the constructor, with stdio and system clock versions as
 * defaults.
 */
#include "src/entry_support/daily_log.hpp"

#include <cstdio>
#include <ctime>

namespace korvana::entry_support {
namespace {

class FileHandle final : public LogHandle {
 public:
  // Takes ownership of f, which must not be null: the destructor closes it without a check.
  explicit FileHandle(std::FILE* f) : f_(f) {}
  ~FileHandle() override { std::fclose(f_); }
  bool write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return false;
    // Line-buffered: a crash loses at most the current line.
    if (data.find('\n') != std::string_view::npos) return std::fflush(f_) == 0;
    return true;
  }
  bool flush() override { return std::fflush(f_) == 0; }

 private:
  std::FILE* f_;
};

}  // namespace

LogOpener append_opener() {
  return [](const std::filesystem::path& path) -> std::unique_ptr<LogHandle> {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return nullptr;
    return std::make_unique<FileHandle>(f);
  };
}

LocalClock local_wall_clock() {
  return [] {
    auto now = std::chrono::system_clock::now();
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // The remainder keeps the part below one second, as tm already holds the whole seconds.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      now.time_since_epoch()).count() % 1000000;
    return core::make_timestamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, static_cast<int>(micros));
  };
}

DailyLogFile::DailyLogFile(std::filesystem::path log_dir, int day_start_hour,
                           std::string name_prefix, double reopen_throttle_s, LogOpener opener,
                           LocalClock clock)
    : dir_(std::move(log_dir)),
      day_start_hour_(day_start_hour),
      prefix_(std::move(name_prefix)),
      throttle_s_(reopen_throttle_s),
      opener_(opener ? std::move(opener) : append_opener()),
      clock_(clock ? std::move(clock) : local_wall_clock()) {}

// Shifting the time back makes the date change at day_start_hour_. With 4, 03:59 on 2 May becomes
// 23:59 on 1 May and goes into the file of 1 May, while 04:00 becomes 00:00 on 2 May.
std::string DailyLogFile::log_day(core::Timestamp local) const {
  return core::to_date_text(local - std::chrono::hours(day_start_hour_));
}

int DailyLogFile::failed_writes() const {
  std::lock_guard lock(mu_);
  return failed_;
}

// The caller must hold mu_. True means handle_ is open for the log day of `now`; false means the
// caller's data is lost and has to be counted.
bool DailyLogFile::ensure_handle(core::Timestamp now) {
  std::string day = log_day(now);
  if (handle_ && handle_day_ == day) return true;
  // The throttle spaces out retries of one day's file; a new day's file is
  // opened at once, however recent the last failed attempt.
  if (!handle_ && last_attempt_ && last_attempt_day_ == day) {
    auto since = std::chrono::duration<double>(now - *last_attempt_).count();
    // With a throttle of 30, a retry after 12 seconds is refused and one after 30 goes ahead. A
    // negative gap means the clock was set back; it is let through, or the wait could last as long
    // as the clock was moved.
    if (since >= 0 && since < throttle_s_) return false;
  }
  last_attempt_ = now;
  last_attempt_day_ = day;
  std::unique_ptr<LogHandle> fresh;
  try {
    fresh = opener_(dir_ / (prefix_ + day + ".log"));
  } catch (...) {
    fresh = nullptr;
  }
  if (!fresh) {
    // Yesterday's handle goes too, so text of the new day never lands in the old file.
    handle_.reset();
    return false;
  }
  handle_ = std::move(fresh);
  handle_day_ = day;
  if (failed_ > 0) {
    int lost = failed_;
    failed_ = 0;
    std::string line =
        "[log] logging recovered after " + std::to_string(lost) + " failed write(s)\n";
    bool ok = false;
    try {
      ok = handle_->write(line);
    } catch (...) {
      // Counted as a failed write below.
    }
    if (!ok) {
      // Put the count back so that a later recovery line still reports it. With 3 lost before,
      // failed_ is 3 again and write() then makes it 4 for its own data.
      failed_ = lost;
      handle_.reset();
      return false;
    }
  }
  return true;
}

void DailyLogFile::write(std::string_view data) noexcept {
  try {
    core::Timestamp now = clock_();
    std::lock_guard lock(mu_);
    if (!ensure_handle(now)) {
      // Counts calls, not bytes or lines.
      ++failed_;
      return;
    }
    bool ok = false;
    try {
      ok = handle_->write(data);
    } catch (...) {
      // Counted as a failed write below.
    }
    if (!ok) {
      ++failed_;
      handle_.reset();
    }
  } catch (...) {
    // Never raise out of the standard streams.
  }
}

void DailyLogFile::flush() noexcept {
  try {
    std::lock_guard lock(mu_);
    // Without a handle there is nothing to flush, and this does not count as a failure.
    if (!handle_) return;
    bool ok = false;
    try {
      ok = handle_->flush();
    } catch (...) {
      // Counted as a failed flush below.
    }
    if (!ok) {
      ++failed_;
      handle_.reset();
    }
  } catch (...) {
    // The log file must never take the program down.
  }
}

}  // namespace korvana::entry_support
