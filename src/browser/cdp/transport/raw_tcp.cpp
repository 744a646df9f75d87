#include "src/browser/cdp/transport/raw_tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include <fcntl.h>

namespace korvana::browser::cdp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawTcp::Impl {
  asio::io_context ioc{1};
  tcp::socket socket{ioc};
  core::Deadline deadline;
  core::CancelToken cancel;
  std::string where;

  // Runs the queued operation until it completes, the deadline passes or
  // the token fires; in the last two cases the socket is closed so the
  // operation ends, then throws. The token is looked at between slices of
  // at most 50 ms.
  void run_until_done(const bool& done) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    ioc.restart();
    while (!done && !cancel.cancelled() && !deadline.expired()) {
      auto until = std::chrono::steady_clock::now() + kSlice;
      if (!deadline.is_never() && deadline.at() < until) until = deadline.at();
      ioc.run_until(until);
      if (ioc.stopped()) break;
    }
    if (!done) {
      boost::system::error_code ignored;
      socket.close(ignored);
      ioc.restart();
      ioc.run();  // lets the aborted handler run
      if (cancel.cancelled()) throw core::Cancelled();
      throw core::DeadlineExceeded("Timeout talking to " + where);
    }
  }
};

RawTcp::RawTcp(const std::string& host, int port, core::Deadline deadline,
               const core::CancelToken& cancel)
    : impl_(std::make_unique<Impl>()) {
  impl_->deadline = deadline;
  impl_->cancel = cancel;
  impl_->where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  std::vector<tcp::endpoint> endpoints;
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec) throw std::runtime_error("cannot resolve " + impl_->where + ": " + ec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  bool done = false;
  boost::system::error_code result;
  asio::async_connect(impl_->socket, endpoints,
                      [&](const boost::system::error_code& e, const tcp::endpoint&) {
                        result = e;
                        done = true;
                      });
  impl_->run_until_done(done);
  if (result)
    throw std::runtime_error("cannot connect to " + impl_->where + ": " + result.message());
}

RawTcp::~RawTcp() = default;

void RawTcp::write_all(const std::string& bytes) {
  bool done = false;
  boost::system::error_code result;
  asio::async_write(impl_->socket, asio::buffer(bytes),
                    [&](const boost::system::error_code& e, size_t) {
                      result = e;
                      done = true;
                    });
  impl_->run_until_done(done);
  if (result) throw std::runtime_error("cannot write to " + impl_->where + ": " + result.message());
}

std::string RawTcp::read_some(size_t max) {
  std::string buf(max, '\0');
  bool done = false;
  boost::system::error_code result;
  size_t got = 0;
  impl_->socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                                [&](const boost::system::error_code& e, size_t n) {
                                  result = e;
                                  got = n;
                                  done = true;
                                });
  impl_->run_until_done(done);
  if (result == asio::error::eof || result == asio::error::connection_reset) return {};
  if (result)
    throw std::runtime_error("cannot read from " + impl_->where + ": " + result.message());
  buf.resize(got);
  return buf;
}

int RawTcp::release() {
  boost::system::error_code ec;
  int fd = impl_->socket.release(ec);
  if (ec || fd < 0) throw std::runtime_error("cannot hand over the socket to " + impl_->where);
  // Asio leaves the descriptor non-blocking after its own operations.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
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
