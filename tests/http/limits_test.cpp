// The server against hostile and heavy traffic over loopback: malformed
// framing, deep JSON, out-of-range numbers, HEAD on a stream, the
// connection cap, descriptor exhaustion, the body-bytes budget and slow
// routes that cannot start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>

#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::http {
namespace {

using namespace std::chrono_literals;

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Only a guard against a hung test: every read here ends with an answer
  // or a close the server is expected to make.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes what the peer takes (a refused request may be cut short).
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `until` shows up, the peer closes or a minute of silence.
std::string read_until(int fd, std::string_view until = {}) {
  std::string got;
  char buf[8192];
  while (until.empty() || got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer closed the connection (rather than the read timing
// out); what came before the close goes to `got`.
bool closed_by_peer(int fd, std::string& got) {
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || errno == ECONNRESET;
  }
}

// Sends `request` on a new connection and returns what comes back until
// the server closes it.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  write_all(fd, request);
  std::string got = read_until(fd);
  ::close(fd);
  return got;
}

int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string nested(size_t depth, std::string_view tail = "") {
  return R"({"phone": )" + std::string(depth, '[') + std::string(depth, ']') + std::string(tail) +
         "}";
}

const char kAlive[] = "GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(HostileRequestsTest, EachGetsItsStatusLineAndTheServerLivesOn) {
  std::atomic<int> stream_starts{0};
  Router r;
  r.get("/alive", [](Request&) { return Response::json({{"ok", true}}); });
  r.post("/json", [](Request& req) {
    return Response::json({{"keys", req.json().size()}});
  });
  r.post("/chat", [](Request& req) {
    Json body = validated_body(req, {Field::int32("max_tokens"), Field::number("temperature")});
    return Response::json(body);
  });
  r.get("/stream", [&](Request&) {
    return Response::sse([&](StreamChannel ch) {
      ++stream_starts;
      ch.send_comment("connected");
    });
  });
  App app;
  app.mount(r);
  ServerOptions options;
  options.max_body_bytes = 1 << 20;
  Server server(app, options);
  server.start();

  std::string many_headers;
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"JSON at the depth limit", post_json("/json", nested(255)), 200},
      {"JSON one level past it", post_json("/json", nested(256)), 422},
      {"80,000 levels", post_json("/json", nested(80000)), 422},
      {"80,000 levels, then another key", post_json("/json", nested(80000, R"(, "b": 1)")), 422},
      {"brackets inside a string are text",
       post_json("/json", R"({"a": ")" + std::string(5000, '[') + R"("})"), 200},
      {"1 MB header",
       "GET /alive HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"10,000 headers", "GET /alive HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"100 KB URL", "GET /alive?q=" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"URL past its limit inside the header limit",
       "GET /alive?q=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"negative Content-Length",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n{}", 400},
      {"Content-Length with chunked",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"body over the limit",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
           std::string(1000, ' '),
       413},
      {"HTTP/2.0", "GET /alive HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/1.2", "GET /alive HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"integer past 32 bits", post_json("/chat", R"({"max_tokens":2147483648,"temperature":1})"),
       422},
      {"2^40", post_json("/chat", R"({"max_tokens":1099511627776,"temperature":1})"), 422},
      {"past 64 bits",
       post_json("/chat", R"({"max_tokens":18446744073709551615,"temperature":1})"), 422},
      {"NaN", post_json("/chat", R"({"max_tokens":5,"temperature":"NaN"})"), 422},
      {"infinity", post_json("/chat", R"({"max_tokens":5,"temperature":1e400})"), 422},
      {"numbers in range", post_json("/chat", R"({"max_tokens":2147483647,"temperature":0.5})"),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = exchange(server.port(), c.request);
    EXPECT_EQ(status_of(got), c.status) << got.substr(0, 200);
    EXPECT_EQ(status_of(exchange(server.port(), kAlive)), 200);
  }

