// The DevTools socket against a small WebSocket server on loopback that
// sends exactly the frames a case needs: fragments, long lengths, pings
// between fragments, a close, and many senders at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "src/browser/cdp/session/connection.hpp"
#include "src/browser/cdp/transport/transport.hpp"
#include "src/core/base64.hpp"
#include "src/core/digest.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace cdp = korvana::browser::cdp;

struct Frame {
  uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
};

// Reads exactly n bytes; false when the socket ended.
bool read_n(int fd, std::string& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    char buf[65536];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

void write_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// One frame from the server: unmasked, as a browser sends it.
std::string server_frame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return f + payload;
}

// One frame from the client; it must be masked. Nothing when the socket ended.
std::optional<Frame> client_frame(int fd) {
  std::string h;
  if (!read_n(fd, h, 2)) return std::nullopt;
  Frame f;
  f.fin = static_cast<uint8_t>(h[0]) & 0x80;
  f.opcode = static_cast<uint8_t>(h[0]) & 0x0F;
  EXPECT_TRUE(static_cast<uint8_t>(h[1]) & 0x80) << "client frames are masked";
  uint64_t n = static_cast<uint8_t>(h[1]) & 0x7F;
  std::string ext;
  if (n == 126 || n == 127) {
    if (!read_n(fd, ext, n == 126 ? 2 : 8)) return std::nullopt;
    n = 0;
    for (char c : ext) n = (n << 8) | static_cast<uint8_t>(c);
  }
  std::string mask;
  if (!read_n(fd, mask, 4) || !read_n(fd, f.payload, n)) return std::nullopt;
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i & 3];
  return f;
}

// A one-connection WebSocket server: `script` runs with the socket once
// the handshake is answered (`accept_override` replaces the right accept).
class FrameServer {
 public:
  explicit FrameServer(std::function<void(int fd)> script, std::string accept_override = "")
      : script_(std::move(script)), accept_override_(std::move(accept_override)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FrameServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/x"; }

 private:
  void serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{static_cast<time_t>(kHangGuard.count() / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
      request.push_back(c);
    const std::string marker = "Sec-WebSocket-Key: ";
    size_t at = request.find(marker);
    std::string key = at == std::string::npos
                          ? std::string()
                          : request.substr(at + marker.size(),
                                           request.find("\r\n", at) - at - marker.size());
    std::string accept = accept_override_;
    if (accept.empty()) {
      std::string hex = core::sha1_hex(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), raw;
      for (size_t i = 0; i < hex.size(); i += 2)
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      accept = core::base64_encode(raw);
    }
    write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
    script_(fd);
    ::close(fd);
  }

  std::function<void(int)> script_;
  std::string accept_override_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What the client saw, guarded, with a wait on its count.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::string> closes;

  cdp::Transport::Handlers handlers() {
    return {[this](std::string&& text) {
              std::lock_guard g(m);
              messages.push_back(std::move(text));
              cv.notify_all();
            },
            [this](const std::string& reason) {
              std::lock_guard g(m);
              closes.push_back(reason);
              cv.notify_all();
            }};
  }
  void wait_closed() {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kHangGuard, [&] { return !closes.empty(); }));
  }
};

cdp::Transport::Handlers no_handlers() { return {}; }

TEST(CdpTransport, EveryMessageArrivesWholeWhateverItsFramingAndPingsAreAnswered) {
  const std::string big(70000, 'x');  // a 64-bit length
  const std::string mid(300, 'y');    // a 16-bit length
  std::string pong;
  std::optional<Frame> close_answer;
  Seen seen;
  {
    FrameServer server([&](int fd) {
      write_all(fd, server_frame(0x1, "whole"));
      write_all(fd, server_frame(0x1, "fr", false) + server_frame(0x0, "ag", false));
      // A ping between fragments is answered and the message goes on.
      write_all(fd, server_frame(0x9, "are you there"));
      if (auto f = client_frame(fd); f && f->opcode == 0xA) pong = f->payload;
      write_all(fd, server_frame(0x0, "ments") + server_frame(0x1, mid) + server_frame(0x1, big));
      write_all(fd, server_frame(0x8, std::string("\x03\xe8", 2)));
      close_answer = client_frame(fd);
    });
    auto t = cdp::Transport::connect(server.url(), seen.handlers(),
                                     core::Deadline::after(kHangGuard), core::CancelToken::none());
    seen.wait_closed();
    EXPECT_FALSE(t->is_open());
    t->send("after the close");  // dropped, no failure
  }
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"whole", "fragments", mid, big}));
  EXPECT_EQ(pong, "are you there");
  ASSERT_TRUE(close_answer);
  EXPECT_EQ(close_answer->opcode, 0x8);
  EXPECT_EQ(seen.closes, (std::vector<std::string>{"closed by the browser"}));
}

