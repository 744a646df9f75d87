// The HTTP/1.1 server: accepts on a host and port, reads requests on its
// I/O threads and answers them through an App on worker threads, so that
// blocking handlers never stall I/O. Routes marked slow run on their own
// bounded pool: whatever they wait on, the other routes keep their
// workers. Every input has a bound (connections, header and body sizes,
// body bytes held at once, JSON nesting); past it the peer gets a status
// line, never a hang.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/http/router.hpp"

namespace korvana::http {

class Session;

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port, readable from port() after start
  size_t io_threads = 2;
  size_t workers = 32;  // handler threads of the other routes
  // A route that is not slow and has answered `inline_after_runs` times
  // within `inline_budget` runs on the I/O thread that read its request,
  // without a hop to a worker. A run that computes longer than the budget,
  // or blocks and takes longer, is a strike (time lost to preemption is
  // not); the third sends the route back to the workers. Every
  // `quick_runs_to_forgive` quick runs, inline or on the workers, forgive
  // one strike; strikes pile up to six, so a route that is slow now and
  // then stays on the workers while one slowed only by its first runs
  // returns. A route quick that many times without a strike is metered
  // only now and then, and in full again after a run over the budget. A
  // route that has once begun a write transaction (which may wait for
  // another thread's) never runs inline.
  bool inline_fast_routes = true;
  unsigned inline_after_runs = 32;
  unsigned quick_runs_to_forgive = 64;
  std::chrono::microseconds inline_budget{2000};
  // Handler threads of the routes marked slow.
  size_t slow_workers = 64;
  // A slow request that has not started within this wait is answered 503
  // with Retry-After; so is one arriving while `slow_queue` wait already.
  std::chrono::milliseconds slow_start_wait{std::chrono::seconds(10)};
  size_t slow_queue = 1024;
  // Slow-route threads shared fairly between companies: while
  // `several_companies` says the server serves several, the slow requests
  // of one `share_key` (its company, read on the I/O thread without a
  // database read) running at once are at most `slow_share` (0: half of
  // `slow_workers`, at least 1); one beyond waits for its company's next
  // free place (up to `slow_start_wait`, then 503) without holding back
  // the other companies. Either empty: no shares.
  std::function<std::string(const Request&)> share_key;
  std::function<bool()> several_companies;
  size_t slow_share = 0;
  int retry_after_seconds = 5;
  // Bodies above this are refused with 413 before any handler runs.
  size_t max_body_bytes = 64u * 1024 * 1024;
  // Request body bytes held at once over all connections; a request that
  // would pass it is answered 503 with Retry-After.
  size_t max_buffered_body_bytes = 256u * 1024 * 1024;
  // Open connections; past it a new connection is closed at once. Lowered
  // at start to leave a tenth of the process's descriptor limit free.
  size_t max_connections = 10000;
  size_t max_header_bytes = 64 * 1024;  // request line and headers; 431 (414 for the URL)
  size_t max_header_count = 100;        // 431
  size_t max_target_bytes = 8 * 1024;   // 414
  size_t json_max_depth = kDefaultJsonMaxDepth;  // JSON bodies nested deeper: 422
  // After "too many open files" the acceptor pauses this long, doubling up
  // to a second while it lasts; one warning per `exhaustion_log_interval`.
  std::chrono::milliseconds accept_backoff{50};
  std::chrono::milliseconds exhaustion_log_interval{std::chrono::seconds(60)};
  // A keep-alive connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // What the server gives back when the load is gone. Workers beyond
  // `workers_kept` (in each pool: the other routes' and the slow ones')
  // that have had no task for `idle_after` leave. A check every
  // `idle_after` that finds no
  // request and no background work (core::BackgroundWork) begun or running
  // since the check before, and those workers gone, runs `idle_release` on
  // a worker, once per such quiet spell; a release that finds work running
  // or begun by the time it would start is skipped until the next spell.
  // Nothing it gives back may make the next request dearer. Zero
  // `idle_after`: nothing is given back.
  std::chrono::milliseconds idle_after{std::chrono::seconds(4)};
  size_t workers_kept = 1;
  std::function<void()> idle_release;  // empty: nothing to release
  // Run first, at such a check, on each I/O thread between its requests,
  // on a slow routes' worker kept, and then on the worker that runs
  // `idle_release`: what those threads keep for themselves and idle work
  // does not need (the free ends of their heaps). Skipped on a
  // thread where a request arrived since the check.
  std::function<void()> idle_thread_release;  // empty: nothing per thread

  // The defaults with the limits given by settings: HTTP_MAX_CONNECTIONS,
  // HTTP_MAX_BUFFERED_BODY_BYTES, HTTP_JSON_MAX_DEPTH, HTTP_SLOW_WORKERS,
  // HTTP_SLOW_START_WAIT (seconds), HTTP_IO_THREADS (default: one per
  // core), HTTP_INLINE_ROUTES (on).
  static ServerOptions from_env();
};

class Server {
 public:
  // `app` must outlive the server and not change while it serves.
  Server(const App& app, ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads. Throws std::runtime_error when
  // the address cannot be bound.
  void start();
  // Stops accepting, lets running handlers finish and their responses go
  // out for up to `grace`, then closes every connection (streams included,
  // their close callbacks fire) and joins the threads. A handler still busy
  // `busy_wait` after that (a long parse) is not waited for: its thread is
  // left to it, with everything it may touch, and stop answers false.
  // True: every handler ended. Idempotent.
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5),
            std::chrono::milliseconds busy_wait = std::chrono::seconds(2));

  uint16_t port() const;
  // "http://<host>:<port>".
  std::string base_url() const;
  // Open connections (tests check that a dropped peer is released).
  size_t connection_count() const;
  // The connection cap in force (after the descriptor-limit adjustment).
  size_t max_connections() const;
  // Handler threads there are now, of the other routes and of the slow ones.
  size_t worker_threads() const;
  // Slow requests that have arrived and wait for a place to start.
  size_t slow_requests_waiting() const;
  // Idle checks run so far (tests wait for some to pass, not for a time).
  uint64_t idle_checks() const;
  // Idle releases run so far (one per quiet spell at most).
  uint64_t idle_releases() const;

 private:
  friend class Session;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::http
