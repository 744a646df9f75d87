// A plain TCP connection to a loopback service with a hard time limit on
// every step, for the few places that speak HTTP by hand (the DevTools
// version endpoint, see discovery.hpp) or only test whether a port accepts
// connections. Never goes through a proxy.
//
//   RawTcp c("127.0.0.1", 9222, Deadline::after(5s));
//   c.write_all("GET / HTTP/1.1\r\n...");
//   std::string chunk = c.read_some(8192);  // "" once the peer closed
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "src/core/cancel.hpp"

namespace korvana::browser::cdp {

class RawTcp {
 public:
  // Connects before `deadline`. Throws std::runtime_error naming host and
  // port when the connection is refused, core::DeadlineExceeded when the
  // deadline passes first, core::Cancelled once `cancel` fires (checked at
  // least every 50 ms while a step waits).
  RawTcp(const std::string& host, int port, core::Deadline deadline,
         const core::CancelToken& cancel = core::CancelToken::none());
  ~RawTcp();
  RawTcp(const RawTcp&) = delete;
  RawTcp& operator=(const RawTcp&) = delete;

  // Same errors as the constructor, for the same deadline.
  void write_all(const std::string& bytes);
  // Up to `max` bytes as soon as any arrive; "" when the peer has closed.
  std::string read_some(size_t max);
  // Hands the connected socket over as a blocking descriptor the caller
  // now owns (close-on-exec); this object is done with it.
  int release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a TCP connect to host:port succeeds within `limit`. Never throws.
bool tcp_connects(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace korvana::browser::cdp
