// Which addresses count as the machine's or the local network's.
#include "src/core/internal_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvana::core {
namespace {

// The address of numeric text as a socket address.
sockaddr_storage address_of(const std::string& text) {
  // Both pointers view this one zeroed storage, which is large enough for either family. The port
  // stays 0, and text that parses as neither family leaves the family at 0 after recording a
  // failure.
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return out;
}

TEST(InternalAddress, RangesOfTheMachineAndTheLocalNetwork) {
  struct Case {
    const char* address;
    bool internal;
  };
  for (const Case& c : {Case{"127.0.0.1", true},        Case{"127.255.0.9", true},
                        Case{"0.0.0.0", true},          Case{"10.20.30.40", true},
                        Case{"172.16.0.1", true},       Case{"172.31.255.255", true},
                        Case{"172.32.0.1", false},      Case{"192.168.1.1", true},
                        Case{"169.254.169.254", true},  Case{"100.64.0.1", true},
                        Case{"224.0.0.1", true},        Case{"255.255.255.255", true},
                        Case{"8.8.8.8", false},         Case{"203.0.113.5", false},
                        Case{"::", true},               Case{"::1", true},
                        Case{"fe80::1", true},          Case{"fc00::1", true},
                        Case{"fd12:3456::1", true},     Case{"ff02::1", true},
                        Case{"::ffff:127.0.0.1", true}, Case{"::ffff:10.0.0.1", true},
                        Case{"::ffff:8.8.8.8", false},  Case{"64:ff9b::a00:1", true},
                        Case{"2001:db8::1", false},     Case{"2400:3200::1", false}}) {
    SCOPED_TRACE(c.address);
    const sockaddr_storage a = address_of(c.address);
    EXPECT_EQ(is_internal_address(reinterpret_cast<const sockaddr*>(&a)), c.internal);
  }
  // What cannot be judged counts as internal: a null address here, and below a family that is
  // neither IPv4 nor IPv6.
  EXPECT_TRUE(is_internal_address(nullptr));
  sockaddr_storage unix_socket{};
  unix_socket.ss_family = AF_UNIX;
  EXPECT_TRUE(is_internal_address(reinterpret_cast<const sockaddr*>(&unix_socket)));
}

TEST(InternalAddress, NumericTextOfAnAddress) {
  // The text must survive the round trip unchanged, so IPv6 comes back in its shortened form, with
  // no brackets or port.
  for (const char* text : {"192.0.2.7", "2001:db8::5"}) {
    const sockaddr_storage a = address_of(text);
    EXPECT_EQ(address_text(reinterpret_cast<const sockaddr*>(&a)), text);
  }
}

}  // namespace
}  // namespace korvana::core