  // HEAD on a stream: its head, no body, and no producer started.
  std::string head = exchange(server.port(), "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(head), 200) << head;
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  EXPECT_EQ(stream_starts, 0);
  int fd = connect_loopback(server.port());
  write_all(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(fd, "connected").find(": connected"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(stream_starts, 1);
}

TEST(ConnectionCapTest, ConnectionsPastTheCapAreClosedAtOnce) {
  Router r;
  r.get("/alive", [](Request&) { return Response::json({{"ok", true}}); });
  App app;
  app.mount(r);
  ServerOptions options;
  options.max_connections = 3;
  Server server(app, options);
  server.start();
  ASSERT_EQ(server.max_connections(), 3u);

  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_loopback(server.port()));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return server.connection_count() == 3; }));

  int extra = connect_loopback(server.port());
  write_all(extra, kAlive);
  EXPECT_EQ(read_until(extra), "");  // closed without an answer
  ::close(extra);

  ::close(idle.back());
  idle.pop_back();
  ASSERT_TRUE(korvana::testing::wait_until([&] { return server.connection_count() == 2; }));
  EXPECT_EQ(status_of(exchange(server.port(), kAlive)), 200);
  for (int fd : idle) ::close(fd);
}

TEST(ConnectionCapTest, SilentAndHalfSentRequestsAreClosedAtTheIdleTimeout) {
  Router r;
  r.get("/alive", [](Request&) { return Response::json({{"ok", true}}); });
  App app;
  app.mount(r);
  ServerOptions options;
  options.idle_timeout = 150ms;
  Server server(app, options);
  server.start();

  for (std::string sent : {"", "GET /alive HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(sent);
    int fd = connect_loopback(server.port());
    write_all(fd, sent);
    std::string got;
    EXPECT_TRUE(closed_by_peer(fd, got));  // by the server, not by the read's guard
    EXPECT_EQ(got, "");                     // and not answered
    ::close(fd);
  }
  server.stop();
  // Requests that keep coming keep the connection past the idle time: the
  // gaps are a client's turnaround, far inside it; their sum goes beyond.
  options.idle_timeout = 2s;
  Server steady(app, options);
  steady.start();
  int fd = connect_loopback(steady.port());
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - opened < 3s; ++i) {
    write_all(fd, "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(read_until(fd, "{\"ok\":true}").find("200 OK"), std::string::npos) << i;
  }
  ::close(fd);
}

