// Where one request's time went inside the server, for benchmarks and
// tests: read, waiting for a thread, in its handler (and of that, on a CPU,
// waiting for one, and waiting for a turn another thread held), and until
// its answer went to the socket. No cost
// while no observer is set.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace korvana::http {

struct RequestPhases {
  using Time = std::chrono::steady_clock::time_point;
  std::string method, path;
  Time read{};      // the whole request read, on its I/O thread
  Time started{};   // its handler began (on a worker, the slow pool or the I/O thread)
  Time handled{};   // its handler returned
  Time answered{};  // its answer handed to the socket, or to the connection's I/O thread
  // The handler's thread while it ran: on a CPU, and runnable but waiting
  // for one (the scheduler's run queue).
  std::chrono::nanoseconds cpu{0}, runnable{0};
  // Of the handler's time, waiting for turns another thread held (the
  // database's writers' turn).
  std::chrono::nanoseconds waited_on_others{0};
};

// Sees each answered request while set, on the thread that answered it; an
// empty function stops it. One at a time.
void observe_request_phases(std::function<void(const RequestPhases&)> observer);

}  // namespace korvana::http
