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

// Times `GET /api/auth/me` without a token through `r`, which must refuse
// it with 401.
void time_refusal(benchmark::State& state, Router& r) {
  App app;
  app.mount(r);
  for (auto _ : state) {
    Request req("GET", "/api/auth/me", {{"host", "x"}});
    Response res = app.handle(req);
    if (res.status != 401) state.SkipWithError("the refusal was not answered");
    benchmark::DoNotOptimize(res);
  }
}

// The refusal of a signed-out GET /api/auth/me as the route answers it: a
// 401 value, no exception.
void BM_RefusalOnFirstRouter(benchmark::State& state) {
  Router r("/api/auth");
  r.get("/me", [](Request& req) -> Response {
    if (req.header("Authorization").empty()) return Response::detail(401, "未登录或 token 无效");
    return Response::json({{"user", nullptr}});
  });
  time_refusal(state, r);
}
BENCHMARK(BM_RefusalOnFirstRouter);

// The same refusal thrown as an HttpException, as routes that refuse
// deeper in their work still do: the cost of the unwinding beside it.
void BM_ThrownRefusalOnFirstRouter(benchmark::State& state) {
  Router r("/api/auth");
  r.get("/me", [](Request&) -> Response { throw HttpException(401, "未登录或 token 无效"); });
  time_refusal(state, r);
}
BENCHMARK(BM_ThrownRefusalOnFirstRouter);

void BM_PathParameterOnLastOf40Routers(benchmark::State& state) {
  const App& app = app_with_routes(40);
  for (auto _ : state) {
    Request req("GET", "/api/area39/items/12345", {{"host", "x"}});
    Response res = app.handle(req);
    if (res.status != 200) state.SkipWithError("the route was not answered");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_PathParameterOnLastOf40Routers);

}  // namespace
