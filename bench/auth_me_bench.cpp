// The server's CPU per request of GET /api/auth/me on the whole remote
// application on loopback (a plain timing program), three ways side by
// side: without a credential (the refusal, the cheapest route), with a
// token whose signature fails (a refused token) and with a valid access
// token (the signed-in answer). The load comes from a child process of
// this program (keep-alive connections, one thread each), so the
// process's own CPU clock counts the server alone. The three kinds run
// in turn, round after round; each figure is the median over the rounds.
//
//   auth_me_bench [requests_per_round] [rounds] [connections] [kinds]
// `kinds` picks some of the three by their first letters ("ns": no
// credential and signed in; default all), for a profiler's run.
//
// Exits 1 when any answer is not the expected one (401, 401, 200).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_size.hpp"
#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "webapp/app.hpp"

namespace fs = std::filesystem;

namespace {

// --- the load (in the child process)

// One keep-alive connection to 127.0.0.1:`port`; -1 when it cannot connect.
int me_bench_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// The child: `connections` threads send `per_connection` requests each;
// exits 0 when every answer had status `expect`.
[[noreturn]] void me_bench_load(int port, const std::string& authorization, int expect,
                                int connections, int per_connection) {
  std::string request = "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&] {
      int fd = me_bench_connect(port);
      std::string buf;
      for (int i = 0; i < per_connection; ++i) {
        int status = fd < 0 ? -1 : me_bench_round_trip(fd, request, buf);
        if (status != expect) {
          if (wrong.fetch_add(1) == 0)
            std::fprintf(stderr, "expected %d, got %d: %.200s\n", expect, status, buf.c_str());
          if (status < 0) break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : threads) t.join();
  std::fflush(stderr);
  ::_exit(wrong.load() == 0 ? 0 : 1);
}

// --- the measurement (in the server's process)

struct Cost {
  double cpu_us = 0;        // the server process's CPU per request
  double switches = 0;      // its voluntary context switches per request
  bool answered_as_expected = true;
};

double me_bench_seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

Cost me_bench_run(int port, const std::string& authorization, int expect, int connections,
                  int requests) {
  const int per_connection = std::max(1, requests / connections);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  pid_t child = ::fork();
  if (child == 0) me_bench_load(port, authorization, expect, connections, per_connection);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::getrusage(RUSAGE_SELF, &after);
  const double n = double(per_connection) * connections;
  Cost c;
  c.cpu_us = (me_bench_seconds(after.ru_utime) - me_bench_seconds(before.ru_utime) +
              me_bench_seconds(after.ru_stime) - me_bench_seconds(before.ru_stime)) *
             1e6 / n;
  c.switches = double(after.ru_nvcsw - before.ru_nvcsw) / n;
  c.answered_as_expected = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

double me_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using korvana::bench::bench_size;
  const int requests = argc > 1 ? std::atoi(argv[1]) : bench_size(40000, 200);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : bench_size(5, 1);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 4;
  const std::string picked = argc > 4 ? argv[4] : "nrs";

  const fs::path dir =
      fs::temp_directory_path() / ("korvana_auth_me_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::env::set("DEPLOY_MODE", "remote");
  korvana::env::set("JWT_SECRET", "auth-me-bench-secret-auth-me-bench-secret");
  korvana::config::reload_for_tests();
  korvana::auth::reset_credentials_for_tests();
  korvana::storage::init_db();
  korvana::domains::hr::product::install_hr_product();
  korvana::storage::insert(korvana::storage::companies_table(),
                           {{"id", "bench"}, {"name", "Bench"}, {"slug", "bench"}});
  korvana::storage::insert(korvana::storage::users_table(), {{"id", 1},
                                                             {"company_id", "bench"},
                                                             {"password_hash", "x"},
                                                             {"role", "hr"},
                                                             {"phone", "13900000001"}});
  const std::string token = korvana::auth::issue_access_token(1, "bench", "hr", "");
  // The same token with one signature character changed.
  std::string forged = token;
  // A character inside the signature: the last one also holds padding
  // bits, and a change there may leave the signature's bytes as they were.
  char& flipped = forged[forged.size() - 10];
  flipped = flipped == 'A' ? 'B' : 'A';

  korvana::webapp::AppOptions options;
  options.remote = true;
  options.static_folder = fs::path(KORVANA_SOURCE_ROOT) / "webapp" / "static";
  options.identity = korvana::webapp::default_identity_source();
  auto app = korvana::webapp::build_app(options);
  korvana::http::ServerOptions server_options;
  server_options.io_threads = 2;
  server_options.workers = 8;
  korvana::http::Server server(*app, server_options);
  server.start();
  const int port = server.port();

  struct Kind {
    const char* name;
    std::string authorization;
    int expect;
    std::vector<double> cpu, switches;
  };
  std::vector<Kind> kinds = {{"no credential (401)", "", 401, {}, {}},
                             {"refused token (401)", "Bearer " + forged, 401, {}, {}},
                             {"signed in (200)", "Bearer " + token, 200, {}, {}}};
  std::erase_if(kinds, [&](const Kind& k) { return picked.find(k.name[0]) == std::string::npos; });
  if (kinds.empty()) {
    std::printf("no kind picked: use the letters n, r, s\n");
    return 1;
  }
  bool all_expected = true;
  // A warm-up per kind lets each route earn its place on the I/O threads.
  for (Kind& k : kinds)
    all_expected &= me_bench_run(port, k.authorization, k.expect, connections,
                                 std::min(requests, 400))
                        .answered_as_expected;
  for (int r = 0; r < rounds; ++r)
    for (Kind& k : kinds) {
      Cost c = me_bench_run(port, k.authorization, k.expect, connections, requests);
      all_expected &= c.answered_as_expected;
      k.cpu.push_back(c.cpu_us);
      k.switches.push_back(c.switches);
    }
  server.stop(std::chrono::seconds(5));

  const double cheapest = me_bench_median(kinds[0].cpu);
  std::printf("GET /api/auth/me, %d requests per round over %d connections, %d rounds (medians)\n",
              requests, connections, rounds);
  std::printf("%-22s %14s %18s %12s\n", "kind", "CPU us/request", "switches/request",
              "x refusal");
  for (const Kind& k : kinds) {
    const double cpu = me_bench_median(k.cpu);
    std::printf("%-22s %14.1f %18.2f %12.2f\n", k.name, cpu, me_bench_median(k.switches),
                cheapest > 0 ? cpu / cheapest : 0.0);
  }
  fs::remove_all(dir);
  if (!all_expected) {
    std::printf("FAILED: an answer was not the expected status; these are not timings\n");
    return 1;
  }
  return 0;
}
