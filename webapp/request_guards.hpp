// Checks and readings of a request that more than one router needs: where
// it comes from (this computer, a trusted proxy) and the public base
// address. The signed-in user of a bearer token: signed_in_user.hpp.
#pragma once
#include <string>

#include "src/http/request.hpp"

namespace korvana::domains::exam {
struct AddressSources;
}  // namespace korvana::domains::exam

namespace korvana::webapp {

// The guard of every local console route (/api/local) and of the client's
// own action routes: local mode only (403 "本机控制台仅在 DEPLOY_MODE=local
// 启用"), a request of this computer (below), no foreign `Origin` on a
// write, no cross-site `Sec-Fetch-Site`, and a JSON content type on any
// body (403 / 415).
void local_console_guard(http::Request& req);
// The guard's first test: a direct loopback request
// (auth::is_direct_loopback_request: no forwarding header of any kind, so
// nothing the public tunnel relays) with a loopback Host.
bool is_this_computers_request(const http::Request& req);

// The client address: the peer, or the first X-Forwarded-For entry when
// the peer is a configured proxy (TRUSTED_PROXIES).
std::string trusted_client_address(const http::Request& req);
// The public base address for links and the client's server address:
// EXAM_PUBLIC_BASE_URL (without a trailing "/"); else x-forwarded-host/-proto
// when the peer is a trusted proxy; else the request's own Host.
std::string public_base_url(const http::Request& req);

// The port this server listens on (WEB_PORT; 8765 when unset or invalid).
int server_own_port();

// The base of the exam links this program hands out, one answer for every
// place that shows one (the session dialog and its QR code, the interview
// record): {host, port, base_url, candidates, source}. In local mode the
// sources' rules as they stand (EXAM_PUBLIC_BASE_URL, the running tunnel,
// EXAM_HOST_IP, the machine's likely LAN address). On the cloud server the
// first three on the server's own port, then the address HR's request
// reached (public_base_url's reading of the request), source "request";
// a Host that is no plain host name gives http://127.0.0.1:<own port>.
Json exam_link_base(const http::Request& req, domains::exam::AddressSources sources);

}  // namespace korvana::webapp