TEST(CdpTransport, TenSendersAtOnceNeverInterleaveTheirFrames) {
  constexpr int kSenders = 10, kEach = 100;
  std::multiset<std::string> received;
  FrameServer server([&](int fd) {
    for (int i = 0; i < kSenders * kEach; ++i) {
      auto f = client_frame(fd);
      if (!f) return;
      EXPECT_EQ(f->opcode, 0x1);
      received.insert(f->payload);
    }
  });
  Seen seen;
  {
    auto t = cdp::Transport::connect(server.url(), seen.handlers(),
                                     core::Deadline::after(kHangGuard), core::CancelToken::none());
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        // Sizes across the three length forms.
        for (int i = 0; i < kEach; ++i)
          t->send(std::to_string(s) + ":" + std::to_string(i) + ":" +
                  std::string(static_cast<size_t>((s * 7919 + i * 104729) % 70000), 'a' + s));
      });
    for (auto& th : senders) th.join();
    seen.wait_closed();  // the server ends once it has read them all
  }
  std::multiset<std::string> sent;
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach; ++i)
      sent.insert(std::to_string(s) + ":" + std::to_string(i) + ":" +
                  std::string(static_cast<size_t>((s * 7919 + i * 104729) % 70000), 'a' + s));
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
}

TEST(CdpTransport, ClosingEndsTheSocketOnceAndAWrongHandshakeIsRefused) {
  std::atomic<bool> ended{false};
  Seen seen;
  {
    FrameServer server([&](int fd) { ended = !client_frame(fd).has_value(); });
    auto t = cdp::Transport::connect(server.url(), seen.handlers(),
                                     core::Deadline::after(kHangGuard), core::CancelToken::none());
    t->close();
    t->close();
    seen.wait_closed();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen.closes, (std::vector<std::string>{"closed by client"}));

  FrameServer liar([](int) {}, "bm90IHRoZSByaWdodCBhbnN3ZXI=");
  try {
    cdp::Transport::connect(liar.url(), no_handlers(), core::Deadline::after(kHangGuard),
                            core::CancelToken::none());
    ADD_FAILURE() << "a wrong accept was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Sec-WebSocket-Accept"), std::string::npos) << e.what();
  }
}


// What a waiting caller looks at: the answers and every message in order.
struct Answers {
  std::mutex m;
  std::vector<std::string> order;
  std::set<std::string> answered;
  std::vector<std::string> closes;

  cdp::Transport::Handlers handlers() {
    return {[this](std::string&& text) {
              std::lock_guard g(m);
              if (text.rfind("answer-", 0) == 0) answered.insert(text.substr(7));
              order.push_back(std::move(text));
            },
            [this](const std::string& reason) {
              std::lock_guard g(m);
              closes.push_back(reason);
            }};
  }
  std::function<bool()> has(const std::string& id) {
    return [this, id] {
      std::lock_guard g(m);
      return answered.count(id) > 0;
    };
  }
  size_t position(const std::string& text) {
    std::lock_guard g(m);
    return static_cast<size_t>(std::find(order.begin(), order.end(), text) - order.begin());
  }
};

