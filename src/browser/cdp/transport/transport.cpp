#include "src/browser/cdp/transport/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <unordered_map>
#include <vector>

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
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

// The frame masks and the handshake nonce of one socket: a splitmix64
// sequence from a seed the process's seeded generator gives (cheap to
// start, unlike a generator of its own with a large state).
struct MaskBits {
  uint64_t state = 0;
  uint32_t operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
  }
};

// The Sec-WebSocket-Accept value the server must answer to `key`.
std::string expected_accept(const std::string& key) {
  return core::base64_encode(
      hex_to_bytes(core::sha1_hex(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
}

}  // namespace

// The socket is a plain blocking descriptor, read by one thread at a time:
// whoever holds the read role (`reading`) owns the read state. A caller
// waiting for its answer takes the role itself whenever it is free, so its
// answer needs no hop from another thread. While no caller waits, the
// process's one socket watcher (below) reads: the socket is armed in the
// watcher's epoll set exactly while nobody waits on it (the first caller
// in disarms it, the last one out arms it again), so bytes that arrive
// between calls wake the watcher at once, and the answers of a busy caller
// never wake it. The watcher only takes the role to read what is there,
// never to wait, so a caller never waits long for it. A connection thus
// starts no thread of its own.
// Every writer (a caller's frame, the pong and close answers) writes whole
// frames under `write_mu`, so frames never interleave and a caller's frame
// leaves on the caller's own thread.
struct Transport::Impl {
  // A waiting caller looks at its deadline and token at least this often.
  static constexpr auto kSlice = std::chrono::milliseconds(50);

  int fd = -1;
  std::atomic<bool> open{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> ended{false};  // the read side is over and reported
  Handlers handlers;

  std::mutex write_mu;
  bool close_sent = false;  // under write_mu
  MaskBits mask_bits;       // under write_mu

  // Owned by the holder of the read role: bytes read and not yet handed
  // on, the message being assembled from its fragments, and whether the
  // close was reported.
  std::string rbuf;
  std::string message;
  bool in_message = false;
  bool close_reported = false;

  std::mutex mu;
  std::condition_variable progress_cv;  // callers and the closer: the role went or the read side ended
  bool reading = false;                 // under mu: the read role is taken
  std::thread::id holder;               // under mu: the thread that holds it
  int callers = 0;                      // under mu: callers inside wait()
  uint64_t progress = 0;                // under mu
  bool stop = false;                    // under mu: close() asked; the watcher reads at once
  // The watcher's epoll set, fixed while the socket is watched (under mu):
  // `armed` tells whether the socket is armed there for its next bytes.
  int watch_set = -1;
  bool armed = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Arms the socket for the watcher's next look: it wakes as soon as bytes
  // are there, or at once when some already are. REQUIRES: mu held.
  void arm() {
    if (armed || watch_set < 0 || ended) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = this;
    if (::epoll_ctl(watch_set, EPOLL_CTL_MOD, fd, &ev) == 0) armed = true;
  }

  // Leaves the socket to the callers: its bytes no longer wake the
  // watcher (an end of the socket may still, once). REQUIRES: mu held.
  void disarm() {
    if (!armed) return;
    armed = false;
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.ptr = this;
    ::epoll_ctl(watch_set, EPOLL_CTL_MOD, fd, &ev);
  }

  void report_close(const std::string& reason) {  // REQUIRES: the read role
    if (close_reported) return;
    close_reported = true;
    open = false;
    if (handlers.on_close) handlers.on_close(reason);
    {
      std::lock_guard g(mu);
      ended = true;
    }
    progress_cv.notify_all();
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

  // Hands on every whole frame of `in` and tells how many bytes it took;
  // `why` is set when the socket must end. A whole unfragmented message
  // goes to the handler in one copy. REQUIRES: the read role.
  size_t take_frames(std::string_view in, std::string& why) {
    size_t at = 0;
    for (;;) {
      const size_t have = in.size() - at;
      if (have < 2) break;
      const uint8_t b0 = static_cast<uint8_t>(in[at]), b1 = static_cast<uint8_t>(in[at + 1]);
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
          length = (length << 8) | static_cast<uint8_t>(in[at + 2 + i]);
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
      const std::string_view body = in.substr(at + header, length);
      at += header + length;
      const bool data = opcode == kText || opcode == kBinary;
      if (data && fin && !masked && !in_message) {
        if (handlers.on_message) handlers.on_message(std::string(body));
        continue;
      }
      std::string payload(body);
      if (masked) {
        const char* mask = body.data() - 4;
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i & 3];
      }
      if (opcode == kPing) {
        write_frame(kPong, payload);
      } else if (opcode == kPong) {
        // Nothing pings from this side.
      } else if (opcode == kClose) {
        write_frame(kClose, std::string_view(payload).substr(0, 2));
        why = "closed by the browser";
        break;
      } else if (data || opcode == kContinuation) {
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
    return at;
  }

  // Hands on what arrived with `bytes` (appended to what was left). Empty:
  // go on reading; otherwise why the socket must end. REQUIRES: the role.
  std::string take(std::string_view bytes) {
    std::string why;
    if (rbuf.empty()) {
      // Nothing left over: the frames are read where they landed.
      const size_t took = take_frames(bytes, why);
      if (why.empty()) rbuf.assign(bytes.substr(took));
    } else {
      rbuf.append(bytes);
      rbuf.erase(0, take_frames(rbuf, why));
    }
    return why;
  }

  // Reads what the socket holds; with `block`, waits for the first bytes
  // (a plain blocking read, ended by the socket's receive limit of
  // kSlice). Hands on the whole messages; at the end of the socket reports
  // the close. False once the read side is over. REQUIRES: the read role.
  bool read_socket(bool block) {
    if (close_reported) return false;
    char chunk[65536];
    std::string why;
    bool more = true;
    int flags = block ? 0 : MSG_DONTWAIT;
    for (;;) {
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, flags);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        why = "connection ended";
        more = false;
        break;
      }
      why = take(std::string_view(chunk, static_cast<size_t>(r)));
      if (!why.empty()) {
        more = false;
        break;
      }
      if (static_cast<size_t>(r) < sizeof chunk) break;  // drained
      flags = MSG_DONTWAIT;
    }
    if (!more) {
      if (!closing) shut();  // close() has shut it already
      report_close(closing ? "closed by client" : why);
    }
    return more;
  }

  // Waits up to `ms` (-1: no limit) for bytes or the end of the socket.
  bool poll_in(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) != 0;  // an error reads as ready: the read tells
  }

  // Lets the read role go and wakes the callers waiting for progress; with
  // no caller left, the watcher looks after the socket's next bytes. A
  // socket closed meanwhile is read to its end first, so that its close is
  // reported by whoever read last. REQUIRES: the read role.
  void let_go() {
    if (closing && !close_reported) {
      while (read_socket(false)) {
      }
    }
    {
      std::lock_guard g(mu);
      reading = false;
      holder = {};
      ++progress;
      if (callers == 0) arm();
    }
    progress_cv.notify_all();
  }

  // What arrived with the handshake's answer, or was left by the last
  // reader. REQUIRES: the read role.
  void take_left_over() {
    if (rbuf.empty() || close_reported) return;
    std::string why;
    rbuf.erase(0, take_frames(rbuf, why));
    if (!why.empty()) {
      shut();
      report_close(why);
    }
  }

  // The watcher's turn, after the socket woke it: reads what the socket
  // holds unless a caller waits on it (or reads it), and arms it again
  // once read. A caller that waits reads the bytes itself, and the last
  // one out arms the socket.
  void watch() {
    {
      std::lock_guard g(mu);
      armed = false;  // it fired, so the epoll set disarmed it
      if (ended) return;
      if (reading || (!stop && callers > 0)) return;
      reading = true;
      holder = std::this_thread::get_id();
    }
    take_left_over();
    if (!close_reported) read_socket(false);
    let_go();
  }

  // See Transport::wait.
  void wait(const std::function<bool()>& done, Deadline deadline, const CancelToken& cancel) {
    std::unique_lock lk(mu);
    if (callers++ == 0) disarm();
    struct Leave {
      Impl& impl;
      std::unique_lock<std::mutex>& lk;
      ~Leave() {
        if (!lk.owns_lock()) lk.lock();
        if (--impl.callers == 0 && !impl.reading) impl.arm();
      }
    } leave{*this, lk};
    for (;;) {
      const uint64_t seen = progress;
      lk.unlock();
      if (done() || ended) return;
      if (cancel.cancelled()) throw core::Cancelled();
      if (deadline.expired()) throw core::DeadlineExceeded("Timeout exceeded");
      auto slice = kSlice;
      if (!deadline.is_never())
        slice = std::min<std::chrono::milliseconds>(
            slice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()) +
                       std::chrono::milliseconds(1));
      lk.lock();
      if (!reading) {
        // Nobody reads: this caller does, until its answer is in.
        reading = true;
        holder = std::this_thread::get_id();
        lk.unlock();
        take_left_over();
        if (!done() && !close_reported) {
          if (slice >= kSlice) {
            read_socket(true);
          } else if (poll_in(static_cast<int>(slice.count()))) {
            read_socket(false);
          }
        }
        let_go();
        lk.lock();
        continue;
      }
      progress_cv.wait_for(lk, slice, [&] { return progress != seen || !reading; });
    }
  }
};

namespace {

// The process's one reader of idle DevTools sockets: a thread, started with
// the first socket, that waits on all of them at once (epoll) and reads a
// socket as soon as it has bytes while no caller waits on it. A socket is
// armed for one readiness at a time, and only while nobody waits on it
// (see Transport::Impl), so it wakes this thread for what arrives between
// calls and never for a caller's answer. Handlers of every connection run
// here in turn, so they must not block (see Transport).
class Watcher {
 public:
  using ImplPtr = std::shared_ptr<Transport::Impl>;

  static Watcher& get() {
    static Watcher* w = new Watcher();  // lives as long as the process
    return *w;
  }

  // Watches `impl` from now on: its next bytes wake this thread unless a
  // caller waits for them; bytes that came with the handshake are looked
  // at at once.
  void add(const ImplPtr& impl) {
    const bool left_over = !impl->rbuf.empty();  // before another thread may read
    std::lock_guard g(mu_);
    start();
    members_[impl.get()] = impl;
    {
      std::lock_guard ig(impl->mu);
      impl->watch_set = ep_;
      impl->armed = true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = impl.get();
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, impl->fd, &ev);
    if (left_over) {
      soon_.push_back(impl.get());
      wake();
    }
  }

  // Stops watching `impl`; once this returns the watcher no longer reads
  // it (unless called from the watcher itself, inside its turn). Its
  // descriptor leaves the epoll set before it can be closed.
  void remove(Transport::Impl* impl) {
    {
      std::lock_guard ig(impl->mu);
      impl->watch_set = -1;  // nobody arms it any more
      impl->armed = false;
    }
    std::unique_lock lk(mu_);
    if (members_.erase(impl) == 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, impl->fd, nullptr);
    if (std::this_thread::get_id() == thread_id_) return;
    idle_cv_.wait(lk, [&] { return visiting_ != impl; });
  }

 private:
  Watcher() = default;

  void start() {  // REQUIRES: mu_ held
    if (ep_ >= 0) return;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_fd_ < 0) throw std::runtime_error("cannot watch DevTools sockets");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_fd_, &ev);
    std::thread t([this] { run(); });
    thread_id_ = t.get_id();
    t.detach();
  }

  void wake() {  // REQUIRES: mu_ held
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    std::vector<Transport::Impl*> turn;
    epoll_event events[64];
    for (;;) {
      // Nothing here waits for a time: every look follows a readiness.
      const int n = ::epoll_wait(ep_, events, 64, -1);
      turn.clear();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        } else {
          turn.push_back(static_cast<Transport::Impl*>(events[i].data.ptr));
        }
      }
      {
        std::lock_guard g(mu_);
        turn.insert(turn.end(), soon_.begin(), soon_.end());
        soon_.clear();
      }
      std::sort(turn.begin(), turn.end());
      turn.erase(std::unique(turn.begin(), turn.end()), turn.end());
      for (Transport::Impl* raw : turn) visit(raw);
    }
  }

  void visit(Transport::Impl* raw) {
    ImplPtr impl;
    {
      std::lock_guard g(mu_);
      auto it = members_.find(raw);
      if (it == members_.end()) return;
      impl = it->second;
      visiting_ = raw;
    }
    impl->watch();
    {
      std::lock_guard g(mu_);
      visiting_ = nullptr;
      if (impl->ended && members_.erase(raw) > 0)
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, impl->fd, nullptr);
    }
    idle_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_cv_;
  int ep_ = -1;
  int wake_fd_ = -1;
  std::thread::id thread_id_;
  std::unordered_map<Transport::Impl*, ImplPtr> members_;
  std::vector<Transport::Impl*> soon_;  // to look at without a readiness
  Transport::Impl* visiting_ = nullptr;
};

}  // namespace

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Transport> Transport::connect(const std::string& ws_url, Handlers handlers,
                                              Deadline deadline, const CancelToken& cancel) {
  auto addr = parse_ws_url(ws_url);
  if (deadline.is_never()) deadline = Deadline::after(std::chrono::seconds(30));
  RawTcp tcp(addr.host, addr.port, deadline, cancel);
  auto impl = std::make_shared<Impl>();
  impl->handlers = std::move(handlers);
  {
    // Each socket's masks come from its own generator, seeded from one
    // that the device seeds once.
    static std::mutex seed_mu;
    static std::mt19937_64 seeds{std::random_device{}()};
    std::lock_guard g(seed_mu);
    impl->mask_bits.state = seeds();
  }

  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<char>(impl->mask_bits() & 0xFF));
  const std::string key = core::base64_encode(nonce);
  tcp.write_all("GET " + addr.target + " HTTP/1.1\r\nHost: " + addr.host + ":" +
                std::to_string(addr.port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Worked out while the browser answers.
  const std::string accept_wanted = expected_accept(key);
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
  if (accept != accept_wanted)
    throw std::runtime_error("handshake " + ws_url + ": wrong Sec-WebSocket-Accept");
  impl->rbuf = answer.substr(end + 4);

  impl->fd = tcp.release();
  // A browser that stops taking bytes fails the write instead of holding
  // its caller for ever.
  timeval stall{kSendStallSeconds, 0};
  ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  // A caller's blocking read comes back at least this often to look at
  // its deadline and token.
  timeval slice{0, static_cast<suseconds_t>(
                       std::chrono::microseconds(Impl::kSlice).count())};
  ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  // Each frame leaves at once: several calls sent together must not wait
  // for the browser to acknowledge the first one.
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  impl->open = true;
  Watcher::get().add(impl);
  return std::unique_ptr<Transport>(new Transport(impl));
}

Transport::~Transport() {
  close();
  // The close is reported before this returns: by the watcher, by a caller
  // that reads just then, or here when neither can.
  {
    std::unique_lock lk(impl_->mu);
    // Dropped by a handler on the thread that reads: that read goes on
    // after the handler and reports the close itself.
    const bool reading_here = impl_->reading && impl_->holder == std::this_thread::get_id();
    if (!reading_here) impl_->progress_cv.wait(lk, [&] { return impl_->ended || !impl_->reading; });
    if (!reading_here && !impl_->ended) {
      impl_->reading = true;
      impl_->holder = std::this_thread::get_id();
      lk.unlock();
      impl_->take_left_over();
      while (impl_->read_socket(false)) {
      }
      impl_->let_go();
    }
  }
  Watcher::get().remove(impl_.get());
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
  // Shutting the socket ends a caller's read, which reports the close; the
  // watcher sees the end of an armed socket at once, and a socket left to
  // its callers is armed again by the last one out.
  impl_->shut();
  std::lock_guard g(impl_->mu);
  impl_->stop = true;
}

bool Transport::is_open() const { return impl_->open; }

}  // namespace korvana::browser::cdp
