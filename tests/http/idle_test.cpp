// What the server gives back once a load is over: the workers that grew
// under it leave, and the idle release runs while the server stays quiet,
// never while a request is in flight.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/core/background_work.hpp"
#include "src/core/http_client.hpp"
#include "src/core/startup_pages.hpp"
#include "src/http/http.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/wait.hpp"

namespace korvana::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleAfter = 2ms;

// A pool that grows to 16 workers under a load and keeps one once idle,
// checked every idle period; every route on a worker.
ServerOptions growing_pool_options() {
  ServerOptions options;
  options.inline_fast_routes = false;
  options.workers = 16;
  options.workers_kept = 1;
  options.idle_after = kIdleAfter;
  return options;
}
constexpr int kRounds = 4;

// A server whose routes run on the workers. `/together/{round}/{n}`
// answers once n requests of its round are inside at once, so the pool
// needs n workers (under `/slow`: the slow routes' pool); `/hold` answers once `let_go` is set. The
// idle release counts its runs.
struct IdleServer {
  IdleServer() {
    auto together_route = [this](Request& req) {
      const int round = std::stoi(req.path_param("round"));
      const int n = std::stoi(req.path_param("n"));
      ++inside;
      ++arrived[round];
      const bool all = korvana::testing::wait_until([&] { return arrived[round].load() >= n; });
      --inside;
      return Response::text(all ? 200 : 500, "ok");
    };
    router.get("/together/{round}/{n}", together_route);
    router.get("/slow/together/{round}/{n}", together_route).slow();
    router.get("/hold", [this](Request&) {
      ++inside;
      korvana::testing::wait_until([&] { return let_go.load(); });
      --inside;
      return Response::text(200, "held");
    });
    app.mount(router);
    ServerOptions options = growing_pool_options();
    options.idle_release = [this] { ++releases; };
    server.emplace(app, options);
    server->start();
  }

  int get(const std::string& path) {
    core::HttpRequest req;
    req.url = server->base_url() + path;
    return core::http_request(req).status;
  }
  // `n` requests of `round` at once; true when all were answered 200.
  bool together(int round, int n, const std::string& prefix = "") {
    std::vector<std::future<int>> answers;
    const std::string path =
        prefix + "/together/" + std::to_string(round) + "/" + std::to_string(n);
    for (int i = 0; i < n; ++i)
      answers.push_back(std::async(std::launch::async, [this, path] { return get(path); }));
    bool ok = true;
    for (auto& a : answers) ok = a.get() == 200 && ok;
    return ok;
  }

  Router router;
  App app;
  std::atomic<int> inside{0};
  std::atomic<int> arrived[2 * kRounds + 1] = {};
  std::atomic<bool> let_go{false};
  std::atomic<int> releases{0};
  std::optional<Server> server;
};

TEST(IdleTest, WorkersThatGrewUnderALoadLeaveOnceIdleAndTenRequestsAtOnceAreServedRightAfter) {
  IdleServer s;
  for (int round = 0; round < 2 * kRounds; ++round) {
    // Rounds of quick routes, then of slow ones: one worker of each pool
    // that ran stays (with its database connection), the others leave.
    const std::string prefix = round < kRounds ? "" : "/slow";
    const size_t kept = round < kRounds ? 1 : 2;
    SCOPED_TRACE("round " + std::to_string(round) + " " + prefix);
    ASSERT_TRUE(s.together(round, 10, prefix));
    EXPECT_TRUE(korvana::testing::wait_until([&] { return s.server->worker_threads() == kept; }))
        << s.server->worker_threads() << " workers";
  }
}

// Quiet checks enough for a release that would run again within one quiet
// spell to have run several times.
constexpr uint64_t kManyChecks = 50;

