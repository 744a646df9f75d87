// ai-korvana-reader: reads one outside document for the program, under the
// limits the program gives it (src/core/reader_process.hpp), and answers
// with frames on standard output.
//
// With "--guard-group -- <program> <args>" after the limits it runs that
// program instead (the Word converter) as the leader of its process group,
// and ends the whole group when the program's parent ends: the converter's
// own children do not outlive the program either.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "src/core/reader_process.hpp"
#include "src/reader/reader_commands.hpp"

namespace {

extern "C" void reader_end_group(int) { ::kill(0, SIGKILL); }

// Runs `command` in this process's group and answers as it ended; the
// parent's end (SIGTERM, asked for here) ends the whole group.
int reader_guard_group(std::vector<std::string> command) {
  if (command.empty()) return 1;
  // Lead a group of our own, so the group ended is the converter's only.
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) return 1;
  struct sigaction end {};
  end.sa_handler = reader_end_group;
  sigemptyset(&end.sa_mask);
  ::sigaction(SIGTERM, &end, nullptr);
  const pid_t parent = ::getppid();
  // Replaces the SIGKILL asked for by the limits: this process goes on
  // to end its group first. The parent was checked under that request.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) reader_end_group(0);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &term);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    return 127;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by a signal: so is this process, for the parent to see.
  const int sig = WTERMSIG(status);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  return 128 + sig;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int status = 1;
  try {
    korvana::core::apply_reader_limits(args);
    if (args.size() >= 2 && args[0] == "--guard-group" && args[1] == "--")
      return reader_guard_group({args.begin() + 2, args.end()});
    std::string input;
    if (!args.empty() && (args[0] == "mime" || args[0] == "ocr-png"))
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    status = korvana::reader::run_command(args, input, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    status = korvana::reader::refuse(out, "memory limit reached");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
  return std::fflush(stdout) == 0 ? status : 1;
}
