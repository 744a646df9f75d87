/*
 * Finds the Chrome program, starts it detached, tests and ends processes, and tells whether a pid
 * still belongs to the browser of a given profile folder. ProcessOps::for_host fills a table with
 * the platform's own functions, and the lookups further down work through that table, choosing a
 * direct read, ps or PowerShell by what it holds. A bare pid proves little, since systems reuse
 * the numbers, so is_chrome_of_profile compares the process's command line with the folder. On
 * POSIX the spawn and the liveness test share a set of pids started here, which lets the test reap
 * those children.
 */
#include "src/browser/pool/chrome_process.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "src/core/child_descriptors.hpp"
#include "src/core/env.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this. Both spawn calls pass it on, so the child keeps
// this program's environment.
extern char** environ;
#endif

namespace korvana::browser {

namespace fs = std::filesystem;

namespace {

// Logs under the name chrome_pool, not under this source's own name.
auto chrome_process_log() { return core::logger("src.browser.pool.chrome_pool"); }

// "['a', 'b']", the way the candidate list reads in the not-found message.
std::string chrome_process_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list reads "[]".
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Brings paths and command lines to one form before they are searched: quotes dropped, "/" turned
// into "\", letters lower-cased. "C:/Data/P1" in quotes and c:\data\p1 without them both come out
// as c:\data\p1. Both sides of a comparison must pass through here.
std::string chrome_process_normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') continue;
    if (c == '/') c = '\\';
    // std::tolower is defined for unsigned char values only; the cast keeps the bytes of UTF-8
    // letters from arriving as negative numbers.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Whether a path that stops just before `end` really ends there: at the end of the text, at white
// space or at a single quote. Double quotes need no case, because normalising has removed them.
bool chrome_process_boundary(const std::string& text, size_t end) {
  return end >= text.size() || std::isspace(static_cast<unsigned char>(text[end])) ||
         text[end] == '\'';
}

// PowerShell's one-record JSON (an object, or an array whose first item
// counts) as the process found.
std::optional<FoundChrome> chrome_process_parse_cim(const std::string& out) {
  Json j = parse_json_or(core::trim(out), Json());
  // An empty array becomes null and so ends as nothing found, like any other answer that is not an
  // object.
  if (j.is_array()) j = j.empty() ? Json() : j.front();
  if (!j.is_object()) return std::nullopt;
  FoundChrome found;
  // The pid stays absent when the field is missing or no integer; the record is still returned,
  // and the callers below judge it by its command line.
  if (j.contains("ProcessId") && j["ProcessId"].is_number_integer()) {
    found.pid = j["ProcessId"].get<long long>();
  }
  found.command_line = json_str(j, "CommandLine");
  return found;
}

#ifndef _WIN32
// Pids this process started: only these are reaped, so that a child some
// other part of the program waits for is never taken from it.
std::mutex chrome_process_spawned_mu;
// Filled by posix_spawn_detached; posix_alive takes a pid out once waitpid has reported its end.
std::set<long long> chrome_process_spawned;

// Answers in steps: a child started here is first offered to waitpid, then signal 0 asks whether
// the pid exists, and on Linux /proc sorts out zombies. A Chrome that survived an earlier run of
// the program is not in the set and skips the first step.
bool posix_alive(long long pid) {
  if (pid <= 0) return false;
  {
    std::lock_guard lock(chrome_process_spawned_mu);
    if (chrome_process_spawned.count(pid)) {
      int status = 0;
      // WNOHANG returns at once, with the pid if the child has ended and 0 while it runs; 0 falls
      // through to the checks below.
      pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
      if (r == static_cast<pid_t>(pid)) {
        // After reaping, the system may give the number to an unrelated process, so it must no
        // longer count as a child.
        chrome_process_spawned.erase(pid);
        return false;
      }
    }
  }
  // Signal 0 delivers nothing and only runs the checks. Failure counts as dead, be it a missing
  // process or one this user may not signal.
  if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
#ifdef __linux__
  // A process that ended but was not reaped yet still takes signal 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The program name stands in parentheses and may hold blanks or ")" itself, so the state
    // letter is taken after the last one: in "4711 (chrome) Z 1" the Z stands two places past it.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return false;
  }
#endif
  return true;
}

// Starts argv with its output discarded and records the pid for later reaping. argv[0] has to be a
// path, since the spawn used here does not search PATH as run_command does.
long long posix_spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("nothing to start");
  long long pid = -1;
  if (int rc = spawn_in_new_session(argv, "", pid); rc != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  std::lock_guard lock(chrome_process_spawned_mu);
  chrome_process_spawned.insert(static_cast<pid_t>(pid));
  return pid;
}

std::optional<std::string> posix_read_command_line(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel gives an empty command line for zombies and kernel threads; that counts as
  // unreadable.
  if (raw.empty()) return std::nullopt;
  // /proc ends each argument with a NUL byte. Blanks in their place give one searchable line, and
  // the trim drops the last one.
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return std::string(core::trim(raw));
}
#endif

}  // namespace

