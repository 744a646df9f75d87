#include "src/browser/trace/trace_runner.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/browser/trace/page_recorder.hpp"
#include "src/config/config.hpp"
#include "src/core/base64.hpp"
#include "src/core/cancel.hpp"
#include "src/core/child_descriptors.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/trace/trace_store.hpp"

namespace korvana::browser {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::shared_ptr<spdlog::logger> trace_runner_log() {
  static auto l = core::logger("src.browser.trace.trace_runner");
  return l;
}

std::string trace_runner_session_or_empty(const std::string& note, const char* fallback) {
  return trace::trace_store().start_session(note.empty() ? fallback : note);
}

void trace_runner_end_session(const std::string& sid) {
  try {
    trace::trace_store().end_session(sid);
  } catch (const std::exception& e) {
    trace_runner_log()->warn("[proxy] end_session 失败: {}", e.what());
  }
}

Json trace_runner_stats(const std::optional<std::string>& sid) {
  if (!sid) return nullptr;
  try {
    return trace::trace_store().session_stats(*sid);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- Page backend -----------------------------------------------------------

std::mutex trace_runner_source_mu;
TracePageSource trace_runner_source;  // trace_runner_source_mu
std::atomic<int64_t> trace_runner_start_grace_ms{800};

cdp::Page trace_runner_default_page() {
  auto session = session_pool().get_for_account(std::nullopt);
  auto lease = session->acquire("trace_recorder");
  return lease.page();
}

struct CdpBackend {
  std::recursive_mutex mu;
  std::optional<std::string> sid;
  int64_t started_at_ms = 0;

  Json status() {
    std::lock_guard lock(mu);
    bool running = sid.has_value() && trace_recorder().active();
    return Json{{"running", running},
                {"backend", "cdp"},
                {"session_id", sid ? Json(*sid) : Json(nullptr)},
                {"started_at_ms", running ? started_at_ms : 0},
                {"port", 0},
                {"stdout_log", nullptr},
                {"stats", trace_runner_stats(sid)}};
  }

  Json start(const std::string& note) {
    std::string my_sid;
    bool reattach = false;
    {
      std::lock_guard lock(mu);
      if (sid && trace_recorder().active()) {
        trace_runner_log()->info("[runner.cdp] 已在跑，noop");
        return status();
      }
      if (sid) {
        // The session replaced its page (tab closed, Chrome restarted): the
        // recorder follows it into the same trace session.
        trace_runner_log()->info("[runner.cdp] 页面已关闭，重新 attach, session={}", *sid);
        my_sid = *sid;
        reattach = true;
      } else {
        my_sid = trace_runner_session_or_empty(note, "cdp-start");
        sid = my_sid;
        started_at_ms = trace::now_ms();
      }
    }
    TracePageSource source;
    {
      std::lock_guard lock(trace_runner_source_mu);
      source = trace_runner_source;
    }
    if (!source) source = trace_runner_default_page;
    // The attach runs on a thread of its own so that a hung browser can't
    // hold the caller beyond the limit.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> fut = done->get_future();
    std::thread([done, source, my_sid] {
      try {
        cdp::Page page = source();
        trace_recorder().attach(page, my_sid);
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    }).detach();
    std::string failure;
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      failure = "TimeoutError()";
    } else {
      try {
        fut.get();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      trace_runner_log()->error("[runner.cdp] attach 失败: {}", failure);
      if (!reattach) {
        std::lock_guard lock(mu);
        trace_runner_end_session(my_sid);
        if (sid == my_sid) {
          sid.reset();
          started_at_ms = 0;
        }
      }
      throw TraceRunnerError("CDP attach 失败: " + failure);
    }
    return status();
  }

  Json stop(double timeout_s) {
    std::optional<std::string> held;
    {
      std::lock_guard lock(mu);
      held = sid;
    }
    if (!held) return Json{{"running", false}, {"session_id", nullptr}, {"stopped", false}};
    auto fut = std::async(std::launch::async, [] { trace_recorder().detach(); });
    try {
      if (fut.wait_for(milliseconds(static_cast<int64_t>(timeout_s * 1000))) !=
          std::future_status::ready)
        trace_runner_log()->warn("[runner.cdp] detach 失败（不致命）: timeout");
      else
        fut.get();
    } catch (const std::exception& e) {
      trace_runner_log()->warn("[runner.cdp] detach 失败（不致命）: {}", e.what());
    }
    {
      std::lock_guard lock(mu);
      trace_runner_end_session(*held);
      sid.reset();
      started_at_ms = 0;
    }
    trace_runner_log()->info("[runner.cdp] stopped, session={}", *held);
    return Json{{"running", false}, {"session_id", *held}, {"stopped", true}};
  }
};

CdpBackend& trace_runner_cdp() {
  static auto* b = new CdpBackend();
  return *b;
}

// ---- Proxy backend ----------------------------------------------------------

// Waits up to `timeout` for the child to end; its exit code, or nothing.
std::optional<int> trace_runner_wait(pid_t pid, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    core::sleep_for(milliseconds(20));
  }
}

// Starts `argv` in a new process session with `envp`, working folder `cwd`
// and standard output and error on `out_fd` (-1: /dev/null).
pid_t trace_runner_spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                         const fs::path& cwd, int out_fd) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envp) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::string dir = cwd.string();
  int devnull = out_fd >= 0 ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    if (devnull >= 0) ::close(devnull);
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::setsid();
    int o = out_fd >= 0 ? out_fd : devnull;
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    core::close_inherited_from(3);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  return pid;
}

