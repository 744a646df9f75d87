#include "src/browser/cdp/transport/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "src/browser/cdp/transport/raw_tcp.hpp"
#include "src/core/base64.hpp"
#include "src/core/digest.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"

namespace korvana::browser::cdp {

namespace {

struct WsAddress {
  std::string host;
  int port = 80;
  std::string target;
};

WsAddress parse_ws_url(const std::string& url) {
  auto u = url.rfind("ws://", 0) == 0 ? core::parse_url(url) : std::nullopt;
  if (!u) throw std::runtime_error("unsupported DevTools socket address: " + url);
  WsAddress a;
  a.target = u->target();
  a.host = u->host;
  if (!u->port.empty()) {
    try {
      a.port = std::stoi(u->port);
    } catch (const std::exception&) {
      throw std::runtime_error("unsupported DevTools socket address: " + url);
    }
  }
  return a;
}

// The largest message the reader accepts (a full-page screenshot fits).
constexpr uint64_t kMaxMessageBytes = 512ull * 1024 * 1024;
// A browser that takes no bytes for this long is taken for dead.
constexpr int kSendStallSeconds = 30;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The Sec-WebSocket-Accept value the server must answer to `key`.
std::string expected_accept(const std::string& key) {
  return core::base64_encode(
      hex_to_bytes(core::sha1_hex(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
}

}  // namespace

// The socket is a plain blocking descriptor. Whoever reads it holds
// `read_mu`: the reader thread, which watches the socket between calls, or a
// caller waiting for its answer, which reads on its own thread so that its
// answer needs no hop from another thread. Every writer (a caller's frame,
// the reader's pong and close answer) writes whole frames under `write_mu`,
// so frames never interleave and a caller's frame leaves on the caller's
// own thread.
struct Transport::Impl {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> open{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> ended{false};  // the read side is over and reported
  Handlers handlers;

  std::mutex write_mu;
  bool close_sent = false;  // under write_mu
  std::mt19937 mask_bits;   // under write_mu

  // Under read_mu: bytes read and not yet handed on, the message being
  // assembled from its fragments, and whether the close was reported.
  std::mutex read_mu;
  std::string rbuf;
  std::string message;
  bool in_message = false;
  bool close_reported = false;

  // Waiting callers sleep here until a reader has handed messages on or
  // let the socket go.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  uint64_t progress = 0;  // under wait_mu

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  void report_close(const std::string& reason) {  // REQUIRES: read_mu held
    if (close_reported) return;
    close_reported = true;
    open = false;
    if (handlers.on_close) handlers.on_close(reason);
    ended = true;
  }

  void tell_waiters() {
    {
      std::lock_guard g(wait_mu);
      ++progress;
    }
    wait_cv.notify_all();
  }

  // Ends both directions: a blocked poll or read returns, later writes
  // fail. The descriptor itself stays until the state goes.
  void shut() { ::shutdown(fd, SHUT_RDWR); }

  // Writes one masked frame; false when the socket failed (then shut).
  bool write_frame(uint8_t opcode, std::string_view payload) {
    std::lock_guard g(write_mu);
    if (close_sent) return false;
    if (opcode == kClose) close_sent = true;
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    const uint32_t mask_word = mask_bits();
    char mask[4];
    std::memcpy(mask, &mask_word, 4);
    frame.append(mask, 4);
    const size_t body = frame.size();
    frame.append(payload);
    for (size_t i = 0; i < payload.size(); ++i) frame[body + i] ^= mask[i & 3];
    size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t w = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        shut();  // the reader reports the end
        return false;
      }
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  // Hands on every whole frame in `rbuf`. An empty answer: go on reading;
  // otherwise why the socket must end. REQUIRES: read_mu held.
  std::string take_frames() {
    size_t at = 0;
    std::string why;
    for (;;) {
      const size_t have = rbuf.size() - at;
      if (have < 2) break;
      const uint8_t b0 = static_cast<uint8_t>(rbuf[at]), b1 = static_cast<uint8_t>(rbuf[at + 1]);
      const bool fin = b0 & 0x80;
      const uint8_t opcode = b0 & 0x0F;
      const bool masked = b1 & 0x80;
      uint64_t length = b1 & 0x7F;
      size_t header = 2;
      if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        if (have < 2 + extra) break;
        length = 0;
        for (size_t i = 0; i < extra; ++i)
          length = (length << 8) | static_cast<uint8_t>(rbuf[at + 2 + i]);
        header += extra;
      }
      if (masked) header += 4;
      const bool control = opcode & 0x8;
      if ((control && (length > 125 || !fin)) ||
          length > kMaxMessageBytes - std::min<uint64_t>(message.size(), kMaxMessageBytes)) {
        why = "frame too large or malformed";
        break;
      }
      if (have < header + length) break;
      std::string payload = rbuf.substr(at + header, length);
      if (masked) {
        const char* mask = rbuf.data() + at + header - 4;
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i & 3];
      }
      at += header + length;
      if (opcode == kPing) {
        write_frame(kPong, payload);
      } else if (opcode == kPong) {
        // Nothing pings from this side.
      } else if (opcode == kClose) {
        write_frame(kClose, payload.substr(0, 2));
        why = "closed by the browser";
        break;
      } else if (opcode == kText || opcode == kBinary || opcode == kContinuation) {
        if ((opcode == kContinuation) != in_message) {
          why = "unexpected continuation frame";
          break;
        }
        if (opcode != kContinuation) message.clear();
        message += payload;
        in_message = !fin;
        if (fin && handlers.on_message) handlers.on_message(std::move(message));
        if (fin) message.clear();
      } else {
        why = "unknown frame opcode";
        break;
      }
    }
    rbuf.erase(0, at);
    return why;
  }

  // Reads what the socket holds now, without blocking, and hands on the
  // whole messages; at the end of the socket reports the close. False once
  // the read side is over. REQUIRES: read_mu held.
  bool read_ready() {
    if (close_reported) return false;
    char chunk[65536];
    std::string why;
    bool more = true;
    for (;;) {
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        why = "connection ended";
        more = false;
        break;
      }
      rbuf.append(chunk, static_cast<size_t>(r));
      why = take_frames();
      if (!why.empty()) {
        more = false;
        break;
      }
      if (static_cast<size_t>(r) < sizeof chunk) break;  // drained
    }
    if (!more) {
      shut();
      report_close(closing ? "closed by client" : why);
    }
    return more;
  }

  // Waits up to `ms` (-1: no limit) for bytes or the end of the socket.
  bool poll_in(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) != 0;  // an error reads as ready: the read tells
  }