// Decided when compiling; a system that is neither Windows nor Apple counts as Linux.
HostOs current_os() {
#if defined(_WIN32)
  return HostOs::kWindows;
#elif defined(__APPLE__)
  return HostOs::kMac;
#else
  return HostOs::kLinux;
#endif
}

#ifndef _WIN32
// Reads the program's output from a pipe until it closes or the limit runs out, then reaps the
// child. A timeout drops the partial output and answers like a failed start, so `ran` covers both.
// A program ended by a signal gives `ran` true and exit code -1.
CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandOutput result;
  if (argv.empty()) return result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  // posix_spawnp wants writable char pointers; `args` points into these strings, so `copy` must
  // live until the call is over.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they were added, so the write end sits on descriptor 1 before
  // the closing steps come.
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
  core::add_close_inherited(&fa);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The read below sees end of file only once no writer is left, so this program's own write end
  // has to go first.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }
  auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // The rest of the time is worked out anew on each pass, so trickling output or an interrupted
    // poll does not stretch the limit. Less than 1 ms rounds down to 0 and counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  // Comes before waitpid, which would otherwise block until the program ended by itself.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return CommandOutput{};
  result.ran = true;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Sets read_command_line on Linux only; on macOS it stays empty, which sends command_line_of to
// ps.
ProcessOps ProcessOps::for_host() {
  ProcessOps ops;
  ops.os = current_os();
  ops.run = run_command;
  ops.alive = posix_alive;
  // The pid test matters here and in kill_hard: kill with 0 signals this program's own process
  // group, and -1 signals every process it may reach.
  ops.terminate = [](long long pid) {
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
  };
  ops.kill_hard = [](long long pid) {
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
  };
#ifdef __linux__
  ops.read_command_line = posix_read_command_line;
#endif
  ops.spawn_detached = posix_spawn_detached;
  return ops;
}
#else
namespace {

// Two calls: the first measures the UTF-16 length, the second fills the buffer. The empty string
// returns early because Windows treats a source length of 0 as an error.
std::wstring win_wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted the way the C runtime splits command lines.
std::wstring win_quote(const std::wstring& arg) {
  // Backslashes are special only before a quote, so a plain path passes unchanged. An empty
  // argument still needs quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so one backslash and
    // a quote become three and a quote. Before other characters the run stays as it is.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring win_command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += win_quote(win_wide(a));
  }
  return line;
}

// An ended process can still be opened while someone holds a handle to it, so the exit code
// decides. Refused access proves that the process exists and counts as alive; other failures to
// open count as dead.
bool win_alive(long long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

// Ends the process at once with exit code 1, giving it no chance to clean up. A pid that cannot be
// opened is passed over silently.
void win_terminate(long long pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

long long win_spawn_detached(const std::vector<std::string>& argv) {
  std::wstring line = win_command_line(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // Inheritance must be on for the NUL handle to reach the child, and a console of its own keeps
  // the child from being closed along with this program's.
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                           nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) throw std::runtime_error("cannot start " + argv.front());
  // Closing the handles does not touch the process; from here on only its pid refers to it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long long>(pi.dwProcessId);
}

}  // namespace

// The Windows twin of the pipe reader. An anonymous pipe has no read with a time limit, so the
// loop peeks, reads what is there and otherwise sleeps 20 ms.
CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandOutput result;
  if (argv.empty()) return result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return result;
  // Only the write end may pass to the child; both were created inheritable.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = INVALID_HANDLE_VALUE;
  si.hStdInput = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi{};
  std::wstring line = win_command_line(argv);
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  // As long as this program held a write end, the peek below would keep succeeding and the end of
  // the output would go unnoticed.
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(read_end);
    return result;
  }
  auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr)) break;  // writer closed
    if (avail > 0) {
      DWORD n = 0;
      if (!ReadFile(read_end, buf, sizeof buf, &n, nullptr) || n == 0) break;
      result.out.append(buf, n);
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) {
      timed_out = true;
      break;
    }
    Sleep(20);
  }
  if (timed_out) TerminateProcess(pi.hProcess, 1);
  // The output may close a little before the process ends; without this wait the exit code could
  // still read as running.
  WaitForSingleObject(pi.hProcess, 2000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(read_end);
  if (timed_out) return CommandOutput{};
  result.ran = true;
  result.exit_code = static_cast<int>(code);
  return result;
}

