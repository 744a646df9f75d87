// ai-korvana-reader: reads one outside document for the program, under the
// limits the program gives it (src/core/reader_process.hpp), and answers
// with frames on standard output.
//
// With "--guard-group -- <program> <args>" after the limits it runs that
// program instead (the Word converter) as the leader of its process group,
// and ends the whole group when the program's parent ends: the converter's
// own children do not outlive the program either.
//
// With "--jail <root> <writable folder>... -- <program> <args>", run as
// the root of a new user, mount and PID namespace (unshare), it makes
// <root> a file system of its own and runs the program there: read-only
// /usr, /etc/fonts and /etc/libreoffice (and the program file itself), the
// writable folders at their own paths, /dev's null, zero and random
// devices and a /proc of the namespace's own processes; nothing else of
// the machine (no data root, object store or configuration).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <exception>
#include <algorithm>
#include <new>
#include <stdexcept>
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

// Fails with the step named (the converter then reports no PDF).
void reader_jail_step(bool ok, const std::string& step) {
  if (!ok) throw std::runtime_error("jail: " + step + ": " + std::strerror(errno));
}

// `inside` (a path under the new root) mirrors `outside`: a read-only or
// writable bind of a folder or file, or the same symbolic link.
void reader_jail_bind(const std::filesystem::path& root, const std::filesystem::path& outside,
                      bool writable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path inside = root / outside.relative_path();
  const auto status = fs::symlink_status(outside, ec);
  if (ec || !fs::exists(status)) return;
  // Already there (the program under /usr).
  if (fs::exists(fs::symlink_status(inside, ec))) return;
  fs::create_directories(inside.parent_path());
  if (fs::is_symlink(status)) {
    fs::create_symlink(fs::read_symlink(outside), inside);
    return;
  }
  if (fs::is_directory(status)) {
    fs::create_directories(inside);
  } else {
    const int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    reader_jail_step(fd >= 0, "create " + inside.string());
    ::close(fd);
  }
  reader_jail_step(::mount(outside.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
                   "bind " + outside.string());
  if (!writable)
    reader_jail_step(::mount(nullptr, inside.c_str(), nullptr,
                             MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0,
                     "read-only " + outside.string());
}

int reader_jail(std::vector<std::string> args) {
  namespace fs = std::filesystem;
  const auto dashes = std::find(args.begin(), args.end(), "--");
  if (args.empty() || dashes == args.end() || dashes + 1 == args.end()) return 1;
  const fs::path root = args.front();
  const std::vector<std::string> writable(args.begin() + 1, dashes);
  std::vector<std::string> command(dashes + 1, args.end());
  // Nothing mounted here reaches the machine's own mount table.
  reader_jail_step(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private");
  reader_jail_step(::mount("none", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=755") == 0,
                   "tmpfs");
  for (const char* system : {"/usr", "/etc/fonts", "/etc/libreoffice", "/bin", "/sbin", "/lib",
                             "/lib32", "/lib64", "/libx32"})
    reader_jail_bind(root, system, false);
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"})
    reader_jail_bind(root, device, true);
  for (const auto& folder : writable) reader_jail_bind(root, fs::path(folder), true);
  // After the folders: a program inside one of them is there already.
  reader_jail_bind(root, fs::path(command.front()), false);
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "proc");
  // The namespace's own processes only.
  reader_jail_step(::mount("proc", (root / "proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                           nullptr) == 0,
                   "proc");
  reader_jail_step(::chdir(root.c_str()) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0, "chroot");
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(argv[0], argv.data(), environ);
  reader_jail_step(false, "start " + command.front());
  return 127;
}


// One document: its frames in `out` and its status; an error goes to the
// error output (status 1), memory refused is a refusal.
int reader_one(const std::vector<std::string>& args, const std::string& input, std::string& out) {
  try {
    return korvana::reader::run_command(args, input, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return korvana::reader::refuse(out, "memory limit reached");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// The whole of standard input, read in large pieces (never a byte at a
// time through a stream). The string grows as the bytes come: a room
// doubled ahead of them and filled with zeros would be touched whole (for
// a mail of 100 MB, 128 MB held and 192 MB while it grew).
std::string reader_input() {
  std::string input;
  std::string piece(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, piece.data(), piece.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("input not read");
    if (r == 0) break;
    input.append(piece.data(), static_cast<size_t>(r));
  }
  return input;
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
    if (!args.empty() && args[0] == "--jail") return reader_jail({args.begin() + 1, args.end()});
    // A warm reader: documents one after another, each in its own MuPDF
    // context (nothing of one reaches the next).
    if (args.size() == 1 && args[0] == "--serve")
      return korvana::core::serve_reader_requests(reader_one);
    std::string input;
    if (!args.empty() && (args[0] == "mime" || args[0] == "ocr-png")) input = reader_input();
    status = reader_one(args, input, out);
    if (status == 1) return 1;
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
