// The shipped server once idle: what it gives back never makes the next
// request dearer. A request after an idle spell (the release has run) costs
// about what one right after another does; the database connections stay
// open across spells.
#include <dirent.h>
#include <sys/syscall.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "src/auth/security.hpp"
#include "src/core/background_work.hpp"
#include "src/core/http_client.hpp"
#include "src/scheduler/runner.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"
#include "webapp/server.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
using testing::IsolatedConfig;

constexpr auto kIdleAfter = 100ms;
constexpr int kRounds = 7;
constexpr const char* kTenant = "idle-co";
constexpr int64_t kUser = 700;

// CPU the process's threads but the calling one have spent (their thread
// CPU clocks, as the kernel's schedstat gives them), in nanoseconds.
int64_t others_cpu_ns() {
  const long self = ::syscall(SYS_gettid);
  int64_t total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (stat >> ns) total += ns;
  }
  ::closedir(tasks);
  return total;
}

// A company with the HR product, its admin and 300 profiled candidates.
void seed_company() {
  namespace hr = domains::hr;
  storage::db().transaction([](storage::Connection& c) {
    storage::insert(c, storage::companies_table(),
                    {{"id", kTenant}, {"name", "Idle"}, {"slug", "idle-co"}});
    storage::insert(c, storage::users_table(),
                    {{"id", kUser},
                     {"company_id", kTenant},
                     {"password_hash", "x"},
                     {"role", "admin"},
                     {"phone", "13900000700"}});
    storage::insert(c, storage::company_products_table(),
                    {{"company_id", kTenant}, {"product", "hr"}, {"status", "active"}});
    storage::insert(
        c, storage::user_product_roles_table(),
        {{"company_id", kTenant}, {"user_id", kUser}, {"product", "hr"}, {"role", "admin"}});
    for (int i = 0; i < 300; ++i) {
      const std::string id = "c" + std::to_string(i);
      storage::insert(c, hr::candidates_table(),
                      {{"tenant_id", kTenant}, {"data_id", id}, {"name", "候选人" + id}});
      storage::insert(c, hr::interactions_table(),
                      {{"tenant_id", kTenant}, {"data_id", id}, {"ai_score", i % 100}});
      storage::insert(c, hr::candidate_profile_v2_table(),
                      {{"tenant_id", kTenant},
                       {"data_id", id},
                       {"tags", Json::array({"Java", "SQL"})},
                       {"summary", "五年后端经验"}});
    }
  });
}

struct Signed {
  std::string base;
  std::string token;
  int call(const std::string& method, const std::string& path, const std::string& body = "") {
    core::HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) {
      req.body = body;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    return core::http_request(req).status;
  }
};

struct Route {
  const char* what;
  std::function<int(Signed&, int)> call;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"a signed-in read", [](Signed& s, int) { return s.call("GET", "/api/auth/me"); }},
      {"a list of 100 profiles",
       [](Signed& s, int) { return s.call("GET", "/api/profiles/list?limit=100"); }},
      {"a write",
       [](Signed& s, int n) {
         return s.call("PATCH", "/api/auth/company",
                       "{\"name\":\"Idle " + std::to_string(n) + "\"}");
       }},
  };
  return all;
}

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs main (remote, on loopback, its own data root) and `body` while it
// serves.
void serve(bool scheduler, const std::function<void(http::Server&, Signed&)>& body) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().set("WEB_HOST", "127.0.0.1");
  cfg.env().set("WEB_PORT", "0");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("JWT_SECRET", "idle-test-secret-0123456789-abcdefghijklmnopqrstuvwxyz");
  cfg.env().set("AUTO_START_SCHEDULER", scheduler ? "true" : "false");
  cfg.env().unset("WEB_OPEN_BROWSER");
  MainOptions o;
  o.packaged = false;
  o.idle_after = kIdleAfter;
  http::Server* server = nullptr;
  o.on_ready = [&](http::Server& s) { server = &s; };
  o.wait_for_stop = [&] {
    // The pass over stored runs that starts once the server listens has
    // ended before anything is measured.
    domains::hr::repo::wait_agent_run_list_backfill();
    seed_company();
    Signed signed_in{server->base_url(), auth::issue_access_token(kUser, kTenant, "admin", "")};
    body(*server, signed_in);
  };
  EXPECT_EQ(run_main(o), 0);
  // The program leaves its scheduler to the process's end; the next test of
  // this program starts without one.
  if (scheduler) scheduler::stop_scheduler();
}