// Both ways of ending a process are the same call here, and read_command_line stays unset, so
// command lines come through PowerShell.
ProcessOps ProcessOps::for_host() {
  ProcessOps ops;
  ops.os = HostOs::kWindows;
  ops.run = run_command;
  ops.alive = win_alive;
  ops.terminate = win_terminate;
  ops.kill_hard = win_terminate;
  ops.spawn_detached = win_spawn_detached;
  return ops;
}
#endif

// The macOS and Windows branches only name places, which find_chrome_executable then checks; the
// Linux branch lists only files that exist and may be run.
std::vector<std::string> chrome_candidates(HostOs os) {
  std::vector<std::string> out;
  if (os == HostOs::kMac) {
    out = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
           "/Applications/Chromium.app/Contents/MacOS/Chromium"};
  } else if (os == HostOs::kWindows) {
    for (const char* key : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
      auto base = env::get(key);
      if (base && !base->empty())
        out.push_back(*base + "\\Google\\Chrome\\Application\\chrome.exe");
    }
  } else {
    auto dirs = core::split(env::get_or("PATH"), ":");
    for (const char* name :
         {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
      // The first folder holding the name wins, as in a shell. The order of names outranks that of
      // folders: google-chrome in the last folder still comes before chromium in the first.
      for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        fs::path p = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) {
#ifndef _WIN32
          if (access(p.c_str(), X_OK) != 0) continue;
#endif
          out.push_back(p.string());
          break;
        }
      }
    }
  }
  return out;
}

// A CHROME_BIN that names no regular file is passed over without an error, and the candidates
// decide. The error_code overloads make an unreadable folder count as absent instead of throwing.
std::string find_chrome_executable(HostOs os) {
  std::error_code ec;
  std::string bin = env::get_or("CHROME_BIN");
  if (!bin.empty() && fs::is_regular_file(bin, ec)) return bin;
  auto candidates = chrome_candidates(os);
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c, ec)) return c;
  }
  throw ChromeExecutableNotFound(
      "未找到 Chrome 可执行文件（已查: " + chrome_process_list_text(candidates) +
      "）。设 CHROME_BIN 环境变量");
}

// A direct reader, when set, has the last word, even if it answers nothing. Otherwise the
// platform's command is run, with 5 s to finish.
std::optional<std::string> command_line_of(const ProcessOps& ops, long long pid) {
  if (pid <= 0) return std::nullopt;
  if (ops.read_command_line) return ops.read_command_line(pid);
  if (!ops.run) return std::nullopt;
  if (ops.os == HostOs::kWindows) {
    std::string query =
        "Get-CimInstance -ClassName Win32_Process -Filter \"ProcessId=" + std::to_string(pid) +
        "\" | Select-Object -First 1 ProcessId,CommandLine | ConvertTo-Json -Compress";
    auto r = ops.run({"powershell", "-NoProfile", "-Command", query}, std::chrono::seconds(5));
    if (!r.ran) return std::nullopt;
    auto found = chrome_process_parse_cim(r.out);
    // Windows leaves CommandLine null for a process this user may not inspect; that counts as
    // unreadable.
    if (!found || found->command_line.empty()) return std::nullopt;
    return found->command_line;
  }
  // "-ww" lifts the width limit that could cut a long Chrome line before the profile flag; the
  // empty title in "command=" drops the heading line.
  auto r =
      ops.run({"ps", "-ww", "-o", "command=", "-p", std::to_string(pid)}, std::chrono::seconds(5));
  if (!r.ran || r.exit_code != 0) return std::nullopt;
  std::string line(core::trim(r.out));
  if (line.empty()) return std::nullopt;
  return line;
}

