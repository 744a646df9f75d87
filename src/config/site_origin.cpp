/*
 * Decides whether an address belongs to the configured site, by completing bare paths and then
 * comparing scheme, host and port with the origin's.
 */
#include "src/config/site_origin.hpp"

#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"

namespace korvana::config {
namespace {

std::string site_origin_port(const core::Url& u) {
  if (!u.port.empty()) return u.port;
  return core::lower(u.scheme) == "https" ? "443" : "80";
}

}  // namespace

std::string site_origin() {
  std::string o = env::get_nonempty("BOSS_WEB_ORIGIN", "https://www.zhipin.com");
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

std::optional<std::string> site_address(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters.
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch == 0x7F) return std::nullopt;
  const std::string origin = site_origin();
  // "//host/x" names a host of its own, so it is not joined to the origin.
  std::string address = text.front() == '/' && text.substr(0, 2) != "//"
                            ? origin + std::string(text)
                            : std::string(text);
  auto u = core::parse_url(address);
  auto o = core::parse_url(origin);
  if (!u || !o || u->has_userinfo || u->host.empty()) return std::nullopt;
  const std::string scheme = core::lower(u->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (scheme != core::lower(o->scheme) || core::lower(u->host) != core::lower(o->host) ||
      site_origin_port(*u) != site_origin_port(*o))
    return std::nullopt;
  return address;
}

}  // namespace korvana::config