  // The reader thread: while no caller reads, hands on whatever arrives.
  void read_loop() {
    {
      std::lock_guard r(read_mu);
      take_frames_or_end();
    }
    tell_waiters();
    while (!ended) {
      poll_in(-1);
      {
        // A caller that reads for its answer holds the socket; it has
        // then taken these bytes already, or leaves them to this thread.
        std::lock_guard r(read_mu);
        read_ready();
      }
      tell_waiters();
    }
  }

  // What arrived with the handshake's answer. REQUIRES: read_mu held.
  void take_frames_or_end() {
    std::string why = take_frames();
    if (!why.empty()) {
      shut();
      report_close(why);
    }
  }

  // See Transport::wait.
  void wait(const std::function<bool()>& done, Deadline deadline, const CancelToken& cancel) {
    // The token is looked at between slices of at most this long.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard g(wait_mu);
        seen = progress;
      }
      if (done() || ended) return;
      if (cancel.cancelled()) throw core::Cancelled();
      if (deadline.expired()) throw core::DeadlineExceeded("Timeout exceeded");
      auto slice = kSlice;
      if (!deadline.is_never())
        slice = std::min(slice, deadline.remaining() + std::chrono::milliseconds(1));
      std::unique_lock r(read_mu, std::try_to_lock);
      if (r.owns_lock()) {
        // Nobody reads: this caller does, until its answer is in.
        take_frames_or_end();
        if (done()) return;
        if (poll_in(static_cast<int>(slice.count()))) read_ready();
        r.unlock();
        tell_waiters();
        continue;
      }
      std::unique_lock w(wait_mu);
      wait_cv.wait_for(w, slice, [&] { return progress != seen; });
    }
  }
};

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Transport> Transport::connect(const std::string& ws_url, Handlers handlers,
                                              Deadline deadline, const CancelToken& cancel) {
  auto addr = parse_ws_url(ws_url);
  if (deadline.is_never()) deadline = Deadline::after(std::chrono::seconds(30));
  RawTcp tcp(addr.host, addr.port, deadline, cancel);
  auto impl = std::make_shared<Impl>();
  impl->handlers = std::move(handlers);
  impl->mask_bits.seed(std::random_device{}());

  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<char>(impl->mask_bits() & 0xFF));
  const std::string key = core::base64_encode(nonce);
  tcp.write_all("GET " + addr.target + " HTTP/1.1\r\nHost: " + addr.host + ":" +
                std::to_string(addr.port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string answer;
  size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > 16 * 1024)
      throw std::runtime_error("handshake " + ws_url + ": answer too long");
    std::string more = tcp.read_some(4096);
    if (more.empty()) throw std::runtime_error("handshake " + ws_url + ": connection closed");
    answer += more;
  }
  std::string head = answer.substr(0, end);
  if (head.rfind("HTTP/1.1 101", 0) != 0)
    throw std::runtime_error("handshake " + ws_url + ": " + head.substr(0, head.find("\r\n")));
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t at = lower.find("\r\nsec-websocket-accept:");
  std::string accept;
  if (at != std::string::npos) {
    size_t from = at + 23, to = head.find("\r\n", from);
    accept = std::string(core::trim(std::string_view(head).substr(from, to - from)));
  }
  if (accept != expected_accept(key))
    throw std::runtime_error("handshake " + ws_url + ": wrong Sec-WebSocket-Accept");
  impl->rbuf = answer.substr(end + 4);

  impl->fd = tcp.release();
  // A browser that stops taking bytes fails the write instead of holding
  // its caller for ever.
  timeval stall{kSendStallSeconds, 0};
  ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  // Each frame leaves at once: several calls sent together must not wait
  // for the browser to acknowledge the first one.
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  impl->open = true;
  impl->thread = std::thread([impl] { impl->read_loop(); });
  return std::unique_ptr<Transport>(new Transport(impl));
}

Transport::~Transport() {
  close();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();  // the thread holds the state until it ends
    } else {
      impl_->thread.join();
    }
  }
}

void Transport::send(std::string text) {
  if (!impl_->open) return;
  impl_->write_frame(kText, text);
}

void Transport::wait(const std::function<bool()>& done, Deadline deadline,
                     const CancelToken& cancel) {
  // The state is held while reading: the Transport may go meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  impl->wait(done, deadline, cancel);
}

void Transport::close() {
  if (impl_->closing.exchange(true)) return;
  // Shutting the socket ends the reader's read, which reports the close.
  impl_->shut();
}

bool Transport::is_open() const { return impl_->open; }

}  // namespace korvana::browser::cdp
