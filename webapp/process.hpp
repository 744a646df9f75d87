// Starting the outside programs the shell runs (developer initialiser,
// caffeinate, cloudflared).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace korvana::webapp {

struct SpawnOptions {
  bool search_path = false;  // look argv[0] up on PATH
  bool quiet = false;        // standard output and error to /dev/null
  int output_fd = -1;        // when >= 0: standard output and error go here
  bool own_group = false;    // a process group of its own
};

// Starts argv[0] with `argv` and the current environment, with no blocked
// signals (the shell blocks SIGINT/SIGTERM for its own wait, and a child
// must not inherit that). Returns 0 and sets `pid`, or the error number.
int spawn_process(std::vector<std::string> argv, const SpawnOptions& options, pid_t& pid);

}  // namespace korvana::webapp
