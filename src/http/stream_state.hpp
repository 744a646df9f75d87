// The shared state behind a StreamChannel: the producer queues chunks, the
// connection that serves the stream takes them and writes them.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/http/response.hpp"

namespace korvana::http {

// One queued piece of a stream: owned bytes, or bytes kept alive by a
// shared owner, between an owned prefix and suffix.
struct StreamPiece {
  std::string prefix;
  std::shared_ptr<const void> owner;
  std::string_view shared;
  std::string suffix;
};

struct StreamChannel::Impl {
  explicit Impl(std::string tenant_id, size_t max_queued_chunks)
      : tenant(std::move(tenant_id)), max_queued(max_queued_chunks ? max_queued_chunks : 1) {}

  // Producer side.
  bool push(std::string bytes);
  bool push(StreamPiece piece);
  void request_close();
  void add_close_callback(std::function<void()> fn);

  // Connection side. `wake` is called (from any thread, outside the lock)
  // whenever there is something new to write or the producer closed;
  // `dispatch` runs the close callbacks (on a worker, say).
  void attach(std::function<void()> wake_fn,
              std::function<void(std::function<void()>)> dispatch_fn);
  // Moves every queued chunk to `out`; true when the producer has closed
  // and nothing is left after this batch.
  bool take(std::deque<StreamPiece>& out);
  // The stream is over (peer gone, finished, server stop): later sends
  // fail and the close callbacks run once.
  void end();
  bool is_ended() const;

  const std::string tenant;
  const size_t max_queued;

 private:
  void run_callbacks(std::vector<std::function<void()>> callbacks);

  mutable std::mutex mu_;
  std::deque<StreamPiece> queue_;
  bool closing_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::function<void()> wake_;
  std::function<void(std::function<void()>)> dispatch_;
};

}  // namespace korvana::http
