// The recruiting site's web origin, a setting so that tests can serve a
// fake site on loopback. Read from the environment at each call.
#pragma once
#include <string>

namespace korvana::browser {

// BOSS_WEB_ORIGIN, default "https://www.zhipin.com"; no trailing "/".
std::string site_origin();
// The origin's host without a leading "www." ("zhipin.com"): an address or a
// cookie lies on the site when it contains this text.
std::string site_domain();
// site_origin() + path ("/web/chat/index").
std::string site_url(const std::string& path);

}  // namespace korvana::browser