// Lowers this process's descriptor limit for the life of the object and
// fills every free descriptor but `spare`.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    while (true) {
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    for (int i = 0; i < spare && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorSqueeze() { release(); }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST(ConnectionCapTest, DescriptorExhaustionPausesAcceptWithOneLogLine) {
  Router r;
  r.get("/alive", [](Request&) { return Response::json({{"ok", true}}); });
  App app;
  app.mount(r);
  ServerOptions options;
  options.accept_backoff = 5ms;
  Server server(app, options);
  server.start();
  testing::LogCapture log;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(status_of(exchange(server.port(), kAlive)), 200);

  DescriptorSqueeze squeeze(1);
  // The one spare descriptor is the client's; the server has none to
  // accept it with.
  int client = connect_loopback(server.port());
  ASSERT_GE(client, 0);
  write_all(client, kAlive);
  ASSERT_TRUE(korvana::testing::wait_until([&] { return log.has("accept paused"); })) << log.text();
  // Several back-off rounds pass without another line.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("accept paused"), 1) << log.text();

  squeeze.release();
  EXPECT_EQ(status_of(read_until(client)), 200);
  ::close(client);
}

TEST(BodyBudgetTest, BodiesPastTheSharedBudgetAre503UntilBytesAreReleased) {
  Router r;
  r.post("/upload", [](Request& req) { return Response::json({{"size", req.body().size()}}); });
  App app;
  app.mount(r);
  ServerOptions options;
  options.max_buffered_body_bytes = 1000;
  Server server(app, options);
  server.start();
  auto upload = [&](size_t n) {
    return exchange(server.port(), "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "Content-Length: " +
                                       std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'));
  };

  // A slow sender holds 800 bytes of the budget from its header on.
  int slow = connect_loopback(server.port());
  write_all(slow,
            "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
            "Content-Length: 800\r\n\r\n");
  ASSERT_NE(read_until(slow, "\r\n\r\n").find("100 Continue"), std::string::npos);

  std::string refused = upload(300);
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_NE(refused.find("retry-after: "), std::string::npos) << refused;
  EXPECT_EQ(status_of(upload(200)), 200);  // what is left still serves

  write_all(slow, std::string(800, 'a'));
  EXPECT_NE(read_until(slow).find(R"({"size":800})"), std::string::npos);
  ::close(slow);
  EXPECT_EQ(status_of(upload(1000)), 200);
}

TEST(BodyBudgetTest, ParsingABodyTakesItsShareOfTheBudgetBesideTheBody) {
  Router r;
  r.post("/json", [](Request& req) { return Response::json({{"keys", req.json().size()}}); });
  r.post("/raw", [](Request& req) { return Response::json({{"size", req.body().size()}}); });
  App app;
  app.mount(r);
  ServerOptions options;
  options.max_buffered_body_bytes = 1000;
  Server server(app, options);
  server.start();
  auto post = [&](const std::string& path, size_t n) {
    // {"a":"xxx..."} of n bytes in all.
    std::string body = "{\"a\":\"" + std::string(n - 8, 'x') + "\"}";
    return exchange(server.port(), "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  struct Case {
    const char* path;
    size_t size;
    int status;
  };
  // The body and three times it while parsed: 200 bytes fit in 1000, 300 do
  // not; left unparsed, 300 bytes fit.
  for (const Case& c : {Case{"/json", 200, 200}, Case{"/json", 300, 503}, Case{"/raw", 300, 200}}) {
    std::string answer = post(c.path, c.size);
    EXPECT_EQ(status_of(answer), c.status) << c.path << " " << c.size << "\n" << answer;
    if (c.status == 503) {
      EXPECT_NE(answer.find("retry-after: 5"), std::string::npos) << answer;
    }
  }
  // Each answer gave its share back.
  EXPECT_EQ(status_of(post("/json", 250)), 200);
}

TEST(SlowRouteTest, FastRoutesAnswerWhileSlowOnesAreStuckAndLateOnesGet503) {
  std::latch release(1);
  std::atomic<int> started{0};
  Router r;
  r.get("/fast", [](Request&) { return Response::json({{"ok", true}}); });
  r.get("/slow", [&](Request&) {
     ++started;
     release.wait();
     return Response::json({{"slow", true}});
   }).slow();
  App app;
  app.mount(r);
  ServerOptions options;
  options.workers = 2;
  options.slow_workers = 2;
  options.slow_start_wait = 1s;  // the limit under test: it only has to fire
  Server server(app, options);
  server.start();
  auto get = [&](const std::string& path) {
    core::HttpRequest req;
    req.url = server.base_url() + path;
    return core::http_request(req);
  };

  std::vector<std::future<core::HttpResponse>> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(std::async(std::launch::async, get, "/slow"));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return started == 2; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/fast").status, 200);

  // The three that found no free slow worker are answered, not left hanging.
  int busy = 0;
  EXPECT_TRUE(korvana::testing::wait_until([&] {
    for (auto& f : slow) {
      if (!f.valid() || f.wait_for(0s) != std::future_status::ready) continue;
      auto res = f.get();
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(res.header("retry-after"), "5");
      ++busy;
    }
    return busy >= 3;
  }));
  EXPECT_EQ(busy, 3);
  release.count_down();
  int ok = 0;
  for (auto& f : slow)
    if (f.valid() && f.get().status == 200) ++ok;
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(started, 2);
}

// The slow-route threads shared between companies: while the server serves
// several, one company's flood runs at most its share at once and another
// company's request starts beside it; a server of one company lends the
// whole pool to it.
TEST(SlowRouteTest, NoCompanyHoldsMoreThanItsShareOfTheSlowThreads) {
  for (const bool several : {true, false}) {
    SCOPED_TRACE(several ? "several companies" : "one company");
    std::latch release(1);
    std::mutex mu;
    std::map<std::string, int> started;
    auto count = [&](const std::string& company) {
      std::lock_guard lock(mu);
      return started[company];
    };
    Router r;
    r.get("/slow", [&](Request& req) {
       {
         std::lock_guard lock(mu);
         ++started[req.header("x-company")];
       }
       release.wait();
       return Response::json({{"ok", true}});
     }).slow();
    App app;
    app.mount(r);
    ServerOptions options;
    options.slow_workers = 4;
    options.slow_start_wait = 120s;  // no request here waits for it
    options.share_key = [](const Request& req) { return req.header("x-company"); };
    options.several_companies = [several] { return several; };
    Server server(app, options);
    server.start();
    auto get = [&](const std::string& company) {
      core::HttpRequest req;
      req.url = server.base_url() + "/slow";
      req.headers.emplace_back("X-Company", company);
      return core::http_request(req);
    };
    std::vector<std::future<core::HttpResponse>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, get, "a"));
    const int a_running = several ? 2 : 4;
    ASSERT_TRUE(korvana::testing::wait_until([&] { return count("a") == a_running; }));
    if (several) {
      calls.push_back(std::async(std::launch::async, get, "b"));
      ASSERT_TRUE(korvana::testing::wait_until([&] { return count("b") == 1; }));
    }
    EXPECT_EQ(count("a"), a_running);
    release.count_down();
    for (auto& f : calls) EXPECT_EQ(f.get().status, 200);
    EXPECT_EQ(count("a"), 6);
  }
}

// A slow route with its own bound: a burst of its requests runs at most that
// many handlers at once, the rest waiting without a thread of their own while
// the other slow routes start beside them; each waiting one is either
// started in turn or, past the start wait, answered 503 with Retry-After.
TEST(SlowRouteTest, ASlowRouteRunsAtMostItsNumberAtOnceAndTheRestWaitWithoutAThread) {
  struct Case {
    const char* name;
    std::chrono::milliseconds start_wait;  // the server's
    std::chrono::milliseconds route_wait;  // the route's own (0: the server's)
    int answered_200;
    int answered_503;
  };
  const Case cases[] = {
      {"the waiting ones start in turn", 120s, 0ms, 10, 0},
      {"the waiting ones give up at the start wait", 1s, 0ms, 2, 8},  // it only has to fire
      {"the route's own wait, longer than the server's", 1s, 120s, 10, 0},
      {"the route's own wait, shorter than the server's", 120s, 1s, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::latch release(1);
    std::atomic<int> started{0}, running{0}, peak{0}, other_started{0};
    Router r;
    r.post("/hand-in", [&](Request&) {
       ++started;
       int now = ++running;
       for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
       }
       release.wait();
       --running;
       return Response::json({{"ok", true}});
     }).slow(2, c.route_wait);
    r.get("/other", [&](Request&) {
       ++other_started;
       release.wait();
       return Response::json({{"ok", true}});
     }).slow();
    App app;
    app.mount(r);
    ServerOptions options;
    options.slow_workers = 16;
    options.slow_start_wait = c.start_wait;
    Server server(app, options);
    server.start();
    auto call = [&](const std::string& method, const std::string& path) {
      core::HttpRequest req;
      req.method = method;
      req.url = server.base_url() + path;
      return core::http_request(req);
    };
    std::vector<std::future<core::HttpResponse>> calls;
    for (int i = 0; i < 10; ++i)
      calls.push_back(std::async(std::launch::async, call, "POST", "/hand-in"));
    // With the short start wait the waiting ones may give up at any time.
    ASSERT_TRUE(korvana::testing::wait_until([&] {
      return started == 2 && (c.answered_503 > 0 || server.slow_requests_waiting() == 8);
    }));
    auto other = std::async(std::launch::async, call, "GET", "/other");
    ASSERT_TRUE(korvana::testing::wait_until([&] { return other_started == 1; }));
    EXPECT_EQ(started, 2);
    // Two handlers of the bounded route and one of the other: no thread
    // was started for a request that waits.
    EXPECT_LE(server.worker_threads(), 3u);

    int busy = 0;
    if (c.answered_503 > 0) {
      EXPECT_TRUE(korvana::testing::wait_until([&] {
        for (auto& f : calls) {
          if (!f.valid() || f.wait_for(0s) != std::future_status::ready) continue;
          auto res = f.get();
          EXPECT_EQ(res.status, 503);
          EXPECT_EQ(res.header("retry-after"), "5");
          ++busy;
        }
        return busy >= c.answered_503;
      }));
    }
    release.count_down();
    int ok = 0;
    for (auto& f : calls)
      if (f.valid() && f.get().status == 200) ++ok;
    EXPECT_EQ(other.get().status, 200);
    EXPECT_EQ(ok, c.answered_200);
    EXPECT_EQ(busy, c.answered_503);
    EXPECT_EQ(started, c.answered_200);
    EXPECT_EQ(peak, 2);
  }
}

// A bounded route's turns are kept per company: one company's burst waits
// for its own turns, and another company's request starts at once.
TEST(SlowRouteTest, ABoundedRoutesBurstAtOneCompanyNeverQueuesAnotherCompany) {
  std::latch release(1);
  std::atomic<int> started_a{0}, started_b{0};
  Router r;
  r.post("/hand-in/{company}", [&](Request& req) {
     ++(req.path_param("company") == "a" ? started_a : started_b);
     release.wait();
     return Response::json({{"ok", true}});
   }).slow(2, 120s);
  App app;
  app.mount(r);
  ServerOptions options;
  options.slow_workers = 16;
  options.share_key = [](const Request& req) { return req.path().substr(req.path().rfind('/') + 1); };
  options.several_companies = [] { return true; };
  Server server(app, options);
  server.start();
  auto call = [&](const std::string& company) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/hand-in/" + company;
    return core::http_request(req);
  };
  std::vector<std::future<core::HttpResponse>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(std::async(std::launch::async, call, "a"));
  ASSERT_TRUE(korvana::testing::wait_until(
      [&] { return started_a == 2 && server.slow_requests_waiting() == 8; }));
  calls.push_back(std::async(std::launch::async, call, "b"));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return started_b == 1; }));
  EXPECT_EQ(started_a, 2);
  release.count_down();
  for (auto& f : calls) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(started_a, 10);
}