// An idle spell gives back once: started and left alone, after a request,
// after a spell of background work (a job that touches memory); while a
// request or background work is in flight, nothing. The allocator's quiet
// mode starts with the release and ends with the next work.
TEST(IdleTest, AnIdleSpellHasOneReleaseAndNoneWhileWorkRuns) {
  IdleServer s;
  auto many_checks = [&] {
    const uint64_t checks = s.server->idle_checks();
    return korvana::testing::wait_until(
        [&] { return s.server->idle_checks() >= checks + kManyChecks; });
  };
  struct Row {
    const char* what;
    std::function<void()> work;
  };
  std::atomic<int> job_touched{0};
  const std::vector<Row> rows = {
      {"started, nothing asked", [] {}},
      {"a request", [&] { ASSERT_EQ(s.get("/together/0/1"), 200); }},
      {"ten requests at once",
       [&] {
         ASSERT_TRUE(s.together(1, 10));
         ASSERT_TRUE(korvana::testing::wait_until([&] { return s.server->worker_threads() == 1; }));
       }},
      {"a background job touching memory",
       [&] {
         core::BackgroundWork busy;
         EXPECT_FALSE(core::heap_is_quiet());
         std::vector<char> touched(1 << 20, 1);
         job_touched += touched[4096];
       }},
  };
  int spells = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.work();
    ++spells;
    ASSERT_TRUE(korvana::testing::wait_until(
        [&] { return s.server->idle_releases() >= static_cast<uint64_t>(spells); }));
    EXPECT_TRUE(core::heap_is_quiet());
    ASSERT_TRUE(many_checks());
    EXPECT_EQ(s.server->idle_releases(), static_cast<uint64_t>(spells));
  }
  EXPECT_EQ(job_touched.load(), 1);

  // Work in flight through many checks: a request held in its handler, then
  // background work held open (a job that keeps running); no release
  // until it has ended, then one.
  auto held = std::async(std::launch::async, [&] { return s.get("/hold"); });
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.inside.load() == 1; }));
  uint64_t before = s.server->idle_releases();
  ASSERT_TRUE(many_checks());
  EXPECT_LE(s.server->idle_releases(), before + 1);  // one may have passed its check first
  s.let_go = true;
  EXPECT_EQ(held.get(), 200);
  ASSERT_TRUE(
      korvana::testing::wait_until([&] { return s.server->idle_releases() >= before + 1; }));
  before = s.server->idle_releases();
  {
    core::BackgroundWork job;
    ASSERT_TRUE(many_checks());
    EXPECT_EQ(s.server->idle_releases(), before);
  }
  EXPECT_TRUE(
      korvana::testing::wait_until([&] { return s.server->idle_releases() == before + 1; }));
  ASSERT_TRUE(many_checks());
  EXPECT_EQ(s.server->idle_releases(), before + 1);
}

// The per-thread release runs on every I/O thread, then on the worker that
// goes on to the release, once per quiet spell that followed requests;
// while a request is in flight no thread gives anything back.
// From the quiet check that finds the server idle to the next request, the
// allocator trims the ends of heaps as they are freed; requests that come
// after a quiet spell (ten at once here) end that while they are inside
// their handlers, and the next quiet spell starts it again.
TEST(IdleTest, TheAllocatorKeepsNoHeapSlackFromTheQuietCheckToTheNextRequest) {
  IdleServer s;
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.releases.load() >= 1; }));
  EXPECT_TRUE(core::heap_is_quiet());
  std::vector<std::future<int>> held;
  for (int i = 0; i < 10; ++i)
    held.push_back(std::async(std::launch::async, [&] { return s.get("/hold"); }));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.inside.load() == 10; }));
  EXPECT_FALSE(core::heap_is_quiet());
  const int before = s.releases.load();
  s.let_go = true;
  for (auto& h : held) EXPECT_EQ(h.get(), 200);
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.releases.load() > before; }));
  EXPECT_TRUE(core::heap_is_quiet());
}