std::vector<std::string> trace_runner_child_env(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  auto vars = env::snapshot();
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void trace_runner_signal_group(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

struct MitmBackend {
  std::recursive_mutex mu;
  pid_t pid = -1;
  std::optional<int> exit_code;  // set once reaped
  std::optional<std::string> sid;
  int64_t started_at_ms = 0;
  int port = 0;
  std::optional<std::string> log_path;

  bool alive() {
    if (pid <= 0) return false;
    if (exit_code) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    exit_code = r == pid ? (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) : -1;
    return false;
  }

  void clear() {
    pid = -1;
    exit_code.reset();
    sid.reset();
    started_at_ms = 0;
    port = 0;
    log_path.reset();
  }

  Json status() {
    std::lock_guard lock(mu);
    const bool running = alive();
    return Json{{"running", running},
                {"backend", "mitm"},
                {"session_id", sid ? Json(*sid) : Json(nullptr)},
                {"started_at_ms", running ? started_at_ms : 0},
                {"port", running ? port : 0},
                {"stdout_log", log_path ? Json(*log_path) : Json(nullptr)},
                {"stats", trace_runner_stats(sid)}};
  }

  Json start(const TraceStartOptions& opts) {
    std::lock_guard lock(mu);
    if (alive()) {
      trace_runner_log()->info("[proxy] 已在跑，跳过 start");
      return status();
    }
    if (pid > 0) {
      if (sid) trace_runner_end_session(*sid);
      clear();
    }
    auto& store = trace::trace_store();
    const std::string new_sid = trace_runner_session_or_empty(opts.note, "manual-start");
    const fs::path log_dir = store.root() / "_runner_logs";
    fs::path mitmdump;
    std::vector<std::string> argv;
    int log_fd = -1;
    const fs::path log_file = log_dir / (new_sid + ".log");
    try {
      mitmdump = find_mitmdump();
    } catch (const TraceRunnerError&) {
      trace_runner_end_session(new_sid);
      throw;
    }
    const fs::path app_root = config::find_project_root();
    argv = {mitmdump.string(), "--listen-host", opts.listen_host, "--listen-port",
            std::to_string(opts.port), "-s", (app_root / "src/proxy/boss_addon.py").string(),
            "--set", "save_stream_file=", "--set", "termlog_verbosity=warn", "--set",
            "console_eventlog_verbosity=warn"};
    pid_t child = -1;
    try {
      fs::create_directories(log_dir);
      log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (log_fd < 0) throw std::system_error(errno, std::generic_category(), log_file.string());
      trace_runner_log()->info("[proxy] spawning mitmdump → {} (sid={}, port={}, log={})",
                               core::join(argv, " "), new_sid, opts.port, log_file.string());
      child = trace_runner_spawn(argv,
                                 trace_runner_child_env({{"BOSS_TRACE_SESSION_ID", new_sid},
                                                         {"BOSS_TRACE_ROOT", store.root().string()},
                                                         {"BOSS_TRACE_SITE_DOMAIN", site_domain()}}),
                                 app_root, log_fd);
      ::close(log_fd);
    } catch (const std::exception& e) {
      if (log_fd >= 0) ::close(log_fd);
      trace_runner_log()->error("[proxy] mitmdump 启动失败: {}", e.what());
      trace_runner_end_session(new_sid);
      throw;
    }
    pid = child;
    sid = new_sid;
    started_at_ms = trace::now_ms();
    port = opts.port;
    log_path = log_file.string();
    // A proxy that ends within the grace failed to start; the wait ends as
    // soon as it has.
    const auto grace_end =
        std::chrono::steady_clock::now() + milliseconds(trace_runner_start_grace_ms.load());
    while (alive() && std::chrono::steady_clock::now() < grace_end) core::sleep_for(milliseconds(20));
    if (!alive()) {
      const std::string code = std::to_string(exit_code.value_or(-1));
      trace_runner_log()->error("[proxy] mitmdump 启动后立刻退出，返回码={}, 看 {}", code,
                                log_file.string());
      trace_runner_end_session(new_sid);
      clear();
      throw TraceRunnerError("mitmdump 启动失败（退出码 " + code + "），日志: " + log_file.string());
    }
    Json st = status();
    st.erase("backend");
    return st;
  }

  Json stop(double timeout_s) {
    std::lock_guard lock(mu);
    if (pid <= 0) return Json{{"running", false}, {"session_id", nullptr}, {"stopped", false}};
    const Json ended = sid ? Json(*sid) : Json(nullptr);
    if (!alive()) {
      if (sid) trace_runner_end_session(*sid);
      clear();
      return Json{{"running", false}, {"session_id", ended}, {"stopped", true}};
    }
    if (::kill(-pid, SIGTERM) != 0)
      trace_runner_log()->warn("[proxy] terminate 失败: {}", std::strerror(errno));
    auto code = trace_runner_wait(pid, milliseconds(static_cast<int64_t>(timeout_s * 1000)));
    if (!code) {
      trace_runner_log()->warn("[proxy] terminate 超时，强杀");
      trace_runner_signal_group(pid, SIGKILL);
      trace_runner_wait(pid, milliseconds(2000));
    }
    if (sid) trace_runner_end_session(*sid);
    trace_runner_log()->info("[proxy] stopped, session={}", sid.value_or(""));
    clear();
    return Json{{"running", false}, {"session_id", ended}, {"stopped", true}};
  }
};

MitmBackend& trace_runner_mitm() {
  static auto* b = new MitmBackend();
  return *b;
}

void trace_runner_exit_handler() {
  try {
    if (trace_backend() == "mitm") {
      if (trace_runner_mitm().status()["running"].get<bool>())
        trace_runner_log()->info("[proxy] webapp 退出，关 mitmdump");
      trace_runner_mitm().stop(2.0);
    } else {
      trace_runner_cdp().stop(2.0);
    }
  } catch (...) {
    trace_runner_log()->warn("[proxy] 退出时停止抓包失败（不致命）");
  }
}

// ---- CA ---------------------------------------------------------------------

fs::path trace_runner_home() { return fs::path(env::get_or("HOME", "/root")); }

std::string trace_runner_pin_of_der(const std::string& der) {
  return core::base64_encode(core::sha256(der));
}

std::optional<std::string> trace_runner_pin_openssl_api(const fs::path& cert) {
  FILE* f = std::fopen(cert.c_str(), "rb");
  if (!f) return std::nullopt;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  X509_free(x);
  if (len <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return trace_runner_pin_of_der(bytes);
}

// The same through the openssl command line, for keys the library can't read.
std::optional<std::string> trace_runner_pin_openssl_cli(const fs::path& cert) {
  int p1[2], p2[2];
  if (::pipe2(p1, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(p2, O_CLOEXEC) != 0) {
    ::close(p1[0]);
    ::close(p1[1]);
    return std::nullopt;
  }
  const std::string cert_s = cert.string();
  pid_t a = ::fork();
  if (a == 0) {
    ::dup2(p1[1], 1);
    core::close_inherited_from(3);
    ::execlp("openssl", "openssl", "x509", "-in", cert_s.c_str(), "-pubkey", "-noout", nullptr);
    ::_exit(127);
  }
  pid_t b = ::fork();
  if (b == 0) {
    ::dup2(p1[0], 0);
    ::dup2(p2[1], 1);
    core::close_inherited_from(3);
    ::execlp("openssl", "openssl", "pkey", "-pubin", "-outform", "der", nullptr);
    ::_exit(127);
  }
  ::close(p1[0]);
  ::close(p1[1]);
  ::close(p2[1]);
  std::string der;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p2[0], buf, sizeof buf)) > 0) der.append(buf, static_cast<size_t>(n));
  ::close(p2[0]);
  int sa = 0, sb = 0;
  if (a > 0) ::waitpid(a, &sa, 0);
  if (b > 0) ::waitpid(b, &sb, 0);
  if (a <= 0 || b <= 0 || !WIFEXITED(sb) || WEXITSTATUS(sb) != 0 || der.empty())
    return std::nullopt;
  return trace_runner_pin_of_der(der);
}

}  // namespace

