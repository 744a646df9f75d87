// Client pushes through the real /api/sync/candidate route on loopback (a
// plain timing program): N candidate rows pushed one request each, in
// sequence; then D devices pushing R rows each at once, and a count of the
// rows stored (none lost or doubled).
//   sync_push_bench [sequential_rows] [devices] [rows_per_device]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "webapp/routers/sync_api.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Serves the sync route from this process and pushes to it over HTTP, first from one caller and
// then from many threads at once. Since server and clients share the process, they also compete
// for the same CPU. Each push yields a latency or a counted refusal, and the latencies of a phase
// are sorted here to pick its percentiles. The stored rows are counted at the end, and the run
// passes only if that count matches the pushes sent and none was refused.
double sync_bench_percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 rounds to the nearest index. For 1000 samples and p = 0.99 that is 0.99 * 999 + 0.5
  // = 989.51, so index 989, the 990th smallest.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The first refused push, printed once so a refusal is never read as a
// timing.
std::atomic<bool> sync_bench_refusal_shown{false};

// Pushes rows `first`..`first+n-1`; the latency of each accepted push in
// milliseconds (a refused one is counted in `failures` and not timed).
std::vector<double> sync_bench_push(const std::string& url, const std::string& token,
                                    const std::string& prefix, int n, std::atomic<int>& failures) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    korvana::core::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = korvana::dump_http({{"data_id", prefix + std::to_string(i)},
                                   {"name", "候选人" + std::to_string(i)},
                                   {"preview", "你好，我对这个岗位感兴趣"},
                                   {"source", "boss"}});
    // The clock starts after the body is built, so a latency covers the request alone. The phase
    // totals in main include building the bodies and the refused pushes too.
    auto t0 = Clock::now();
    auto res = korvana::core::http_request(req);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (res.status == 200) {
      ms.push_back(took);
      continue;
    }
    ++failures;
    // exchange returns the old value, so among all the threads just one sees false and prints.
    if (!sync_bench_refusal_shown.exchange(true))
      std::fprintf(stderr, "push refused: %ld %s\n", res.status, res.body.c_str());
  }
  return ms;
}

// Creates a user with the given id and returns the plain token for it; the table keeps only its
// hash and prefix. `user` is the row's id, so each call needs a new one: main uses 1 for the
// sequential phase and 100 + d for the devices.
std::string sync_bench_token(int64_t user) {
  korvana::storage::insert(korvana::storage::users_table(),
                           {{"id", user}, {"company_id", "bench"}, {"password_hash", "x"}});
  // A recruiter: a user without a product role holds a read-only credential.
  korvana::storage::insert(
      korvana::storage::user_product_roles_table(),
      {{"company_id", "bench"}, {"user_id", user}, {"product", "hr"}, {"role", "hr"}});
  auto t = korvana::auth::generate_agent_token();
  korvana::storage::insert(korvana::storage::agent_tokens_table(),
                           {{"company_id", "bench"},
                            {"user_id", user},
                            {"name", "bench"},
                            {"token_hash", t.token_hash},
                            {"token_prefix", t.display_prefix}});
  return t.plain;
}

}  // namespace

int main(int argc, char** argv) {
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int devices = argc > 2 ? std::atoi(argv[2]) : 200;
  const int per_device = argc > 3 ? std::atoi(argv[3]) : 50;

  const fs::path dir = fs::temp_directory_path() / ("korvana_sync_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Settings first, then the reload, then the tables and init_db: the database is opened at the
  // path set here.
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::config::reload_for_tests();
  korvana::domains::hr::register_hr_tables();
  korvana::storage::init_db();

  korvana::http::App app;
  app.mount(korvana::webapp::sync_router());
  korvana::http::ServerOptions opts;
  // Fewer than the default 200 devices, so the concurrent phase has more clients than the server
  // has workers.
  opts.workers = 64;
  korvana::http::Server server(app, opts);
  server.start();
  const std::string url = server.base_url() + "/api/sync/candidate";

  std::atomic<int> failures{0};
  std::string token = sync_bench_token(1);
  auto t0 = Clock::now();
  // The "seq-" prefix, and "dev3-" and the like below, keep every data_id distinct, so each
  // accepted push should add one row to the count.
  auto seq = sync_bench_push(url, token, "seq-", sequential, failures);
  double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("sequential: %d pushes in %.0f ms; p50 %.2f ms, p99 %.2f ms (%zu accepted)\n",
              sequential, total_ms, sync_bench_percentile(seq, 0.5),
              sync_bench_percentile(seq, 0.99), seq.size());

  std::vector<std::string> tokens;
  // Tokens are made before the clock is restarted, so these inserts stay out of the concurrent
  // timing.
  for (int d = 0; d < devices; ++d) tokens.push_back(sync_bench_token(100 + d));
  // Sized up front so that each thread assigns to its own element without a lock, and the vector
  // never moves while they run.
  std::vector<std::vector<double>> per(devices);
  std::vector<std::thread> threads;
  t0 = Clock::now();
  for (int d = 0; d < devices; ++d)
    threads.emplace_back([&, d] {
      // `d` is captured by value because the loop goes on changing it while the threads run; the
      // rest is shared by reference and outlives them through the joins.
      per[d] = sync_bench_push(url, tokens[d], "dev" + std::to_string(d) + "-", per_device, failures);
    });
  // The results in `per` may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  int64_t stored = korvana::storage::count(korvana::domains::hr::candidates_table());
  // With the defaults, 1000 + 200 * 50 = 11000. The multiplication is done in 64 bits so that
  // large arguments do not overflow int.
  int64_t expected = static_cast<int64_t>(sequential) + int64_t(devices) * per_device;
  std::printf(
      "concurrent: %d devices x %d pushes in %.0f ms; p50 %.2f ms, p99 %.2f ms (%zu accepted)\n",
      devices, per_device, total_ms, sync_bench_percentile(all, 0.5),
      sync_bench_percentile(all, 0.99), all.size());
  std::printf("rows stored %lld of %lld; refused requests %d\n", static_cast<long long>(stored),
              static_cast<long long>(expected), failures.load());
  if (failures > 0) std::printf("FAILED: refused pushes are not timings\n");
  // The server is stopped before its database directory is deleted.
  server.stop(std::chrono::seconds(5));
  fs::remove_all(dir);
  // Both checks count: a refusal fails the run, and so does a lost or doubled row when every
  // request was answered with 200.
  return stored == expected && failures == 0 ? 0 : 1;
}
