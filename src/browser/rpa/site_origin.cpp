/*
 * Derives the site's origin, its bare host and full page addresses from one configured origin, so
 * that all of them follow the setting.
 */
#include "src/browser/rpa/site_origin.hpp"

#include "src/config/site_origin.hpp"
#include "src/core/url.hpp"

namespace korvana::browser {

std::string site_origin() { return config::site_origin(); }

std::string site_domain() {
  std::string o = site_origin();
  auto u = core::parse_url(o, {.scheme_optional = true});
  std::string host = u ? u->bracketed_host() : "";
  if (host.rfind("www.", 0) == 0) host = host.substr(4);
  return host;
}

std::string site_url(const std::string& path) { return site_origin() + path; }

}  // namespace korvana::browser
