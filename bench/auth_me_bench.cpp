// The shipped cloud server's CPU per request of its cheap account reads,
// driven from outside over loopback (a plain timing program). It starts
// the build's own server program (ai-korvana beside this program's
// folder) in remote mode on its own temporary data root and HOME, with a
// company, its administrator and one agent token seeded the way the load
// scripts seed them, on a free loopback port. Then it sends, side by side
// round after round, over many keep-alive connections:
//   n  GET /api/auth/me without a credential (the refusal, 401)
//   r  GET /api/auth/me with a token whose signature fails (401)
//   s  GET /api/auth/me signed in (200)
//   a  GET /api/auth/agent-tokens signed in (200, the list a page polls)
// and takes the server's CPU of each window from /proc/<pid>/stat (the
// whole process: threads that ended included). Each figure is the median
// over the rounds, with the ratio to the refusal's.
//
//   auth_me_bench [requests_per_round] [rounds] [connections] [kinds]
// `kinds` picks some by their letters ("nsa"; default all). The server
// gets HTTP_IO_THREADS from this program's environment (default 4).
//
// Exits 1 when the server does not start or any answer is not the
// expected one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_company.hpp"
#include "bench/bench_size.hpp"
#include "src/auth/agent_tokens.hpp"
#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/base64.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace fs = std::filesystem;

namespace {

// --- the load

// One keep-alive connection to 127.0.0.1:`port`; -1 when it cannot connect.
int me_bench_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one answer with a Content-Length body; its
// status, or -1 on a broken connection.
int me_bench_round_trip(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return -1;
  buf.clear();
  char chunk[4096];
  size_t header_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (header_end != std::string::npos && buf.size() >= need) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      size_t length = 0;
      size_t at = buf.find("ontent-Length:");
      if (at == std::string::npos) at = buf.find("ontent-length:");
      if (at != std::string::npos && at < header_end)
        length = std::strtoul(buf.c_str() + at + 14, nullptr, 10);
      need = header_end + 4 + length;
    }
  }
  if (buf.size() < 12) return -1;
  return std::atoi(buf.c_str() + 9);
}

// --- the server

// The server program of this build: ai-korvana in the folder above this
// program's own.
fs::path me_bench_server_program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "ai-korvana";
}

// A loopback port nobody listens on now.
int me_bench_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The process's CPU so far (user + system, threads that ended included), in
// seconds, from /proc/<pid>/stat; negative when it cannot be read.
double me_bench_process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long long utime = -1, stime = -1;
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at == 14) utime = std::atoll(field.c_str());
    if (at == 15) stime = std::atoll(field.c_str());
  }
  if (utime < 0 || stime < 0) return -1;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The running server; stopped (TERM, then KILL) when it goes.
