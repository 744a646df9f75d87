/*
 * Drives the HTTP client over real loopback sockets and checks both what it returns and the bytes
 * it sent. Two small servers each run an accept loop on their own thread: one answers through a
 * callback and closes after each reply, the other can hold a connection open so that reuse shows
 * in a count. A test builds the server, takes its URL, sends, then reads the recorded request
 * under a mutex. Requests are recorded before the reply goes out, so a test that has its reply can
 * inspect what it sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/core/http_client.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::core {
namespace {

// A one-connection-at-a-time loopback server whose reply is a function of
// the raw request; it can stall until the test ends.
class RawServer {
 public:
  using Reply = std::function<void(int fd, const std::string& request)>;
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for url(). The socket listens before the constructor returns, so a client may connect
  // at once. The thread starts in the body, once the mutex and string declared after it exist.
  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ releases a stalled reply and ends the loop, shutdown wakes a blocked
  // accept, and the join keeps the members alive until the thread has finished with them.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::atomic<bool>& stopping() const { return stop_; }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several reads, so this gathers bytes until the blank line that
      // ends the headers, or until the peer closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto cl = req.find("Content-Length: ");
      if (cl != std::string::npos) {
        // The 16 skips "Content-Length: " itself, and stoul stops at the line's CR. Without that
        // exact header no body is waited for.
        size_t want = std::stoul(req.substr(cl + 16));
        // Part of the body may have come with the headers: 100 bytes read with the blank line at
        // 80 leave 100 - 80 - 4 = 16 body bytes already here.
        size_t have = req.size() - req.find("\r\n\r\n") - 4;
        while (have < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          have += static_cast<size_t>(n);
        }
      }
      {
        std::lock_guard lock(mu_);
        last_ = req;
      }
      reply_(c, req);
      ::close(c);
    }
  }

  Reply reply_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

// The client may have hung up already; without MSG_NOSIGNAL the write would raise SIGPIPE and end
// the whole test process.
void send_all(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Holds the connection open without sending a byte. It returns once the server's destructor sets
// the flag, which lets the join there finish.
void stall(const RawServer* server) {
  while (!server->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheReply) {
  RawServer server([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Id: 7\r\n"
                 "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/x?a=1");
  req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  req.body = R"({"q":"招聘"})";
  auto resp = http_request(req);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, R"({"ok":true})");
  // The server sent "X-Id", so this also pins that header lookup ignores case.
  EXPECT_EQ(resp.header("x-id"), "7");
  auto raw = server.last_request();
  EXPECT_NE(raw.find("POST /x?a=1 HTTP/1.1"), std::string::npos);
  EXPECT_NE(raw.find("Authorization: Bearer t"), std::string::npos);
  EXPECT_NE(raw.find(R"({"q":"招聘"})"), std::string::npos);
}

TEST(HttpClient, ErrorStatusIsAResponseNotAnException) {
  RawServer server([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
  });
  HttpRequest req;
  req.url = server.url();
  auto resp = http_request(req);
  EXPECT_EQ(resp.status, 503);
  EXPECT_FALSE(resp.ok());
}

TEST(HttpClient, TimeLimitAndDeadlineEndAStalledCall) {
  RawServer server(nullptr);
  // The callback needs the server's address before the server exists, so it captures this pointer
  // by reference. It is declared first to outlive the server's thread, and set before any request
  // can run the callback.
  RawServer* self = nullptr;
  RawServer stalled([&](int, const std::string&) { stall(self); });
  self = &stalled;
  HttpRequest req;
  req.url = stalled.url();
  req.timeout = std::chrono::milliseconds(200);
  try {
    http_request(req);
    FAIL() << "expected a timeout";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::kTimeout);
  }
  // The long timeout leaves the 200 ms deadline as the only limit that can end this call soon. The
  // server thread is still stalled on the first connection, so this one waits unaccepted in the
  // listen backlog and gets no reply either.
  req.timeout = std::chrono::seconds(30);
  req.deadline = Deadline::after(std::chrono::milliseconds(200));
  EXPECT_THROW(http_request(req), HttpError);
}

TEST(HttpClient, CancelEndsAStalledCall) {
  RawServer* self = nullptr;
  RawServer stalled([&](int, const std::string&) { stall(self); });
  self = &stalled;
  HttpRequest req;
  req.url = stalled.url();
  CancelToken token;
  // The token is handed over before cancel() is called on the local one, so the two must share
  // their state for the call to end.
  req.cancel = token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  // A failed EXPECT carries on, so the join below is still reached; destroying a joinable thread
  // would terminate the process.
  EXPECT_THROW(http_request(req), Cancelled);
  canceller.join();
}

TEST(HttpClient, StreamsChunksAndCanStopReading) {
  RawServer server([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (const char* piece : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) {
      char head[24];
      // Chunk sizes are hexadecimal without a prefix: "data: 1\n\n" is 9 bytes, so its head is
      // "9\r\n". The zero-size chunk sent last ends the body.
      std::snprintf(head, sizeof head, "%zx\r\n", std::strlen(piece));
      send_all(fd, std::string(head) + piece + "\r\n");
    }
    send_all(fd, "0\r\n\r\n");
  });
  HttpRequest req;
  req.url = server.url();
  std::string got;
  req.on_chunk = [&](std::string_view c) {
    got += c;
    return true;
  };
  auto resp = http_request(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  // Only the joined text is compared, because the client may hand over pieces that differ from the
  // chunks sent. With a callback set, the response body stays empty.
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  // Returning false stops the transfer and surfaces as an HttpError of kind kCancelled, whereas a
  // cancelled token throws Cancelled.
  req.on_chunk = [](std::string_view) { return false; };
  try {
    http_request(req);
    FAIL() << "expected an abort";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::kCancelled);
  }
}

TEST(HttpClient, DownloadWritesTheFileOnlyOnSuccess) {
  testing::TempDir dir;
  RawServer server([](int fd, const std::string& req) {
    if (req.find("GET /missing") == 0)
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    else
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbytes");
  });
  HttpRequest req;
  req.url = server.url("/file");
  EXPECT_EQ(http_download(req, (dir / "a.bin").string()).status, 200);
  EXPECT_EQ(testing::read_file(dir / "a.bin"), "bytes");
  req.url = server.url("/missing");
  EXPECT_EQ(http_download(req, (dir / "b.bin").string()).status, 404);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.bin"));
  // Neither the target nor its ".part" sibling may remain after an error status, even though the
  // call itself returns normally.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.bin.part"));
}

TEST(HttpClient, MultipartUpload) {
  RawServer server([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/up");
  // The first part is a plain field with an empty file name; the second carries a file name and a
  // content type, which must show in its part header.
  req.multipart = {{"token", "abc", "", "", ""}, {"file", "PDFDATA", "cv.pdf", "application/pdf", ""}};
  EXPECT_EQ(http_request(req).status, 200);
  auto raw = server.last_request();
  EXPECT_NE(raw.find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(raw.find("name=\"file\"; filename=\"cv.pdf\""), std::string::npos);
  EXPECT_NE(raw.find("PDFDATA"), std::string::npos);
}

TEST(HttpClient, EnvironmentProxyIsIgnoredUnlessAsked) {
  testing::EnvGuard env;
  // Both spellings point at port 1, so a reply proves that the proxy was bypassed and a failure
  // that it was used.
  env.set("HTTP_PROXY", "http://127.0.0.1:1");
  env.set("http_proxy", "http://127.0.0.1:1");
  RawServer server([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  HttpRequest req;
  req.url = server.url();
  EXPECT_EQ(http_request(req).body, "ok");
  req.use_env_proxy = true;
  EXPECT_THROW(http_request(req), HttpError);  // the proxy port refuses
}

TEST(UrlEncoding, QueryValues) {
  // A space becomes %20 rather than "+", and 招 is escaped as its three UTF-8 bytes.
  EXPECT_EQ(url_encode("a b/c=招"), "a%20b%2Fc%3D%E6%8B%9B");
  EXPECT_EQ(url_query({{"k", "v 1"}, {"e", ""}}), "k=v%201&e=");
}

// A loopback server that keeps each connection open for further requests
// (closing it after every reply when `close_each`), counting connections.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool close_each) : close_each_(close_each) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // There is no stop flag: shutdown only ends the accept. A thread reading from an open connection
  // goes on until the client closes it, so a session must be destroyed before its server, as
  // declaring it after the server ensures.
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      // Kept across requests on one connection, since a read may also bring the start of the next
      // request.
      std::string buf;
      char chunk[4096];
      for (bool open = true; open;) {
        size_t head = buf.find("\r\n\r\n");
        while (head == std::string::npos) {
          ssize_t n = ::read(c, chunk, sizeof chunk);
          if (n <= 0) break;
          buf.append(chunk, static_cast<size_t>(n));
          head = buf.find("\r\n\r\n");
        }
        if (head == std::string::npos) break;
        size_t want = 0;
        // A match past the blank line belongs to a body, so only one inside the headers counts.
        if (auto cl = buf.find("Content-Length: "); cl != std::string::npos && cl < head)
          want = std::stoul(buf.substr(cl + 16));
        while (buf.size() < head + 4 + want) {
          ssize_t n = ::read(c, chunk, sizeof chunk);
          if (n <= 0) break;
          buf.append(chunk, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(buf.substr(0, head + 4 + want));
        }
        buf.erase(0, head + 4 + want);
        // The reply is the number of requests so far, which tells a test its place in the order.
        // Only this thread changes the list, so reading it here needs no lock.
        std::string reply = std::to_string(requests_.size());
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                        (close_each_ ? "\r\nConnection: close" : "") + "\r\n\r\n" + reply);
        open = !close_each_;
      }
      ::close(c);
    }
  }

  bool close_each_;
  int fd_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(HttpSession, RequestsShareOneConnectionAndCarryNothingOver) {
  KeepAliveServer server(false);
  HttpSession session;
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/rows");
  post.headers = {{"X-Run", "1"}};
  post.body = "first";
  EXPECT_EQ(session.request(post).body, "1");
  HttpRequest get;
  get.url = server.url("/stats");
  EXPECT_EQ(session.request(get).body, "2");
  // Sending the POST again after the GET checks that its body returns and that switching methods
  // leaves the connection usable.
  EXPECT_EQ(session.request(post).body, "3");
  EXPECT_EQ(server.connections(), 1);
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sent[1].rfind("GET /stats HTTP/1.1", 0), 0u);
  EXPECT_EQ(sent[1].find("X-Run"), std::string::npos);  // the last request's headers are gone
  EXPECT_EQ(sent[1].find("first"), std::string::npos);
  EXPECT_NE(sent[2].find("first"), std::string::npos);
}

TEST(HttpSession, AClosedConnectionIsReopened) {
  KeepAliveServer server(true);
  HttpSession session;
  HttpRequest get;
  get.url = server.url("/a");
  EXPECT_EQ(session.request(get).status, 200);
  EXPECT_EQ(session.request(get).status, 200);
  // The server announced the close after the first reply, so the second request needs a new
  // connection and must still succeed unaided.
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace korvana::core