TEST(CdpTransport, TenWaitingCallersEachGetTheirOwnAnswerAfterTheEventsBeforeIt) {
  constexpr int kCallers = 10;
  FrameServer server([&](int fd) {
    std::vector<std::string> ids;
    for (int i = 0; i < kCallers; ++i) {
      auto f = client_frame(fd);
      if (!f) return;
      ids.push_back(f->payload);
    }
    // Answers in the reverse order of the calls, each after an event, all
    // in one write: one reader hands on the answers of the others.
    std::string burst;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      burst += server_frame(0x1, "event-" + *it) + server_frame(0x1, "answer-" + *it);
    write_all(fd, burst);
    client_frame(fd);  // until the client closes
  });
  Answers seen;
  auto t = cdp::Transport::connect(server.url(), seen.handlers(), core::Deadline::after(kHangGuard),
                                   core::CancelToken::none());
  std::atomic<int> own{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      const std::string id = std::to_string(c);
      t->send(id);
      t->wait(seen.has(id), core::Deadline::after(kHangGuard));
      if (seen.has(id)()) ++own;
    });
  for (auto& th : callers) th.join();
  EXPECT_EQ(own.load(), kCallers);
  for (int c = 0; c < kCallers; ++c) {
    const std::string id = std::to_string(c);
    EXPECT_LT(seen.position("event-" + id), seen.position("answer-" + id)) << id;
  }
  t->close();
}

// How a wait ends without its answer, and that the socket is read again by
// the next caller afterwards.
TEST(CdpTransport, AWaitEndsWithTheSocketTheDeadlineOrTheTokenAndLetsTheSocketGo) {
  enum class End { kSocketCloses, kDeadline, kToken };
  for (End end : {End::kSocketCloses, End::kDeadline, End::kToken}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::promise<void> first_read;
    FrameServer server([&](int fd) {
      auto first = client_frame(fd);
      first_read.set_value();
      if (!first || end == End::kSocketCloses) return;  // closes the socket
      // The second call is answered; the first never is.
      if (auto second = client_frame(fd)) write_all(fd, server_frame(0x1, "answer-" + second->payload));
      client_frame(fd);
    });
    Answers seen;
    auto t = cdp::Transport::connect(server.url(), seen.handlers(),
                                     core::Deadline::after(kHangGuard), core::CancelToken::none());
    core::CancelToken token;
    std::thread canceller;
    if (end == End::kToken) {
      canceller = std::thread([&] {
        first_read.get_future().wait();
        token.cancel();
      });
    }
    t->send("1");
    const auto deadline = end == End::kDeadline ? core::Deadline::after(std::chrono::milliseconds(30))
                                                : core::Deadline::after(kHangGuard);
    try {
      t->wait(seen.has("1"), deadline, token);
      EXPECT_EQ(end, End::kSocketCloses) << "the wait ended without its answer";
    } catch (const core::Cancelled&) {
      EXPECT_EQ(end, End::kToken);
    } catch (const core::DeadlineExceeded&) {
      EXPECT_EQ(end, End::kDeadline);
    }
    if (canceller.joinable()) canceller.join();
    if (end == End::kSocketCloses) {
      EXPECT_FALSE(t->is_open());
      std::lock_guard g(seen.m);
      EXPECT_EQ(seen.closes, (std::vector<std::string>{"connection ended"}));
      continue;
    }
    t->send("2");
    t->wait(seen.has("2"), core::Deadline::after(kHangGuard));
    EXPECT_TRUE(seen.has("2")());
    EXPECT_FALSE(seen.has("1")());
    t->close();
  }
}