// Once the server's stop has begun, a request still waiting for its route's
// turn never starts: it is answered 503, and nothing it would have done is
// done without an answer.
TEST(SlowRouteTest, ATurnStillWaitingWhenTheStopBeginsNeverStarts) {
  std::latch release(1);
  std::atomic<int> started{0};
  Router r;
  r.post("/hand-in", [&](Request&) {
     ++started;
     release.wait();
     return Response::json({{"ok", true}});
   }).slow(2);
  App app;
  app.mount(r);
  ServerOptions options;
  options.slow_start_wait = 120s;  // no request here waits for it
  Server server(app, options);
  server.start();
  auto call = [&] {
    core::HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/hand-in";
    return core::http_request(req);
  };
  std::vector<std::future<core::HttpResponse>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, call));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return started == 2; }));
  ASSERT_TRUE(korvana::testing::wait_until([&] { return server.slow_requests_waiting() == 4; }));
  auto stopped = std::async(std::launch::async, [&] { return server.stop(120s, 120s); });
  ASSERT_TRUE(korvana::testing::wait_until([] { return core::serving_stop().cancelled(); }));
  release.count_down();
  EXPECT_TRUE(stopped.get());
  std::map<int, int> statuses;
  for (auto& f : calls) ++statuses[f.get().status];
  EXPECT_EQ(statuses[200], 2);
  EXPECT_EQ(statuses[503], 4);
  EXPECT_EQ(started, 2);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The inline budget of the route below: a quick run takes a thousandth of
