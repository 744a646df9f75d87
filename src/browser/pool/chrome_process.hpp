// What the Chrome pool needs of the operating system: finding the Chrome
// program, starting it detached, testing, reading and ending processes, and
// the PowerShell, ps and taskkill calls of Windows and macOS. Every member
// of ProcessOps can be replaced, so the pool's Windows and macOS branches
// run in tests on canned command outputs.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::browser {

enum class HostOs { kLinux, kMac, kWindows };
HostOs current_os();

struct CommandOutput {
  bool ran = false;  // false: the program could not be started or ran out of time
  int exit_code = -1;
  std::string out;  // standard output
};
// Runs argv[0] (searched on the executable path) without a window, waiting
// at most `limit`; a program still running then is ended. Never throws.
using CommandRunner = std::function<CommandOutput(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds limit)>;
CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

struct ProcessOps {
  HostOs os = current_os();
  CommandRunner run;
  // Whether the process lives (absent, zero or negative pids are dead).
  std::function<bool(long long pid)> alive;
  // The polite end: SIGTERM, or on Windows the end of the process.
  std::function<void(long long pid)> terminate;
  // SIGKILL (not used on Windows, where taskkill runs through `run`).
  std::function<void(long long pid)> kill_hard;
  // The command line as the system keeps it (Linux: /proc); unset where it
  // must be asked for through a command.
  std::function<std::optional<std::string>(long long pid)> read_command_line;
  // Starts argv detached from this program (own session or console, no
  // standard streams) and answers its pid; throws std::runtime_error.
  std::function<long long(const std::vector<std::string>& argv)> spawn_detached;

  // The real operations of the machine this runs on.
  static ProcessOps for_host();
};

#ifndef _WIN32
// posix_spawn of argv (not empty) in a new session: standard input from
// /dev/null, standard output and error appended to `out_file` (created
// owner-only; /dev/null when empty). Sets `pid` and answers 0, or answers
// the error number. The caller reaps the child.
int spawn_in_new_session(const std::vector<std::string>& argv, const std::string& out_file,
                         long long& pid);
#endif

// No Chrome program was found (the candidates are in the message).
class ChromeExecutableNotFound : public std::runtime_error {
 public:
  explicit ChromeExecutableNotFound(const std::string& msg) : std::runtime_error(msg) {}
};

// The places searched for Chrome on `os`, in order: fixed application paths
// on macOS, the programs of the executable path on Linux, chrome.exe below
// PROGRAMFILES, PROGRAMFILES(X86) and LOCALAPPDATA on Windows.
std::vector<std::string> chrome_candidates(HostOs os);
// CHROME_BIN when it names an existing file, else the first candidate that
// exists. Throws ChromeExecutableNotFound.
std::string find_chrome_executable(HostOs os);

// The process's command line: read directly where the system allows,
// through `ps` on macOS, through PowerShell on Windows. Absent when it
// cannot be read.
std::optional<std::string> command_line_of(const ProcessOps& ops, long long pid);

// Whether `command_line` names the folder `profile_dir` as a whole path
// (compared lower-case with "\" for "/" and quotes ignored, so that
// "account_1" never matches "account_12").
bool command_line_names_profile(std::string_view command_line, std::string_view profile_dir);

// Whether `pid` is a Chrome browser process (no "--type=") started with
// "--user-data-dir=" and `profile_dir`. False when that cannot be told.
bool is_chrome_of_profile(const ProcessOps& ops, long long pid, const std::string& profile_dir);

// Windows only: the Chrome browser process listening with DevTools on
// `port`, from one PowerShell query (5 s). Absent on failure.
struct FoundChrome {
  std::optional<long long> pid;
  std::string command_line;
};
std::optional<FoundChrome> windows_chrome_on_port(const ProcessOps& ops, int port);

// The forced end: taskkill /F /T /PID on Windows, SIGKILL elsewhere.
void force_kill(const ProcessOps& ops, long long pid);

}  // namespace korvana::browser
