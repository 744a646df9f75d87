#include "src/browser/rpa/site_origin.hpp"

#include "src/core/env.hpp"

namespace korvana::browser {

std::string site_origin() {
  std::string o = env::get_nonempty("BOSS_WEB_ORIGIN", "https://www.zhipin.com");
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

std::string site_domain() {
  std::string o = site_origin();
  auto scheme = o.find("://");
  std::string host = scheme == std::string::npos ? o : o.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  if (host.rfind("www.", 0) == 0) host = host.substr(4);
  return host;
}

std::string site_url(const std::string& path) { return site_origin() + path; }

}  // namespace korvana::browser