// Sockets nobody calls on are read for them: several at once, each message
// in order, by the one watcher that serves them all.
TEST(CdpTransport, TenIdleSocketsAtOnceEachGetTheirMessagesWithoutACaller) {
  constexpr int kSockets = 10, kEach = 50;
  std::vector<std::unique_ptr<FrameServer>> servers;
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::unique_ptr<cdp::Transport>> sockets;
  for (int s = 0; s < kSockets; ++s) {
    servers.push_back(std::make_unique<FrameServer>([s](int fd) {
      std::string burst;
      for (int i = 0; i < kEach; ++i)
        burst += server_frame(0x1, std::to_string(s) + ":" + std::to_string(i));
      write_all(fd, burst);
      client_frame(fd);  // until the client closes
    }));
    seen.push_back(std::make_unique<Seen>());
  }
  for (int s = 0; s < kSockets; ++s)
    sockets.push_back(cdp::Transport::connect(servers[s]->url(), seen[s]->handlers(),
                                              core::Deadline::after(kHangGuard),
                                              core::CancelToken::none()));
  for (int s = 0; s < kSockets; ++s) {
    std::unique_lock lk(seen[s]->m);
    ASSERT_TRUE(seen[s]->cv.wait_for(lk, scaled(kHangGuard),
                                     [&] { return seen[s]->messages.size() == kEach; }))
        << s;
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(seen[s]->messages[i], std::to_string(s) + ":" + std::to_string(i));
  }
  sockets.clear();  // each close is reported before its socket is gone
  for (int s = 0; s < kSockets; ++s) EXPECT_EQ(seen[s]->closes.size(), 1u) << s;
}

