// cdp::read_devtools_version against a loopback peer that answers with
// canned bytes: what each kind of reply comes back as.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/browser/cdp/transport/discovery.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

using browser::cdp::DevtoolsVersionReply;
using browser::cdp::read_devtools_version;
using Fault = DevtoolsVersionReply::Fault;

// Accepts one connection, reads the request head, writes `reply` and then
// either closes or keeps the connection open until the peer is destroyed.
// `answered()` waits until the request has been read.
class ReplyPeer {
 public:
  // The address is left at port 0, so the system picks a free port and getsockname reads it back.
  // Listening starts before the constructor returns, so a client may connect at once, even if the
  // thread has not reached accept yet.
  ReplyPeer(std::string reply, bool hold_open) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this, reply = std::move(reply), hold_open] {
      int c = accept(fd_, nullptr, nullptr);
      // The destructor's shutdown makes accept fail when no client ever came; the thread then ends
      // without touching the flags.
      if (c < 0) return;
      std::string request;
      char buf[1024];
      // The request may arrive in several reads. Searching the collected text rather than the last
      // buffer finds a blank line that was split between two of them.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, reply.data(), reply.size());
      std::unique_lock lock(mu_);
      got_request_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, which the destructor needs to set stop_. If stop_ is already
      // set, the predicate lets the thread go on without waiting.
      if (hold_open) cv_.wait(lock, [&] { return stop_; });
      close(c);
    });
  }
  // The order counts: stop_ and the notification release a held connection, shutdown releases a
  // thread still in accept, and only then can join return.
  ~ReplyPeer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits without a time limit, so call it only when a client is sure to send a request.
  void answered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_request_; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool got_request_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(DevtoolsVersion, ReadsEveryKindOfReply) {
  const std::string body =
      R"({"Browser":"Chrome/120","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/abc"})";
  const std::string ws = "ws://127.0.0.1:1/devtools/browser/abc";
  auto sized = [](int status, const std::string& b) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  struct Case {
    std::string name;
    std::string reply;
    bool hold_open;
    int status;
    Fault fault;
    std::string ws;  // webSocketDebuggerUrl of the document
  };
  // With the connection held open and no length given, the reader has to stop once the document is
  // complete, or it would wait until the deadline. A missing webSocketDebuggerUrl is no fault, and
  // a 502 keeps its status beside kNotJson. A head that never ends gives status 0 even though a
  // status line was sent.
  const std::vector<Case> cases = {
      {"normal reply", sized(200, body), false, 200, Fault::kNone, ws},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5a\r\n" + body + "\r\n0\r\n\r\n",
       false, 200, Fault::kNone, ws},
      {"no length, peer keeps the connection open", "HTTP/1.1 200 OK\r\n\r\n" + body, true, 200,
       Fault::kNone, ws},
      {"502 with an HTML page",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html>bad</html>", false, 502,
       Fault::kNotJson, ""},
      {"no JSON", sized(200, "not json"), false, 200, Fault::kNotJson, ""},
      {"no webSocketDebuggerUrl", sized(200, R"({"Browser":"Chrome/120"})"), false, 200,
       Fault::kNone, ""},
      {"no complete head", "HTTP/1.1 200 OK\r\nContent-Length: 5", false, 0, Fault::kMalformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyPeer peer(c.reply, c.hold_open);
    DevtoolsVersionReply r =
        read_devtools_version(peer.address(), core::Deadline::after(testing::kPageGuard));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(json_str(r.doc, "webSocketDebuggerUrl"), c.ws);
    // The detail is filled for kNotJson and empty for the other results, kMalformed included.
    EXPECT_EQ(r.detail.empty(), c.fault != Fault::kNotJson) << r.detail;
  }
}

TEST(DevtoolsVersion, AddressErrorsAndCancellation) {
  // Port 99999 is above the highest TCP port, 65535. Neither address call has a deadline, so each
  // must fail by itself.
  EXPECT_THROW(read_devtools_version("http://127.0.0.1:99999", core::Deadline::never()),
               std::runtime_error);
  try {
    read_devtools_version("127.0.0.1:0", core::Deadline::never());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "CDP 地址端口不合法: 127.0.0.1:0");
  }

  // A peer that holds the connection without a whole document: the token
  // ends the read.
  ReplyPeer open("HTTP/1.1 200 OK\r\n\r\n{", true);
  core::CancelToken cancel;
  std::thread reader_thread;
  // A plain bool is enough, because the reader thread writes it and the test looks at it after
  // join.
  bool cancelled = false;
  reader_thread = std::thread([&] {
    try {
      // With no deadline the token is the one thing that can end this read. An exception other
      // than Cancelled would leave the thread function and terminate the process.
      read_devtools_version(open.address(), core::Deadline::never(), cancel);
    } catch (const core::Cancelled&) {
      cancelled = true;
    }
  });
  // Cancelling only now makes sure the token hits a read in progress and not a call that has yet
  // to connect.
  open.answered();
  cancel.cancel();
  reader_thread.join();
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace korvana::testing