// The first request after an idle spell against one right after another:
// per route, with an event stream open through the spell, with the
// scheduler on. CPU of the server's threads around the request, medians of
// several rounds, within a bound wide enough for a loaded machine's cold
// caches (a reopened connection, its schema parsed and its log index
// rebuilt, cost eight times and more). Database connections reopened
// after the warm-up: none.
TEST(IdleTest, TheFirstRequestAfterAnIdleSpellCostsAboutWhatOneAfterAShortPauseDoes) {
  struct Setting {
    const char* what;
    bool scheduler;
    bool stream;
  };
  for (const Setting& setting : {Setting{"scheduler off", false, false},
                                 Setting{"an event stream open", false, true},
                                 Setting{"scheduler on", true, false}}) {
    SCOPED_TRACE(setting.what);
    serve(setting.scheduler, [&](http::Server& server, Signed& s) {
      core::CancelToken stop_stream;
      std::future<void> stream;
      std::atomic<bool> streaming{false};
      if (setting.stream) {
        stream = std::async(std::launch::async, [&] {
          core::HttpRequest req;
          req.url = s.base + "/api/events/stream";
          req.headers.emplace_back("Authorization", "Bearer " + s.token);
          req.timeout = std::chrono::minutes(10);
          req.cancel = stop_stream;
          req.on_chunk = [&](std::string_view) {
            streaming = true;
            return !stop_stream.cancelled();
          };
          try {
            core::http_request(req);
          } catch (...) {
            // Ended by the cancel below.
          }
        });
        ASSERT_TRUE(korvana::testing::wait_until([&] { return streaming.load(); }));
      }
      int n = 0;
      for (const Route& route : routes()) {
        SCOPED_TRACE(route.what);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(route.call(s, ++n), 200);
        const uint64_t reopened = storage::connections_reopened();
        std::vector<int64_t> short_pause, after_spell;
        for (int round = 0; round < kRounds; ++round) {
          // Right after another request: no release in between (else the
          // round is taken again).
          int64_t cost = 0;
          do {
            ASSERT_EQ(route.call(s, ++n), 200);
            const uint64_t releases = server.idle_releases();
            const int64_t before = others_cpu_ns();
            ASSERT_EQ(route.call(s, ++n), 200);
            cost = others_cpu_ns() - before;
            if (server.idle_releases() == releases) break;
          } while (true);
          short_pause.push_back(cost);
          // After the spell's release.
          const uint64_t releases = server.idle_releases();
          ASSERT_TRUE(korvana::testing::wait_until(
              [&] { return server.idle_releases() > releases; }));
          const int64_t before = others_cpu_ns();
          ASSERT_EQ(route.call(s, ++n), 200);
          after_spell.push_back(others_cpu_ns() - before);
        }
        const int64_t base = median(short_pause), spell = median(after_spell);
        EXPECT_LE(spell, base * 6) << "short pause " << base / 1000 << " µs, after a spell "
                                       << spell / 1000 << " µs";
        // No thread opens again a connection it had: the release keeps
        // them open. (A worker started under a loaded machine's stall
        // opens its first one; that is no reopening.) A write may also
        // start the log's background checkpoint pass.
        if (!setting.scheduler && std::string_view(route.what) != "a write")
          EXPECT_EQ(storage::connections_reopened(), reopened);
      }
      stop_stream.cancel();
      if (stream.valid()) stream.get();
    });
  }
}

