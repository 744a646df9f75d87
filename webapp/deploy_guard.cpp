/*
 * Refuses work that needs a local browser when the process runs in remote mode. Both guard forms
 * end in the same check, which throws a 503 whose text is built from the environment at that
 * moment.
 */
#include "webapp/deploy_guard.hpp"

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/url.hpp"
#include "src/http/response.hpp"
#include "webapp/server.hpp"

namespace korvana::webapp {

namespace {

// The host part of an address ("https://a.example.com:8443/x" -> "a.example.com:8443").
std::string deploy_guard_host(std::string url) {
  // The authority keeps a port if there is one. An address that cannot be parsed is returned
  // unchanged, so the message still names something.
  auto u = core::parse_url(url, {.scheme_optional = true});
  return u ? u->authority() : url;
}

}  // namespace

bool is_remote_deployment() { return config::is_remote(); }

std::string local_deployment_detail() {
  const std::string host =
      env::get_nonempty("CLOUD_PUBLIC_HOST", deploy_guard_host(cloud_web_url()));
  const std::string local = "http://127.0.0.1:" + env::get_nonempty("WEB_PORT", "8765");
  return "此操作需要本机 BOSS 浏览器。当前是远程部署（" + host + "）。请在本机 webapp（" + local +
         "）上完成。";
}

void require_local_deployment() {
  if (is_remote_deployment()) throw http::HttpException(503, local_deployment_detail());
}

void require_local_deployment_guard(http::Request&) { require_local_deployment(); }

}  // namespace korvana::webapp
