/*
 * Turns the peer address and headers of a request into a client address, and judges whether the
 * request came straight from this machine. Every address comparison goes through
 * normalize_address, so both sides must be in its canonical text before they are matched as plain
 * strings. The proxy settings are read from the environment at each call, in two ways:
 * trusted_proxy_list throws on an unusable entry, while trusted_proxies hands on raw text whose
 * unusable entries client_address skips. The loopback checks build on each other, from the address
 * alone, through the headers, up to the Host value in is_plain_direct_request.
 */
#include "src/auth/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/http/request.hpp"

namespace korvana::auth {
namespace {

// The settings trusted_proxies_refusal checks, in this order, so the first bad entry of the
// earliest setting is the one reported.
constexpr std::array<std::string_view, 3> kProxySettings = {
    "TRUSTED_PROXIES", "AUTH_TRUSTED_PROXIES", "EXAM_TRUSTED_PROXIES"};

std::vector<std::string> address_list(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& entry : core::split(text, ",")) {
    std::string_view a = core::trim(entry);
    if (!a.empty()) out.emplace_back(a);
  }
  return out;
}

// The entries of one setting, normalized; throws for one that is no address.
void add_proxies(std::string_view key, std::vector<std::string>& out) {
  for (const std::string& entry : address_list(env::get_or(std::string(key)))) {
    auto address = normalize_address(entry);
    // One bad entry fails the whole setting instead of being skipped; entries before it are
    // already in `out` when this throws.
    if (!address)
      throw std::invalid_argument(std::string(key) + " 的「" + entry +
                                  "」不是一个 IP 地址（不支持网段和主机名）");
    out.push_back(*address);
  }
}

bool contains(const std::vector<std::string>& list, const std::string& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

std::optional<std::string> normalize_address(std::string_view text) {
  text = core::trim(text);
  // Brackets come off only as a pair. Blanks inside them are not trimmed again, so "[ ::1 ]" fails
  // in inet_pton below.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // The longest textual IPv6 address is 45 characters, so the limit turns away no valid one and
  // keeps long header text from being copied.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (s.find(':') == std::string::npos) {
    // inet_pton takes only the four-part decimal form.
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The last four of the sixteen bytes are the IPv4 address, already in the network order
    // in_addr holds, so they are copied without swapping.
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> trusted_proxy_list(std::string_view older_key) {
  std::vector<std::string> out;
  add_proxies("TRUSTED_PROXIES", out);
  if (!older_key.empty()) add_proxies(older_key, out);
  return out;
}

// Runs the same strict parsing as trusted_proxy_list and discards the lists; only the exception
// matters, and its text, naming setting and entry, goes into the message.
std::optional<std::string> trusted_proxies_refusal() {
  try {
    for (std::string_view key : kProxySettings) {
      std::vector<std::string> ignored;
      add_proxies(key, ignored);
    }
  } catch (const std::invalid_argument& e) {
    return std::string("[server] 拒绝启动：") + e.what() +
           "。请逐个写出代理的 IP 地址，用逗号分隔。";
  }
  return std::nullopt;
}

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted) {
  // Text that is no address stays as trimmed text. It cannot equal a normalized proxy entry, so a
  // hop such as "unknown" ends the walk below and is returned.
  auto canonical = [](std::string_view a) {
    auto n = normalize_address(a);
    return n ? *n : std::string(core::trim(a));
  };
  const std::string from = canonical(peer);
  // For a peer that is not trusted, the header is not even parsed, so nothing it claims can change
  // the result.
  if (from.empty() || !contains(trusted, from)) return from;
  std::vector<std::string> hops;
  for (const std::string& hop : address_list(forwarded_for)) hops.push_back(canonical(hop));
  if (hops.empty()) return from;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!contains(trusted, *it)) return *it;
  }
  return hops.front();
}

// Unlike trusted_proxy_list, this drops an unreadable entry and keeps the rest, so it does not
// throw std::invalid_argument for one while a request is being served.
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxies) {
  std::vector<std::string> trusted;
  for (const std::string& entry : address_list(trusted_proxies))
    if (auto a = normalize_address(entry)) trusted.push_back(*a);
  return client_address(peer, forwarded_for, trusted);
}

// The comma is added only when both settings have text; entries are neither checked nor normalized
// here.
std::string trusted_proxies(std::string_view older_key) {
  std::string list = env::get_or("TRUSTED_PROXIES");
  if (!older_key.empty()) {
    const std::string older = env::get_or(std::string(older_key));
    if (!older.empty()) list = list.empty() ? older : list + "," + older;
  }
  return list;
}

bool is_trusted_proxy(std::string_view peer, std::string_view older_key) {
  auto address = normalize_address(peer);
  if (!address) return false;
  try {
    return contains(trusted_proxy_list(older_key), *address);
  } catch (const std::invalid_argument&) {
    return false;  // the start refuses such a list; nothing is trusted by it
  }
}

bool is_loopback_address(std::string_view address) {
  auto a = normalize_address(address);
  return a && (*a == "::1" || a->rfind("127.", 0) == 0);
}

bool is_loopback_host(std::string_view host) {
  host = core::trim(host);
  return core::lower(std::string(host)) == "localhost" || is_loopback_address(host);
}