// Sockets opened and dropped by many threads at once, while their peers
// still send, never see another socket's bytes: a descriptor number the
// system hands out again belongs only to the new socket, and a socket
// dropped in the middle of its stream (by its owner, or closed first) is
// left alone by the watcher.
TEST(CdpTransport, SocketsOpenedAndDroppedByTenThreadsAtOnceOnlyEverSeeTheirOwnBytes) {
  constexpr int kThreads = 10, kEach = 30, kFirst = 5;
  std::atomic<int> wrong{0}, short_of{0};
  auto one_thread = [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string me = std::to_string(t) + "." + std::to_string(i) + ":";
      FrameServer server([&](int fd) {
        if (!client_frame(fd)) return;  // the go-ahead
        // Frames one at a time, then a stream until the client goes.
        for (int k = 0; k < kFirst; ++k) write_all(fd, server_frame(0x1, me + std::to_string(k)));
        std::string burst;
        for (int k = 0; k < 64; ++k) burst += server_frame(0x1, me + "more");
        // Until the client's end arrives (a socket that no longer reads
        // takes no more bytes, and a blocked send would never learn of it).
        timeval step{0, 20000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
        for (size_t at = 0;;) {
          const ssize_t w = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
          if (w > 0) {
            at = (at + static_cast<size_t>(w)) % burst.size();
            continue;
          }
          if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
          char byte;
          if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return;
        }
      });
      Seen seen;
      auto socket = cdp::Transport::connect(server.url(), seen.handlers(),
                                            core::Deadline::after(kHangGuard),
                                            core::CancelToken::none());
      socket->send("go");
      {
        std::unique_lock lk(seen.m);
        if (!seen.cv.wait_for(lk, scaled(kHangGuard),
                              [&] { return seen.messages.size() >= size_t(kFirst); }))
          ++short_of;
      }
      if (i % 2) socket->close();  // closed first, or dropped as it is
      socket.reset();
      std::lock_guard g(seen.m);
      for (size_t k = 0; k < seen.messages.size(); ++k) {
        const std::string want = k < size_t(kFirst) ? me + std::to_string(k) : me + "more";
        if (seen.messages[k] != want) ++wrong;
      }
      if (seen.closes.size() != 1) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(one_thread, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(short_of.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// A handler that drops its own socket (the last handle of a connection
// going on the reading thread) ends it there; other sockets are still read.
TEST(CdpTransport, ASocketDroppedByItsOwnHandlerEndsAndTheOthersAreStillRead) {
  FrameServer first([](int fd) {
    write_all(fd, server_frame(0x1, "drop me"));
    client_frame(fd);
  });
  FrameServer second([](int fd) {
    client_frame(fd);  // the client's go-ahead
    write_all(fd, server_frame(0x1, "still read"));
    client_frame(fd);
  });
  std::mutex m;
  std::unique_ptr<cdp::Transport> dropped;
  std::atomic<bool> closed{false};
  cdp::Transport::Handlers h;
  h.on_message = [&](std::string&&) {
    std::unique_ptr<cdp::Transport> mine;
    {
      std::lock_guard g(m);
      mine = std::move(dropped);
    }
    mine.reset();
  };
  h.on_close = [&](const std::string&) { closed = true; };
  {
    std::lock_guard g(m);
    dropped = cdp::Transport::connect(first.url(), h, core::Deadline::after(kHangGuard),
                                      core::CancelToken::none());
  }
  ASSERT_TRUE(wait_until([&] { return closed.load(); }));
  Seen seen;
  auto other = cdp::Transport::connect(second.url(), seen.handlers(),
                                       core::Deadline::after(kHangGuard), core::CancelToken::none());
  other->send("go");
  std::unique_lock lk(seen.m);
  ASSERT_TRUE(seen.cv.wait_for(lk, scaled(kHangGuard), [&] { return !seen.messages.empty(); }));
  EXPECT_EQ(seen.messages.front(), "still read");
}

// A DevTools peer for one connection: answers each call as `answer` says,
// sending first the frames it returns.
class FakeBrowser {
 public:
  using Script = std::function<std::vector<std::string>(const Json& call)>;
  explicit FakeBrowser(Script script)
      : server_([script = std::move(script)](int fd) {
          while (auto f = client_frame(fd)) {
            std::string burst;
            for (const auto& text : script(parse_json_or(f->payload, Json())))
              burst += text.empty() ? std::string() : server_frame(0x1, text);
            if (burst.empty()) return;  // ends the socket
            write_all(fd, burst);
          }
        }) {}
  std::string url() const { return server_.url(); }

 private:
  FrameServer server_;
};

std::string answer_to(const Json& call, const Json& result = Json::object()) {
  Json a = {{"id", call["id"]}, {"result", result}};
  if (call.contains("sessionId")) a["sessionId"] = call["sessionId"];
  return a.dump();
}

// Events read while a call waits: one nobody listens to is skipped without
// being parsed, one somebody listens to is handed on before the answer that
// follows it, whatever shape its text has; the answer still arrives.
TEST(CdpConnection, EventsBeforeAnAnswerReachTheirListenersFirstAndUnheardOnesAreSkipped) {
  struct Row {
    const char* name;
    std::string event;  // sent before the answer
    bool heard;         // the listener of "Page.frameNavigated" gets it
  };
  const std::vector<Row> rows = {
      {"nobody listens", R"({"method":"Network.dataReceived","params":{"requestId":"1"}})", false},
      {"a listened method", R"({"method":"Page.frameNavigated","params":{"n":1}})", true},
      {"spaces before the method", R"({ "method" : "Page.frameNavigated", "params":{"n":1}})", true},
      {"params before the method", R"({"params":{"n":1},"method":"Page.frameNavigated"})", true},
      {"an escaped method name", R"({"method":"Page.frame\u004eavigated","params":{"n":1}})", true},
      {"a name that only starts the same",
       R"({"method":"Page.frameNavigatedSoon","params":{"n":1}})", false},
      {"another session's event",
       R"({"method":"Page.frameNavigated","params":{"n":1},"sessionId":"other"})", false},
      {"not JSON at all", R"({"method":"Page.frameNavigated",)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBrowser peer([&](const Json& call) -> std::vector<std::string> {
      return {row.event, answer_to(call, {{"ok", true}})};
    });
    auto conn = cdp::Connection::open(peer.url(), core::Deadline::after(kHangGuard),
                                      core::CancelToken::none());
    auto session = conn->browser_session();
    std::atomic<int> heard{0};
    auto sub = session->on("Page.frameNavigated", [&](const Json& p) {
      EXPECT_EQ(p.value("n", 0), 1);
      ++heard;
    }, cdp::Delivery::kInline);
    Json r = session->call("Page.navigate", Json::object(), core::Deadline::after(kHangGuard));
    EXPECT_EQ(r.value("ok", false), true);
    EXPECT_EQ(heard.load(), row.heard ? 1 : 0);
  }
}

// The end of a session reported by the browser fails its calls even when no
// handler listens to that event.
TEST(CdpConnection, ADetachedSessionFailsItsCallsThoughNobodyListensToTheDetach) {
  FakeBrowser peer([](const Json& call) -> std::vector<std::string> {
    if (json_str(call, "method") == "Runtime.evaluate")
      return {R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1"}})"};
    return {answer_to(call)};
  });
  auto conn = cdp::Connection::open(peer.url(), core::Deadline::after(kHangGuard),
                                    core::CancelToken::none());
  auto page = conn->session("S1");
  EXPECT_THROW(page->call("Runtime.evaluate", Json::object(), core::Deadline::after(kHangGuard)),
               cdp::TargetClosedError);
  EXPECT_TRUE(page->detached());
  EXPECT_NO_THROW(conn->browser_session()->call("Target.getTargets", Json::object(),
                                                core::Deadline::after(kHangGuard)));
}

// A browser that ends the socket, without an answer, at the first call it
// reads once `go` is set; and a connection to it, with its browser session.
struct EndingPeer {
  std::promise<void> go_signal;
  std::shared_future<void> go_now = go_signal.get_future().share();
  FakeBrowser peer{[this](const Json&) -> std::vector<std::string> {
    go_now.wait();
    return {};  // closes without an answer
  }};
  std::shared_ptr<cdp::Connection> conn = cdp::Connection::open(
      peer.url(), core::Deadline::after(kHangGuard), core::CancelToken::none());
  std::shared_ptr<cdp::Session> session = conn->browser_session();
  void go() { go_signal.set_value(); }
  // A call the end of the socket fails.
  void expect_call_ended() {
    EXPECT_THROW(session->call("Target.getTargets", Json::object(),
                               core::Deadline::after(kHangGuard)),
                 cdp::TargetClosedError);
  }
};

// When the socket ends, a call in flight fails at once, and a connection
// nobody calls on learns of the end by itself.
TEST(CdpConnection, TheSocketsEndFailsACallInFlightAndReachesAnIdleConnection) {
  for (bool calling : {true, false}) {
    SCOPED_TRACE(calling ? "a call in flight" : "no call");
    EndingPeer ending;
    auto [conn, session] = std::tie(ending.conn, ending.session);
    std::atomic<bool> detached{false};
    auto sub = session->on("Session.detached", [&](const Json&) { detached = true; },
                           cdp::Delivery::kInline);
    if (calling) {
      ending.go();
      ending.expect_call_ended();
    } else {
      session->post("Target.getTargets", Json::object());
      ending.go();
      ASSERT_TRUE(wait_until([&] { return conn->closed(); }));
    }
    EXPECT_TRUE(detached.load());
    EXPECT_TRUE(conn->closed());
  }
}

// Whoever sees a connection closed, or its call failed by the end, finds
// that the sessions were told first: while a listener of the end still
// runs, the connection does not read as closed and the call has not
// failed yet.
TEST(CdpConnection, AConnectionSeenClosedHasToldItsSessionsAlready) {
  for (bool calling : {false, true}) {
    SCOPED_TRACE(calling ? "a call in flight" : "no call");
    EndingPeer ending;
    auto [conn, session] = std::tie(ending.conn, ending.session);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false}, told{false};
    auto sub = session->on("Session.detached", [&](const Json&) {
      entered = true;
      released.wait_for(scaled(kHangGuard));
      told = true;
    }, cdp::Delivery::kInline);
    std::future<void> call;
    if (calling) {
      call = std::async(std::launch::async, [&] {
        ending.expect_call_ended();
      });
    } else {
      session->post("Target.getTargets", Json::object());
    }
    ending.go();
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    EXPECT_FALSE(conn->closed());
    EXPECT_FALSE(session->detached());
    if (calling) {
      EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return conn->closed(); }));
    EXPECT_TRUE(told.load());
    if (calling) call.get();
  }
}

// A call's text is valid JSON whatever its method and session names hold.
TEST(CdpConnection, MethodAndSessionNamesOfAnyTextReachThePeerIntact) {
  FakeBrowser peer([](const Json& call) -> std::vector<std::string> {
    if (!call.is_object()) return {};  // not JSON: ends the socket
    Json echo = {{"method", call["method"]}, {"session", call.value("sessionId", "")}};
    return {answer_to(call, echo)};
  });
  auto conn = cdp::Connection::open(peer.url(), core::Deadline::after(kHangGuard),
                                    core::CancelToken::none());
  for (const std::string name : {"Runtime.evaluate", "Page.get-Frame_Tree", "a\"b", "back\\slash",
                                 "line\nbreak", "中文", ""}) {
    SCOPED_TRACE(name);
    for (const std::string& sid : {std::string(), std::string("A1B2"), name}) {
      Json r = conn->session(sid)->call(name, Json::object(), core::Deadline::after(kHangGuard));
      EXPECT_EQ(json_str(r, "method"), name);
      EXPECT_EQ(json_str(r, "session"), sid);
    }
  }
}

// Callers on several threads and the watcher between their calls take
// turns at one socket: every answer reaches its call, every event arrives
// once and in order, and an event sent before an answer is handed on first.
TEST(CdpConnection, CallersAndTheWatcherTakeTurnsWithoutLosingOrReorderingMessages) {
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<int> sent_events{0};
  FakeBrowser peer([&](const Json& call) -> std::vector<std::string> {
    const std::string n = std::to_string(call["id"].get<int64_t>());
    sent_events += 2;
    return {R"({"method":"Test.before","params":{"n":)" + n + "}}", answer_to(call, {{"n", call["id"]}}),
            R"({"method":"Test.after","params":{"n":)" + n + "}}"};
  });
  auto conn = cdp::Connection::open(peer.url(), core::Deadline::after(kHangGuard),
                                    core::CancelToken::none());
  auto session = conn->browser_session();
  std::mutex m;
  std::vector<std::string> events;  // "before:n" and "after:n" in arrival order
  std::set<int64_t> before;
  auto listen = [&](const char* kind) {
    return [&, kind](const Json& p) {
      std::lock_guard g(m);
      events.push_back(std::string(kind) + ":" + std::to_string(p.value("n", int64_t(0))));
      if (std::string(kind) == "before") before.insert(p.value("n", int64_t(0)));
    };
  };
  auto a = session->on("Test.before", listen("before"), cdp::Delivery::kInline);
  auto b = session->on("Test.after", listen("after"), cdp::Delivery::kInline);
  std::atomic<int> answered{0}, late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        Json r = session->call("Test.call", Json::object(), core::Deadline::after(kHangGuard));
        std::lock_guard g(m);
        if (!before.count(r.value("n", int64_t(-1)))) ++late;
        ++answered;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(late.load(), 0);
  // The last "after" events come while nobody calls.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(m);
    return static_cast<int>(events.size()) == sent_events.load();
  }));
  std::lock_guard g(m);
  std::set<std::string> unique(events.begin(), events.end());
  EXPECT_EQ(unique.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // Each call's "before" comes ahead of its own "after".
    if (events[i].rfind("after:", 0) != 0) continue;
    const std::string n = events[i].substr(6);
    auto at = std::find(events.begin(), events.end(), "before:" + n);
    EXPECT_LT(at - events.begin(), static_cast<long>(i)) << n;
  }
}

