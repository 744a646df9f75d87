// The address a request comes from, for per-address limits. Behind a
// reverse proxy every request arrives from the proxy, so the proxy's
// X-Forwarded-For is believed, but only from peers named in
// TRUSTED_PROXIES (comma-separated addresses; the older AUTH_TRUSTED_PROXIES
// still counts); anyone else could write that header themselves.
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

// The trusted proxies: TRUSTED_PROXIES joined with the older setting
// `older_key` names (AUTH_TRUSTED_PROXIES, EXAM_TRUSTED_PROXIES), when given.
std::string trusted_proxies(std::string_view older_key = {});

// client_address of the request's peer and X-Forwarded-For with
// trusted_proxies("AUTH_TRUSTED_PROXIES"); "unknown" when the peer is not
// known.
std::string request_client_address(const http::Request& req);

// Whether a host or address names this machine's loopback: "localhost",
// 127.0.0.0/8, ::1 (bracketed or not) and IPv4-mapped 127.x.
bool is_loopback_host(std::string_view host);

// Whether the request comes straight from this machine: a loopback peer
// whose request carries no forwarding header (X-Forwarded-For, Forwarded,
// X-Real-IP). A reverse proxy on the same machine connects from loopback
// too, and names the real client in one of those.
bool is_direct_loopback_request(const http::Request& req);

}  // namespace korvana::auth
