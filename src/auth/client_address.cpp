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

std::string request_client_address(const http::Request& req) {
  std::string address = client_address(req.remote_address(), req.header_joined("X-Forwarded-For"),
                                       env::get_or("AUTH_TRUSTED_PROXIES"));
  return address.empty() ? "unknown" : address;
}

}  // namespace korvana::auth
