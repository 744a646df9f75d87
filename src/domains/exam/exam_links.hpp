// The base address that phones use to open exam links, and the QR image of
// a full link.
//
// Base address, first rule that applies: EXAM_PUBLIC_BASE_URL; the public
// tunnel's address; EXAM_HOST_IP; the machine's own IPv4 addresses, ordered
// by how likely a phone on the same network reaches them. The last two use
// the sources' local port: the desktop client's 8765, or on the cloud
// server the port it listens on.
//
//   Json host = resolve_network_host(default_address_sources(tunnel_url_fn));
//   std::string png = qr_png("https://exam.example.com/exam/s/abc");
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::exam {

inline constexpr int kExamLocalPort = 8765;
// Longest text the QR route encodes (bytes).
inline constexpr size_t kMaxQrInputBytes = 2048;

// Where local addresses come from; every source may fail (an empty answer).
struct AddressSources {
  // The public tunnel's address once known.
  std::function<std::optional<std::string>()> tunnel_url;
  // IPv4 addresses the machine's own host name resolves to.
  std::function<std::vector<std::string>()> host_addresses;
  // Output of the system's `ifconfig`.
  std::function<std::string()> ifconfig_output;
  // The local address of a datagram socket pointed at a public address.
  std::function<std::optional<std::string>()> route_address;
  // The port of this program's exam pages at a local address.
  int local_port = kExamLocalPort;
};

// The real sources; `tunnel_url` is the web shell's tunnel status reader.
// ifconfig runs with `ifconfig_limit`, after which it is killed.
AddressSources default_address_sources(
    std::function<std::optional<std::string>()> tunnel_url,
    std::chrono::milliseconds ifconfig_limit = std::chrono::seconds(2));

// Dotted IPv4 addresses that follow "inet " in ifconfig output, in order.
std::vector<std::string> parse_ifconfig_inet(const std::string& output);

// Drops 127.0.0.1, repeats and addresses a phone cannot reach
// (198.18.0.0/15, 100.64.0.0/10, 169.254.0.0/16); orders stably 192.168/16,
// then 10/8, then 172.16/12, then the rest.
std::vector<std::string> order_local_addresses(const std::vector<std::string>& addresses);

// {host, port, base_url, candidates, source} (+ tunnel_running: true for the
// tunnel). Never throws: failing sources are skipped.
Json resolve_network_host(const AddressSources& sources);

// The QR code (ISO/IEC 18004, error correction M) of `text` as a PNG image.
// std::invalid_argument for text the symbol cannot hold.
std::string qr_png(const std::string& text);

}  // namespace korvana::domains::exam
