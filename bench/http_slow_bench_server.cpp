// A server for the slow-route load run (bench/http_slow_load.sh): the LLM
// proxy routes, served against a provider on a second loopback server that
// answers each completion after PROVIDER_DELAY_MS (default 2000), and a
// stand-in for GET /api/auth/me (the access-token check and a small JSON
// answer) as the fast route. The LLM cap is LLM_CONCURRENCY (the script
// sets 2).
//
//   http_slow_bench_server [io_threads]
// prints the base URL, then an access token for /api/auth/me, then waits
// for SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "src/auth/security.hpp"
#include "src/core/env.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/ai_proxy_api.hpp"

int main(int argc, char** argv) {
  namespace http = korvana::http;
  using korvana::Json;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const long long delay_ms = korvana::env::get_int("PROVIDER_DELAY_MS", 2000);
  http::App provider_app;
  http::Router provider("/v1");
  provider.post("/chat/completions", [delay_ms](http::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return http::Response::json(
        {{"model", "bench"},
         {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "ok"}}},
                                   {"finish_reason", "stop"}}})}});
  });
  provider_app.mount(provider);
  http::ServerOptions provider_options;
  provider_options.workers = 64;
  http::Server provider_server(provider_app, provider_options);
  provider_server.start();

  korvana::env::set("DEPLOY_MODE", "remote");
  korvana::env::set("DEEPSEEK_API_KEY", "sk-bench");
  korvana::env::set("DEEPSEEK_BASE_URL", provider_server.base_url() + "/v1");
  if (korvana::env::get_or("JWT_SECRET").empty())
    korvana::env::set("JWT_SECRET", "bench-secret-bench-secret-bench-secret");

  korvana::webapp::set_proxy_credential_check(
      [](const http::Request&) { return Json{{"company_id", "bench"}, {"user_id", 1}}; });
  http::App app;
  app.mount(korvana::webapp::ai_proxy_router());
  http::Router auth("/api/auth");
  auth.get("/me", [](http::Request& req) {
    std::string header = req.header("authorization");
    auto claims = korvana::auth::decode_access_token(header.size() > 7 ? header.substr(7) : "");
    if (!claims) throw http::HttpException(401, "未登录或 token 无效");
    return http::Response::json({{"user", {{"id", (*claims)["sub"]}}}});
  });
  app.mount(auth);
  http::ServerOptions options = http::ServerOptions::from_env();
  if (argc > 1) options.io_threads = static_cast<size_t>(std::atoi(argv[1]));
  http::Server server(app, options);
  server.start();
  std::cout << server.base_url() << "\n"
            << korvana::auth::issue_access_token(1, "bench", "hr", "") << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  provider_server.stop();
  return 0;
}