// Any header a proxy or a gateway adds to say whom it forwards for, in any
// case, with `_` for `-`, present even when empty.
bool forwarded(const http::Request& req) {
  static const std::set<std::string, std::less<>> kProxyHeaders = {
      "forwarded",          "forwarded-for",        "via",
      "x-real-ip",          "cf-connecting-ip",     "true-client-ip",
      "x-client-ip",        "client-ip",            "x-cluster-client-ip",
      "fastly-client-ip",   "x-originating-ip",     "x-remote-addr",
      "x-remote-ip",        "x-host",               "x-original-host",
      "x-proxyuser-ip",     "x-envoy-external-address", "x-azure-clientip",
      "x-appengine-user-ip", "front-end-https",     "x-url-scheme",
      "cf-connecting-ipv6", "fly-client-ip",        "x-vercel-forwarded-for",
      "wl-proxy-client-ip", "proxy-client-ip",      "x-real-client-ip",
      "x-client-address",   "x-arr-clientip",       "x-azure-socketip",
      "x-amzn-source-ip",   "x-scheme",             "cdn-loop",
      "cf-ray",             "akamai-origin-hop",    "x-original-uri",
      "x-original-url",     "x-rewrite-url",        "x-coming-from",
      "x-bluecoat-via",     "x-nginx-proxy",        "x-envoy-internal",
      "remote-addr"};
  for (const auto& [raw, value] : req.headers()) {
    std::string name = core::lower(raw);
    // Some gateways and servers treat the two characters alike, so X_Real_IP has to count as
    // X-Real-IP.
    std::replace(name.begin(), name.end(), '_', '-');
    // The prefixes cover whole families, such as x-forwarded-for, x-forwarded-host and
    // x-forwarded-proto, which the set therefore does not list.
    if (kProxyHeaders.count(name) || name.rfind("x-forwarded", 0) == 0 ||
        name.rfind("x-original-forwarded", 0) == 0)
      return true;
  }
  return false;
}

bool is_direct_loopback_request(const http::Request& req) {
  return is_loopback_address(req.remote_address()) && !forwarded(req);
}

// Headers a browser or an HTTP client sends of its own accord. Names are
// compared exactly (lower case, `-` only): a proxy's header is not on the
// list in any spelling, and neither is one nobody knows.
bool sent_by_the_client_alone(const http::Request& req) {
  // An allow list, the reverse of forwarded(): a header missing here makes the request count as
  // not the client's own, so adding a name loosens is_plain_direct_request.
  static const std::set<std::string, std::less<>> kClientHeaders = {
      "host",           "user-agent",    "accept",        "content-type",
      "content-length", "content-encoding", "transfer-encoding", "connection",
      "keep-alive",     "origin",        "referer",       "cookie",
      "authorization",  "cache-control", "pragma",        "dnt",
      "upgrade-insecure-requests", "priority", "te",      "expect",
      "range",          "purpose",       "sec-gpc",       "sec-purpose"};
  static constexpr std::array<std::string_view, 5> kClientPrefixes = {
      "accept-",         // Accept-Encoding, Accept-Language, Accept-Charset
      "if-",             // conditional requests
      "sec-fetch-",      // fetch metadata: only a browser sets these
      "sec-ch-",         // client hints
      "sec-websocket-"};
  for (const auto& [raw, value] : req.headers()) {
    const std::string name = core::lower(raw);
    if (kClientHeaders.count(name)) continue;
    const bool prefixed = std::any_of(kClientPrefixes.begin(), kClientPrefixes.end(),
                                      [&](std::string_view p) {
                                        // Something must follow the prefix, so a bare "accept-"
                                        // does not pass.
                                        return name.size() > p.size() && name.rfind(p, 0) == 0;
                                      });
    // The underscore test catches names that match a prefix but carry one later, such as
    // "accept-foo_bar".
    if (!prefixed || name.find('_') != std::string::npos) return false;
  }
  return true;
}

// Splits the value into name and port, then judges both. "localhost:8080" gives "localhost" and
// "8080"; "[::1]:443" gives "::1" and "443". A bare "::1" has more than one colon, so it is taken
// whole as a name without a port.
bool host_names_this_machine(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  // A missing port passes, since all_of holds for empty text; a colon with nothing after it was
  // refused above.
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  if (name.empty() || name != core::trim(name)) return false;
  return core::lower(std::string(name)) == "localhost" || is_loopback_address(name);
}

// The cheap tests on peer and headers come first, before the proxy settings are read. Every Host
// header must pass when several are sent, and a request without one is accepted.
bool is_plain_direct_request(const http::Request& req) {
  if (!is_loopback_address(req.remote_address()) || !sent_by_the_client_alone(req)) return false;
  // A peer the operator named a proxy is one, whatever it sends.
  if (is_trusted_proxy(req.remote_address(), "AUTH_TRUSTED_PROXIES") ||
      is_trusted_proxy(req.remote_address(), "EXAM_TRUSTED_PROXIES"))
    return false;
  // A proxy passing on the name the client asked for (`Host $host`) is not
  // the client on this machine, whatever else it sends.
  for (const auto& [raw, value] : req.headers())
    if (core::lower(raw) == "host" && !host_names_this_machine(value)) return false;
  return true;
}

std::string request_client_address(const http::Request& req) {
  std::string address = client_address(req.remote_address(), req.header_joined("X-Forwarded-For"),
                                       trusted_proxies("AUTH_TRUSTED_PROXIES"));
  // client_address gives an empty text only for an empty peer or an empty result, so callers
  // always get something printable to use as a key or in a log.
  return address.empty() ? "unknown" : address;
}

}  // namespace korvana::auth