// A peer that sends the event `event` with {"v": value} for each call of
// `trigger`, and answers any other call with {"v": value}.
FakeBrowser::Script event_on_call(std::string trigger, std::string event, std::string value) {
  return [trigger = std::move(trigger), event = std::move(event),
          value = std::move(value)](const Json& call) -> std::vector<std::string> {
    if (json_str(call, "method") == trigger)
      return {Json{{"method", event}, {"params", {{"v", value}}}}.dump()};
    return {answer_to(call, {{"v", value}})};
  };
}

// Large messages arrive whole both ways a socket is read: as a caller's
// answer and as an event while nobody calls.
TEST(CdpConnection, LargeAnswersAndEventsArriveWhole) {
  for (size_t size : {size_t(1), size_t(70000), size_t(5) << 20}) {
    SCOPED_TRACE(size);
    const std::string big(size, 'z');
    FakeBrowser peer(event_on_call("Test.quiet", "Test.big", big));
    auto conn = cdp::Connection::open(peer.url(), core::Deadline::after(kHangGuard),
                                      core::CancelToken::none());
    auto session = conn->browser_session();
    std::mutex m;
    std::string heard;
    auto sub = session->on("Test.big", [&](const Json& p) {
      std::lock_guard g(m);
      heard = json_str(p, "v");
    }, cdp::Delivery::kInline);
    Json r = session->call("Test.answer", Json::object(), core::Deadline::after(kHangGuard));
    EXPECT_EQ(json_str(r, "v").size(), size);
    EXPECT_TRUE(json_str(r, "v") == big);
    session->post("Test.quiet", Json::object());
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard g(m);
      return heard.size() == size;
    }));
    std::lock_guard g(m);
    EXPECT_TRUE(heard == big);
  }
}

