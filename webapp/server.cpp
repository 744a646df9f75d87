#include "webapp/server.hpp"

#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/batch_queue.hpp"
#include "src/ai/llm_client.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/client_address.hpp"
#include "src/auth/sms.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/child_descriptors.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/startup_pages.hpp"
#include "src/core/text.hpp"
#include "src/storage/db.hpp"
#include "webapp/app.hpp"
#include "webapp/routers/exam_api.hpp"
#include "webapp/routers/exam_public_api.hpp"
#include "webapp/startup_hooks.hpp"
#include "webapp/tunnel.hpp"

extern char** environ;

namespace korvana::webapp {
namespace {

constexpr size_t kBannerWidth = 46;

// Terminal columns of UTF-8 text: East Asian wide characters take two.
size_t display_width(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > 1 && i + n <= s.size()) {
      cp = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
    i += n;
  }
  return width;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Opens `url` in the default browser after `delay`, from a detached
// thread; failures are ignored.
void open_browser_delayed(const std::string& url, std::chrono::milliseconds delay) {
  context::spawn([url, delay] {
    core::sleep_for(delay);
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::string prog = opener, arg = url;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    core::add_close_inherited(&actions);
    if (::posix_spawnp(&pid, opener, &actions, nullptr, argv, environ) == 0) {
      ::waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
  }).detach();
}

void wait_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

// A second SIGINT or SIGTERM while the orderly stop runs ends the process
// at once.
void end_on_second_signal() {
  std::thread([] {
    wait_for_signal();
    core::print_line("[server] 再次收到停止信号，立即退出");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::_Exit(0);
  }).detach();
}

// The orderly stop: no new connection is accepted, the requests in flight
// are answered (or closed after the grace), the shutdown hooks run, a
// running tunnel ends and the database is closed. The daemon threads are
// not waited for: they end with the process. A handler still busy after
// the grace and a short wait is not waited for either: the hooks run, and
// the database stays open under it (its journal keeps the file whole);
// answers false then, and the caller ends the process.
bool stop_serving(http::Server& server, const HookServices& services, bool tunnel_on) {
  const bool ended = server.stop();
  if (!ended)
    core::logger("src.webapp.server")
        ->warn("[server] a request still running after the grace is left behind");
  run_shutdown_hooks(services);
  if (tunnel_on) {
    try {
      tunnel::default_tunnel().stop();
    } catch (...) {
      // Like the shutdown hooks: a failure does not hold up the stop.
    }
  }
  if (!ended) return false;
  try {
    storage::close_databases();
  } catch (...) {
    // The process ends next; the journal keeps the files whole.
  }
  return true;
}

}  // namespace

ServeAddress serve_address() {
  ServeAddress a;
  a.host = env::get_or("WEB_HOST", "0.0.0.0");
  std::string raw = env::get_or("WEB_PORT", "8765");
  auto port = core::parse_int(core::trim(raw));
  if (!port || *port < 0 || *port > 65535) {
    throw std::invalid_argument("WEB_PORT is not a port number: " + raw);
  }
  a.port = static_cast<uint16_t>(*port);
  a.local_url = "http://127.0.0.1:" + std::to_string(a.port);
  return a;
}

std::optional<std::string> public_mock_sms_refusal(bool remote, const std::string& host) {
  if (!remote || !auth::is_mock_mode() || auth::is_loopback_host(host)) return std::nullopt;
  if (env::flag("SMS_MOCK_ALLOW_PUBLIC", false)) return std::nullopt;
  return "[server] 拒绝启动：SMS_MOCK 开启时登录验证码不发短信，任何人都能以他人手机号登录，"
         "而 WEB_HOST=" + host + " 不是本机回环地址。请配置短信服务并设 SMS_MOCK=false，"
         "或把 WEB_HOST 设为 127.0.0.1；确需如此时设 SMS_MOCK_ALLOW_PUBLIC=true。";
}

std::string cloud_web_url() {
  return env::get_nonempty("CLOUD_WEB_URL",
                           env::get_nonempty("CLOUD_WEB_ORIGIN", kDefaultCloudWebOrigin));
}

std::string banner(const std::string& local_url, const std::string& cloud_url) {
  const std::vector<std::string> lines = {
      "AI Korvana - 本机后台进程",
      "日常监控/操作: " + cloud_url,
      "本机仅在配置时访问: " + local_url,
      "· BOSS 账号扫码：" + local_url + "/console",
      "· 首次装机/激活：" + local_url + "/setup",
      "关闭：此窗口 Ctrl+C",
  };
  std::string out = "\n╔" + repeat("═", kBannerWidth) + "╗\n";
  for (const std::string& line : lines) {
    std::string body = "  " + line;
    size_t w = display_width(body);
    out += "║" + body + std::string(w < kBannerWidth ? kBannerWidth - w : 0, ' ') + "║\n";
  }
  out += "╚" + repeat("═", kBannerWidth) + "╝\n";
  return out;
}

namespace {

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What the threads of one idle release gave back, and the CPU they spent.
struct IdleReleaseTally {
  std::atomic<int64_t> cpu_ns{0};
};
IdleReleaseTally& idle_release_tally() {
  static auto* tally = new IdleReleaseTally();  // server threads may outlive statics
  return *tally;
}

}  // namespace

void set_idle_release(http::ServerOptions& options) {
  // Each server thread, once per quiet spell: the free end of its heap.
  options.idle_thread_release = [] {
    const int64_t start = thread_cpu_ns();
    core::release_thread_heap_end();
    idle_release_tally().cpu_ns += thread_cpu_ns() - start;
  };
  // Then the page caches of the database connections (they stay open, so
  // the next request parses no schema and rebuilds no log index), but the
  // last pages of the one the next request takes. Then a
  // library opened on first use since the last spell (the crypto library
  // at the first signed-in request, the HTTP client's at the first outside
  // call) leaves the page tables, once: its own set-up ran most of what it
  // brought in; with it go the symbol tables its binding read. Then the
  // free heap, when the caches or a load or background work since the last
  // release have left half a megabyte or more. The release reports what it
  // gave back beside what it cost.
  options.idle_release = [] {
    const int64_t start = thread_cpu_ns();
    const int64_t cache_kb = storage::release_connection_caches(true) / 1024;
    const long code_kb = core::drop_new_code_pages();
    if (code_kb > 0)
      core::logger("src.webapp.server")
          ->info("[server] 交还新载入库的代码页及符号表 {} KB", code_kb);
    const long kb = core::release_unused_pages_grown_by(cache_kb >= 512 ? 0 : 512);
    IdleReleaseTally& tally = idle_release_tally();
    const int64_t cpu_us = (tally.cpu_ns.exchange(0) + thread_cpu_ns() - start) / 1000;
    const auto level = kb > 0 || cache_kb > 0 ? spdlog::level::info : spdlog::level::debug;
    core::logger("src.webapp.server")
        ->log(level, "[server] 空闲交还：页缓存 {} KB，堆 {} KB，耗 CPU {} µs", cache_kb, kb,
              cpu_us);
  };
}

int run_main(const MainOptions& options) {
  // The address is read once the settings files are loaded, so WEB_HOST
  // and WEB_PORT from config.env or the project .env count.
  Shell shell = load_shell();
  ServeAddress address;
  try {
    address = serve_address();
  } catch (const std::exception& e) {
    core::print_line(std::string("[server] ") + e.what());
    return 2;
  }
  if (auto refusal = public_mock_sms_refusal(shell.remote, address.host)) {
    core::print_line(*refusal);
    return 2;
  }
  if (auto refusal = auth::trusted_proxies_refusal()) {
    core::print_line(*refusal);
    return 2;
  }
  if (shell.remote) {
    // The server-side agent reads these at every run; a malformed value
    // would silently stop every run, so the server refuses to start.
    if (auto error = agent_service::check_agent_settings()) {
      core::print_line(*error);
      return 2;
    }
  }

  const bool tunnel_on = env::flag("TUNNEL_ENABLED", true);
  if (tunnel_on) {
    try {
      tunnel::default_tunnel().start(address.port);
    } catch (const std::exception& e) {
      core::print_line(std::string("[tunnel] 启动失败（不致命，仍可走局域网）: ") + e.what());
    }
  }
  core::print_line(banner(address.local_url, cloud_web_url()));
  if (env::get_or("WEB_OPEN_BROWSER") == "1" || options.packaged) {
    open_browser_delayed(address.local_url, std::chrono::milliseconds(1500));
  }

  HookServices services = default_hook_services();
  run_startup_hooks(startup_hooks(services), shell.remote);
  // The runs the clients' batches queued before a restart are worked again.
  if (shell.remote) agent_service::resume_batch_queue();

  core::set_logger_level("src.http.server", spdlog::level::warn);
  http::ServerOptions server_options = http::ServerOptions::from_env();
  server_options.host = address.host;
  server_options.port = address.port;
  if (options.idle_after.count() > 0) server_options.idle_after = options.idle_after;
  if (shell.remote) {
    // Slow-route threads are shared between companies like the model.
    server_options.share_key = auth::capacity_share_key;
    server_options.several_companies = [] { return ai::companies_served() > 1; };
  }
  set_idle_release(server_options);
  http::Server server(*shell.app, server_options);
  try {
    server.start();
  } catch (const std::exception& e) {
    core::print_line(std::string("[server] 无法监听 ") + address.host + ":" +
                     std::to_string(address.port) + ": " + e.what());
    return 1;
  }
  // Listening: the hand-ins' follow-up work a stop left unrun goes back on
  // the shared queues, whose workers run it beside the requests.
  if (shell.remote) {
    try {
      resume_exam_follow_ups(default_exam_after_response(), exam_follow_ups());
    } catch (const std::exception& e) {
      core::print_line(std::string("[exam] 未完成的后续工作未能重新排队（不致命）: ") + e.what());
    }
  }
  // What start-up alone used goes back before the server waits for work:
  // the database connections' page caches and prepared statements (what
  // the migration read and ran; the connection stays open for the first
  // requests) and then the pages.
  storage::release_connection_caches();
  storage::forget_cached_statements();
  const long released_kb = core::release_unused_pages();
  core::logger("src.webapp.server")->info("[server] 启动后交还常驻内存 {} KB", released_kb);
  if (options.on_ready) options.on_ready(server);
  // Work over stored rows starts only now, beside the serving.
  run_after_listen_hooks(services, shell.remote);
  // Start-up is over: the code and constants of the program and its
  // libraries leave this process's page tables, once. What serving runs
  // comes back from the page cache at its first use; what only start-up
  // ran stops counting.
  {
    const int64_t start = thread_cpu_ns();
    const long code_kb = core::drop_new_code_pages();
    core::logger("src.webapp.server")
        ->info("[server] 启动后交还程序与库的代码页 {} KB，耗 CPU {} µs", code_kb,
               (thread_cpu_ns() - start) / 1000);
  }
  if (options.wait_for_stop) {
    options.wait_for_stop();
  } else {
    wait_for_signal();
    end_on_second_signal();
  }
  if (!stop_serving(server, services, tunnel_on) && !options.wait_for_stop) {
    // A worker still runs: returning would destroy what it uses.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

int main(int argc, char** argv) {
  // Run by the build: writes the empty schema new data roots start from.
  if (argc == 3 && std::string_view(argv[1]) == "--write-schema-template")
    return write_schema_template(argv[2]);
  // SIGINT and SIGTERM are taken by sigwait; threads started from here on
  // inherit the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return run_main(MainOptions{});
}

}  // namespace korvana::webapp
