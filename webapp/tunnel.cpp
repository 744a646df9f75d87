/*
 * Keeps one outside program running on a supervisor thread and picks its public address out of the
 * text it prints. `start` finds the program and launches `supervise`, which calls `run_once` for
 * each run and waits between runs; `run_once` feeds the output to `find_public_url` and stores the
 * result for `get_status`. Callers and the supervisor share the state in `Impl` under `mu`. `stop`
 * signals the process and waits on `reaped`, which `run_once` notifies once the exit is seen; the
 * destructor also cancels the wait and joins the thread.
 */
#include "webapp/tunnel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "webapp/process.hpp"

namespace korvana::webapp::tunnel {
namespace {

auto tunnel_log() { return core::logger("webapp.tunnel"); }

// Starts with the dot, so it has to follow the host label directly.
constexpr std::string_view kDomain = ".trycloudflare.com";
constexpr std::chrono::seconds kFirstWait{2};
constexpr std::chrono::seconds kMaxWait{60};
constexpr std::chrono::seconds kTerminateGrace{3};

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The regular-file test keeps out directories, which can carry the execute bit too. The error code
// overload turns a failing lookup into false instead of an exception.
bool is_executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_public_url(std::string_view line) {
  constexpr std::string_view kScheme = "https://";
  for (size_t at = line.find(kScheme); at != std::string_view::npos;
       at = line.find(kScheme, at + 1)) {
    size_t end = at + kScheme.size();
    while (end < line.size() && is_label_char(line[end])) ++end;
    if (end == at + kScheme.size()) continue;
    if (line.substr(end, kDomain.size()) == kDomain) {
      return std::string(line.substr(at, end + kDomain.size() - at));
    }
  }
  return std::nullopt;
}

Json Status::to_json() const {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  return Json{{"available", available}, {"url", opt(url)},    {"started_at", opt(started_at)},
              {"binary", opt(binary)},  {"running", running}, {"last_error", opt(last_error)}};
}

struct Tunnel::Impl {
  Options options;
  // Separate from `stop_flag`: `start` can clear the flag again, but a cancelled token is final.
  core::CancelToken shutdown;  // cancelled only by the destructor

  std::mutex mu;
  std::condition_variable reaped;  // pid cleared
  std::optional<std::string> url;
  std::optional<double> started_at;
  std::optional<std::string> binary;
  std::optional<std::string> last_error;
  bool stop_flag = false;
  // 0 when no process is up. As the child leads its own group, this is also the group id that
  // `end_process` signals.
  pid_t pid = 0;
  // Changed only under `mu`, together with the decision to end or launch the thread, so `start`
  // can rely on it. False does not mean the thread has been joined.
  bool supervisor_alive = false;
  std::thread supervisor;

  std::optional<std::filesystem::path> find_binary();
  Status status_locked(bool available);
  void supervise(int port);
  void run_once(int port);
  std::filesystem::path log_file() const;
  // REQUIRES: mu held. Ends the running program (terminate, then kill).
  void end_process(std::unique_lock<std::mutex>& lock);
};

// Takes `mu` itself, so callers must not hold it. The lock is released during the file system
// search.
std::optional<std::filesystem::path> Tunnel::Impl::find_binary() {
  {
    std::lock_guard g(mu);
    // The remembered path is tested again, so a program that was moved or removed leads to a new
    // search.
    if (binary && is_executable(*binary)) return std::filesystem::path(*binary);
  }
  std::optional<std::filesystem::path> found;
  for (const std::string& dir : core::split(env::get_or("PATH"), ":")) {
    // An empty PATH entry would otherwise give a bare relative name, looked up in the current
    // directory.
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / options.program;
    if (is_executable(candidate)) {
      found = candidate;
      break;
    }
  }
  if (!found) {
    for (const auto& p : options.fixed_paths) {
      if (is_executable(p)) {
        found = p;
        break;
      }
    }
  }
  if (found) {
    std::lock_guard g(mu);
    binary = found->string();
  }
  return found;
}

Status Tunnel::Impl::status_locked(bool available) {
  Status s;
  s.available = available;
  s.url = url;
  s.started_at = started_at;
  s.binary = binary;
  s.running = pid != 0;
  s.last_error = last_error;
  return s;
}

std::filesystem::path Tunnel::Impl::log_file() const {
  if (!options.log_file.empty()) return options.log_file;
  return config::user_data_root() / "logs" / "cloudflared.log";
}

// Blocks for one whole run, from spawn to reaping. Throws if the pipe or the process cannot be
// created, before `pid` is set.
void Tunnel::Impl::run_once(int port) {
  std::string program;
  {
    std::lock_guard g(mu);
    program = binary.value_or(options.program);
  }
  const std::filesystem::path logfile = log_file();
  std::error_code ec;
  std::filesystem::create_directories(logfile.parent_path(), ec);
  std::vector<std::string> cmd = {
      program,           "tunnel",    "--url",         "http://localhost:" + std::to_string(port),
      "--no-autoupdate", "--logfile", logfile.string()};
  tunnel_log()->info("[tunnel] starting: {}", core::join(cmd, " "));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  // A group of its own, so that ending it also ends anything it started.
  SpawnOptions options;
  options.output_fd = fds[1];
  options.own_group = true;
  pid_t child = 0;
  // The parent's write end is closed right after the spawn; while it stayed open, the read loop
  // below would never see end of file.
  int rc = spawn_process(cmd, options, child);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("cannot start ") + program + ": " + std::strerror(rc));
  }
  {
    std::lock_guard g(mu);
    pid = child;
    url.reset();
    started_at.reset();
    last_error.reset();
  }

