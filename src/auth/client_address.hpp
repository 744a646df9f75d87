// The address a request comes from, for per-address limits. Behind a
// reverse proxy every request arrives from the proxy, so the proxy's
// X-Forwarded-For is believed, but only from peers named in
// AUTH_TRUSTED_PROXIES (comma-separated addresses); anyone else could
// write that header themselves.
//
//   std::string who = auth::request_client_address(req);
#pragma once
#include <string>
#include <string_view>

namespace korvana::http {
class Request;
}

namespace korvana::auth {

// `peer` when it is not a trusted proxy or no forwarded list is given;
// otherwise the list is read from its right end (the entry the nearest
// proxy wrote) past every trusted proxy, and the first other entry is the
// client. A list of trusted proxies only gives its leftmost entry.
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxies);

// client_address of the request's peer and X-Forwarded-For with
// AUTH_TRUSTED_PROXIES; "unknown" when the peer is not known.
std::string request_client_address(const http::Request& req);

}  // namespace korvana::auth