TEST(IdleTest, EachIoThreadGivesBackItsOwnBeforeTheReleaseOnlyAfterItServed) {
  constexpr size_t kIoThreads = 3;
  Router router;
  std::atomic<int> inside{0};
  std::atomic<bool> let_go{false};
  router.get("/n", [](Request&) { return Response::text(200, "n"); });
  router.get("/hold", [&](Request&) {
    ++inside;
    korvana::testing::wait_until([&] { return let_go.load(); });
    --inside;
    return Response::text(200, "held");
  });
  App app;
  app.mount(router);
  std::mutex mu;
  std::set<std::thread::id> threads;  // (mu)
  int thread_releases = 0;            // (mu)
  std::vector<int> seen_by_release;   // thread releases before each release (mu)
  int while_inside = 0;               // (mu)
  ServerOptions options;
  options.io_threads = kIoThreads;
  options.inline_fast_routes = false;
  options.idle_after = kIdleAfter;
  options.idle_thread_release = [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++thread_releases;
    if (inside.load() > 0) ++while_inside;
  };
  options.idle_release = [&] {
    std::lock_guard lock(mu);
    seen_by_release.push_back(thread_releases);
  };
  Server server(app, options);
  server.start();
  auto releases = [&] {
    std::lock_guard lock(mu);
    return seen_by_release.size();
  };
  auto thread_count = [&] {
    std::lock_guard lock(mu);
    return thread_releases;
  };
  auto get = [&](const std::string& path) {
    core::HttpRequest req;
    req.url = server.base_url() + path;
    return core::http_request(req).status;
  };

  auto many_checks = [&] {
    const uint64_t checks = server.idle_checks();
    return korvana::testing::wait_until(
        [&] { return server.idle_checks() >= checks + kManyChecks; });
  };
  // Started: every I/O thread and the worker give back once, before the
  // one release of the spell.
  ASSERT_TRUE(korvana::testing::wait_until([&] { return releases() >= 1; }));
  ASSERT_TRUE(many_checks());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_by_release.size(), 1u);
    EXPECT_EQ(seen_by_release.front(), static_cast<int>(kIoThreads) + 1);
    EXPECT_EQ(thread_releases, static_cast<int>(kIoThreads) + 1);
    EXPECT_EQ(threads.size(), kIoThreads + 1);
  }

  // Served again, then quiet: once more on every thread (a quiet check
  // between two of the requests may have run one more), then no more.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(get("/n"), 200);
  size_t mark = releases();
  ASSERT_TRUE(korvana::testing::wait_until([&] { return releases() >= mark + 1; }));
  ASSERT_TRUE(many_checks());
  const int after_load = thread_count();
  EXPECT_GE(after_load, 2 * static_cast<int>(kIoThreads + 1));
  mark = releases();
  ASSERT_TRUE(many_checks());
  EXPECT_EQ(releases(), mark);
  EXPECT_EQ(thread_count(), after_load);

  // Background work alone ends the spell: the release runs again, the
  // threads that served nothing give back nothing.
  { core::BackgroundWork job; }
  ASSERT_TRUE(korvana::testing::wait_until([&] { return releases() >= mark + 1; }));
  EXPECT_EQ(thread_count(), after_load);

  // A request held in its handler: no thread gives back meanwhile; once
  // it is answered they do again.
  auto held = std::async(std::launch::async, [&] { return get("/hold"); });
  ASSERT_TRUE(korvana::testing::wait_until([&] { return inside.load() == 1; }));
  ASSERT_TRUE(many_checks());
  EXPECT_EQ(thread_count(), after_load);
  let_go = true;
  EXPECT_EQ(held.get(), 200);
  ASSERT_TRUE(korvana::testing::wait_until([&] { return thread_count() > after_load; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(while_inside, 0);
}

// With no idle period nothing is given back: even a worker beyond the
// ones kept stays.
TEST(IdleTest, ZeroIdlePeriodKeepsTheWorkersAndReleasesNothing) {
  Router router;
  router.get("/n", [](Request&) { return Response::text(200, "n"); });
  App app;
  app.mount(router);
  ServerOptions options;
  options.inline_fast_routes = false;
  options.idle_after = 0ms;
  options.workers_kept = 0;
  std::atomic<int> releases{0};
  options.idle_release = [&] { ++releases; };
  Server server(app, options);
  server.start();
  core::HttpRequest req;
  req.url = server.base_url() + "/n";
  ASSERT_EQ(core::http_request(req).status, 200);
  // Nothing to wait for when no check runs at all: the pause only gives a
  // wrong server the time to act, and cannot fail a right one.
  std::this_thread::sleep_for(korvana::testing::scaled(50 * kIdleAfter));
  EXPECT_EQ(server.idle_checks(), 0u);
  EXPECT_EQ(server.worker_threads(), 1u);
  EXPECT_EQ(releases.load(), 0);
}

// A number no other thread of the process has had (thread ids are reused
// once a thread has ended).
uint64_t this_thread_serial() {
  static std::atomic<uint64_t> last{0};
  thread_local const uint64_t serial = ++last;
  return serial;
}

// The slow routes keep one worker through idle spells, as the other
// routes do: that worker gives back its own at the spell's release, before
// the release, and the next slow request after the spell runs on it (its
// database connection still open). Rows: one slow request, ten at once
// (the nine more workers leave). Which worker stays is the pool's choice:
// on a busy machine a worker started for a task another one took may be
// the one kept.
TEST(IdleTest, TheSlowRoutesKeepOneWorkerThatGivesBackItsOwnAtEachSpell) {
  for (const int at_once : {1, 10}) {
    SCOPED_TRACE(std::to_string(at_once) + " at once");
    Router router;
    std::mutex mu;
    std::set<uint64_t> served_on;     // (mu)
    std::set<uint64_t> released_on;   // (mu)
    int released_before_release = 0;  // slow-thread releases seen by the release (mu)
    std::atomic<int> inside{0};
    // `/slow/together` answers once `at_once` are inside, `/slow/one` at once.
    router
        .get("/slow/{what}",
             [&](Request& req) {
               {
                 std::lock_guard lock(mu);
                 served_on.insert(this_thread_serial());
               }
               ++inside;
               if (req.path_param("what") == "together")
                 korvana::testing::wait_until([&] { return inside.load() >= at_once; });
               return Response::text(200, "slow");
             })
        .slow();
    App app;
    app.mount(router);
    ServerOptions options = growing_pool_options();
    options.idle_thread_release = [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      if (std::strncmp(name, "http-slow", 9) == 0) released_on.insert(this_thread_serial());
    };
    options.idle_release = [&] {
      std::lock_guard lock(mu);
      released_before_release = static_cast<int>(released_on.size());
    };
    Server server(app, options);
    server.start();
    auto get = [&](const std::string& path) {
      core::HttpRequest req;
      req.url = server.base_url() + path;
      return core::http_request(req).status;
    };
    std::vector<std::future<int>> answers;
    for (int i = 0; i < at_once; ++i)
      answers.push_back(
          std::async(std::launch::async, [&]() -> int { return get("/slow/together"); }));
    for (auto& a : answers) ASSERT_EQ(a.get(), 200);
    // The release of the spell after the answers, whenever it comes (it
    // may come before this thread looks; at the start's there was no slow
    // worker yet): the slow worker kept gave back its own first.
    ASSERT_TRUE(korvana::testing::wait_until([&] {
      std::lock_guard lock(mu);
      return released_before_release == 1;
    }));
    ASSERT_TRUE(korvana::testing::wait_until([&] { return server.worker_threads() == 2; }));
    std::set<uint64_t> kept;
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(released_on.size(), 1u);
      kept = released_on;
      served_on.clear();
    }
    ASSERT_EQ(get("/slow/one"), 200);
    std::lock_guard lock(mu);
    EXPECT_EQ(served_on, kept);
  }
}

long resident_kb() { return static_cast<long>(testing::proc_status_bytes("VmRSS:") / 1024); }

// Workers that each built and dropped 2 MB in small and large pieces (the
// large ones freed first, as a handler drops its buffers before its small
// records), then left: once the server is idle the memory is back with the
// system, not held at the end of the heaps the departed workers used.
TEST(IdleTest, WhatWorkersFreedInSmallAndLargePiecesGoesBackOnceTheyLeft) {
  constexpr int kAtOnce = 10;
  constexpr size_t kPairs = 500;
  constexpr size_t kLarge = 4000;
  constexpr long kLoadKb = kAtOnce * kPairs * (kLarge + 48) / 1024;
  std::atomic<int> inside{0};
  Router router;
  router.get("/churn", [&](Request&) {
    std::vector<char*> small, large;
    small.reserve(kPairs);
    large.reserve(kPairs);
    for (size_t i = 0; i < kPairs; ++i) {
      small.push_back(new char[48]);
      large.push_back(new char[kLarge]);
      std::memset(small.back(), 1, 48);
      std::memset(large.back(), 1, kLarge);
    }
    // All at once, so each request has a worker of its own.
    ++inside;
    const bool all = korvana::testing::wait_until([&] { return inside.load() >= kAtOnce; });
    for (char* p : large) delete[] p;
    for (char* p : small) delete[] p;
    return Response::text(all ? 200 : 500, "ok");
  });
  router.get("/n", [](Request&) { return Response::text(200, "n"); });
  App app;
  app.mount(router);
  ServerOptions options = growing_pool_options();
  std::atomic<bool> load_done{false};
  std::atomic<int> releases_after_load{0};
  options.idle_release = [&] {
    const bool after_load = load_done.load();
    core::release_unused_pages();
    if (after_load) ++releases_after_load;
  };
  Server server(app, options);
  server.start();
  auto get = [&](const char* path) {
    core::HttpRequest req;
    req.url = server.base_url() + path;
    return static_cast<int>(core::http_request(req).status);
  };
  // The client's first request loads its libraries: before the figure.
  ASSERT_EQ(get("/n"), 200);
  const long before_kb = resident_kb();

  std::vector<std::future<int>> answers;
  for (int i = 0; i < kAtOnce; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return get("/churn"); }));
  for (auto& a : answers) ASSERT_EQ(a.get(), 200);
  ASSERT_TRUE(korvana::testing::wait_until([&] { return server.worker_threads() == 1; }));
  load_done = true;
  // The spell after the load may have had its one release already while the
  // workers left: one more request starts a spell whose release is counted.
  ASSERT_EQ(get("/n"), 200);
  ASSERT_TRUE(korvana::testing::wait_until([&] { return releases_after_load.load() >= 1; }));
  // A fifth of the load may stay (the kept worker, the test's own threads).
  EXPECT_LT(resident_kb() - before_kb, kLoadKb / 5)
      << "load " << kLoadKb << " KB, before " << before_kb << " KB";
}

}  // namespace
}  // namespace korvana::http
