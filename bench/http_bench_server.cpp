// A server for load runs: GET /api/refuse answers 401 {"detail":"未登录"}
// from its guard, as a route refuses a request without a login, and
// GET /api/items/{id:int} answers {"id": id}.
//
//   http_bench_server <port> [io_threads] [workers]
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "src/http/http.hpp"

int main(int argc, char** argv) {
  using namespace korvana::http;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  App app;
  Router r("/api");
  r.get("/refuse", [](Request&) { return Response::json(korvana::Json::object()); })
      .guard([](Request& req) -> std::optional<Response> {
        if (req.context().current_user.is_null()) return Response::detail(401, "未登录");
        return std::nullopt;
      });
  r.get("/items/{id:int}", [](Request& req) {
    return Response::json({{"id", req.path_int("id")}});
  });
  app.mount(r);
  ServerOptions options;
  options.port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
  if (argc > 2) options.io_threads = static_cast<size_t>(std::atoi(argv[2]));
  if (argc > 3) options.workers = static_cast<size_t>(std::atoi(argv[3]));
  Server server(app, options);
  server.start();
  std::cout << server.base_url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
