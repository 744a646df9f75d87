// An address split into its parts (RFC 3986, read by Boost.URL).
//
// `parse_url` answers the parts of an absolute address ("scheme://..."),
// of a scheme-relative one ("//host/path"), and, with
// `scheme_optional`, of a bare "host[:port][/path]". It answers nothing
// for text that is not such an address: no "://" (and no leading "//")
// where a scheme is required, characters an address may not hold
// (blanks, non-ASCII), a port that is not a number, an unclosed "[".
// Nothing is decoded or changed in case: each part is as written.
// Defaults (ports, hosts) are the caller's: an absent part is empty.
//
//   auto u = core::parse_url("http://user@[::1]:9222/json?x#y");
//   // u->userinfo "user", u->host "::1", u->ipv6, u->port "9222",
//   // u->path "/json", u->query "x", u->fragment "y",
//   // u->bracketed_host() "[::1]", u->authority() "[::1]:9222"
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvana::core {

struct Url {
  std::string scheme;         // "" for a scheme-relative or bare address
  bool has_userinfo = false;  // "user[:password]@" stood before the host
  std::string userinfo;
  std::string host;  // an IPv6 literal without its brackets
  bool ipv6 = false;
  std::string port;  // digits as written; "" when none (or "host:")
  std::string path;  // "" or "/..."
  bool has_query = false;
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // The host as it stands in an address: "[::1]" for IPv6.
  std::string bracketed_host() const;
  // bracketed_host() plus ":port" when a port is written.
  std::string authority() const;
  // path (or "/" when empty) plus "?query": the request target.
  std::string target() const;
};

struct UrlOptions {
  // Read text without "://" as "host[:port][/path]".
  bool scheme_optional = false;
};

std::optional<Url> parse_url(std::string_view text, const UrlOptions& options = {});

}  // namespace korvana::core
