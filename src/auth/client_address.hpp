// Where a request comes from. One parser reads every address the server
// compares (peers, forwarded entries, TRUSTED_PROXIES entries), so that one
// address matches however it is spelt ("::ffff:10.0.0.1" and "10.0.0.1",
// "[::1]" and "::1", upper and lower case).
//
// Behind a reverse proxy every request arrives from the proxy, so the
// proxy's X-Forwarded-For is believed, but only from peers named in
// TRUSTED_PROXIES (comma-separated addresses; the older AUTH_TRUSTED_PROXIES
// and EXAM_TRUSTED_PROXIES still count where they did); anyone else could
// write that header themselves.
//
//   std::string who = auth::request_client_address(req);
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::http {
class Request;
}

namespace korvana::auth {

// The canonical text of an IP address: blanks trimmed, brackets removed,
// IPv6 in its shortest lower-case form, an IPv4-mapped IPv6 address
// ("::ffff:a.b.c.d") as the IPv4 address. Nothing for anything else (a
// name, a range, a port, a zone).
std::optional<std::string> normalize_address(std::string_view text);

// The trusted proxies of TRUSTED_PROXIES joined with the older setting
// `older_key` names, when given, each entry normalized. An entry that
// cannot be honoured (a name, a range, anything but one address) throws
// std::invalid_argument naming the setting and the entry.
std::vector<std::string> trusted_proxy_list(std::string_view older_key = {});
// The first unusable entry of TRUSTED_PROXIES, AUTH_TRUSTED_PROXIES or
// EXAM_TRUSTED_PROXIES as a start-up refusal text; nothing when all can be
// honoured.
std::optional<std::string> trusted_proxies_refusal();

// The normalized `peer` when it is no trusted proxy or no forwarded list is
// given; otherwise the list is read from its right end (the entry the
// nearest proxy wrote) past every trusted proxy, and the first other entry
// is the client. A list of trusted proxies only gives its leftmost entry.
// An entry that is no address is returned as written.
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted);
// The same with the trusted proxies as a comma-separated text.
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           std::string_view trusted_proxies);

// The trusted proxies: TRUSTED_PROXIES joined with the older setting
// `older_key` names (AUTH_TRUSTED_PROXIES, EXAM_TRUSTED_PROXIES), when given.
std::string trusted_proxies(std::string_view older_key = {});

// Whether the peer address is one of trusted_proxy_list(older_key).
bool is_trusted_proxy(std::string_view peer, std::string_view older_key = {});

// client_address of the request's peer and X-Forwarded-For with
// trusted_proxies("AUTH_TRUSTED_PROXIES"); "unknown" when the peer is not
// known.
std::string request_client_address(const http::Request& req);

// Whether an address is this machine's loopback (127.0.0.0/8, ::1), in any
// spelling normalize_address reads.
bool is_loopback_address(std::string_view address);
// The same, or the name "localhost" (any case).
bool is_loopback_host(std::string_view host);

// Whether the request carries any header a proxy uses to name the client or
// the address asked for: Forwarded, X-Forwarded-For, X-Forwarded-Host,
// X-Forwarded-Proto, X-Real-IP, CF-Connecting-IP, True-Client-IP (any
// letter case), present even when empty.
bool forwarded(const http::Request& req);

// Whether the request comes straight from this machine: a loopback peer
// and no forwarding header. A reverse proxy on the same machine connects
// from loopback too; one that names the client is told apart here, one
// that adds no header cannot be.
bool is_direct_loopback_request(const http::Request& req);

// Whether every header of the request is one a browser or an HTTP client
// sends itself (Host, User-Agent, Accept*, Content-*, Cookie, Origin,
// Referer, Authorization, Cache-Control, If-*, Sec-*, ...). Any other header,
// known to a proxy or not, makes it false.
bool sent_by_the_client_alone(const http::Request& req);

// Whether a `Host` value names this machine: "localhost" (any case) or a
// loopback address, with or without a port, an IPv6 address in brackets.
bool host_names_this_machine(std::string_view host);

// A loopback peer whose request carries only such headers, and whose
// `Host` (when sent) names this machine: the one request a mock sign-in
// code may be shown to.
bool is_plain_direct_request(const http::Request& req);

}  // namespace korvana::auth
