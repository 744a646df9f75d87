// What the server gives back once a load is over: the workers that grew
// under it leave, and the idle release runs while the server stays quiet,
// never while a request is in flight.
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "tests/support/wait.hpp"

namespace korvana::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleAfter = 2ms;
constexpr int kRounds = 4;

// A server whose routes run on the workers. `/together/{round}/{n}`
// answers once n requests of its round are inside at once, so the pool
// needs n workers (under `/slow`: the slow routes' pool); `/hold` answers once `let_go` is set. The idle release
// counts its runs.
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
    ServerOptions options;
    options.inline_fast_routes = false;
    options.workers = 16;
    options.workers_kept = 1;
    options.idle_after = kIdleAfter;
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
    // Rounds of quick routes, then of slow ones (whose workers all leave).
    const std::string prefix = round < kRounds ? "" : "/slow";
    SCOPED_TRACE("round " + std::to_string(round) + " " + prefix);
    ASSERT_TRUE(s.together(round, 10, prefix));
    EXPECT_TRUE(korvana::testing::wait_until([&] { return s.server->worker_threads() == 1; }))
        << s.server->worker_threads() << " workers";
  }
}

TEST(IdleTest, TheIdleReleaseWaitsForTheRequestsInFlightAndRunsWhileTheServerStaysQuiet) {
  IdleServer s;
  // Started, nothing asked: releases, again and again while quiet.
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.releases.load() >= 3; }));

  // A request held in its handler while nine others come and go, and their
  // workers leave: the quiet checks see it in flight. (One release may
  // have passed its check just before the request came.)
  auto held = std::async(std::launch::async, [&] { return s.get("/hold"); });
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.inside.load() == 1; }));
  const int before = s.releases.load();
  ASSERT_TRUE(s.together(0, 9));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return s.server->worker_threads() == 1; }));
  // Many idle periods more, for a release that would not wait.
  std::this_thread::sleep_for(korvana::testing::scaled(50 * kIdleAfter));
  EXPECT_LE(s.releases.load(), before + 1);

  s.let_go = true;
  EXPECT_EQ(held.get(), 200);
  const int after_hold = s.releases.load();
  EXPECT_TRUE(korvana::testing::wait_until([&] { return s.releases.load() >= after_hold + 2; }));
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
  std::this_thread::sleep_for(korvana::testing::scaled(50 * kIdleAfter));
  EXPECT_EQ(server.worker_threads(), 1u);
  EXPECT_EQ(releases.load(), 0);
}

}  // namespace
}  // namespace korvana::http
