// Start support for the packaged desktop client: the packaged defaults and
// the copy of standard output and standard error into the daily log.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/entry_support/daily_log.hpp"

namespace korvana::entry_support {

// FROZEN_ENV_DEFAULTS, in order.
const std::vector<std::pair<std::string, std::string>>& frozen_env_defaults();

// Writes each packaged default into `environ` where the key is unset.
void apply_frozen_env_defaults(std::map<std::string, std::string>& environ);
// The same for the process environment.
void apply_frozen_env_defaults();

// Copies everything written to a file descriptor (standard output or
// standard error) into the daily log as well, at the descriptor level: the
// descriptor is pointed at a pipe whose reader thread writes each chunk to
// the original target (when it was open) and to the log. Failures leave the
// descriptor as it was. The tee is no terminal, so coloured output stays
// out of the log.
class FdTee {
 public:
  // Returns nullptr when the pipe or the redirection cannot be set up.
  static std::unique_ptr<FdTee> start(int fd, std::shared_ptr<DailyLogFile> log);
  ~FdTee();  // restores the descriptor and joins the reader

 private:
  FdTee() = default;
  int fd_ = -1;
  int saved_ = -1;   // the original target, -1 when there was none
  int read_end_ = -1;
  std::shared_ptr<DailyLogFile> log_;
  std::thread reader_;
};

// Both tees (standard output, standard error) into one daily log; either may
// be missing when it could not be set up.
struct FrozenStreams {
  std::unique_ptr<FdTee> out;
  std::unique_ptr<FdTee> err;
};
FrozenStreams build_frozen_streams(std::shared_ptr<DailyLogFile> log);

}  // namespace korvana::entry_support
