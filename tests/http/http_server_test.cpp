// The server over loopback: bodies, multipart, files, streams, failures,
// keep-alive and stopping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "src/http/multipart.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::http {
namespace {

using core::http_request;
using core::HttpRequest;

// A raw loopback client: sends `text`, reads until `until` shows up or the
// peer closes.
class RawClient {
 public:
  // `receive_buffer`: a socket receive buffer that small (no growing).
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because the TCP window is negotiated during the handshake; a later
    // change would not limit it in the same way.
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { close(); }
  // The assertion ends this helper alone, not the calling test, though the failure is still
  // recorded.
  void send(std::string_view text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), (ssize_t)text.size());
  }
  // Returns everything received since the connection opened, not just the new part, so text that
  // already came in matches at once. If the peer closes first it returns what there is; callers
  // therefore have to check that the text was found.
  std::string read_until(std::string_view until) {
    char buf[4096];
    while (received_.find(until) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero means that the peer closed and a negative value means an error; both end the reading.
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // Everything until the peer closes.
  std::string read_to_close() {
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      received_.append(buf.data(), static_cast<size_t>(n));
    }
    return received_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor does nothing after an explicit close and
    // cannot close a number that the system has since given to another socket.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// Waits (bounded) until `pred` holds; the bound only guards a hung test.
template <class Pred>
bool eventually(Pred pred) {
  return korvana::testing::wait_until(pred);
}

// The server is declared last and so destroyed first, while the app and router it was built on
// still exist.
class ServerTest : public ::testing::Test {
 protected:
  // Routes have to be added to the router before this call mounts it. Tests that need their own
  // server options do these three steps themselves.
  void start() {
    app.mount(router);
    server = std::make_unique<Server>(app);
    server->start();
  }
  core::HttpResponse send(std::string method, std::string path, std::string body = {},
                          core::Headers headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = server->base_url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    return http_request(req);
  }

  App app;
  Router router;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, JsonKeepAliveAndThrowingHandlerLeavesServerRunning) {
  router.post("/echo", [](Request& req) {
    return Response::json(201, {{"got", req.json()}, {"tenant", context::current_tenant()}});
  });
  router.get("/boom", [](Request&) -> Response { throw std::logic_error("bad"); });
  start();
  // No port was asked for, so the system's choice has to be readable from the server; base_url()
  // and the raw clients depend on it.
  EXPECT_NE(server->port(), 0);

  auto echo = send("POST", "/echo", R"({"a":"中"})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(echo.status, 201);
  // No middleware sets a tenant in this test, so the handler sees the default one.
  EXPECT_EQ(echo.body, R"({"got":{"a":"中"},"tenant":"default"})");
  EXPECT_EQ(echo.header("content-type"), "application/json");

  auto boom = send("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  // The text of the exception, "bad", stays out of the answer.
  EXPECT_EQ(boom.body, R"({"detail":"Internal Server Error"})");
  EXPECT_EQ(send("POST", "/echo", "{}").status, 201);

  // Two requests on one connection.
  RawClient raw(server->port());
  raw.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // The 404 belongs to the second request, so once its body is here the first answer has arrived
  // too. Seeing both shows that a throwing handler does not cost the client its connection.
  std::string got = raw.read_until(R"({"detail":"Not Found"})");
  EXPECT_NE(got.find("HTTP/1.1 500"), std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos);
}

// A header sent on several lines reads as one list in wire order (a proxy
// adds its own line below whatever the client wrote); a single line, or
// none, reads as it was sent.
TEST_F(ServerTest, RepeatedHeaderLinesJoinIntoOneList) {
  // Returns both readings of the same request: header() gives the first line alone,
  // header_joined() the lines of that name in order. The cases mix upper and lower case to show
  // that names match regardless of it.
  router.get("/h", [](Request& req) {
    return Response::json({{"first", req.header("x-forwarded-for")},
                           {"joined", req.header_joined("X-Forwarded-For")}});
  });
  start();
  struct Case {
    const char* name;
    const char* lines;
    const char* first;
    const char* joined;
  };
  for (const Case& c : {
           Case{"absent", "", "", ""},
           Case{"one line", "X-Forwarded-For: 203.0.113.9\r\n", "203.0.113.9", "203.0.113.9"},
           Case{"client line then proxy line",
                "X-Forwarded-For: 6.6.6.6\r\nx-forwarded-for: 203.0.113.9\r\n", "6.6.6.6",
                "6.6.6.6, 203.0.113.9"},
           Case{"lines apart, list inside",
                "X-Forwarded-For: 1.1.1.1, 2.2.2.2\r\nX-Other: y\r\n"
                "X-FORWARDED-FOR: 3.3.3.3\r\n",
                "1.1.1.1, 2.2.2.2", "1.1.1.1, 2.2.2.2, 3.3.3.3"},
       }) {
    SCOPED_TRACE(c.name);
    RawClient raw(server->port());
    // Raw text is sent so that the lines reach the server exactly as written. "Connection: close"
    // is what lets read_to_close() come to an end.
    raw.send(std::string("GET /h HTTP/1.1\r\nHost: x\r\n") + c.lines +
             "Connection: close\r\n\r\n");
    const std::string wire = raw.read_to_close();
    const size_t body = wire.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << wire;
    EXPECT_EQ(Json::parse(wire.substr(body + 4)),
              (Json{{"first", c.first}, {"joined", c.joined}}));
  }
}

// The answers in `wire`, one after the other: status and body of each
// (content-length framing; the server frames every body answer so).
std::vector<std::pair<int, std::string>> split_answers(std::string_view wire) {
  std::vector<std::pair<int, std::string>> out;
  while (!wire.empty()) {
    size_t head_end = wire.find("\r\n\r\n");
    // Stops at anything that is not a complete answer, here and at the length check below. The
    // caller's count then comes out short and the test fails there, instead of reading past the
    // end.
    if (wire.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string_view::npos) break;
    std::string head(wire.substr(0, head_end));
    size_t at = head.find("content-length: ");
    // The name searched for is 16 characters long, so the number starts right behind it; stoul
    // stops at the line end. An answer without that header counts as having no body.
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    if (wire.size() < head_end + 4 + length) break;
    // "HTTP/1.1 " takes nine characters, so the three from position 9 are the status.
    out.emplace_back(std::stoi(head.substr(9, 3)),
                     std::string(wire.substr(head_end + 4, length)));
    // Head, empty line (4 bytes) and body go, which leaves the next answer at the front.
    wire.remove_prefix(head_end + 4 + length);
  }
  return out;
}

// A server whose quick routes run on the I/O threads from the first
// request (`on_loop`), or always on the workers.
struct QuickServer {
  // The /big route keeps a pointer to this object, so it has to stay where it was built and must
  // outlive the requests.
  QuickServer(bool on_loop, std::string big_answer = {}) : big(std::move(big_answer)) {
    router.get("/n/{i}", [](Request& req) { return Response::text(200, req.path_param("i")); });
    router.post("/echo", [](Request& req) { return Response::text(200, "echo " + req.body()); });
    router.get("/big", [this](Request&) { return Response::text(200, big); });
    app.mount(router);
    ServerOptions options;
    options.inline_fast_routes = on_loop;
    // Zero earlier runs are required before a route may move to the I/O thread, so the mode under
    // test applies from the first request and not after a warm-up.
    options.inline_after_runs = 0;
    server.emplace(app, options);
    server->start();
  }
  std::string big;
  Router router;
  App app;
  // Declared last and built at the end of the constructor, once the routes are mounted; it is also
  // the first to be destroyed, before the router and app it uses.
  std::optional<Server> server;
};

// Requests sent back to back without waiting for the answers (several in
// one packet, one cut across packets, one with a body) are answered in
// order on the connection, whether the route runs on the I/O thread or on
// a worker.
TEST(PipelineTest, RequestsSentTogetherAreAnsweredInOrder) {
  // The same bytes and the same expectations apply to both modes. Workers could finish out of
  // order, so there the order has to be kept on purpose.
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "on the I/O thread" : "on the workers");
    QuickServer quick(on_loop);
    RawClient raw(quick.server->port());
    std::string batch;
    for (int i = 0; i < 40; ++i)
      batch += "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // The length 5 covers "hello" exactly. Reading too little or too much of the body would spoil
    // the start of the request behind it.
    batch += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    raw.send(batch);
    // One more, a byte at a time, then a last one that closes.
    for (char c : std::string("GET /n/cut HTTP/1.1\r\nHost: x\r\n\r\n"))
      raw.send(std::string(1, c));
    raw.send("GET /n/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answers = split_answers(raw.read_to_close());
    // 40 numbered requests, the echo, the one cut into single bytes and the closing one make 43.
    ASSERT_EQ(answers.size(), 43u);
    // Each route echoes its own number, so answer 7 must say "7"; two swapped answers would have
    // the right count and status but fail here.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(answers[i], std::make_pair(200, std::to_string(i)));
    EXPECT_EQ(answers[40], std::make_pair(200, std::string("echo hello")));
    EXPECT_EQ(answers[41], std::make_pair(200, std::string("cut")));
    EXPECT_EQ(answers[42], std::make_pair(200, std::string("last")));
  }
}

// An answer far larger than the socket takes at once goes out whole (the
// first bytes straight away, the rest as the peer reads), and the
// connection serves the next request after it.
TEST(PipelineTest, AnswerLargerThanTheSocketBufferIsWrittenWhole) {
  std::string big(8 << 20, '\0');
  // The pattern repeats after 23 bytes, which does not divide the usual block sizes: losing 4096
  // bytes would shift what follows by two letters (4096 = 178 * 23 + 2), so a gap or a doubled
  // block shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "on the I/O thread" : "on the workers");
    QuickServer quick(on_loop, big);
    // With 4096 bytes of receive buffer and 8 MiB to send, the server cannot hand over the answer
    // in one write and has to go on when the socket has room again.
    RawClient raw(quick.server->port(), 4096);
    raw.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Sent before a single byte is read, so this request is waiting while the large answer is
    // still going out; its answer must not be mixed into it.
    raw.send("GET /n/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answers = split_answers(raw.read_to_close());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].first, 200);
    // Compared as a boolean, so a failure prints the size and not megabytes of text.
    EXPECT_TRUE(answers[0].second == big) << answers[0].second.size() << " bytes";
    EXPECT_EQ(answers[1], std::make_pair(200, std::string("after")));
  }
}

TEST_F(ServerTest, MultipartFieldsFilesAndLimit) {
  // A missing file is answered with empty values instead of dereferencing null, so an upload that
  // was not parsed shows up as a readable mismatch.
  router.post("/upload", [](Request& req) {
    const Form& form = req.form();
    const UploadedFile* f = form.file("file");
    return Response::json({{"data_id", form.field_or("data_id", "")},
                           {"name", f ? f->filename : ""},
                           {"type", f ? f->content_type : ""},
                           {"size", f ? f->size() : 0},
                           {"head", f ? f->data.substr(0, 5) : ""}});
  });
  start();
  testing::TempDir dir;
  testing::write_file(dir / "cv.pdf", "%PDF-1.4 body");
  HttpRequest req;
  req.method = "POST";
  req.url = server->base_url() + "/upload";
  // The first part carries its value inline; the second leaves the value empty and names a file on
  // disk as the last entry, whose contents the client sends.
  req.multipart = {{"data_id", "c-1", "", "", ""},
                   {"file", "", "简历.pdf", "application/pdf", (dir / "cv.pdf").string()}};
  auto ok = http_request(req);
  EXPECT_EQ(ok.status, 200);
  // The size 13 counts the bytes of "%PDF-1.4 body", which shows that no boundary or line break
  // has slipped into the file.
  EXPECT_EQ(Json::parse(ok.body), (Json{{"data_id", "c-1"},
                                        {"name", "简历.pdf"},
                                        {"type", "application/pdf"},
                                        {"size", 13},
                                        {"head", "%PDF-"}}));

  req.multipart = {
      {"file", std::string(kMaxUploadBytes + 1, 'x'), "big.pdf", "application/pdf", ""}};
  auto big = http_request(req);
  EXPECT_EQ(big.status, 413);
  // The file is one byte over the limit, and the size is shown in whole MB, so both numbers read
  // 20.
  EXPECT_EQ(big.body, R"({"detail":"文件过大（20MB），上限 20MB"})");
}

// Together with the upload test above this pins the limit on both sides: exactly kMaxUploadBytes
// passes, one byte more is refused. The count covers the file's contents, not the part headers and
// boundaries around them.
TEST(FormTest, FileAtTheLimitIsAcceptedAndUrlEncodedFieldsAreDecoded) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n" +
      std::string(kMaxUploadBytes, 'x') + "\r\n--b--\r\n";
  Form form = parse_form("multipart/form-data; boundary=b", body);
  ASSERT_NE(form.file("file"), nullptr);
  EXPECT_EQ(form.file("file")->size(), kMaxUploadBytes);

  // The three escaped bytes are the UTF-8 form of 张, and the plus sign stands for a space.
  Form fields = parse_form("application/x-www-form-urlencoded", "name=%E5%BC%A0+san&job_id=3");
  EXPECT_EQ(fields.field_or("name", ""), "张 san");
  EXPECT_EQ(fields.field("job_id"), "3");
  // The closing boundary is missing; a body that breaks off is refused instead of giving half a
  // form.
  EXPECT_THROW(parse_form("multipart/form-data; boundary=b", "--b\r\nno end"), HttpException);
}

// The limit is 1000 bytes and the body has 1001. The counter proves that the handler did not run;
// the status alone could also have come from a later step.
TEST_F(ServerTest, BodyOverServerLimitIsRefusedBeforeTheHandler) {
  std::atomic<int> calls{0};
  router.post("/any", [&](Request&) {
    ++calls;
    return Response::json({});
  });
  // start() builds the server with default options, so its steps are repeated here with the
  // smaller limit.
  app.mount(router);
  ServerOptions options;
  options.max_body_bytes = 1000;
  server = std::make_unique<Server>(app, options);
  server->start();
  auto res = send("POST", "/any", std::string(1001, 'a'));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, FilesDownloadsHeadAndRedirect) {
  testing::TempDir dir;
  std::string big(300000, 'z');
  testing::write_file(dir / "pub/big.txt", big);
  router.static_files("/static", dir / "pub");
  router.get("/download", [&](Request&) {
    return Response::file(dir / "pub/big.txt", "application/pdf", "报告.pdf");
  });
  router.get("/go", [](Request&) { return Response::redirect("/static/big.txt"); });
  start();

  auto got = send("GET", "/static/big.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, big);
  EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
  // No HEAD route was added. The answer still states the full length of 300000 but sends no body.
  auto head = send("HEAD", "/static/big.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "300000");
  EXPECT_EQ(head.body, "");
  auto dl = send("GET", "/download");
  // The name is not ASCII, so it travels as percent-encoded UTF-8 in filename*, three bytes for
  // each of the two characters.
  EXPECT_EQ(dl.header("content-disposition"),
            "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf");
  auto go = send("GET", "/go");
  // The client returns the redirect as it is and does not follow it, which is why the location can
  // be checked.
  EXPECT_EQ(go.status, 307);
  EXPECT_EQ(go.header("location"), "/static/big.txt");
  // "%2e%2e" decodes to "..", and on disk the path would lead back to big.txt. The 404 is
  // therefore not due to a missing file.
  EXPECT_EQ(send("GET", "/static/%2e%2e/pub/big.txt").status, 404);
}

TEST_F(ServerTest, StreamKeepsTenantSendsIdleCommentAndDropsGonePeer) {
  // mu guards the values that the stream callbacks write on server threads and the test reads on
  // its own.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StreamChannel> subscriber;
  std::string tenant_at_start, tenant_at_close;
  bool closed = false;
  // The scope ends as soon as next() returns, while the stream lives on. The tenant seen in the
  // close callback must therefore have been kept with the stream.
  app.use([](Request& req, const Next& next) {
    context::TenantScope scope(req.header("x-tenant-id"));
    return next(req);
  });
  router.get("/stream", [&](Request&) {
    return Response::sse(
        [&](StreamChannel ch) {
          std::lock_guard lock(mu);
          tenant_at_start = context::current_tenant();
          ch.send_comment("connected");
          ch.send_event({{"type", "hello"}, {"tenant", context::current_tenant()}});
          ch.on_close([&] {
            std::lock_guard l(mu);
            tenant_at_close = context::current_tenant();
            closed = true;
            cv.notify_all();
          });
          // A copy of the channel leaves the callback, so the test can publish later from its own
          // thread, the way a subscriber list would.
          subscriber = ch;
        },
        std::chrono::milliseconds(20));
  });
  start();

  RawClient client(server->port());
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\nX-Tenant-Id: acme\r\n\r\n");
  // The ping comes after 20 ms without traffic, so once it is here the comment and the event sent
  // at the start have arrived as well.
  std::string got = client.read_until(": ping\n\n");
  EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find(": connected\n\n"), std::string::npos);
  EXPECT_NE(got.find(R"(data: {"type":"hello","tenant":"acme"})"), std::string::npos);
  EXPECT_NE(got.find(": ping\n\n"), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(subscriber);
    EXPECT_TRUE(subscriber->send_event({{"n", 1}}));
  }
  got = client.read_until(R"(data: {"n":1})");
  EXPECT_NE(got.find(R"(data: {"n":1})"), std::string::npos);

  client.close();
  {
    std::unique_lock lock(mu);
    // The close is noticed on a server thread at a time the test cannot know, hence the wait; the
    // predicate also covers a callback that ran before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return closed; }));
    EXPECT_FALSE(subscriber->is_open());
    // Sending to a peer that has gone answers false and does not throw, so a publisher can drop
    // the subscriber.
    EXPECT_FALSE(subscriber->send_event({{"n", 2}}));
  }
  EXPECT_EQ(tenant_at_start, "acme");
  EXPECT_EQ(tenant_at_close, "acme");
  // Polled, because the connection may still be counted for a moment after the close callback has
  // run.
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
}

TEST_F(ServerTest, ProducerCloseEndsTheChunkedBody) {
  router.get("/chunks", [](Request&) {
    StreamOptions options;
    options.content_type = "text/plain";
    return Response::stream(
        [](StreamChannel ch) {
          // The producer outlives the callback, so it takes its own copy of the channel by value;
          // a reference would dangle once the callback returns. The answer has no length known in
          // advance, and close() is what marks its end.
          std::thread([ch]() mutable {
            for (int i = 0; i < 3; ++i) ch.send("part" + std::to_string(i) + ";");
            ch.close();
          }).detach();
        },
        options);
  });
  start();
  auto res = send("GET", "/chunks");
  EXPECT_EQ(res.status, 200);
  // The client has removed the chunk framing, so the three parts arrive as one text in the order
  // they were sent.
  EXPECT_EQ(res.body, "part0;part1;part2;");
}

TEST_F(ServerTest, StopWaitsForRunningHandlerThenClosesStreams) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, stream_closed = false;
  router.get("/slow", [&](Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The wait gives up mu while it sleeps, which lets the test see entered and set release. The
    // handler stays in progress until then.
    cv.wait(lock, [&] { return release; });
    return Response::json({{"done", true}});
  });
  router.get("/sse", [&](Request&) {
    return Response::sse([&](StreamChannel ch) {
      ch.on_close([&] {
        std::lock_guard lock(mu);
        stream_closed = true;
      });
      ch.send_comment("connected");
    });
  });
  start();
  RawClient sse(server->port());
  sse.send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n");
  // The stream must be open before the stop begins, or there would be nothing for it to close.
  sse.read_until(": connected");

  std::future<core::HttpResponse> slow =
      std::async(std::launch::async, [&] { return send("GET", "/slow"); });
  {
    std::unique_lock lock(mu);
    // Makes sure that the handler is running when stop() is called; otherwise the request might be
    // refused and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return entered; }));
  }
  // The grace only guards against a hung test: the handler ends once released.
  std::thread stopper([&] { server->stop(korvana::testing::kHangGuard); });
  {
    // The release may come before or after stop() has started waiting; in both cases the handler
    // finishes within the grace and its answer must go out whole.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  auto res = slow.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"done":true})");
  std::lock_guard lock(mu);
  // The raw client is still connected at this point, so the stream was ended by the server and not
  // by its peer.
  EXPECT_TRUE(stream_closed);
}

// A handler busy in a long loop (a parse of minutes) does not hold up the
// stop: past the grace and the short wait the stop answers false, leaving
// the handler's thread to it. The settings make both waits nothing here;
// the handler ends only when told to.
TEST_F(ServerTest, StopLeavesAHandlerBusyInALongLoop) {
  // Atomics instead of a mutex, because the handler spins without ever waiting and the test looks
  // at these values meanwhile.
  std::atomic<bool> entered{false}, release{false}, finished{false};
  std::atomic<long> rounds{0};
  router.get("/busy", [&](Request&) {
    entered = true;
    while (!release.load()) rounds.fetch_add(1);  // CPU-bound, never waits
    finished = true;
    return Response::json({{"done", true}});
  });
  start();
  std::future<core::HttpResponse> busy =
      std::async(std::launch::async, [&] { return send("GET", "/busy"); });
  // Without this wait the stop could come before the handler has begun and would then have nothing
  // to leave behind.
  ASSERT_TRUE(korvana::testing::wait_until([&] { return entered.load(); }));
  EXPECT_FALSE(server->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(0)));
  // Stopped for good: a second stop answers the same at once.
  EXPECT_FALSE(server->stop());
  // The handler holds references to the locals of this test, so it has to be let go and seen to
  // finish before they go out of scope.
  release = true;
  ASSERT_TRUE(korvana::testing::wait_until([&] { return finished.load(); }));
  // Waits without get(): after the stop the request may have ended in an exception, which get()
  // would rethrow here. Its outcome does not matter to this test.
  busy.wait();
  EXPECT_GT(rounds.load(), 0);
}

}  // namespace
}  // namespace korvana::http
