#include "src/browser/cdp/transport/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "src/core/url.hpp"

namespace korvana::browser::cdp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct WsAddress {
  std::string host;
  std::string port;
  std::string target;
};

WsAddress parse_ws_url(const std::string& url) {
  auto u = url.rfind("ws://", 0) == 0 ? core::parse_url(url) : std::nullopt;
  if (!u) throw std::runtime_error("unsupported DevTools socket address: " + url);
  WsAddress a;
  a.target = u->target();
  a.host = u->host;
  a.port = u->port.empty() ? "80" : u->port;
  return a;
}

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  net::io_context ioc{1};
  // Keeps the I/O thread running between operations until close().
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> queue;  // touched on the I/O thread only
  std::thread thread;
  std::atomic<bool> open{false};
  std::atomic<bool> closing{false};
  Handlers handlers;
  bool close_reported = false;  // I/O thread only

  void report_close(const std::string& reason) {
    if (close_reported) return;
    close_reported = true;
    open = false;
    if (handlers.on_close) handlers.on_close(reason);
  }

  void read_loop() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->report_close(self->closing ? "closed by client" : ec.message());
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      if (self->handlers.on_message) self->handlers.on_message(std::move(text));
      self->read_loop();
    });
  }

  void write_next() {
    if (queue.empty() || !open) return;
    ws.async_write(net::buffer(queue.front()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->queue.pop_front();
                     if (ec) {
                       self->queue.clear();
                       return;  // the pending read reports the failure
                     }
                     self->write_next();
                   });
  }
};

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Transport> Transport::connect(const std::string& ws_url, Handlers handlers,
                                              Deadline deadline, const CancelToken& cancel) {
  auto addr = parse_ws_url(ws_url);
  auto impl = std::make_shared<Impl>();
  impl->handlers = std::move(handlers);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string error;

  auto finish = [&](const std::string& err) {
    std::lock_guard g(m);
    if (done) return;
    done = true;
    error = err;
    cv.notify_all();
  };

  auto resolver = std::make_shared<tcp::resolver>(impl->ioc);
  auto& stream = beast::get_lowest_layer(impl->ws);
  auto limit = deadline.is_never() ? std::chrono::milliseconds(30000) : deadline.remaining();
  stream.expires_after(limit);
  resolver->async_resolve(addr.host, addr.port, [&, impl, resolver](beast::error_code ec,
                                                                    tcp::resolver::results_type r) {
    if (ec) return finish("resolve " + addr.host + ": " + ec.message());
    beast::get_lowest_layer(impl->ws).async_connect(
        r, [&, impl](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return finish("connect " + ws_url + ": " + ec.message());
          beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true));
          impl->ws.async_handshake(addr.host + ":" + addr.port, addr.target,
                                   [&, impl](beast::error_code ec) {
                                     if (ec) return finish("handshake " + ws_url + ": " + ec.message());
                                     finish("");
                                   });
        });
  });
  impl->thread = std::thread([impl] { impl->ioc.run(); });

  {
    auto sub = cancel.on_cancel([impl] {
      net::post(impl->ioc, [impl] { beast::get_lowest_layer(impl->ws).cancel(); });
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }
  if (!error.empty()) {
    impl->work.reset();
    impl->ioc.stop();
    impl->thread.join();
    if (cancel.cancelled()) throw core::Cancelled();
    if (deadline.expired()) throw core::DeadlineExceeded("Timeout exceeded opening " + ws_url);
    throw std::runtime_error(error);
  }
  // Past the handshake the socket lives until either side closes it. The
  // stream is only ever touched on the I/O thread.
  net::post(impl->ioc, [impl] {
    beast::get_lowest_layer(impl->ws).expires_never();
    impl->ws.read_message_max(512ull * 1024 * 1024);
    impl->read_loop();
  });
  impl->open = true;
  return std::unique_ptr<Transport>(new Transport(impl));
}

Transport::~Transport() {
  close();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
      // A send or close posted after the I/O thread ran out of work still
      // holds the state it was posted with: run it now, or the state keeps
      // itself alive through its own queue.
      impl_->ioc.restart();
      impl_->ioc.poll();
    }
  }
}

void Transport::send(std::string text) {
  if (!impl_->open) return;
  net::post(impl_->ioc, [impl = impl_, t = std::move(text)]() mutable {
    impl->queue.push_back(std::move(t));
    if (impl->queue.size() == 1) impl->write_next();
  });
}

void Transport::close() {
  if (impl_->closing.exchange(true)) return;
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ignored;
    // Closing the TCP socket ends the pending read, which reports the close
    // and lets the I/O thread run out of work.
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
    impl->work.reset();
  });
}

bool Transport::is_open() const { return impl_->open; }

}  // namespace korvana::browser::cdp
