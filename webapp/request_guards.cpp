#include "webapp/request_guards.hpp"

#include <algorithm>
#include <cctype>

#include "src/auth/client_address.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_links.hpp"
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

namespace {

// The address the request reached: a trusted proxy's forwarded host and
// scheme, else the Host header over http.
std::string request_origin(const Request& req) {
  std::string host(core::trim(req.header("x-forwarded-host")));
  if (!host.empty() && request_peer_is_proxy(req)) {
    std::string scheme(core::trim(req.header("x-forwarded-proto")));
    return (scheme.empty() ? "https" : scheme) + "://" + host;
  }
  return "http://" + req.header("host");
}

bool guards_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name: dot-separated labels of letters, digits and inner hyphens,
// 63 characters each; an IPv4 address is one of these too.
bool guards_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!guards_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // All digits and dots: a dotted IPv4 address, four parts of 0-255.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    int parts = 0;
    for (size_t i = 0; i <= name.size();) {
      const size_t dot = std::min(name.find('.', i), name.size());
      const std::string_view part = name.substr(i, dot - i);
      if (part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
      ++parts;
      i = dot + 1;
    }
    return parts == 4;
  }
  return true;
}

// "[v6]": hexadecimal digits, ':' and '.' (an embedded IPv4) inside brackets.
bool guards_bracketed_v6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.size() > 45 || inner.find(':') == std::string_view::npos) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

// "host", "host:port", "[v6]", "[v6]:port" with a valid host name or
// address and, when written, a port of 1-65535 in plain digits.
bool guards_valid_host(std::string_view host) {
  std::string_view name = host;
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return false;
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  return name.front() == '[' ? guards_bracketed_v6(name) : guards_host_name(name);
}

}  // namespace

std::string public_base_url(const Request& req) {
  std::string base(core::trim(env::get_or("EXAM_PUBLIC_BASE_URL")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;
  // A link is built only on a valid host: a malformed one names this server
  // on its own port instead.
  std::string origin = request_origin(req);
  const size_t scheme_end = origin.find("://");
  const std::string scheme =
      scheme_end == std::string::npos ? std::string() : core::lower(origin.substr(0, scheme_end));
  const std::string host = scheme_end == std::string::npos ? std::string() : origin.substr(scheme_end + 3);
  if ((scheme == "http" || scheme == "https") && guards_valid_host(host)) return origin;
  return "http://127.0.0.1:" + std::to_string(server_own_port());
}

int server_own_port() {
  auto port = core::parse_int(std::string(core::trim(env::get_or("WEB_PORT"))));
  return port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port)
                                              : domains::exam::kExamLocalPort;
}

Json exam_link_base(const Request& req, domains::exam::AddressSources sources) {
  namespace exam = domains::exam;
  if (config::normalize_deploy_mode(env::get_or("DEPLOY_MODE")) != "remote")
    return exam::resolve_network_host(sources);
  // The server: its own port, and no guess among the machine's addresses
  // (the server may listen on none of them).
  sources.local_port = server_own_port();
  sources.host_addresses = nullptr;
  sources.ifconfig_output = nullptr;
  sources.route_address = nullptr;
  Json chosen = exam::resolve_network_host(sources);
  if (chosen.value("source", "") != "auto") return chosen;
  // The address HR's own request reached, which serves the exam pages too.
  std::string origin = request_origin(req);
  const size_t scheme_end = origin.find("://");
  std::string scheme = core::lower(origin.substr(0, scheme_end));
  std::string host = origin.substr(scheme_end + 3);
  if ((scheme != "http" && scheme != "https") || host.empty() || !guards_valid_host(host)) {
    scheme = "http";
    host = "127.0.0.1:" + std::to_string(sources.local_port);
  }
  const std::string base = scheme + "://" + host;
  // The port the link names: the one written, else the scheme's.
  int port = scheme == "https" ? 443 : 80;
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  std::string name = host;
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    if (auto p = core::parse_int(host.substr(colon + 1)); p && *p >= 1 && *p <= 65535)
      port = static_cast<int>(*p);
    name = host.substr(0, colon);
  }
  return {{"host", name},
          {"port", port},
          {"base_url", base},
          {"candidates", Json::array({base})},
          {"source", "request"}};
}

}  // namespace korvana::webapp
