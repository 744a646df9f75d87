#include "webapp/request_guards.hpp"

#include <algorithm>

#include "src/auth/client_address.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/http/http.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {

using http::HttpException;
using http::Request;

namespace {

// A Host header naming this computer: localhost, 127.0.0.1 or [::1], with
// a numeric port or none.
bool local_console_loopback_host(std::string host) {
  host = core::lower(core::trim(host));
  if (host.rfind("[::1]", 0) == 0) {
    std::string rest = host.substr(5);
    return rest.empty() || (rest[0] == ':' && core::parse_int(rest.substr(1)).has_value());
  }
  auto colon = host.find(':');
  std::string name = host.substr(0, colon);
  if (colon != std::string::npos && !core::parse_int(host.substr(colon + 1))) return false;
  return name == "localhost" || name == "127.0.0.1";
}

// The port of a loopback Host header ("" when it names none).
std::string local_console_host_port(std::string host) {
  host = core::lower(core::trim(host));
  const size_t from = host.rfind("[::1]", 0) == 0 ? 5 : 0;
  const size_t colon = host.find(':', from);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

// The console's own origin: localhost, 127.0.0.1 or [::1] over http at the
// port this request was sent to (the Host header, already checked to be a
// loopback name).
bool local_console_own_origin(const std::string& origin, const std::string& host) {
  const std::string port = local_console_host_port(host);
  const std::string lower = core::lower(origin);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    const std::string own = std::string("http://") + name;
    if (lower == (port.empty() || port == "80" ? own : own + ":" + port)) return true;
    if (port == "80" && lower == own + ":80") return true;
  }
  return false;
}

// Whether the peer is one of TRUSTED_PROXIES, however either is spelt.
bool request_peer_is_proxy(const Request& req) {
  return auth::is_trusted_proxy(req.remote_address());
}

}  // namespace

bool is_this_computers_request(const Request& req) {
  return auth::is_direct_loopback_request(req) &&
         local_console_loopback_host(req.header("Host"));
}

void local_console_guard(Request& req) {
  if (config::is_remote()) throw HttpException(403, "本机控制台仅在 DEPLOY_MODE=local 启用");
  if (!is_this_computers_request(req)) throw HttpException(403, "本机控制台只接受本机访问");
  const std::string origin = req.header("Origin");
  // A request that changes anything comes from the console's own page
  // only; reads may also come from the web shell's own origins.
  if (!origin.empty() && !local_console_own_origin(origin, req.header("Host"))) {
    const std::string method = core::upper(req.method());
    const bool read = method == "GET" || method == "HEAD" || method == "OPTIONS";
    const auto allowed = shell_cors_options().allow_origins;
    if (!read || std::find(allowed.begin(), allowed.end(), origin) == allowed.end())
      throw HttpException(403, "本机控制台拒绝跨站请求");
  }
  if (core::lower(core::trim(req.header("Sec-Fetch-Site"))) == "cross-site")
    throw HttpException(403, "本机控制台拒绝跨站请求");
  if (!req.body().empty()) {
    std::string type = core::lower(core::trim(req.header("Content-Type")));
    if (type.rfind("application/json", 0) != 0)
      throw HttpException(415, "请求体必须是 application/json");
  }
}

std::string trusted_client_address(const Request& req) {
  // The forwarded list is read from its right end: a proxy appends what it
  // saw, and the entries to the left are whatever the client wrote.
  return auth::client_address(req.remote_address(), req.header_joined("x-forwarded-for"),
                              auth::trusted_proxies());
}

std::string public_base_url(const Request& req) {
  std::string base(core::trim(env::get_or("EXAM_PUBLIC_BASE_URL")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;
  std::string host(core::trim(req.header("x-forwarded-host")));
  if (!host.empty() && request_peer_is_proxy(req)) {
    std::string scheme(core::trim(req.header("x-forwarded-proto")));
    return (scheme.empty() ? "https" : scheme) + "://" + host;
  }
  return "http://" + req.header("host");
}

}  // namespace korvana::webapp
