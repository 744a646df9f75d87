// Message ids, routing by session and event delivery over one DevTools socket.
//
// A Connection owns the socket; Sessions are the browser's own (id "") and
// the flat sessions of attached targets. A call blocks its caller until the
// answer, the deadline, the cancel token or the end of the session. When the
// socket closes, every pending call of every session fails at once with
// TargetClosedError; when a target detaches, the calls of its session do.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "src/browser/cdp/session/errors.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::cdp {

class Connection;
struct CallState;

// Removes its handler when destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> remove) : remove_(std::move(remove)) {}
  Subscription(Subscription&& o) noexcept : remove_(std::move(o.remove_)) { o.remove_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::function<void()> remove_;
};

// Where an event handler runs.
enum class Delivery {
  // On the thread that reads the socket (a caller waiting for its answer,
  // or the socket watcher that serves every connection between calls),
  // before any later answer is delivered. For bookkeeping only: must not
  // block, must not wait for a call, and must take no lock that a caller
  // holds while it makes a call. An event no handler listens to (by its
  // method, on any session) is skipped without being parsed.
  kInline,
  // On the connection's event thread, in arrival order. May make calls.
  kQueued,
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Handler = std::function<void(const Json& params)>;

  const std::string& id() const { return id_; }

  // Sends `method` and waits for its result. Throws ProtocolError,
  // TargetClosedError, TimeoutError (text "Timeout ... exceeded"), or
  // core::Cancelled.
  Json call(const std::string& method, const Json& params, core::Deadline deadline,
            const core::CancelToken& cancel = core::CancelToken::none());

  // Sends without waiting; `wait` collects the answer later. Several sends
  // followed by their waits run in one round trip.
  std::shared_ptr<CallState> send(const std::string& method, const Json& params);
  Json wait(const std::shared_ptr<CallState>& call, core::Deadline deadline,
            const core::CancelToken& cancel = core::CancelToken::none());
  // Sends and forgets the answer (errors ignored).
  void post(const std::string& method, const Json& params);

  // `method` "*" receives every event of the session (params then holds
  // {"method": ..., "params": ...}).
  Subscription on(const std::string& method, Handler handler, Delivery delivery);

  bool detached() const;
  std::shared_ptr<Connection> connection() const { return conn_.lock(); }

  // Internal: built by Connection.
  Session(std::weak_ptr<Connection> conn, std::string id) : conn_(std::move(conn)), id_(std::move(id)) {}

 private:
  friend class Connection;
  std::weak_ptr<Connection> conn_;
  std::string id_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens the browser's socket ("ws://...").
  static std::shared_ptr<Connection> open(const std::string& ws_url, core::Deadline deadline,
                                          const core::CancelToken& cancel);
  ~Connection();

  std::shared_ptr<Session> browser_session();
  // The session with this id, created on first use (attached targets).
  std::shared_ptr<Session> session(const std::string& id);
  // Closes the socket; pending calls fail with TargetClosedError.
  void close();
  bool closed() const;
  std::string close_reason() const;

  struct Impl;

 private:
  friend class Session;
  Connection();
  // Shared with the socket and event threads, which may outlive the
  // Connection when its last handle is dropped on one of them.
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::browser::cdp
