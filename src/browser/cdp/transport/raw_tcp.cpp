#include "src/browser/cdp/transport/raw_tcp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvana::browser::cdp {

namespace {

// A resolved address to try.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// The addresses of host:port: the literal itself when the host is one, else
// what the resolver answers (in its order).
std::vector<Endpoint> endpoints_of(const std::string& host, int port, const std::string& where) {
  std::vector<Endpoint> out;
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    e.len = sizeof(sockaddr_in);
    out.push_back(e);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
    out.push_back(e);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("cannot resolve " + where + ": " + ::gai_strerror(rc));
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof e.addr) continue;
    Endpoint r;
    std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
    r.len = a->ai_addrlen;
    r.family = a->ai_family;
    out.push_back(r);
  }
  ::freeaddrinfo(found);
  if (out.empty()) throw std::runtime_error("cannot resolve " + where + ": no address");
  return out;
}

}  // namespace

// A blocking socket whose every step is bounded by the socket's own send
// and receive limits of at most kSlice, so that the token and the deadline
// are looked at while it waits. Near the deadline a step waits with poll(2)
// for what is left, then does not block. Blocking steps cost one system
// call each where a poll before every step would cost two.
struct RawTcp::Impl {
  static constexpr auto kSlice = std::chrono::milliseconds(50);

  int fd = -1;
  core::Deadline deadline;
  core::CancelToken cancel;
  std::string where;

  ~Impl() { drop(); }

  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Throws once the token fired or the deadline passed (the socket closed).
  void check() {
    if (cancel.cancelled() || deadline.expired()) {
      drop();
      if (cancel.cancelled()) throw core::Cancelled();
      throw core::DeadlineExceeded("Timeout talking to " + where);
    }
  }

  // Whether the next step may block for a whole slice.
  bool may_block() const { return deadline.is_never() || deadline.remaining() >= kSlice; }

  // Waits until the socket is ready for `events`, within what the deadline
  // leaves of one slice. False when nothing came in that time.
  bool wait_ready(short events) {
    auto slice = kSlice;
    if (!deadline.is_never())
      slice = std::min<std::chrono::milliseconds>(
          slice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()) +
                     std::chrono::milliseconds(1));
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (r < 0 && errno != EINTR)
      throw std::runtime_error("cannot wait on " + where + ": " + std::strerror(errno));
    return r > 0;
  }

  // One connection attempt; 0 or the errno that ended it.
  int try_connect(const Endpoint& e) {
    fd = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    auto limit = kSlice;
    if (!deadline.is_never())
      limit = std::clamp<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()),
          std::chrono::milliseconds(1), kSlice);
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A loopback connect completes within the call; one that takes longer
    // than the socket's limit goes on while this waits in slices.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) {
      const int err = errno;
      drop();
      return err;
    }
    for (;;) {
      check();
      if (wait_ready(POLLOUT)) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) drop();
    return err;
  }
};

RawTcp::RawTcp(const std::string& host, int port, core::Deadline deadline,
               const core::CancelToken& cancel)
    : impl_(std::make_unique<Impl>()) {
  impl_->deadline = deadline;
  impl_->cancel = cancel;
  impl_->where = host + ":" + std::to_string(port);
  int err = ECONNREFUSED;
  for (const auto& e : endpoints_of(host, port, impl_->where)) {
    err = impl_->try_connect(e);
    if (err == 0) return;
  }
  throw std::runtime_error("cannot connect to " + impl_->where + ": " + std::strerror(err));
}

RawTcp::~RawTcp() = default;

void RawTcp::write_all(const std::string& bytes) {
  if (impl_->fd < 0) throw std::runtime_error("cannot write to " + impl_->where + ": not connected");
  size_t sent = 0;
  while (sent < bytes.size()) {
    impl_->check();
    int flags = MSG_NOSIGNAL;
    if (!impl_->may_block()) {
      if (!impl_->wait_ready(POLLOUT)) continue;
      flags |= MSG_DONTWAIT;
    }
    const ssize_t n = ::send(impl_->fd, bytes.data() + sent, bytes.size() - sent, flags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      continue;
    } else {
      throw std::runtime_error("cannot write to " + impl_->where + ": " +
                               std::strerror(n < 0 ? errno : EPIPE));
    }
  }
}

std::string RawTcp::read_some(size_t max) {
  if (impl_->fd < 0) throw std::runtime_error("cannot read from " + impl_->where + ": not connected");
  char buf[16384];
  const size_t want = std::clamp<size_t>(max, 1, sizeof buf);
  for (;;) {
    impl_->check();
    int flags = 0;
    if (!impl_->may_block()) {
      if (!impl_->wait_ready(POLLIN)) continue;
      flags = MSG_DONTWAIT;
    }
    const ssize_t n = ::recv(impl_->fd, buf, want, flags);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (n == 0 || errno == ECONNRESET) return {};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    throw std::runtime_error("cannot read from " + impl_->where + ": " + std::strerror(errno));
  }
}

int RawTcp::release() {
  const int fd = impl_->fd;
  if (fd < 0) throw std::runtime_error("cannot hand over the socket to " + impl_->where);
  impl_->fd = -1;
  return fd;
}

bool tcp_connects(const std::string& host, int port, std::chrono::milliseconds limit) {
  try {
    RawTcp probe(host, port, core::Deadline::after(limit));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvana::browser::cdp