// Accepts the folder anywhere in the line, not only behind the profile flag. A hit without a path
// end after it does not stop the search: for /p/a, the line "/p/ab /p/a" fails at the first place
// and matches at the second.
bool command_line_names_profile(std::string_view command_line, std::string_view profile_dir) {
  std::string needle = chrome_process_normalise(profile_dir);
  while (needle.size() > 1 && needle.back() == '\\') needle.pop_back();
  if (needle.empty()) return false;
  std::string text = chrome_process_normalise(command_line);
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end < text.size() && text[end] == '\\') ++end;  // a trailing separator
    if (chrome_process_boundary(text, end)) return true;
  }
  return false;
}

// Reads the command line afresh on each call, so a recorded pid that has since passed to another
// program answers false.
bool is_chrome_of_profile(const ProcessOps& ops, long long pid, const std::string& profile_dir) {
  auto line = command_line_of(ops, pid);
  if (!line) return false;
  // Chrome's helper processes carry this flag and may name the same folder; only the browser
  // process counts.
  if (line->find("--type=") != std::string::npos) return false;
  // The flag and the folder, as one argument.
  std::string text = chrome_process_normalise(*line);
  std::string flag = "--user-data-dir=" + chrome_process_normalise(profile_dir);
  while (flag.size() > 1 && flag.back() == '\\') flag.pop_back();
  for (size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
    size_t end = at + flag.size();
    if (end < text.size() && text[end] == '\\') ++end;
    if (chrome_process_boundary(text, end)) return true;
  }
  return false;
}

std::optional<FoundChrome> windows_chrome_on_port(const ProcessOps& ops, int port) {
  if (!ops.run) return std::nullopt;
  std::string p = std::to_string(port);
  // The digits must be followed by a non-digit or the end of the line, so a query for 9223 does
  // not pick up 92230.
  std::string query =
      "Get-CimInstance -ClassName Win32_Process -Filter \"Name='chrome.exe'\" | Where-Object { "
      "$_.CommandLine -match '--remote-debugging-port=" +
      p +
      "(\\D|$)' -and $_.CommandLine -notmatch '--type=' } | Select-Object -First 1 "
      "ProcessId,CommandLine "
      "| ConvertTo-Json -Compress";
  // `run` can be replaced and may throw; the caller then sees nothing found, as after a timeout.
  try {
    auto r = ops.run({"powershell", "-NoProfile", "-Command", query}, std::chrono::seconds(5));
    if (!r.ran) {
      chrome_process_log()->debug("[chrome_pool] powershell port={} 未运行完", port);
      return std::nullopt;
    }
    auto found = chrome_process_parse_cim(r.out);
    if (!found || found->command_line.empty()) return std::nullopt;
    return found;
  } catch (const std::exception& e) {
    chrome_process_log()->debug("[chrome_pool] powershell port={} 失败: {}", port, e.what());
    return std::nullopt;
  }
}

// On Windows /T takes the helper processes along; elsewhere only the given pid is signalled. The
// outcome is not reported, so a caller has to test for itself whether the process is gone.
void force_kill(const ProcessOps& ops, long long pid) {
  if (ops.os == HostOs::kWindows) {
    if (ops.run)
      ops.run({"taskkill", "/F", "/T", "/PID", std::to_string(pid)}, std::chrono::seconds(5));
    return;
  }
  if (ops.kill_hard) ops.kill_hard(pid);
}

#ifndef _WIN32
// `argv[0]` is used as a path without a search, and `pid` keeps its old value when the start
// fails.
int spawn_in_new_session(const std::vector<std::string>& argv, const std::string& out_file,
                         long long& pid) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Has to follow the opening of descriptor 1, so that both streams share one file position and
  // their lines keep their order.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  core::add_close_inherited(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In a session of its own the child has no controlling terminal, so a Ctrl-C or hang-up in this
  // program's terminal does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  // posix_spawn returns the error number itself, so `rc` and not errno is what the caller gets.
  int rc = posix_spawn(&child, copy[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) pid = child;
  return rc;
}
#endif

}  // namespace korvana::browser