struct ServerProcess {
  pid_t pid = -1;
  ~ServerProcess() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts `program` with this process's environment, its output to `log`.
pid_t me_bench_spawn(const fs::path& program, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  FILE* out = std::fopen(log.c_str(), "w");
  if (out) {
    ::dup2(fileno(out), 1);
    ::dup2(fileno(out), 2);
  }
  ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// Waits (bounded) until the server answers a refusal; false when it died or
// never answered.
bool me_bench_wait_ready(pid_t pid, int port) {
  const std::string probe = "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    int fd = me_bench_connect(port);
    if (fd >= 0) {
      std::string buf;
      const int status = me_bench_round_trip(fd, probe, buf);
      ::close(fd);
      if (status == 401) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// --- the measurement

struct Window {
  double cpu_us = 0;  // the server's CPU per request
  double p50_us = 0, p99_us = 0;
  bool answered_as_expected = true;
};

Window me_bench_window(pid_t server, int port, const std::string& request, int expect,
                       int connections, int requests) {
  const int per_connection = std::max(1, requests / connections);
  std::atomic<int> wrong{0};
  std::vector<std::vector<float>> latencies(static_cast<size_t>(connections));
  const double before = me_bench_process_cpu(server);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      std::vector<float>& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(per_connection));
      int fd = me_bench_connect(port);
      std::string buf;
      for (int i = 0; i < per_connection; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        int status = fd < 0 ? -1 : me_bench_round_trip(fd, request, buf);
        mine.push_back(std::chrono::duration<float, std::micro>(
                           std::chrono::steady_clock::now() - t0)
                           .count());
        if (status != expect) {
          if (wrong.fetch_add(1) == 0)
            std::fprintf(stderr, "expected %d, got %d: %.200s\n", expect, status, buf.c_str());
          if (status < 0) break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : threads) t.join();
  const double after = me_bench_process_cpu(server);
  std::vector<float> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Window w;
  const double n = double(per_connection) * connections;
  w.cpu_us = (after - before) * 1e6 / n;
  if (!all.empty()) {
    w.p50_us = all[all.size() / 2];
    w.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  w.answered_as_expected = wrong.load() == 0 && before >= 0 && after >= 0;
  return w;
}

double me_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The company, its administrator and one agent token in the database the
// server will open; the administrator's access token.
std::string me_bench_seed() {
  namespace storage = korvana::storage;
  const char* tenant = "bench";
  korvana::config::reload_for_tests();
  korvana::auth::reset_credentials_for_tests();
  korvana::domains::hr::product::install_hr_product();
  storage::init_db();
  storage::db().transaction(
      [&](storage::Connection& c) { korvana::bench::seed_bench_company(c, tenant); });
  const korvana::auth::AgentToken agent = korvana::auth::generate_agent_token();
  korvana::auth::insert_agent_token(tenant, 900, "desk", agent.token_hash, agent.display_prefix);
  std::string token = korvana::auth::issue_access_token(900, tenant, "admin", "");
  storage::close_databases();
  return token;
}

std::string me_bench_tail(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

int main(int argc, char** argv) {
  using korvana::bench::bench_size;
  const int requests = argc > 1 ? std::atoi(argv[1]) : bench_size(40000, 200);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : bench_size(5, 1);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
  const std::string picked = argc > 4 ? argv[4] : "nrsa";
  if (requests <= 0 || rounds <= 0 || connections <= 0) {
    std::printf("usage: auth_me_bench [requests_per_round] [rounds] [connections] [kinds]\n");
    return 1;
  }

  const fs::path program = me_bench_server_program();
  if (!fs::exists(program)) {
    std::printf("FAILED: the server program %s is missing (build target ai-korvana)\n",
                program.c_str());
    return 1;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("korvana_auth_me_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home" / ".ai-korvana");
  fs::create_directories(dir / "data");
  const int port = me_bench_free_port();
  if (port <= 0) {
    std::printf("FAILED: no free loopback port\n");
    return 1;
  }
  namespace env = korvana::env;
  // This process's environment is the server's: its own root and HOME,
  // remote mode, a fixed signing key, loopback only, no scheduler.
  env::set("HOME", (dir / "home").string());
  env::set("USER_DATA_ROOT", (dir / "data").string());
  env::unset("DB_PATH");
  env::set("DEPLOY_MODE", "remote");
  env::set("JWT_SECRET", "auth-me-bench-secret-auth-me-bench-secret");
  env::set("APP_MASTER_KEY", korvana::core::base64_encode(korvana::auth::random_bytes(32)));
  env::set("WEB_HOST", "127.0.0.1");
  env::set("WEB_PORT", std::to_string(port));
  env::set("TUNNEL_ENABLED", "false");
  env::set("AUTO_START_SCHEDULER", "false");
  const std::string io_threads = env::get_or("HTTP_IO_THREADS", "4");
  env::set("HTTP_IO_THREADS", io_threads);

  const std::string token = me_bench_seed();
  // The same token with one signature character changed: one inside the
  // signature, as the last one also holds padding bits.
  std::string forged = token;
  char& flipped = forged[forged.size() - 10];
  flipped = flipped == 'A' ? 'B' : 'A';

  ServerProcess server;
  server.pid = me_bench_spawn(program, dir / "server.log");
  if (server.pid < 0 || !me_bench_wait_ready(server.pid, port)) {
    std::printf("FAILED: the server did not answer on 127.0.0.1:%d\n%s\n", port,
                me_bench_tail(dir / "server.log").c_str());
    server.stop();
    fs::remove_all(dir);
    return 1;
  }

  auto request = [](const char* path, const std::string& authorization) {
    std::string r = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
    return r + "\r\n";
  };
  struct Kind {
    char letter;
    const char* name;
    std::string request;
    int expect;
    std::vector<double> cpu, p50, p99;
  };
  std::vector<Kind> kinds = {
      {'n', "/me no credential (401)", request("/api/auth/me", ""), 401, {}, {}, {}},
      {'r', "/me refused token (401)", request("/api/auth/me", "Bearer " + forged), 401, {}, {}, {}},
      {'s', "/me signed in (200)", request("/api/auth/me", "Bearer " + token), 200, {}, {}, {}},
      {'a', "/agent-tokens (200)", request("/api/auth/agent-tokens", "Bearer " + token), 200,
       {}, {}, {}},
  };
  std::erase_if(kinds, [&](const Kind& k) { return picked.find(k.letter) == std::string::npos; });
  if (kinds.empty()) {
    std::printf("no kind picked: use the letters n, r, s, a\n");
    return 1;
  }
  bool all_expected = true;
  // A warm-up per kind: every connection's thread has its database
  // connection and caches before the counted rounds.
  for (Kind& k : kinds)
    all_expected &= me_bench_window(server.pid, port, k.request, k.expect, connections,
                                    std::min(requests, 20 * connections))
                        .answered_as_expected;
  for (int r = 0; r < rounds; ++r)
    for (Kind& k : kinds) {
      Window w = me_bench_window(server.pid, port, k.request, k.expect, connections, requests);
      all_expected &= w.answered_as_expected;
      k.cpu.push_back(w.cpu_us);
      k.p50.push_back(w.p50_us);
      k.p99.push_back(w.p99_us);
    }
  server.stop();

  const double refusal = kinds[0].letter == 'n' ? me_bench_median(kinds[0].cpu) : 0;
  std::printf(
      "GET /api/auth/*, the shipped server (%s I/O threads), %d requests per round over %d "
      "connections, %d rounds (medians)\n",
      io_threads.c_str(), requests, connections, rounds);
  std::printf("%-26s %14s %10s %10s %12s\n", "kind", "CPU us/request", "p50 us", "p99 us",
              "x refusal");
  for (const Kind& k : kinds) {
    const double cpu = me_bench_median(k.cpu);
    std::printf("%-26s %14.1f %10.0f %10.0f %12.2f\n", k.name, cpu, me_bench_median(k.p50),
                me_bench_median(k.p99), refusal > 0 ? cpu / refusal : 0.0);
  }
  fs::remove_all(dir);
  if (!all_expected) {
    std::printf("FAILED: an answer was not the expected status; these are not timings\n");
    return 1;
  }
  return 0;
}
