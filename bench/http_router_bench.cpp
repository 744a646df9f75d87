// Answering a request through the routing table and middleware, without
// sockets: the per-request cost the layer adds to every route.
#include <benchmark/benchmark.h>

#include "src/http/http.hpp"

namespace {

using namespace korvana::http;

const App& app_with_routes(int routers) {
  static App* app = [routers] {
    auto* a = new App();
    a->use([](Request& req, const Next& next) {
      req.context().current_company_id = "default";
      return next(req);
    });
    for (int i = 0; i < routers; ++i) {
      Router r("/api/area" + std::to_string(i));
      r.get("/items", [](Request&) { return Response::json({{"items", korvana::Json::array()}}); });
      r.get("/items/{id:int}", [](Request& req) {
        return Response::json({{"id", req.path_int("id")}});
      });
      r.post("/items/{id:int}/note", [](Request&) { return Response::json({{"ok", true}}); });
      a->mount(r);
    }
    return a;
  }();
  return *app;
}

void BM_RefusalOnFirstRouter(benchmark::State& state) {
  Router r("/api/auth");
  r.get("/me", [](Request&) -> Response { throw HttpException(401, "未登录"); });
  App app;
  app.mount(r);
  for (auto _ : state) {
    Request req("GET", "/api/auth/me", {{"host", "x"}});
    benchmark::DoNotOptimize(app.handle(req));
  }
}
BENCHMARK(BM_RefusalOnFirstRouter);

void BM_PathParameterOnLastOf40Routers(benchmark::State& state) {
  const App& app = app_with_routes(40);
  for (auto _ : state) {
    Request req("GET", "/api/area39/items/12345", {{"host", "x"}});
    benchmark::DoNotOptimize(app.handle(req));
  }
}
BENCHMARK(BM_PathParameterOnLastOf40Routers);

}  // namespace
