// The action queue under load on the real server over loopback.
//
// Run mode (default): `devices` client devices, each on its own keep-alive
// connection, poll GET /api/action-queue/pending every 2 s while `claimers`
// claimers compete for `actions` queued actions (pending list, claim,
// result; a claimer that loses a race lists again). Reports the poll
// latency (p50, p99, max), claims per second, and
// checks against the table that every action was claimed exactly once and
// every result recorded exactly once.
//
// Crash mode (`crash`): the server runs in a child process; claimers claim
// and report, the child is killed with SIGKILL while actions are running,
// and a new child starts with its clock moved past the lease. The first
// pending-list call must return every running action to pending (its
// `swept_stale`), and after the queue is worked off no action is lost.
//
//   action_queue_bench [devices=1000] [claimers=16] [actions=50000]
//   action_queue_bench crash [actions=3000] [claimers=4]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "webapp/middleware.hpp"
#include "webapp/routers/action_queue_api.hpp"

namespace {

namespace fs = std::filesystem;
using korvana::Json;
using Clock = std::chrono::steady_clock;
constexpr const char* kBenchTenant = "bench";

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 keep-alive connection to 127.0.0.1:<port>; reconnects once
// when the server closed it.
class KeepAlive {
 public:
  explicit KeepAlive(uint16_t port) : port_(port) {}
  ~KeepAlive() { close_fd(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Opens the connection now rather than at the first request.
  bool connect() { return fd_ >= 0 || open_fd(); }

  Reply request(const std::string& method, const std::string& target, const std::string& token,
                const std::string& body = "") {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open_fd()) return {};
      std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Authorization: Bearer " + token + "\r\n";
      if (!body.empty() || method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
      req += "\r\n" + body;
      if (!send_all(req)) {
        close_fd();
        continue;
      }
      if (auto r = read_reply()) return *r;
      close_fd();
    }
    return {};
  }

 private:
  bool open_fd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_fd();
      return false;
    }
    buf_.clear();
    return true;
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::optional<Reply> read_reply() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    const std::string head = korvana::core::lower(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    Reply r;
    r.status = std::atoi(head.c_str() + head.find(' ') + 1);
    bool close_after = head.find("\r\nconnection: close") != std::string::npos;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        size_t size = std::stoul(buf_.substr(0, line), nullptr, 16);
        buf_.erase(0, line + 2);
        while (buf_.size() < size + 2)
          if (!fill()) return std::nullopt;
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      size_t at = head.find("\r\ncontent-length:");
      size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
      while (buf_.size() < length)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    if (close_after) close_fd();
    return r;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void open_database(const fs::path& dir) {
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::config::reload_for_tests();
  korvana::storage::register_platform_tables();
  korvana::domains::hr::register_hr_tables();
  korvana::storage::db().transaction(
      [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
}

// `count` agent tokens of the bench tenant, each bound to its own device.
std::vector<std::string> make_tokens(int count) {
  std::vector<std::string> tokens;
  korvana::storage::db().transaction([&](korvana::storage::Connection& c) {
    korvana::storage::insert(c, korvana::storage::users_table(),
                             {{"id", 1}, {"company_id", kBenchTenant}, {"password_hash", "x"}});
    // An "hr" user: a client credential of a user with no product role is
    // read-only and is offered no action.
    korvana::storage::insert(c, korvana::storage::user_product_roles_table(),
                             {{"company_id", kBenchTenant},
                              {"user_id", 1},
                              {"product", "hr"},
                              {"role", "hr"}});
    for (int i = 0; i < count; ++i) {
      auto t = korvana::auth::generate_agent_token();
      int64_t device = korvana::storage::insert(c, korvana::storage::devices_table(),
                                                {{"tenant_id", kBenchTenant},
                                                 {"uuid", "bench-" + std::to_string(i)},
                                                 {"primary_user_id", 1}});
      korvana::storage::insert(c, korvana::storage::agent_tokens_table(),
                               {{"company_id", kBenchTenant},
                                {"user_id", 1},
                                {"token_hash", t.token_hash},
                                {"token_prefix", t.display_prefix},
                                {"device_id", device}});
      tokens.push_back(t.plain);
    }
  });
  return tokens;
}

void seed_actions(int count) {
  const std::string at = korvana::core::to_stored_text(korvana::core::now_utc());
  korvana::storage::db().transaction([&](korvana::storage::Connection& c) {
    for (int i = 0; i < count; ++i)
      korvana::storage::insert(c, korvana::domains::hr::pending_action_table(),
                               {{"tenant_id", kBenchTenant},
                                {"data_id", "batch:" + std::to_string(i)},
                                {"action_type", "send_greeting"},
                                {"status", "pending"},
                                {"requested_at", at}});
  });
}

std::unique_ptr<korvana::http::Server> start_server(korvana::http::App& app, uint16_t port = 0) {
  app.use(korvana::webapp::tenant_middleware(true, korvana::webapp::default_identity_source()));
  app.mount(korvana::webapp::action_queue_router());
  korvana::http::ServerOptions opts;
  opts.port = port;
  opts.io_threads = 4;
  opts.workers = 64;
  auto server = std::make_unique<korvana::http::Server>(app, opts);
  server->start();
  return server;
}

struct ClaimTally {
  std::vector<std::atomic<int>> claims, results;
  std::atomic<int64_t> conflicts{0}, gated{0}, completed{0};
  explicit ClaimTally(size_t n) : claims(n + 1), results(n + 1) {}
};

// Lists, claims and reports until the queue is empty and `total` results
// are in (or `stop` is set). `hold_ms` keeps a claimed action running.
void claimer_loop(uint16_t port, const std::string& token, int seed, ClaimTally& tally,
                  int64_t total, const std::atomic<bool>& stop, int hold_ms = 0) {
  KeepAlive conn(port);
  while (!stop.load() && tally.completed.load() < total) {
    Reply page = conn.request("GET", "/api/action-queue/pending?limit=50", token);
    if (page.status == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    Json items = korvana::parse_json_or(page.body, Json::object()).value("items", Json::array());
    if (items.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Each claimer starts at its own place in the list and goes round it,
    // so that claimers meet only where their turns overlap. A lost race
    // means the list has gone stale where another claimer works: the
    // claimer lists again instead of trying every row it saw.
    std::vector<int64_t> ids;
    for (const Json& it : items) ids.push_back(it["id"].get<int64_t>());
    const size_t offset = (static_cast<size_t>(seed) % 16) * ids.size() / 16;
    std::rotate(ids.begin(), ids.begin() + static_cast<long>(offset), ids.end());
    for (int64_t id : ids) {
      if (stop.load()) return;
      const std::string base = "/api/action-queue/" + std::to_string(id);
      Reply claim = conn.request("POST", base + "/claim", token);
      if (claim.status == 409) {
        ++tally.conflicts;
        break;
      }
      if (claim.status != 200) {
        ++tally.gated;
        continue;
      }
      ++tally.claims[static_cast<size_t>(id)];
      if (hold_ms) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      if (stop.load()) return;
      Reply done = conn.request("POST", base + "/result", token, R"({"success":true})");
      if (done.status == 200) {
        ++tally.results[static_cast<size_t>(id)];
        ++tally.completed;
      }
    }
  }
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int run_load(int devices, int claimers, int actions) {
  const fs::path dir =
      fs::temp_directory_path() / ("korvana_aq_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  open_database(dir);
  auto tokens = make_tokens(devices + claimers);
  seed_actions(actions);
  korvana::http::App app;
  auto server = start_server(app);
  const uint16_t port = server->port();

  std::atomic<bool> stop{false};
  std::mutex mu;
  // Every poll, and apart from it each device's first poll, which stamps
  // its token for the first time while the server's threads still open
  // their database connections.
  std::vector<double> poll_ms, first_poll_ms;
  std::atomic<int64_t> poll_failures{0};
  // Devices: 25 per thread, each polling every 2 s on its own connection,
  // starts spread over the first period.
  std::vector<std::thread> pollers;
  const int per_thread = 25;
  const int poller_threads = (devices + per_thread - 1) / per_thread;
  std::atomic<int> connected{0};
  for (int first = 0; first < devices; first += per_thread) {
    pollers.emplace_back([&, first] {
      const int n = std::min(per_thread, devices - first);
      std::vector<std::unique_ptr<KeepAlive>> conns;
      std::vector<Clock::time_point> due;
      std::mt19937 rng(static_cast<unsigned>(first));
      // The devices are connected before they start polling: a poll
      // travels over a connection kept alive across polls.
      for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<KeepAlive>(port));
        conns.back()->connect();
      }
      ++connected;
      while (connected.load() < poller_threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; i < n; ++i)
        due.push_back(Clock::now() + std::chrono::milliseconds(rng() % 2000));
      std::vector<double> local, local_first;
      while (!stop.load()) {
        auto next = Clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < n; ++i) {
          if (Clock::now() < due[static_cast<size_t>(i)]) {
            next = std::min(next, due[static_cast<size_t>(i)]);
            continue;
          }
          const auto t0 = Clock::now();
          Reply r = conns[static_cast<size_t>(i)]->request(
              "GET", "/api/action-queue/pending?limit=10", tokens[static_cast<size_t>(first + i)]);
          local.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          // Starts are spread over the first period: a thread's first n
          // polls are its devices' first ones.
          if (local_first.size() < static_cast<size_t>(n)) local_first.push_back(local.back());
          if (r.status != 200) ++poll_failures;
          due[static_cast<size_t>(i)] += std::chrono::seconds(2);
          next = std::min(next, due[static_cast<size_t>(i)]);
        }
        std::this_thread::sleep_until(next);
      }
      std::lock_guard g(mu);
      poll_ms.insert(poll_ms.end(), local.begin(), local.end());
      first_poll_ms.insert(first_poll_ms.end(), local_first.begin(), local_first.end());
    });
  }
  while (connected.load() < poller_threads)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ClaimTally tally(static_cast<size_t>(actions));
  const auto began = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < claimers; ++i)
    workers.emplace_back(claimer_loop, port, tokens[static_cast<size_t>(devices + i)], i,
                         std::ref(tally), actions, std::cref(stop), 0);
  for (auto& t : workers) t.join();
  const double wall_s = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  for (auto& t : pollers) t.join();
  server->stop(std::chrono::seconds(5));

  int64_t claimed_once = 0, reported_once = 0, anomalies = 0;
  for (size_t id = 1; id <= static_cast<size_t>(actions); ++id) {
    claimed_once += tally.claims[id] == 1;
    reported_once += tally.results[id] == 1;
    anomalies += tally.claims[id] > 1 || tally.results[id] > 1;
  }
  const int64_t done = korvana::storage::count(korvana::domains::hr::pending_action_table(),
                                               korvana::storage::Where()
                                                   .eq("status", "done")
                                                   .not_null("result_json")
                                                   .not_null("completed_at"));
  std::printf("devices %d, claimers %d, actions %d, claim wall %.1f s\n", devices, claimers,
              actions, wall_s);
  std::printf("claims per second: %.0f (conflicts %lld, refused %lld)\n",
              static_cast<double>(actions) / wall_s, static_cast<long long>(tally.conflicts.load()),
              static_cast<long long>(tally.gated.load()));
  const size_t polls = poll_ms.size();
  const double p50 = pct(poll_ms, 0.50), p99 = pct(poll_ms, 0.99);
  std::printf("device poll latency ms: p50 %.2f  p99 %.2f  max %.2f  (%zu polls, %lld failed)\n",
              p50, p99, poll_ms.empty() ? 0.0 : poll_ms.back(), polls,
              static_cast<long long>(poll_failures.load()));
  std::printf("  of which each device's first poll: p50 %.2f  p99 %.2f  (%zu polls)\n",
              pct(first_poll_ms, 0.50), pct(first_poll_ms, 0.99), first_poll_ms.size());
  std::printf("claimed exactly once %lld / %d, result recorded once %lld / %d, rows done %lld\n",
              static_cast<long long>(claimed_once), actions, static_cast<long long>(reported_once),
              actions, static_cast<long long>(done));
  fs::remove_all(dir);
  return claimed_once == actions && reported_once == actions && anomalies == 0 && done == actions &&
                 poll_failures == 0
             ? 0
             : 1;
}

// ---- Crash mode ----

// The child: serves the queue on `port` over the existing database, with
// the clock moved `offset_s` seconds ahead.
int serve_child(const fs::path& dir, uint16_t port, int offset_s) {
  std::optional<korvana::core::ClockOverride> clock;
  if (offset_s) {
    clock.emplace([offset_s] {
      return std::chrono::time_point_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now()) +
             std::chrono::seconds(offset_s);
    });
  }
  open_database(dir);
  korvana::http::App app;
  auto server = start_server(app, port);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

pid_t spawn_server(const char* self, const fs::path& dir, uint16_t port, int offset_s) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string p = std::to_string(port), o = std::to_string(offset_s);
    ::execl(self, self, "serve", dir.c_str(), p.c_str(), o.c_str(), nullptr);
    ::_exit(127);
  }
  // Ready when a request is answered.
  KeepAlive probe(port);
  for (int i = 0; i < 500 && probe.request("GET", "/api/action-queue/pending", "x").status == 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int64_t count_status(const char* status) {
  return korvana::storage::count(korvana::domains::hr::pending_action_table(),
                                 korvana::storage::Where().eq("status", status));
}

int run_crash(const char* self, int actions, int claimers) {
  const fs::path dir =
      fs::temp_directory_path() / ("korvana_aq_crash_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  open_database(dir);
  auto tokens = make_tokens(claimers);
  seed_actions(actions);
  korvana::storage::reset_connections_for_tests();

  const uint16_t port = free_port();
  pid_t child = spawn_server(self, dir, port, 0);
  ClaimTally tally(static_cast<size_t>(actions));
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < claimers; ++i)
    workers.emplace_back(claimer_loop, port, tokens[static_cast<size_t>(i)], i, std::ref(tally),
                         actions, std::cref(stop), 20);
  // Kill the server mid-run, while claimers hold running actions.
  while (tally.completed.load() < actions / 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  stop = true;
  for (auto& t : workers) t.join();
  const int64_t running = count_status("running");
  const int64_t done_before = count_status("done");
  std::printf("killed the server after %lld results: %lld running, %lld done, %lld pending\n",
              static_cast<long long>(tally.completed.load()), static_cast<long long>(running),
              static_cast<long long>(done_before), static_cast<long long>(count_status("pending")));

  // Restart with the server clock past the lease: the first poll sweeps.
  child = spawn_server(self, dir, port, 601);
  KeepAlive conn(port);
  Reply first = conn.request("GET", "/api/action-queue/pending?limit=1", tokens[0]);
  const int64_t swept = korvana::parse_json_or(first.body, Json::object()).value("swept_stale", -1);
  std::printf("restart with clock +601 s: first poll swept_stale %lld\n",
              static_cast<long long>(swept));
  stop = false;
  tally.completed = done_before;
  workers.clear();
  for (int i = 0; i < claimers; ++i)
    workers.emplace_back(claimer_loop, port, tokens[static_cast<size_t>(i)], 100 + i,
                         std::ref(tally), actions, std::cref(stop), 0);
  for (auto& t : workers) t.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const int64_t done = count_status("done");
  int64_t double_results = 0;
  for (size_t id = 1; id <= static_cast<size_t>(actions); ++id)
    double_results += tally.results[id] > 1;
  std::printf(
      "after the restart: %lld / %d done, %lld pending, %lld running, %lld reported twice\n",
      static_cast<long long>(done), actions, static_cast<long long>(count_status("pending")),
      static_cast<long long>(count_status("running")), static_cast<long long>(double_results));
  fs::remove_all(dir);
  return swept == running && done == actions && double_results == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  raise_fd_limit();
  korvana::core::set_logger_level("src.domains.hr.services.action_queue", spdlog::level::warn);
  if (argc > 1 && std::string(argv[1]) == "serve")
    return serve_child(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  if (argc > 1 && std::string(argv[1]) == "crash")
    return run_crash(argv[0], argc > 2 ? std::atoi(argv[2]) : 3000,
                     argc > 3 ? std::atoi(argv[3]) : 4);
  const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int claimers = argc > 2 ? std::atoi(argv[2]) : 16;
  const int actions = argc > 3 ? std::atoi(argv[3]) : 50000;
  return run_load(devices, claimers, actions);
}