// it however loaded the machine, a slow one computes past it by construction.
constexpr auto kInlineBudget = 50ms;

// A route that, while `slow` is set, computes for longer than the inline
// budget (its thread's CPU time, which a busy machine does not stretch), and
// answers whether a worker thread ran it.
struct InlineWorkRoute {
  explicit InlineWorkRoute(int forgive_after = 0) {
    r.get("/work", [this](Request&) {
      if (slow.load()) {
        const auto start = thread_cpu_time();
        while (thread_cpu_time() - start <= kInlineBudget + 5ms) {
        }
      }
      return Response::json({{"worker", thread_name().rfind("http-worker", 0) == 0}});
    });
    app.mount(r);
    ServerOptions options;
    options.inline_after_runs = 4;
    options.inline_budget = kInlineBudget;
    if (forgive_after > 0) options.quick_runs_to_forgive = forgive_after;
    server.emplace(app, options);
    server->start();
  }
  bool on_worker() {
    core::HttpRequest req;
    req.url = server->base_url() + "/work";
    return Json::parse(core::http_request(req).body)["worker"].get<bool>();
  }

  std::atomic<bool> slow{false};
  Router r;
  App app;
  std::optional<Server> server;
};

TEST(InlineRouteTest, QuickRouteMovesToTheIoThreadAndBackOnceItBlocks) {
  InlineWorkRoute route;
  auto on_worker = [&] { return route.on_worker(); };
  std::atomic<bool>& slow = route.slow;

  for (int i = 0; i < 4; ++i) EXPECT_TRUE(on_worker());  // learning on the workers
  EXPECT_FALSE(on_worker());                             // then inline
  slow = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(on_worker());  // three strikes
  EXPECT_TRUE(on_worker());
  slow = false;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(on_worker());  // for good
}

