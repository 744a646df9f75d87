// A scripted HTTP peer on loopback for tests: answers each route with a
// sequence of scripted answers and records every request it receives.
//
//   FakeHttpServer fake;
//   fake.on("POST", "/v1/chat", {FakeAnswer::json({{"ok", true}}),
//                                FakeAnswer::status(503)});
//   call_peer(fake.base_url() + "/v1/chat");
//   EXPECT_EQ(fake.requests("POST", "/v1/chat").at(0).json()["model"], "x");
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded path
  std::string query;  // raw query text, without "?"
  FakeHeaders headers;
  std::string body;

  // Header by name, any letter case; "" when absent.
  std::string header(std::string_view name) const;
  // Decoded query parameter; "" when absent.
  std::string query_param(std::string_view name) const;
  // The body as JSON (null when it is not JSON).
  Json json() const;
};

struct FakeChunk {
  std::string data;                    // written as is
  std::chrono::milliseconds delay{0};  // waited before this chunk
};

struct FakeAnswer {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering
  // Holds the answer until release() (or the server stops, which drops the
  // connection without an answer).
  bool stall = false;
  // Non-empty: a streamed (chunked) response of these pieces.
  std::vector<FakeChunk> chunks;
  // Closes the connection without any answer.
  bool drop = false;

  static FakeAnswer json(const Json& body, int status = 200);
  static FakeAnswer text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
  static FakeAnswer status_only(int status);  // {"detail": reason}
  static FakeAnswer stalled();
  static FakeAnswer dropped();
  // text/event-stream: each event as "data: <event>\n\n", `gap` before each.
  static FakeAnswer sse(const std::vector<std::string>& events,
                        std::chrono::milliseconds gap = std::chrono::milliseconds(0));

  FakeAnswer& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeAnswer& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

// Computes an answer from the request (and may record state of its own).
using FakeResponder = std::function<FakeAnswer(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  // Starts at once on 127.0.0.1 with an ephemeral port.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  uint16_t port() const;

  // Scripts `method` `path` (a template: "/v1/{id}", "/files/{rest:path}";
  // "*" as method matches any). Answers are given in order; the last one
  // repeats. A later script of the same method and path replaces the
  // earlier one. Unscripted requests get 404 {"detail":"Not Found"} and are
  // recorded too.
  void on(std::string method, std::string path, std::vector<FakeAnswer> answers);
  void on(std::string method, std::string path, FakeAnswer answer);
  void on(std::string method, std::string path, FakeResponder responder);
  // Serves files below `folder` under `url_prefix` (GET, HEAD).
  void serve_folder(std::string url_prefix, std::filesystem::path folder);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  size_t count(std::string_view method, std::string_view path) const;
  // Waits until `n` requests to method/path have arrived; false when
  // `timeout` passes first. The default only guards against a hung test: a
  // loaded machine can take long to send what is awaited.
  bool wait_for(std::string_view method, std::string_view path, size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;

  // Lets every stalled answer go (waiting ones and future ones stay
  // stalled only when scripted again).
  void release();
  // Forgets scripts and recorded requests.
  void reset();
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::testing
