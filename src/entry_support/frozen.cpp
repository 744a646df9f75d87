/*
 * Fills in default environment values and copies standard output and standard error into the daily
 * log. Each FdTee replaces its descriptor with the write end of a pipe, and a reader thread passes
 * what arrives to the saved original target and to the log. Taking a tee down depends on order:
 * flush stdio, put the descriptor back, join the reader, then close what the reader was using.
 */
#include "src/entry_support/frozen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "src/core/env.hpp"

namespace korvana::entry_support {

const std::vector<std::pair<std::string, std::string>>& frozen_env_defaults() {
  static const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"AGENT_SKILL_MODE", "true"},
      {"AGENT_SKILL_MODE_REMOTE", "true"},
      {"AGENT_SKILL_MODE_JOB_IDS", "*"},
      {"DISABLE_BOSS_COOKIE_HEALTH", "true"},
      {"RPA_FAST_MODE", "true"},
      {"AGENT_ACTIVE_GREETING_ENABLED", "true"},
      {"DAILY_ACTIVE_GREETING_LIMIT", "55"},
  };
  return kDefaults;
}

void apply_frozen_env_defaults(std::map<std::string, std::string>& environ) {
  // emplace leaves an existing key alone, so a value already present wins, even an empty one.
  for (const auto& [k, v] : frozen_env_defaults()) environ.emplace(k, v);
}

void apply_frozen_env_defaults() {
  for (const auto& [k, v] : frozen_env_defaults()) env::set_default(k, v);
}

std::unique_ptr<FdTee> FdTee::start(int fd, std::shared_ptr<DailyLogFile> log) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  // Must come before dup2, which closes what fd referred to.
  int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // -1: no console behind fd
  if (::dup2(pipefd[1], fd) < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (saved >= 0) ::close(saved);
    return nullptr;
  }
  ::close(pipefd[1]);
  std::unique_ptr<FdTee> tee(new FdTee());
  tee->fd_ = fd;
  tee->saved_ = saved;
  tee->read_end_ = pipefd[0];
  tee->log_ = std::move(log);
  // The raw pointer stays valid because the destructor joins the thread before the members go. The
  // fields are set before the thread starts, so it reads them without a lock.
  tee->reader_ = std::thread([t = tee.get()] {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(t->read_end_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (t->saved_ >= 0) {
        ssize_t off = 0;
        // A write may take only part of the chunk, so repeat from where it stopped.
        while (off < n) {
          ssize_t w = ::write(t->saved_, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) break;  // a broken console must not stop the log
          off += w;
        }
      }
      // Chunks end wherever read() returned, at most 8192 bytes, and not at line ends.
      t->log_->write(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  return tee;
}

FdTee::~FdTee() {
  // Flush while fd still leads to the pipe, so that buffered text reaches the log too.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  if (fd_ == STDERR_FILENO) std::fflush(stderr);
  // Point fd back at its original target (or /dev/null); the pipe's write
  // end closes, the reader sees end of file and exits.
  int target = saved_ >= 0 ? saved_ : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target >= 0) ::dup2(target, fd_);
  if (saved_ < 0 && target >= 0) ::close(target);
  if (reader_.joinable()) reader_.join();
  // Only after the join: the reader uses both descriptors, and its last chunks must be in the log
  // before the flush.
  if (read_end_ >= 0) ::close(read_end_);
  if (saved_ >= 0) ::close(saved_);
  log_->flush();
}

FrozenStreams build_frozen_streams(std::shared_ptr<DailyLogFile> log) {
  // Text buffered before the switch goes to the original target alone, not into the log.
  std::fflush(stdout);
  std::fflush(stderr);
  FrozenStreams s;
  s.out = FdTee::start(STDOUT_FILENO, log);
  s.err = FdTee::start(STDERR_FILENO, log);
  return s;
}

}  // namespace korvana::entry_support