TEST(InlineRouteTest, ALongQuickRouteMeteredNowAndThenStillLeavesOnceItBlocks) {
  InlineWorkRoute route;
  auto on_worker = [&] { return route.on_worker(); };
  // Past the default 64 quick runs the route is metered only now and then.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(on_worker());
  for (int i = 0; i < 70; ++i) ASSERT_FALSE(on_worker()) << i;
  route.slow = true;
  // An unmetered slow run has the next runs metered: three strikes at most
  // one run late.
  for (int i = 0; i < 4; ++i) on_worker();
  EXPECT_TRUE(on_worker());
}

TEST(InlineRouteTest, StruckRouteReturnsInlineOnlyAfterAQuickStretchOnTheWorkers) {
  InlineWorkRoute route(8);
  auto on_worker = [&] { return route.on_worker(); };
  std::atomic<bool>& slow = route.slow;

  // Three slow first runs, still on the workers: struck before it ever
  // went inline.
  slow = true;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(on_worker());
  slow = false;
  // Quick runs 1 to 7 leave three strikes; the eighth forgives one.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(on_worker());
  EXPECT_FALSE(on_worker());
  // One more slow run sends it back; strikes pile up to six, so a route
  // slowed again and again needs four forgiving stretches.
  slow = true;
  for (int i = 0; i < 5; ++i) on_worker();
  slow = false;
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(on_worker()) << i;
  EXPECT_FALSE(on_worker());
}

}  // namespace
}  // namespace korvana::http
