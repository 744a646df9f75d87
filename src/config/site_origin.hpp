// The recruiting site's web origin and the test of an address against it.
// A setting so that tests can serve a fake site on loopback; read from the
// environment at each call.
//
//   config::site_origin();                        // "https://www.zhipin.com"
//   config::site_address("/job_detail/1.html");  // "https://www.zhipin.com/job_detail/1.html"
//   config::site_address("https://evil.example/x");  // nothing
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvana::config {

// BOSS_WEB_ORIGIN, default "https://www.zhipin.com"; no trailing "/".
std::string site_origin();

// An address on the site's origin, absolute: a path ("/...", not "//...")
// is put on the origin; an http(s) address is taken when its scheme, host
// and port are the origin's (letter case aside) and it names no user.
// Nothing for anything else (other hosts, other schemes, blanks or control
// characters, empty text).
std::optional<std::string> site_address(std::string_view text);

}  // namespace korvana::config