std::string trace_backend() {
  return core::lower(core::trim(env::get_or("TRACE_BACKEND", "cdp"))) == "mitm" ? "mitm" : "cdp";
}

Json trace_runner_start(const TraceStartOptions& opts) {
  if (trace_backend() == "mitm") return trace_runner_mitm().start(opts);
  return trace_runner_cdp().start(opts.note);
}

Json trace_runner_stop(double timeout_s) {
  if (trace_backend() == "mitm") return trace_runner_mitm().stop(timeout_s);
  return trace_runner_cdp().stop(timeout_s);
}

bool trace_runner_is_running() { return trace_runner_status()["running"].get<bool>(); }

Json trace_runner_status() {
  if (trace_backend() == "mitm") return trace_runner_mitm().status();
  return trace_runner_cdp().status();
}

void trace_runner_install_atexit_hook() { std::atexit(trace_runner_exit_handler); }

void set_trace_page_source(TracePageSource source) {
  std::lock_guard lock(trace_runner_source_mu);
  trace_runner_source = std::move(source);
}

void set_trace_proxy_start_grace(std::chrono::milliseconds grace) {
  trace_runner_start_grace_ms = grace.count();
}

fs::path find_mitmdump() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "mitmdump";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  const std::string path = env::get_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const char* name : {"mitmdump", "mitmdump.exe"}) {
    for (const auto& dir : core::split(path, ":")) {
      if (dir.empty()) continue;
      const fs::path cand = fs::path(std::string(dir)) / name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
  }
  throw TraceRunnerError(
      "找不到 mitmdump 可执行文件；请先安装 mitmproxy（Debian: apt-get install mitmproxy），"
      "或把 mitmdump 放在程序旁边");
}