  // Every line is read, also after the address, so the program never blocks
  // on a full pipe.
  bool have_url = false;
  std::string pending;
  char buf[4096];
  auto on_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Once the address is known, later lines are drained but neither logged nor searched.
    if (have_url) return;
    tunnel_log()->info("[tunnel] {}", line);
    if (auto found = find_public_url(line)) {
      have_url = true;
      {
        std::lock_guard g(mu);
        url = *found;
        started_at = core::epoch_seconds();
      }
      tunnel_log()->info("[tunnel] ✅ public URL: {}", *found);
    }
  };
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read can end in mid-line: "ab\ncd" yields "ab" and keeps "cd" until the next chunk
    // completes it.
    while ((nl = pending.find('\n')) != std::string::npos) {
      on_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // The last line may come without a newline.
  if (!pending.empty()) on_line(pending);
  ::close(fds[0]);

  // Wait for the exit without reaping, so that `stop` never signals a
  // process group whose id could already be reused; reap after clearing.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    std::lock_guard g(mu);
    pid = 0;
    url.reset();
    reaped.notify_all();
  }
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is logged as a negative number, so SIGTERM (15) gives -15.
  int exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  tunnel_log()->warn("[tunnel] cloudflared exited rc={}", exit_code);
}

// A failed spawn is retried just like a normal exit.
void Tunnel::Impl::supervise(int port) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstWait);
  auto sleep = options.sleep ? options.sleep : core::real_sleep();
  while (true) {
    {
      std::lock_guard g(mu);
      // The flag is tested and `supervisor_alive` cleared under one lock. A concurrent `start`
      // therefore either clears the flag in time to keep this thread going, or finds it ended and
      // launches another.
      if (stop_flag || shutdown.cancelled()) {
        supervisor_alive = false;
        return;
      }
    }
    try {
      run_once(port);
    } catch (const std::exception& e) {
      {
        std::lock_guard g(mu);
        last_error = e.what();
      }
      tunnel_log()->error("[tunnel] spawn 异常: {}", e.what());
    }
    {
      std::lock_guard g(mu);
      if (stop_flag || shutdown.cancelled()) {
        supervisor_alive = false;
        return;
      }
    }
    tunnel_log()->info("[tunnel] cloudflared 退出，{}s 后重试",
                       std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    try {
      // Only `shutdown` is passed in, so `stop` does not cut this wait short; the flag is seen at
      // the top of the loop.
      sleep(wait, shutdown);
    } catch (const core::Cancelled&) {
      std::lock_guard g(mu);
      supervisor_alive = false;
      return;
    }
    // Gives waits of 2, 4, 8, 16, 32, then 60 s, since 64 is capped. A long run does not reset it;
    // a new supervisor begins at 2 s again.
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait));
  }
}

void Tunnel::Impl::end_process(std::unique_lock<std::mutex>& lock) {
  const pid_t target = pid;
  if (target == 0) return;
  ::kill(-target, SIGTERM);
  // The wait releases `mu`, which `run_once` needs to clear `pid` and notify.
  if (!reaped.wait_for(lock, kTerminateGrace, [&] { return pid != target; })) {
    ::kill(-target, SIGKILL);
  }
}

Tunnel::Tunnel(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Tunnel::~Tunnel() {
  // Cancelled before `stop`, so that a supervisor in its back-off wakes and the join below does
  // not last up to a minute.
  impl_->shutdown.cancel();
  stop();
  std::thread t;
  {
    std::lock_guard g(impl_->mu);
    // Moved out so that the join happens without `mu`, which the supervisor must take in order to
    // end.
    t = std::move(impl_->supervisor);
  }
  if (t.joinable()) t.join();
}

bool Tunnel::is_available() { return impl_->find_binary().has_value(); }

Status Tunnel::get_status() {
  // Called before locking because `find_binary` locks the same non-recursive mutex.
  bool available = is_available();
  std::lock_guard g(impl_->mu);
  return impl_->status_locked(available);
}

Status Tunnel::start(int local_port) {
  if (!is_available()) {
    {
      std::lock_guard g(impl_->mu);
      impl_->last_error = kNotInstalled;
    }
    tunnel_log()->warn("[tunnel] {}", kNotInstalled);
    return get_status();
  }
  std::thread finished;
  {
    std::lock_guard g(impl_->mu);
    // Cleared even when a supervisor is alive: one still waiting after `stop` then carries on with
    // its old port.
    impl_->stop_flag = false;
    if (!impl_->supervisor_alive) {
      // An ended thread is still joinable, and assigning over a joinable `std::thread` terminates
      // the process.
      finished = std::move(impl_->supervisor);
      impl_->supervisor_alive = true;
      // The raw pointer stays valid because the destructor joins this thread before it gives up
      // `impl_`.
      impl_->supervisor =
          context::spawn([impl = impl_.get(), local_port] { impl->supervise(local_port); });
    }
  }
  // A supervisor that has ended is joined outside the lock.
  if (finished.joinable()) finished.join();
  return get_status();
}

void Tunnel::stop() {
  std::unique_lock lock(impl_->mu);
  impl_->stop_flag = true;
  impl_->end_process(lock);
  impl_->url.reset();
}

Tunnel& default_tunnel() {
  // Never destroyed: the supervisor lives as long as the process; at exit
  // the program is stopped once.
  static Tunnel* tunnel = [] {
    auto* t = new Tunnel();
    std::atexit([] { default_tunnel().stop(); });
    return t;
  }();
  return *tunnel;
}

}  // namespace korvana::webapp::tunnel