// Idle spells with nothing running, and beside a background job that reads
// the database and touches memory between spells: one release per spell,
// no database connection opened after the first requests.
TEST(IdleTest, EachIdleSpellReleasesOnceAndOpensNoConnection) {
  serve(false, [&](http::Server& server, Signed& s) {
    ASSERT_EQ(s.call("GET", "/api/auth/me"), 200);
    ASSERT_EQ(s.call("GET", "/api/profiles/list?limit=100"), 200);
    // The job keeps one thread, as a scheduled job's worker does while it
    // runs often enough.
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0, done = 0;
    bool stop = false;
    std::thread job([&] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || asked > done; });
        if (stop) return;
        {
          core::BackgroundWork busy;
          storage::db().read([](storage::Connection& c) {
            c.query("SELECT COUNT(*) FROM candidates");
          });
          std::vector<char> touched(2 << 20, 1);
          done += touched[1 << 20];
        }
        cv.notify_all();
      }
    });
    auto run_job = [&] {
      std::unique_lock lock(mu);
      ++asked;
      cv.notify_all();
      cv.wait(lock, [&] { return done == asked; });
    };
    // Until a spell has released and many checks have passed with none more.
    auto settle = [&] {
      uint64_t seen = 0;
      do {
        seen = server.idle_releases();
        const uint64_t checks = server.idle_checks();
        ASSERT_TRUE(
            korvana::testing::wait_until([&] { return server.idle_checks() >= checks + 20; }));
      } while (server.idle_releases() != seen);
    };
    run_job();  // the job's own connection opens here
    const uint64_t opened = storage::connections_opened();
    settle();
    struct Row {
      const char* what;
      std::function<void()> work;
      uint64_t releases;  // in the spell after the work
    };
    const std::vector<Row> rows = {
        {"nothing running", [] {}, 0},
        {"a background job", run_job, 1},
        {"a request", [&] { ASSERT_EQ(s.call("GET", "/api/auth/me"), 200); }, 1},
        {"a background job again", run_job, 1},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      const uint64_t before = server.idle_releases();
      row.work();
      ASSERT_TRUE(korvana::testing::wait_until(
          [&] { return server.idle_releases() >= before + row.releases; }));
      settle();
      EXPECT_EQ(server.idle_releases(), before + row.releases);
      EXPECT_EQ(storage::connections_opened(), opened);
    }
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    job.join();
  });
}

// What an idle spell gives back never includes the pages the last request
// read, up to 2 MiB: a read of 600 KB or of 1.8 MB (a page of 100 profile
// cards at 20,000 candidates reads about 1.9 MB, its rows apart in three
// tables) done again after the release misses none of its pages; a read of
// 6 MB keeps no more than the bound. A bound of 1 MiB had the first page of
// cards at 20,000 read 200 of its pages again after every spell. The spell
// is the only release at idle: scheduled-job workers that gave the caches
// back as they parked did so while requests ran.
TEST(IdleTest, EveryIdleReleaseLeavesThePagesTheLastRequestRead) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  static constexpr int kRow = 3000;  // one row a page
  storage::db().transaction([](storage::Connection& c) {
    c.exec_script("CREATE TABLE IF NOT EXISTS idle_pages (id INTEGER PRIMARY KEY, v BLOB)");
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
           "INSERT INTO idle_pages SELECT i, randomblob(?) FROM n",
           {kRow});
  });
  http::ServerOptions options;
  set_idle_release(options);
  struct Read {
    int pages;  // rows read, one page each
    int least, most;  // misses when read again after the release
  };
  // 2 MiB holds about 490 pages with their headers.
  const std::vector<Read> reads = {{150, 0, 2}, {450, 0, 2}, {1500, 1500 - 520, 1500 - 440}};
  // The page-cache misses of a read of the first `pages` rows.
  auto read = [](int pages) {
    return storage::db().read([&](storage::Connection& c) {
      auto* handle = static_cast<sqlite3*>(c.raw_handle());
      int misses = 0, high = 0;
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
      EXPECT_EQ(c.query_value("SELECT SUM(length(v)) FROM idle_pages WHERE id <= ?", {pages})
                    .value_or(Json()),
                Json(int64_t{pages} * kRow));
      sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
      return misses;
    });
  };
  for (const Read& r : reads) {
    SCOPED_TRACE("pages read " + std::to_string(r.pages));
    storage::release_connection_caches();
    EXPECT_GE(read(r.pages), r.pages);  // from the file: the cache was empty
    options.idle_release();
    const int misses = read(r.pages);
    EXPECT_GE(misses, r.least);
    EXPECT_LE(misses, r.most);
  }
}

}  // namespace
}  // namespace korvana::webapp
