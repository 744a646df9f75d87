// The DevTools socket: one WebSocket to a browser endpoint, read by its
// waiting callers and, between calls, by the process's one socket watcher;
// and the HTTP discovery endpoints (/json/version, /json/list, /json/new).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/core/cancel.hpp"

namespace korvana::browser::cdp {

using core::CancelToken;
using core::Deadline;

// A WebSocket carrying DevTools messages as text frames.
//
// `on_message` runs for every message, in arrival order, one at a time, on
// the thread that reads the socket: a caller inside wait(), or, while no
// caller waits, the process's socket watcher thread, woken as soon as the
// socket has bytes, which serves every socket in turn; it must not block.
// `on_close` runs once, the same way, when the socket ends for any reason
// (peer close, read error, close()), at the latest before the Transport is
// gone. Thread-safe: send(), wait() and close() may be called from any
// thread; a sender writes its own frame, whole, under the socket's write
// lock, and a waiting caller reads its answer itself while no other thread
// reads (no hop to another thread either way). A connection starts no
// thread of its own.
class Transport {
 public:
  struct Handlers {
    std::function<void(std::string&&)> on_message;
    std::function<void(const std::string& reason)> on_close;
  };

  // Opens `ws_url` ("ws://host:port/path"). Throws std::runtime_error with
  // the cause when the socket cannot be opened, core::DeadlineExceeded or
  // core::Cancelled when the limit or the token ends the attempt.
  static std::unique_ptr<Transport> connect(const std::string& ws_url, Handlers handlers,
                                            Deadline deadline, const CancelToken& cancel);
  ~Transport();  // closes; the close is reported before it returns
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Writes one text frame on the calling thread. Waits only while the
  // socket's send buffer is full; a browser that takes no bytes for 30 s
  // ends the socket. Dropped once closed.
  void send(std::string text);
  // Returns once `done()` holds or the socket has ended (after on_close).
  // Meanwhile the caller reads the socket and hands messages on itself
  // whenever no other thread reads it; otherwise it sleeps until that
  // thread has handed some on. `done` is called often, from this thread
  // only, sometimes under the transport's read lock: it only looks at a
  // flag that on_message or on_close sets. Throws core::DeadlineExceeded
  // or core::Cancelled (looked at every 50 ms at most).
  void wait(const std::function<bool()>& done, Deadline deadline,
            const CancelToken& cancel = CancelToken::none());
  // Ends the socket; `on_close` runs with "closed by client".
  void close();
  bool is_open() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// One entry of /json/list or the answer of /json/new.
struct TargetInfo {
  std::string id;
  std::string type;  // "page", "iframe", "service_worker", ...
  std::string title;
  std::string url;
  std::string ws_url;  // webSocketDebuggerUrl; empty when another client holds it
};

struct VersionInfo {
  std::string browser;           // "Chrome/..."
  std::string protocol_version;  // "1.3"
  std::string user_agent;
  std::string ws_url;  // the browser's own WebSocket
};

// `endpoint` is the DevTools address ("http://127.0.0.1:9222"); a trailing
// "/" is allowed. Each throws std::runtime_error naming the endpoint when the
// browser does not answer or answers something unreadable. fetch_version
// reads through read_devtools_version (discovery.hpp), within 10 s at most.
VersionInfo fetch_version(const std::string& endpoint, Deadline deadline,
                          const CancelToken& cancel = CancelToken::none());
std::vector<TargetInfo> list_targets(const std::string& endpoint, Deadline deadline,
                                     const CancelToken& cancel = CancelToken::none());
TargetInfo open_target(const std::string& endpoint, const std::string& url, Deadline deadline,
                       const CancelToken& cancel = CancelToken::none());

}  // namespace korvana::browser::cdp
