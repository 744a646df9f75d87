#include "src/core/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace korvana::core {

std::string Url::bracketed_host() const { return ipv6 ? "[" + host + "]" : host; }

std::string Url::authority() const {
  return port.empty() ? bracketed_host() : bracketed_host() + ":" + port;
}

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) t += "?" + query;
  return t;
}

namespace {

// Boost.URL 1.81 reads the dotted-quad start of a name ("127.0.0.1.evil.com")
// as an IPv4 address and what follows as a path, and reads "h:abc/x" as
// host "h" and path "abc/x". After an authority a path starts with "/", so
// such a path marks the fault.
bool authority_left_over(const boost::urls::url_view& v) {
  return v.has_authority() && !v.encoded_path().empty() && v.encoded_path().front() != '/';
}

}  // namespace

std::optional<Url> parse_url(std::string_view text, const UrlOptions& options) {
  std::string input;
  if (text.find("://") != std::string_view::npos || text.starts_with("//")) {
    input = std::string(text);
  } else if (options.scheme_optional) {
    input = "//" + std::string(text);
  } else {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri_reference(input);
  if (!parsed) return std::nullopt;
  bool escaped_first = false;
  if (authority_left_over(*parsed) && parsed->host_type() == boost::urls::host_type::ipv4) {
    // Read the name again with its first character escaped, which no
    // address can start with, and unescape it below.
    size_t at = input.find("//") + 2;
    if (parsed->has_userinfo()) at += parsed->encoded_userinfo().size() + 1;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(input[at]);
    input.replace(at, 1, std::string{'%', kHex[c >> 4], kHex[c & 15]});
    parsed = boost::urls::parse_uri_reference(input);
    if (!parsed) return std::nullopt;
    escaped_first = true;
  }
  const boost::urls::url_view& v = *parsed;
  if (!v.has_authority() || authority_left_over(v)) return std::nullopt;
  Url u;
  u.scheme = std::string(v.scheme());
  u.has_userinfo = v.has_userinfo();
  u.userinfo = std::string(v.encoded_userinfo());
  u.ipv6 = v.host_type() == boost::urls::host_type::ipv6 ||
           v.host_type() == boost::urls::host_type::ipvfuture;
  u.host = std::string(v.encoded_host_address());
  if (escaped_first) u.host = std::string(1, v.host()[0]) + u.host.substr(3);
  u.port = std::string(v.port());
  u.path = std::string(v.encoded_path());
  u.has_query = v.has_query();
  u.query = std::string(v.encoded_query());
  u.fragment = std::string(v.encoded_fragment());
  return u;
}

}  // namespace korvana::core
