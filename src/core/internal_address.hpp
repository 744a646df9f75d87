// Whether a network address is one of the machine's or the local
// network's rather than a public host: loopback, private ranges, link-local,
// unspecified, shared (carrier NAT), multicast and reserved. Servers that
// connect to hosts a customer names check the address they connect to.
//
// Header only, with no library of this project behind it: the mail module
// (ai-korvana-mail.so) uses it too.
//
//   sockaddr_storage peer = ...;
//   if (core::is_internal_address(reinterpret_cast<const sockaddr*>(&peer))) refuse();
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace korvana::core {

// `ip` in host byte order.
inline bool is_internal_ipv4(uint32_t ip) {
  auto in = [ip](uint32_t net, int bits) {
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ip & mask) == (net & mask);
  };
  constexpr auto v4 = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
  };
  return in(v4(0, 0, 0, 0), 8) ||       // unspecified, "this network"
         in(v4(10, 0, 0, 0), 8) ||      // private
         in(v4(100, 64, 0, 0), 10) ||   // shared (carrier NAT)
         in(v4(127, 0, 0, 0), 8) ||     // loopback
         in(v4(169, 254, 0, 0), 16) ||  // link-local
         in(v4(172, 16, 0, 0), 12) ||   // private
         in(v4(192, 0, 0, 0), 24) ||    // protocol assignments
         in(v4(192, 168, 0, 0), 16) ||  // private
         in(v4(198, 18, 0, 0), 15) ||   // benchmarking
         in(v4(224, 0, 0, 0), 4) ||     // multicast
         in(v4(240, 0, 0, 0), 4);       // reserved, broadcast
}

inline bool is_internal_ipv6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // ::, ::1
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d): the IPv4 rule.
  const bool mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = std::memcmp(b, kZero, 12) == 0;
  if (mapped || compatible)
    return is_internal_ipv4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) |
                            (uint32_t{b[14]} << 8) | uint32_t{b[15]});
  if ((b[0] & 0xfe) == 0xfc) return true;                    // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;    // site-local fec0::/10
  if (b[0] == 0xff) return true;                             // multicast
  // NAT64 (64:ff9b::/96) carries an IPv4 address.
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0)
    return is_internal_ipv4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) |
                            (uint32_t{b[14]} << 8) | uint32_t{b[15]});
  return false;
}

// An address of another family counts as internal: nothing to vouch for.
inline bool is_internal_address(const sockaddr* sa) {
  if (sa == nullptr) return true;
  if (sa->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, sa, sizeof v4);
    return is_internal_ipv4(ntohl(v4.sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, sa, sizeof v6);
    return is_internal_ipv6(v6.sin6_addr);
  }
  return true;
}

// The numeric text of an IPv4 or IPv6 address ("" for another family).
inline std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, sa, sizeof v4);
    if (inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, sa, sizeof v6);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

}  // namespace korvana::core
