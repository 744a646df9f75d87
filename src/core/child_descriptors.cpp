/*
 * Prepares and starts child processes with a limited set of descriptors and environment variables.
 * Descriptors are closed either by a spawn file action or directly in a forked child. The spawning
 * function builds the environment itself but leaves descriptors to the actions it is given, so its
 * caller must add the closing to them beforehand.
 */
#include "src/core/child_descriptors.hpp"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <climits>

#include "src/core/env.hpp"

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
  // Closes the whole range in one call; if the kernel refuses it, the loop below closes one number
  // at a time.
  if (::close_range(static_cast<unsigned>(first), UINT_MAX, 0) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

bool document_child_passes(DocumentChild kind, std::string_view key) {
  for (std::string_view exact : {"PATH", "LANG", "LANGUAGE", "TZ", "TESSDATA_PREFIX",
                                 "OMP_THREAD_LIMIT", "MALLOC_ARENA_MAX", "ASAN_OPTIONS",
                                 "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (key == exact) return true;
  if (key.starts_with("LC_")) return true;
  if (kind == DocumentChild::kConverter)
    for (std::string_view prefix : {"SAL_", "FONTCONFIG_"})
      if (key.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> document_child_environment(
    DocumentChild kind, const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env::snapshot()) {
    if (!document_child_passes(kind, k)) continue;
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || s.first == k;
    // An inherited OMP_THREAD_LIMIT is left out when `set` has one, so the child does not get two
    // entries of that name.
    if (!replaced) out.push_back(k + "=" + v);
  }
  // These entries do not pass through document_child_passes: the caller may give any name.
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

int spawn_document_child(pid_t* pid, const std::vector<std::string>& argv,
                         const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                         DocumentChild kind,
                         const std::vector<std::pair<std::string, std::string>>& set) {
  if (argv.empty()) return EINVAL;
  // `av` and `ev` will point into the strings of `args` and `env`, so neither vector may change
  // between here and the spawn.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = document_child_environment(kind, set);
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  // The program is taken as a path; PATH is not searched.
  return ::posix_spawn(pid, av[0], actions, attr, av.data(), ev.data());
}

}  // namespace korvana::core
