#include "src/core/child_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace korvana::core {

int add_close_inherited(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // Without closefrom: every descriptor that can be open, one action each.
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 1024); ++fd)
    if (::fcntl(fd, F_GETFD) >= 0)
      if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) return rc;
  return 0;
#endif
}

void close_inherited_from(int first) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (::close_range(static_cast<unsigned>(first), UINT_MAX, 0) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

}  // namespace korvana::core