fs::path proxy_ca_path() { return trace_runner_home() / ".mitmproxy" / "mitmproxy-ca-cert.pem"; }

fs::path proxy_spki_path() { return trace_runner_home() / ".ai-korvana" / "proxy_spki.txt"; }

bool ensure_proxy_ca() {
  std::error_code ec;
  if (fs::exists(proxy_ca_path(), ec)) return true;
  try {
    trace_runner_log()->info("[ca] 生成 mitmproxy CA");
    const fs::path prog = find_mitmdump();
    pid_t pid = trace_runner_spawn({prog.string(), "--listen-host", "127.0.0.1", "--listen-port",
                                    "0", "--set", "save_stream_file="},
                                   trace_runner_child_env({}), fs::path(), -1);
    if (!trace_runner_wait(pid, milliseconds(2000))) {
      trace_runner_signal_group(pid, SIGTERM);
      if (!trace_runner_wait(pid, milliseconds(2000))) {
        trace_runner_signal_group(pid, SIGKILL);
        trace_runner_wait(pid, milliseconds(2000));
      }
    }
  } catch (const std::exception& e) {
    trace_runner_log()->warn("[ca] CA 生成尝试失败: {}", e.what());
  }
  return fs::exists(proxy_ca_path(), ec);
}

std::optional<std::string> compute_spki_sha256_b64(const std::optional<fs::path>& cert) {
  const fs::path path = cert ? *cert : proxy_ca_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    ensure_proxy_ca();
    if (!fs::exists(path, ec)) return std::nullopt;
  }
  if (auto pin = trace_runner_pin_openssl_api(path)) return pin;
  trace_runner_log()->warn("[ca] 读取 CA 公钥失败，改用 openssl 命令行");
  if (auto pin = trace_runner_pin_openssl_cli(path)) return pin;
  trace_runner_log()->warn("[ca] openssl 兜底也失败: {}", path.string());
  return std::nullopt;
}

std::optional<std::string> ensure_spki_file() {
  auto pin = compute_spki_sha256_b64();
  if (!pin) return std::nullopt;
  try {
    const fs::path file = proxy_spki_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *pin << "\n";
    trace_runner_log()->info("[ca] SPKI 写入 {}", file.string());
  } catch (const std::exception& e) {
    trace_runner_log()->warn("[ca] SPKI 写入失败: {}", e.what());
    return std::nullopt;
  }
  return pin;
}

std::optional<std::string> read_spki_file() {
  try {
    std::ifstream in(proxy_spki_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text(core::trim(buf.str()));
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json proxy_ca_status() {
  std::error_code ec;
  auto spki = read_spki_file();
  return Json{{"ca_exists", fs::exists(proxy_ca_path(), ec)},
              {"ca_path", proxy_ca_path().string()},
              {"spki_path", proxy_spki_path().string()},
              {"spki", spki ? Json(*spki) : Json(nullptr)}};
}

}  // namespace korvana::browser
