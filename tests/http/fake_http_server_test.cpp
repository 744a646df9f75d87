// The loopback fake peer: scripts, recording, stalls, drops, streams and
// served folders.
#include "tests/support/fake_http_server.hpp"

#include <future>

#include "src/core/http_client.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

// Sends one request through the real HTTP client. The timeout keeps a fake that does not answer
// from hanging the whole run.
core::HttpResponse call(const FakeHttpServer& fake, std::string method, std::string path,
                        std::string body = {}, core::Headers headers = {}) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = fake.base_url() + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(20);
  return core::http_request(req);
}

TEST(FakeHttpServerTest, AnswersInOrderLastRepeatsAndRecords) {
  FakeHttpServer fake;
  // The script belongs to the pattern, not to the concrete path: items 7, 8 and 9 draw from the
  // same list. The first gets 503, the second 201, and the third gets 201 again because the last
  // answer repeats.
  fake.on("POST", "/v1/items/{id}",
          {FakeAnswer::status_only(503).with_header("Retry-After", "1"),
           FakeAnswer::json({{"ok", true}}, 201)});
  auto first =
      call(fake, "POST", "/v1/items/7?dry=1", R"({"name":"x"})", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("retry-after"), "1");
  EXPECT_EQ(first.body, R"({"detail":"Service Unavailable"})");
  EXPECT_EQ(call(fake, "POST", "/v1/items/8").status, 201);
  EXPECT_EQ(call(fake, "POST", "/v1/items/9").body, R"({"ok":true})");
  EXPECT_EQ(call(fake, "GET", "/unscripted").status, 404);

  // Filtering uses the path as sent, without its query, so item 7 gives one entry although three
  // requests hit the pattern.
  auto recorded = fake.requests("POST", "/v1/items/7");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer t");
  EXPECT_EQ(recorded[0].query_param("dry"), "1");
  EXPECT_EQ(recorded[0].json()["name"], "x");
  // Three items and the unscripted path make four: a request that ended in 404 is recorded as
  // well.
  EXPECT_EQ(fake.requests().size(), 4u);
  EXPECT_EQ(fake.requests().back().path, "/unscripted");
}

TEST(FakeHttpServerTest, ResponderStallReleaseAndDrop) {
  FakeHttpServer fake;
  fake.on("*", "/echo",
          [](const RecordedRequest& r) { return FakeAnswer::text(r.method + " " + r.body); });
  fake.on("GET", "/slow", FakeAnswer::stalled());
  fake.on("GET", "/gone", FakeAnswer::dropped());
  EXPECT_EQ(call(fake, "PUT", "/echo", "abc").body, "PUT abc");

  // The call blocks until the fake lets go, so it needs its own thread.
  auto slow = std::async(std::launch::async, [&] { return call(fake, "GET", "/slow"); });
  // Waits until the request has arrived; releasing earlier could miss it.
  ASSERT_TRUE(fake.wait_for("GET", "/slow"));
  fake.release();
  EXPECT_EQ(slow.get().status, 200);

  EXPECT_THROW(call(fake, "GET", "/gone"), core::HttpError);
}

// Unlike release(), which lets a stalled request finish with 200, stop() cuts it off, and the
// client sees an error instead of an answer.
TEST(FakeHttpServerTest, StopDropsStalledRequests) {
  auto fake = std::make_unique<FakeHttpServer>();
  fake->on("GET", "/slow", FakeAnswer::stalled());
  auto slow = std::async(std::launch::async, [&] { return call(*fake, "GET", "/slow"); });
  ASSERT_TRUE(fake->wait_for("GET", "/slow"));
  fake->stop();
  EXPECT_THROW(slow.get(), core::HttpError);
}

TEST(FakeHttpServerTest, StreamsEventsAndServesFolder) {
  FakeHttpServer fake;
  fake.on("POST", "/chat/completions",
          FakeAnswer::sse({R"({"delta":"a"})", R"({"delta":"b"})", "[DONE]"},
                          std::chrono::milliseconds(5)));
  TempDir dir;
  write_file(dir / "pages/list.html", "<ul></ul>");
  fake.serve_folder("/site", dir / "pages");

  std::vector<std::string> chunks;
  core::HttpRequest req;
  req.method = "POST";
  req.url = fake.base_url() + "/chat/completions";
  req.on_chunk = [&](std::string_view c) {
    chunks.emplace_back(c);
    return true;
  };
  auto res = core::http_request(req);
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  // Chunk borders depend on timing and may fall anywhere, so the pieces are joined before they are
  // compared. Each event is framed as "data: ", its text and an empty line.
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(all, "data: {\"delta\":\"a\"}\n\ndata: {\"delta\":\"b\"}\n\ndata: [DONE]\n\n");

  auto page = call(fake, "GET", "/site/list.html");
  EXPECT_EQ(page.body, "<ul></ul>");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // On disk this path leads back to the very file served above, yet a path with ".." gets 404.
  EXPECT_EQ(call(fake, "GET", "/site/../pages/list.html").status, 404);
}

}  // namespace
}  // namespace korvana::testing
