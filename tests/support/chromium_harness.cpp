/*
 * Runs a real browser process for tests and finds out where to reach it. The constructor spawns it
 * with port 0, so the browser picks a free port, then polls the profile folder until the port
 * number appears there; endpoint() is built from that number. The destructor stops the whole
 * process group before it deletes the profile, since a live browser would still be using those
 * files.
 */
#include "tests/support/chromium_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/core/env.hpp"

extern char** environ;

namespace korvana::testing {

namespace fs = std::filesystem;

Chromium::Chromium() {
  std::random_device rd;
  profile_ = fs::temp_directory_path() / ("korvana-chromium-" + std::to_string(rd()));
  fs::create_directories(profile_);
  // posix_spawn does not search PATH, so CHROME_BIN has to be a path to the program, not a bare
  // name.
  std::string bin = env::get_nonempty("CHROME_BIN", "/usr/bin/chromium");
  std::vector<std::string> args = {bin,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile_.string(),
                                   "about:blank"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stopping it also stops its helpers.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid; kill(-pid_) in the destructor
  // depends on that.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);

  // Chrome writes the port it bound into DevToolsActivePort. The limit only
  // guards against a hung start (an exit is reported at once): a loaded
  // machine can take many seconds to start it.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  fs::path port_file = profile_ / "DevToolsActivePort";
  while (std::chrono::steady_clock::now() < until) {
    // Opened afresh each round: while the file is missing or empty the read fails and the loop
    // goes on.
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(bin + " exited during start-up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(bin + " did not open its DevTools port within 2 minutes");
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Zero means still running after the 5 seconds. If the loop already reaped the child, this
    // call returns -1 and the SIGKILL is skipped.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(profile_, ec);
}

std::string Chromium::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

Chromium& Chromium::shared() {
  // Built on the first call and destroyed at normal program exit; if the constructor throws, the
  // next call tries again.
  static Chromium instance;
  return instance;
}

}  // namespace korvana::testing
