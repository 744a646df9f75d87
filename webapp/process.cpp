/*
 * Starts a child process through posix_spawn, turning SpawnOptions into file actions and
 * attributes that take effect in the child only.
 */
#include "webapp/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "src/core/child_descriptors.hpp"

extern char** environ;

namespace korvana::webapp {

int spawn_process(std::vector<std::string> argv, const SpawnOptions& options, pid_t& pid) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A given descriptor wins over quiet; with neither, the child keeps the shell's output.
  if (options.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, 2);
  } else if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added, so closing comes after the duplication that still needs
  // output_fd.
  core::add_close_inherited(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's pid, so the whole group can be signalled
    // through it.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  int rc = options.search_path
               ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
               : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace korvana::webapp
