// Responses: plain bodies, JSON, files streamed from disk, redirects and
// streams (server-sent events), plus the typed refusal handlers throw.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/http/request.hpp"

namespace korvana::http {

// Thrown by handlers, guards and middleware; answered as
// {"detail": detail} with `status` and the extra headers.
class HttpException : public std::runtime_error {
 public:
  HttpException(int status, Json detail, Headers headers = {});
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
};

// A refusal with a text detail, kept as a value: a guard returns it as a
// response, code that must refuse from deep inside throws it.
struct Refusal {
  int status;
  std::string detail;
  [[noreturn]] void raise() const { throw HttpException(status, detail); }
};

// The producer side of a streamed response. Thread-safe: any thread may
// send. Holds no thread: queued chunks are written by the server's I/O.
class StreamChannel {
 public:
  struct Impl;
  explicit StreamChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Queues raw bytes. False once the stream is closed (peer gone or
  // close()). When more than the stream's queue limit is waiting, the
  // oldest queued chunk is dropped.
  bool send(std::string bytes);
  // Queues `prefix`, the `size` bytes at `data` and `suffix`. The bytes are
  // not copied: `owner` keeps them alive until written, so one event sent
  // to many streams is held once.
  bool send_shared(std::string prefix, std::shared_ptr<const void> owner, const char* data,
                   size_t size, std::string suffix);
  // "data: <compact json>\n\n".
  bool send_event(const Json& data);
  // ": <text>\n\n".
  bool send_comment(std::string_view text);
  // Ends the response after what is queued has been written.
  void close();
  bool is_open() const;
  // Runs `fn` once when the stream ends for any reason (peer gone, write
  // failure, close(), server stop), under the stream's tenant. Registered
  // after the end, it runs at once.
  void on_close(std::function<void()> fn);
  // The tenant the stream was created under.
  const std::string& tenant() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct StreamOptions {
  std::string content_type = "text/event-stream";
  // After this long without a write, `idle_text` is written; zero: never.
  std::chrono::milliseconds idle_interval{0};
  std::string idle_text = ": ping\n\n";
  // Chunks waiting to be written beyond this drop the oldest.
  size_t max_queued = 4096;
  // Run on a worker every `idle_interval` while the stream is open, under
  // the stream's tenant; false ends the stream (its credential is no
  // longer valid, say). Unset: never checked.
  std::function<bool()> keep_alive_check;
  // How often the check runs; zero: every `idle_interval`.
  std::chrono::milliseconds check_interval{0};
};

// Starts the producer: called once on a worker thread, under the tenant
// that was current when the response was made, before any byte is
// written; it keeps the channel and sends from wherever it likes.
using StreamStart = std::function<void(StreamChannel)>;

class Response {
 public:
  enum class Kind { kBody, kFile, kStream, kDrop };

  int status = 200;
  Headers headers;
  std::string body;

  Response() = default;
  Response(int status, std::string body, std::string_view content_type);

  static Response json(int status, const Json& value);
  static Response json(const Json& value) { return json(200, value); }
  static Response text(int status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  // {"detail": text}
  static Response detail(int status, std::string_view text);
  // {"detail": {"code": code, "message": message}}
  static Response error(int status, std::string_view code, std::string_view message);
  static Response no_content() { return Response(204, "", ""); }
  // Location header; 307 unless told otherwise.
  static Response redirect(std::string location, int status = 307);
  // The file streamed from disk; 404 {"detail":"Not Found"} when it is not
  // a regular file. An empty `content_type` is guessed from the extension;
  // a non-empty `download_name` adds Content-Disposition: attachment.
  static Response file(std::filesystem::path path, std::string content_type = "",
                       std::string_view download_name = "");
  // A chunked streamed response.
  static Response stream(StreamStart start, StreamOptions options = {});
  // Server-sent events: text/event-stream, no caching, idle comment.
  static Response sse(StreamStart start,
                      std::chrono::milliseconds idle_interval = std::chrono::seconds(15));

  // Closes the connection without answering (test doubles playing a
  // failing peer).
  static Response drop_connection();

  Kind kind() const { return kind_; }
  // Replaces every header of that name.
  Response& set_header(std::string_view name, std::string value);
  // Adds one more (Set-Cookie).
  Response& add_header(std::string name, std::string value);
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  const std::filesystem::path& file_path() const;
  const StreamStart& stream_start() const;
  const StreamOptions& stream_options() const;
  // The tenant captured when the stream response was made.
  const std::string& stream_tenant() const;

 private:
  // What only a file or a stream has, set once when it is made: a plain
  // answer (most of them) carries none of it.
  struct Source {
    std::filesystem::path file_path;
    StreamStart stream_start;
    StreamOptions stream_options;
    std::string stream_tenant;
  };
  Kind kind_ = Kind::kBody;
  std::shared_ptr<const Source> source_;
};

// The response of an HttpException.
Response to_response(const HttpException& e);
// Content type for a file name's extension ("application/octet-stream"
// when unknown).
std::string guess_content_type(const std::filesystem::path& path);
// The standard reason text ("Not Found").
std::string_view status_reason(int status);

}  // namespace korvana::http
