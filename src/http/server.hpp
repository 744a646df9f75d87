// The HTTP/1.1 server: accepts on a host and port, reads requests on its
// I/O threads and answers them through an App on a worker pool, so that
// blocking handlers never stall I/O.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "src/http/router.hpp"

namespace korvana::http {

class Session;

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port, readable from port() after start
  size_t io_threads = 2;
  size_t workers = 32;  // handler threads
  // Bodies above this are refused with 413 before any handler runs.
  size_t max_body_bytes = 64u * 1024 * 1024;
  // A keep-alive connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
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
  // their close callbacks fire) and joins the threads. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  uint16_t port() const;
  // "http://<host>:<port>".
  std::string base_url() const;
  // Open connections (tests check that a dropped peer is released).
  size_t connection_count() const;

 private:
  friend class Session;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::http
