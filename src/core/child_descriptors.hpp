// Child processes get only the descriptors they are given: standard input,
// output and error (often our pipes, set up first). Everything else the
// program holds (the listening socket, client connections, database files)
// is closed in the child before it runs, so a child that outlives the
// program never keeps its port or files.
//
//   posix_spawn_file_actions_adddup2(&actions, pipe_write, STDOUT_FILENO);
//   core::add_close_inherited(&actions);   // last of the file actions
//
//   if (::fork() == 0) { ::dup2(fd, 1); core::close_inherited_from(3); ::execve(...); }
#pragma once
#include <spawn.h>

namespace korvana::core {

// Adds to `actions`, after those already added, the closing of every
// descriptor above 2. Returns 0 or the error posix_spawn would report.
int add_close_inherited(posix_spawn_file_actions_t* actions);

// In a forked child before exec (async-signal-safe): closes every
// descriptor from `first` on.
void close_inherited_from(int first) noexcept;

}  // namespace korvana::core
