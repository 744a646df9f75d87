// A fake OpenAI-compatible chat-completions provider on loopback, built on
// FakeHttpServer. Answers POST <base_url>/chat/completions from a script of
// replies (given in order; the last one repeats) and records each request.
//
//   FakeLlmProvider llm;
//   llm.script({FakeLlmReply::status(503), FakeLlmReply::text("hello")});
//   env.set("DEEPSEEK_BASE_URL", llm.base_url());
//   ... chat(...) == "hello"; llm.requests().size() == 2
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::testing {

struct FakeLlmReply {
  enum class Kind { kMessage, kStatus, kStream, kStall, kDrop, kRaw };
  Kind kind = Kind::kMessage;
  Json message = Json::object();  // kMessage: the choice's message
  Json finish_reason = "stop";    // kMessage
  std::string model;              // "" : echo the request's model
  Json usage = Json{{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}};
  int status_code = 200;             // kStatus
  FakeHeaders headers;               // kStatus (e.g. Retry-After)
  std::vector<Json> chunks;          // kStream: chunk objects, sent as SSE
  std::chrono::milliseconds gap{0};  // kStream: wait before each chunk
  std::string raw_body;              // kRaw

  // A plain reply with `content`.
  static FakeLlmReply text(std::string content, std::string finish = "stop");
  // A reply whose message carries `reasoning_content` and empty content.
  static FakeLlmReply reasoning(std::string reasoning);
  // Tool calls in protocol form: {"id", "name", "arguments" (text or JSON)}.
  static FakeLlmReply tool_calls(const std::vector<Json>& calls, Json content = nullptr);
  // No content, no tool calls.
  static FakeLlmReply empty(Json finish_reason = "length");
  static FakeLlmReply status(int code, FakeHeaders headers = {});
  // SSE chunks as given (each a chat.completion.chunk object), then [DONE].
  static FakeLlmReply stream(std::vector<Json> chunks,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // SSE of text pieces, a final chunk with `finish` and one with usage.
  static FakeLlmReply stream_text(const std::vector<std::string>& pieces,
                                  std::string finish = "stop");
  // Never answers until FakeLlmProvider::release().
  static FakeLlmReply stall();
  // Closes the connection without an answer.
  static FakeLlmReply drop();
  // 200 with a body that is not JSON (or any given text).
  static FakeLlmReply raw(std::string body);

  // One stream chunk: {"model", "choices":[{"index":0,"delta":delta,
  // "finish_reason":finish}]}.
  static Json chunk(Json delta, Json finish = nullptr, std::string model = "fake-model");
  // A tool-call piece for a delta: {"index", "id"?, "function": {...}}.
  static Json tool_piece(int index, std::string id, std::string name, std::string arguments);
};

class FakeLlmProvider {
 public:
  FakeLlmProvider();
  FakeLlmProvider(const FakeLlmProvider&) = delete;
  FakeLlmProvider& operator=(const FakeLlmProvider&) = delete;

  // "http://127.0.0.1:<port>/v1": the value for DEEPSEEK_BASE_URL or
  // OPENROUTER_BASE_URL.
  std::string base_url() const;

  // Replaces the script; the request counter starts over.
  void script(std::vector<FakeLlmReply> replies);
  void script(FakeLlmReply reply) { script(std::vector<FakeLlmReply>{std::move(reply)}); }

  // Requests to the completions route, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Their JSON bodies.
  std::vector<Json> bodies() const;
  size_t count() const;
  // Waits until `n` requests have arrived; the default only guards against a hung test.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;
  // Lets stalled answers go.
  void release();

  FakeHttpServer& server() { return server_; }

 private:
  FakeAnswer answer(const RecordedRequest& request);

  FakeHttpServer server_;
  mutable std::mutex mu_;
  std::vector<FakeLlmReply> replies_;
  size_t next_ = 0;
};

}  // namespace korvana::testing
