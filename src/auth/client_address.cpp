#include "src/auth/client_address.hpp"

#include <algorithm>
#include <vector>

#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/http/request.hpp"

namespace korvana::auth {
namespace {

std::vector<std::string> address_list(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& entry : core::split(text, ",")) {
    std::string_view a = core::trim(entry);
    if (!a.empty()) out.emplace_back(a);
  }
  return out;
}

}  // namespace

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxies) {
  const std::vector<std::string> trusted = address_list(trusted_proxies);
  auto is_trusted = [&](std::string_view a) {
    return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
  };
  if (peer.empty() || !is_trusted(peer)) return std::string(peer);
  const std::vector<std::string> hops = address_list(forwarded_for);
  if (hops.empty()) return std::string(peer);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!is_trusted(*it)) return *it;
  }
  return hops.front();
}

std::string trusted_proxies(std::string_view older_key) {
  std::string list = env::get_or("TRUSTED_PROXIES");
  if (!older_key.empty()) {
    const std::string older = env::get_or(std::string(older_key));
    if (!older.empty()) list = list.empty() ? older : list + "," + older;
  }
  return list;
}

bool is_loopback_host(std::string_view host) {
  host = core::trim(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (core::lower(std::string(host)) == "localhost") return true;
  if (host.substr(0, 7) == "::ffff:") host.remove_prefix(7);
  return host == "::1" || host.substr(0, 4) == "127.";
}

bool is_direct_loopback_request(const http::Request& req) {
  if (!is_loopback_host(req.remote_address())) return false;
  for (const char* name : {"X-Forwarded-For", "Forwarded", "X-Real-IP"})
    if (!req.header(name).empty()) return false;
  return true;
}

std::string request_client_address(const http::Request& req) {
  std::string address = client_address(req.remote_address(), req.header_joined("X-Forwarded-For"),
                                       trusted_proxies("AUTH_TRUSTED_PROXIES"));
  return address.empty() ? "unknown" : address;
}

}  // namespace korvana::auth