// An event that arrives while nobody calls (a page load, a dialog, a frame
// navigating) is read as soon as the socket has it, not at the watcher's
// next tick. Measured against the connection's own round trip, taken the
// same way in the same rounds: a poke posted without waiting makes the
// peer send one event, which must reach its listener about as soon as a
// call's answer reaches its caller. The fastest round of each is compared
// (a busy machine only ever adds to a round): a watcher that looks only
// every few milliseconds after a call is late in every round.
TEST(CdpConnection, AnEventArrivingWhileNobodyCallsReachesItsListenerWithoutWaitingForATick) {
  using Clock = std::chrono::steady_clock;
  struct Row {
    const char* name;
    int connections;  // each on a thread of its own, all at once
    size_t size;      // bytes in each answer and event
  };
  const std::vector<Row> rows = {
      {"an event right after a call", 1, 16},
      {"ten connections at once", 10, 16},
      {"a large event after a large answer", 1, 1 << 18},
  };
  constexpr int kRounds = 41;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string filler(row.size, 'x');
    std::mutex m;
    std::vector<double> call_us, event_us;
    auto one_connection = [&] {
      FakeBrowser peer(event_on_call("Test.poke", "Page.loadEventFired", filler));
      auto conn = cdp::Connection::open(peer.url(), core::Deadline::after(kHangGuard),
                                        core::CancelToken::none());
      auto session = conn->browser_session();
      std::mutex em;
      std::condition_variable ecv;
      std::optional<Clock::time_point> heard;
      auto sub = session->on("Page.loadEventFired", [&](const Json&) {
        const auto now = Clock::now();
        std::lock_guard g(em);
        heard = now;
        ecv.notify_all();
      }, cdp::Delivery::kInline);
      std::vector<double> calls, events;
      for (int r = 0; r < kRounds; ++r) {
        auto t0 = Clock::now();
        Json answer = session->call("Test.call", Json::object(), core::Deadline::after(kHangGuard));
        calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ASSERT_EQ(json_str(answer, "v").size(), row.size);
        // Straight after the call: the case a late watcher got wrong.
        t0 = Clock::now();
        session->post("Test.poke", Json::object());
        std::unique_lock lk(em);
        ASSERT_TRUE(ecv.wait_for(lk, scaled(kHangGuard), [&] { return heard.has_value(); }));
        events.push_back(std::chrono::duration<double, std::micro>(*heard - t0).count());
        heard.reset();
      }
      std::lock_guard g(m);
      call_us.insert(call_us.end(), calls.begin(), calls.end());
      event_us.insert(event_us.end(), events.begin(), events.end());
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < row.connections; ++c) threads.emplace_back(one_connection);
    for (auto& t : threads) t.join();
    ASSERT_EQ(event_us.size(), static_cast<size_t>(kRounds * row.connections));
    const double call = *std::min_element(call_us.begin(), call_us.end());
    const double event = *std::min_element(event_us.begin(), event_us.end());
    std::printf("[ figures  ] %s: call %.0f us, event %.0f us (fastest of %zu)\n", row.name, call,
                event, event_us.size());
    EXPECT_LE(event, 4 * call) << "fastest event " << event << " us, fastest round trip " << call
                               << " us";
  }
}

}  // namespace
}  // namespace korvana::testing
