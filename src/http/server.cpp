#include "src/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "src/context/tenant.hpp"
#include "src/core/background_work.hpp"
#include "src/core/cancel.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/pool.hpp"
#include "src/core/startup_pages.hpp"
#include "src/core/turn_yield.hpp"
#include "src/http/request_phases.hpp"
#include "src/http/stream_state.hpp"

namespace korvana::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::shared_ptr<spdlog::logger> server_log() { return core::logger("src.http.server"); }

// The accept failures that mean the process (or the system) is out of
// descriptors or socket memory: retrying at once only spins.
bool is_descriptor_exhaustion(const beast::error_code& ec) {
  if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
      ec == net::error::no_memory)
    return true;
  return ec.category() == boost::system::system_category() && ec.value() == ENFILE;
}

// The connection cap, lowered to leave a tenth of the descriptor limit
// for files, the database and outgoing calls.
size_t connection_cap_for_descriptors(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  size_t usable = soft > 64 ? soft - std::max<size_t>(32, soft / 10) : soft / 2;
  return std::max<size_t>(1, std::min(wanted, usable));
}

size_t server_env_size(std::string_view key, size_t def) {
  long long v = env::get_int(key, static_cast<long long>(def));
  return v > 0 ? static_cast<size_t>(v) : def;
}

// CPU time of the calling thread (exact, unlike the tick-based rusage).
std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// What one handler run took: wall and CPU time of its thread, and whether
// it waited on anything (a voluntary context switch).
struct RunCost {
  std::chrono::microseconds wall{0};
  std::chrono::microseconds cpu{0};
  bool blocked = false;
};

// Measures one handler run on the calling thread.
class RunMeter {
 public:
  RunMeter()
      : started_(std::chrono::steady_clock::now()),
        cpu_(thread_cpu_now()),
        switches_(voluntary_switches()) {}
  RunCost cost() const {
    RunCost c;
    c.wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started_);
    c.cpu = std::chrono::duration_cast<std::chrono::microseconds>(thread_cpu_now() - cpu_);
    c.blocked = voluntary_switches() != switches_;
    return c;
  }

 private:
  std::chrono::steady_clock::time_point started_;
  std::chrono::nanoseconds cpu_;
  long switches_;
};

// The observer of request phases, if any (`observe_request_phases`).
std::mutex g_phases_mu;
std::shared_ptr<const std::function<void(const RequestPhases&)>> g_phases_observer;
std::atomic<bool> g_phases_observed{false};

// The calling thread's time on a CPU and waiting in the run queue so far.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> thread_sched_now() {
  unsigned long long on_cpu = 0, waiting = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "re")) {
    if (std::fscanf(f, "%llu %llu", &on_cpu, &waiting) != 2) on_cpu = waiting = 0;
    std::fclose(f);
  }
  return {std::chrono::nanoseconds(on_cpu), std::chrono::nanoseconds(waiting)};
}

void report_phases(const std::shared_ptr<RequestPhases>& phases) {
  if (!phases) return;
  std::shared_ptr<const std::function<void(const RequestPhases&)>> observer;
  {
    std::lock_guard lock(g_phases_mu);
    observer = g_phases_observer;
  }
  if (!observer) return;
  phases->answered = std::chrono::steady_clock::now();
  try {
    (*observer)(*phases);
  } catch (...) {
    // The observer's fault is its own.
  }
}

// The socket's reactor-side state (its descriptor and registration).
struct SocketInternals : tcp::socket {
  static auto& of(tcp::socket& socket) {
    return (socket.*(&SocketInternals::impl_)).get_implementation();
  }
};

// Waits on the loop for a socket to turn readable, in place of the read
// the reactor would try first. For a caller that has just found the socket
// empty on this same run of the loop: the loop has taken no event since,
// so bytes that come in later still wake it, and the try would only fail
// (asio's own wait re-arms the descriptor instead, also a system call).
// `done(ec)` runs on the loop; `ec` is set when the socket was closed.
template <class Handler>
class ReadableWait : public net::detail::reactor_op {
 public:
  static_assert(std::is_same_v<net::detail::reactor, net::detail::epoll_reactor>,
                "written for the epoll reactor");

  // `reactor`: the one of the socket's loop.
  static void start(tcp::socket& socket, net::detail::reactor& reactor, Handler done) {
    // From the loop thread's cache of operation memory, as asio's own.
    void* memory = Memory::allocate(Memory::default_tag(), Thread::top_of_thread_call_stack(),
                                    sizeof(ReadableWait), alignof(ReadableWait));
    auto* op = new (memory) ReadableWait(std::move(done));
    auto& impl = SocketInternals::of(socket);
    // Only the loop's own thread runs its reactor, so nothing performs the
    // wait between here and the end of start_op but start_op's try.
    op->starting_ = true;
    reactor.start_op(net::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op,
                     /*is_continuation=*/true, /*allow_speculative=*/true);
    op->starting_ = false;
  }

 private:
  using Memory = net::detail::thread_info_base;
  using Thread = net::detail::thread_context;

  explicit ReadableWait(Handler done)
      : reactor_op(beast::error_code(), &ReadableWait::perform, &ReadableWait::complete),
        done_(std::move(done)) {}

  // A call within start_op is the reactor's try before waiting: skipped.
  // Later calls come with readiness (or an error or hang-up).
  static status perform(reactor_op* base) {
    return static_cast<ReadableWait*>(base)->starting_ ? not_done : done;
  }

  // `owner` is null when the loop is destroyed with the wait pending.
  static void complete(void* owner, net::detail::scheduler_operation* base,
                       const beast::error_code&, std::size_t) {
    auto* op = static_cast<ReadableWait*>(base);
    Handler done = std::move(op->done_);
    beast::error_code ec = op->ec_;
    op->~ReadableWait();
    Memory::deallocate(Memory::default_tag(), Thread::top_of_thread_call_stack(), op,
                       sizeof(ReadableWait));
    if (owner) done(ec);
  }

  bool starting_ = false;
  Handler done_;
};

template <class Handler>
void wait_readable(tcp::socket& socket, net::detail::reactor& reactor, Handler done) {
  ReadableWait<Handler>::start(socket, reactor, std::move(done));
}

}  // namespace

ServerOptions ServerOptions::from_env() {
  ServerOptions o;
  o.max_connections = server_env_size("HTTP_MAX_CONNECTIONS", o.max_connections);
  o.max_buffered_body_bytes = server_env_size("HTTP_MAX_BUFFERED_BODY_BYTES", o.max_buffered_body_bytes);
  o.json_max_depth = server_env_size("HTTP_JSON_MAX_DEPTH", o.json_max_depth);
  o.slow_workers = server_env_size("HTTP_SLOW_WORKERS", o.slow_workers);
  // Quick routes run on the I/O threads: one per core by default.
  o.io_threads = server_env_size(
      "HTTP_IO_THREADS", std::max<size_t>(2, std::thread::hardware_concurrency()));
  o.inline_fast_routes = env::flag("HTTP_INLINE_ROUTES", true);
  double wait = env::get_double("HTTP_SLOW_START_WAIT", 10.0);
  if (wait > 0) o.slow_start_wait = std::chrono::milliseconds(static_cast<long long>(wait * 1000));
  return o;
}

class Session;

struct Server::Impl {
  Impl(const App& a, ServerOptions o) : app(a), options(std::move(o)) {}

  // How a route's handler has behaved: quick runs so far, and runs over
  // the inline budget not yet forgiven.
  struct RouteTiming {
    std::atomic<unsigned> quick_runs{0};
    std::atomic<unsigned> strikes{0};
    // Runs to meter in full after an unmetered run over the budget.
    std::atomic<unsigned> metered_left{0};
    // A run has reached a wait on another thread (the database's writer):
    // the route stays on the workers, as a loop that waits holds every
    // connection it serves, however quick the route is most of the time.
    std::atomic<bool> waits_on_others{false};
  };
  // Metering a run costs four system calls (the thread's CPU clock and its
  // context switches, before and after). A route without strikes that has
  // been quick `quick_runs_to_forgive` times is metered about one run in
  // kMeterEvery (of the thread's unmetered runs); its other runs only time
  // their wall clock and write nothing shared (the record of a busy route
  // is read by every I/O thread), and one over the budget has the next
  // kMeterAfterSuspect runs metered, which give the strikes of a route that
  // has started to block.
  static constexpr unsigned kMeterEvery = 64;
  static constexpr unsigned kMeterAfterSuspect = 4;
  bool meters(const RouteTiming& t) const {
    thread_local unsigned unmetered = 0;
    if (t.quick_runs.load(std::memory_order_relaxed) < options.quick_runs_to_forgive ||
        t.strikes.load(std::memory_order_relaxed) > 0 ||
        t.metered_left.load(std::memory_order_relaxed) > 0)
      return true;
    return ++unmetered % kMeterEvery == 0;
  }
  void note_unmetered_run(RouteTiming& t, std::chrono::steady_clock::duration wall) {
    if (wall > options.inline_budget)
      t.metered_left.store(kMeterAfterSuspect, std::memory_order_relaxed);
  }
  static constexpr unsigned kStrikesToPool = 3;
  // Strikes pile up to this many, so a route that is often slow needs a
  // long quick stretch before it runs inline again.
  static constexpr unsigned kStrikeCap = 2 * kStrikesToPool;

  const App& app;
  ServerOptions options;

  // Declared before the io_context: handlers destroyed with it still
  // unregister their sessions here.
  mutable std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::condition_variable idle_cv;
  // Requests read and not yet answered, without the lock, one count per
  // loop (a connection's requests go to its loop's): every request passes
  // here twice, and one count for all would bounce between the I/O
  // threads' caches. Sized at start.
  struct alignas(64) InFlight {
    std::atomic<size_t> n{0};
    // Requests read so far; only the loop's own thread writes it.
    std::atomic<uint64_t> arrived{0};
  };
  std::unique_ptr<InFlight[]> in_flight;
  size_t requests_in_flight() const {
    size_t total = 0;
    for (size_t i = 0; i < loops.size(); ++i) total += in_flight[i].n.load();
    return total;
  }
  bool stopping = false;               // under `mu`
  std::atomic<bool> draining{false};   // `stopping`, for the lock-free side
  bool started = false;
  bool stopped = false;
  bool all_ended = true;   // what stop found (stop's answer)
  size_t loops_ended = 0;  // loop threads out of run()

  // One per route, and a last one for requests no route serves; sized at
  // start, when the application's table is complete.
  size_t timing_count = 0;
  std::unique_ptr<RouteTiming[]> timings;
  RouteTiming& timing(long route) {
    size_t i = static_cast<size_t>(route);
    return timings[route < 0 || i >= timing_count - 1 ? timing_count - 1 : i];
  }
  bool runs_inline(const RouteTiming& t) const {
    return options.inline_fast_routes && !t.waits_on_others.load(std::memory_order_relaxed) &&
           t.strikes.load(std::memory_order_relaxed) < kStrikesToPool &&
           t.quick_runs.load(std::memory_order_relaxed) >= options.inline_after_runs;
  }
  // Runs on the workers count too: a route sent there by a few slow runs
  // (a cold connection's first statements, a disk stall) comes back once
  // it has been quick long enough.
  void note_run(RouteTiming& t, const RunCost& cost) {
    unsigned left = t.metered_left.load(std::memory_order_relaxed);
    while (left > 0 &&
           !t.metered_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    unsigned strikes = t.strikes.load(std::memory_order_relaxed);
    // The thread clock can run ahead of the wall clock across a migration.
    const auto cpu = std::min(cost.cpu, cost.wall);
    if (cpu > options.inline_budget || (cost.blocked && cost.wall > options.inline_budget)) {
      while (strikes < kStrikeCap &&
             !t.strikes.compare_exchange_weak(strikes, strikes + 1, std::memory_order_relaxed)) {
      }
      return;
    }
    unsigned runs = t.quick_runs.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned forgive = std::max(1u, options.quick_runs_to_forgive);
    if (runs % forgive == 0 && strikes > 0)
      t.strikes.compare_exchange_strong(strikes, strikes - 1, std::memory_order_relaxed);
  }

  std::unique_ptr<core::WorkerPool> pool;
  std::unique_ptr<core::WorkerPool> slow_pool;
  std::atomic<size_t> slow_waiting{0};  // slow requests queued, not yet started

  // The slow requests of each company running, and those waiting for one
  // of its places (skipped when their start has been answered meanwhile).
  struct SlowTurn {
    std::shared_ptr<std::atomic<bool>> claimed;
    std::function<void()> run;
  };
  std::mutex slow_share_mu;
  std::map<std::string, size_t> slow_running;
  std::map<std::string, std::deque<SlowTurn>> slow_queued;

  size_t slow_share_limit() const {
    if (!options.share_key || !options.several_companies || !options.several_companies())
      return SIZE_MAX;
    if (options.slow_share > 0) return options.slow_share;
    return std::max<size_t>(1, options.slow_workers / 2);
  }
  void slow_post(std::function<void()> run) {
    if (!slow_pool->post(run)) run();
  }
  // Starts `turn` for `key` now when fewer than `limit` of the key run (a
  // company below its share, a route below its own bound), else queues it
  // behind the key's running requests: it waits without a thread.
  void slow_start(const std::string& key, size_t limit, SlowTurn turn) {
    {
      std::lock_guard lock(slow_share_mu);
      if (slow_running[key] >= limit) {
        slow_queued[key].push_back(std::move(turn));
        return;
      }
      ++slow_running[key];
    }
    slow_post(std::move(turn.run));
  }
  // A slow request of `key` has ended: its company's next waiting one
  // takes the place.
  void slow_end(const std::string& key) {
    SlowTurn next;
    {
      std::lock_guard lock(slow_share_mu);
      auto& queue = slow_queued[key];
      while (!queue.empty() && queue.front().claimed->load()) queue.pop_front();
      if (queue.empty()) {
        slow_queued.erase(key);
        if (--slow_running[key] == 0) slow_running.erase(key);
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
    }
    slow_post(std::move(next.run));
  }
  std::atomic<size_t> body_bytes{0};    // request body bytes held (reserved) now
  size_t connection_cap = 0;
  std::chrono::milliseconds backoff{0};
  std::chrono::steady_clock::time_point last_exhaustion_log{};
  size_t exhaustion_unlogged = 0;
  // One event loop per I/O thread: a connection stays on the loop it was
  // accepted onto, so its completions never hop between I/O threads. The
  // first loop also runs the acceptor.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t next_loop = 0;  // the acceptor's handler only
  // I/O objects of the loops come after them, so they go first.
  std::optional<tcp::acceptor> acceptor;
  // Accept back-off after descriptor exhaustion (acceptor's loop only).
  std::optional<net::steady_timer> accept_timer;
  // The idle check (first loop only): the requests arrived by the last
  // check when none was in flight then (else kBusy).
  static constexpr uint64_t kBusy = ~uint64_t{0};
  std::optional<net::steady_timer> idle_timer;
  uint64_t quiet_at = kBusy;
  // The requests arrived by the last check that had the threads give back
  // what they hold (kBusy: none yet).
  uint64_t threads_released_at = kBusy;
  // Requests and background work begun by the last release: one release
  // per quiet spell, as nothing new is held until work runs again.
  uint64_t released_at = kBusy;
  std::atomic<uint64_t> idle_releases{0};
  // A release posted and not yet done.
  std::atomic<bool> release_pending{false};
  std::atomic<uint64_t> idle_checks{0};
  void check_idle_later();
  void check_idle();
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};

  void accept();
  void on_descriptor_exhaustion(const beast::error_code& ec);
  // Takes `n` bytes of the body budget; false (taking nothing) past it.
  bool reserve_body(size_t n) {
    size_t cur = body_bytes.load();
    do {
      if (n > options.max_buffered_body_bytes || cur > options.max_buffered_body_bytes - n)
        return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void release_body(size_t n) { body_bytes.fetch_sub(n); }
  // `loop`: the connection's loop.
  void request_started(size_t loop) {
    InFlight& f = in_flight[loop];
    f.n.fetch_add(1);
    f.arrived.store(f.arrived.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    core::leave_quiet_heap();
  }
  uint64_t requests_arrived() const {
    uint64_t total = 0;
    for (size_t i = 0; i < loops.size(); ++i) total += in_flight[i].arrived.load();
    return total;
  }
  // Requests arrived and background work begun so far; and whether none of
  // either runs now.
  uint64_t work_begun() const { return requests_arrived() + core::background_work_started(); }
  bool nothing_runs() const {
    return requests_in_flight() == 0 && core::background_work_running() == 0;
  }
  // The last answer of a stop wakes the stop; the lock orders the wake-up
  // after the stop's look at the count.
  void request_finished(size_t loop) {
    in_flight[loop].n.fetch_sub(1);
    if (draining.load() && requests_in_flight() == 0) {
      std::lock_guard lock(mu);
      idle_cv.notify_all();
    }
  }
  // Runs `fn` on a worker; inline once the pool is gone.
  void dispatch(std::function<void()> fn) {
    if (!pool || !pool->post(fn)) fn();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `loop`: the place of the socket's loop among the server's.
  Session(tcp::socket socket, Server::Impl* server, size_t loop)
      : stream_(std::move(socket)),
        server_(server),
        loop_(loop),
        idle_timer_(stream_.get_executor()),
        check_timer_(stream_.get_executor()),
        watchdog_(stream_.get_executor()),
        reactor_(net::use_service<net::detail::reactor>(
            net::query(stream_.get_executor(), net::execution::context))) {
    std::lock_guard lock(server_->mu);
    server_->sessions[this] = std::weak_ptr<Session>();
  }
  ~Session() {
    release_body();
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(this);
    if (server_->stopping && server_->sessions.empty()) server_->idle_cv.notify_all();
  }

  void start() {
    {
      std::lock_guard lock(server_->mu);
      server_->sessions[this] = weak_from_this();
    }
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->read_header();
      self->arm_watchdog(self->options().idle_timeout);
    });
  }

  // On stop: an idle connection closes now, a busy one after its answer.
  void shut_when_idle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->keep_alive_ = false;
      if (!self->busy_) self->close_locked();
    });
  }
  void force_close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // A slow request between its arrival and its start on the slow pool:
  // whichever of the pool and the start timer claims it first serves it.
  struct SlowStart {
    explicit SlowStart(net::any_io_executor ex) : timer(std::move(ex)) {}
    std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
    net::steady_timer timer;
  };

  const ServerOptions& options() const { return server_->options; }

  // On the connection's executor: wakes after `after` and closes the
  // connection when it is still waiting for a request past its deadline.
  void arm_watchdog(std::chrono::steady_clock::duration after) {
    watchdog_.expires_after(after);
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      auto now = std::chrono::steady_clock::now();
      auto deadline = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(self->read_deadline_.load()));
      if (self->reading_ && now >= deadline) return self->close();
      self->arm_watchdog(self->reading_ ? deadline - now : self->options().idle_timeout);
    });
  }

  // Starts on the next request. `drained` (only with `on_loop`): a read
  // of this same run on the connection's loop found the socket empty, so
  // whatever comes later wakes the loop and waiting needs no read first.
  // Otherwise the reading is left to the loop: a request read here would
  // be handled inside the caller's (on a worker, or nested in the answer
  // to the one before).
  void read_header(bool drained = false, bool on_loop = true) {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(options().max_body_bytes);
    parser_->header_limit(static_cast<uint32_t>(options().max_header_bytes));
    over_budget_ = false;
    // The watchdog closes the connection when the request has not come in
    // by then (no timer is set per request).
    read_deadline_.store((std::chrono::steady_clock::now() + options().idle_timeout)
                             .time_since_epoch()
                             .count());
    reading_ = true;
    if (on_loop && drained && buffer_.size() == 0) return read_request(true);  // only waits
    if (on_loop || buffer_.size() > 0)
      return net::post(stream_.get_executor(),
                       [self = shared_from_this()] { self->read_request(false); });
    // From a worker: the reactor tries the read at once, under its own lock.
    stream_.socket().async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->on_read_error(ec);
          self->buffer_.commit(n);
          self->read_request(false);
        });
  }

  // On the loop: parses what the buffer holds and reads the socket until
  // the header is complete. Once a read has found the socket empty, only
  // readiness is awaited (see ReadableWait): reading at once after an
  // answer would mostly find nothing and cost a call.
  void read_request(bool drained) {
    if (closed_) return;
    drained_ = drained;
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != bhttp::error::need_more) return on_read_error(ec);
        if (parser_->is_header_done()) return on_header({});
      }
      if (drained_) {
        wait_readable(stream_.socket(), reactor_, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->on_read_error(ec);
          self->read_request(false);
        });
        return;
      }
      const size_t want = beast::read_size(buffer_, kReadChunk);
      beast::error_code ec;
      size_t n = stream_.socket().read_some(buffer_.prepare(want), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        drained_ = true;
        continue;
      }
      if (ec) return on_read_error(ec);
      buffer_.commit(n);
      // A read shorter than asked took all the socket had.
      drained_ = n < want;
    }
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    auto& msg = parser_->get();
    if (msg.version() != 10 && msg.version() != 11)
      return refuse(505, "HTTP Version Not Supported");
    if (msg.target().size() > options().max_target_bytes) return refuse(414, "URI Too Long");
    size_t fields = 0;
    for (auto it = msg.begin(); it != msg.end(); ++it) ++fields;
    if (fields > options().max_header_count)
      return refuse(431, "Request Header Fields Too Large");
    auto length = parser_->content_length();
    if (length && *length > options().max_body_bytes) return refuse_too_large();
    if (length && *length > 0) {
      if (!reserve_body(static_cast<size_t>(*length))) return refuse_busy();
    } else if (parser_->chunked()) {
      // Chunked bodies take their budget chunk by chunk as they come.
      chunk_budget_ = [this](std::uint64_t size, beast::string_view, beast::error_code& cec) {
        if (size > 0 && !reserve_body(static_cast<size_t>(size))) {
          over_budget_ = true;
          cec = bhttp::error::body_limit;
        }
      };
      parser_->on_chunk_header(chunk_budget_);
    }
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      drained_ = false;
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec2, size_t) {
                         if (ec2) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_request();
    drained_ = false;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->on_read_error(ec);
                        self->on_request();
                      });
  }

  // A request that cannot be read to its end: framing errors get their
  // status line; a peer that went away or fell silent is just closed.
  void on_read_error(beast::error_code ec) {
    if (over_budget_) return refuse_busy();
    if (ec == bhttp::error::body_limit) return refuse_too_large();
    if (ec == bhttp::error::header_limit) {
      if (request_line_too_long()) return refuse(414, "URI Too Long");
      return refuse(431, "Request Header Fields Too Large");
    }
    if (ec == bhttp::error::bad_version) return refuse(505, "HTTP Version Not Supported");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != bhttp::error::need_more)
      return refuse(400, "Bad Request");
    close();
  }

  // After a header that overflowed its limit: true when the request line
  // alone did (the parser never got past it).
  bool request_line_too_long() const { return parser_->get().target().empty(); }

  bool reserve_body(size_t n) {
    if (!server_->reserve_body(n)) return false;
    reserved_ += n;
    return true;
  }
  void release_body() {
    size_t n = reserved_.exchange(0);
    if (n) server_->release_body(n);
  }

  void refuse_too_large() { refuse(413, "Request Entity Too Large"); }

  void refuse_busy() { refuse(busy_response()); }

  void refuse(int status, std::string_view text) { refuse(Response::detail(status, text)); }

  // Answers and closes: the rest of what the peer sends is not a request.
  void refuse(Response res) {
    release_body();
    busy_ = true;
    keep_alive_ = false;
    linger_ = true;
    write_body(std::move(res), false);
  }

  // After refusing a request the peer may still be sending: stop writing,
  // read and discard for a short while so the refusal is not lost to a
  // reset.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_read_some(net::buffer(watch_buf_),
                            [self = shared_from_this()](beast::error_code ec2, size_t) {
                              if (ec2) return self->close();
                              self->linger_close();
                            });
  }

  void on_request() {
    reading_ = false;
    auto msg = parser_->release();
    keep_alive_ = keep_alive_ && msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    Headers headers;
    headers.reserve(16);
    for (const auto& f : msg)
      headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto req =
        std::make_shared<Request>(std::string(msg.method_string()), std::string(msg.target()),
                                  std::move(headers), std::move(msg.body()));
    req->set_remote_address(remote_);
    req->set_json_max_depth(options().json_max_depth);
    // Parsing the body takes its share of the budget too, released with the
    // body once the request is answered. (An empty body parses to nothing.)
    if (!req->body().empty()) {
      req->set_body_work_budget([weak = weak_from_this()](size_t bytes) {
        auto self = weak.lock();
        if (!self || bytes == 0 || self->reserve_body(bytes)) return;
        throw HttpException(
            503, "Service Unavailable",
            {{"retry-after", std::to_string(self->options().retry_after_seconds)}});
      });
    }
    busy_ = true;
    server_->request_started(loop_);
    if (g_phases_observed.load(std::memory_order_relaxed)) {
      phases_ = std::make_shared<RequestPhases>();
      phases_->method = req->method();
      phases_->path = req->path();
      phases_->read = std::chrono::steady_clock::now();
    }
    const App::RouteLookup route = server_->app.lookup(req->method(), req->path());
    req->set_route_hint(route.index);
    if (route.slow) return start_slow(std::move(req), route);
    Server::Impl::RouteTiming* timing = &server_->timing(route.index);
    if (server_->runs_inline(*timing)) return handle(std::move(req), timing, true);
    server_->dispatch(
        [self = shared_from_this(), req, timing]() mutable { self->handle(std::move(req), timing); });
  }

  // On the connection's executor: queues a slow request on the slow pool,
  // or answers 503 when it cannot start in time.
  void start_slow(std::shared_ptr<Request> req, const App::RouteLookup& route) {
    Server::Impl* server = server_;
    if (!server->slow_pool || server->slow_waiting.load() >= options().slow_queue) {
      req.reset();
      release_body();
      return finish(busy_response(), nullptr);
    }
    ++server->slow_waiting;
    auto start = std::make_shared<SlowStart>(stream_.get_executor());
    start->timer.expires_after(route.start_wait.count() > 0 ? route.start_wait
                                                            : options().slow_start_wait);
    start->timer.async_wait([self = shared_from_this(), start](beast::error_code ec) {
      if (ec || start->claimed->exchange(true)) return;
      --self->server_->slow_waiting;
      self->release_body();
      self->finish(self->busy_response(), nullptr);
    });
    // A route with a bound of its own takes its turns under its own key,
    // one queue per company where companies share (a company's keys never
    // start with \x01): a class handing in at one company never queues
    // another company's requests behind it.
    std::string key;
    size_t limit = 0;
    if (route.at_once > 0) {
      key = "\x01" + std::to_string(route.index);
      if (options().share_key) key += "\x02" + options().share_key(*req);
      limit = route.at_once;
    } else {
      key = options().share_key ? options().share_key(*req) : std::string();
      limit = server->slow_share_limit();
    }
    auto run = [self = shared_from_this(), req = std::move(req), start, key]() mutable {
      if (!start->claimed->exchange(true)) {
        --self->server_->slow_waiting;
        net::post(self->stream_.get_executor(), [start] { start->timer.cancel(); });
        if (self->server_->draining.load()) {
          // A turn that comes once the stop has begun never starts: what it
          // did could no longer be answered.
          req.reset();
          self->release_body();
          net::post(self->stream_.get_executor(),
                    [self] { self->finish(self->busy_response(), nullptr); });
        } else {
          // A slow route's writes let the quick routes' waiting writes go first.
          core::YieldTurnsScope yielding;
          self->handle(std::move(req));
        }
      }
      self->server_->slow_end(key);
    };
    server->slow_start(key, limit, {start->claimed, std::move(run)});
  }

  Response busy_response() const {
    Response res = Response::detail(503, "Service Unavailable");
    res.headers.emplace_back("retry-after", std::to_string(options().retry_after_seconds));
    return res;
  }

  // On a worker thread, or on the I/O thread for a route that has proved
  // quick (`on_loop`). `timing`: the route's record, or null for a slow
  // route.
  void handle(std::shared_ptr<Request> req, Server::Impl::RouteTiming* timing = nullptr,
              bool on_loop = false) {
    Response res;
    {
      core::ServingRequest serving;
      // Only a route that may run inline is metered (a slow route's runs
      // decide nothing), and a long-quick one only now and then.
      std::optional<RunMeter> meter;
      std::chrono::steady_clock::time_point started;
      if (timing && server_->meters(*timing))
        meter.emplace();
      else if (timing)
        started = std::chrono::steady_clock::now();
      const uint64_t waits = core::waits_on_others();
      const std::shared_ptr<RequestPhases> phases = phases_;
      std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> sched;
      std::chrono::nanoseconds waited{0};
      if (phases) {
        phases->started = std::chrono::steady_clock::now();
        sched = thread_sched_now();
        waited = core::waited_on_others();
      }
      res = server_->app.handle(*req);
      if (phases) {
        phases->handled = std::chrono::steady_clock::now();
        const auto after = thread_sched_now();
        phases->cpu = after.first - sched.first;
        phases->runnable = after.second - sched.second;
        phases->waited_on_others = core::waited_on_others() - waited;
      }
      if (timing && core::waits_on_others() != waits)
        timing->waits_on_others.store(true, std::memory_order_relaxed);
      if (meter)
        server_->note_run(*timing, meter->cost());
      else if (timing)
        server_->note_unmetered_run(*timing, std::chrono::steady_clock::now() - started);
    }
    std::shared_ptr<StreamChannel::Impl> state;
    if (res.kind() == Response::Kind::kStream && !head_) {
      const std::string method = req->method(), path = req->path();
      req.reset();  // the body goes now
      release_body();
      state = std::make_shared<StreamChannel::Impl>(res.stream_tenant(),
                                                    res.stream_options().max_queued);
      try {
        context::TenantScope scope(res.stream_tenant());
        res.stream_start()(StreamChannel(state));
      } catch (const std::exception& e) {
        server_log()->error("[http] {} {} stream failed to start: {}", method, path, e.what());
        state->end();
        state.reset();
        res = Response::detail(500, "Internal Server Error");
      }
    } else {
      req.reset();
      release_body();
    }
    if (res.kind() == Response::Kind::kBody && try_direct_write(res, on_loop)) return;
    net::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res),
                                       state = std::move(state)]() mutable {
      self->finish(std::move(res), std::move(state));
    });
  }

  // On the connection's executor: the answer goes out.
  void finish(Response res, std::shared_ptr<StreamChannel::Impl> state) {
    report_phases(std::exchange(phases_, nullptr));
    server_->request_finished(loop_);
    if (closed_) {
      if (state) state->end();
      return;
    }
    switch (res.kind()) {
      case Response::Kind::kBody:
        return write_body(std::move(res), head_);
      case Response::Kind::kFile:
        return write_file(std::move(res));
      case Response::Kind::kStream:
        if (!state) return write_stream_head(std::move(res));
        return start_stream(std::move(res), std::move(state));
      case Response::Kind::kDrop:
        return close();
    }
  }

  // Writes a small answer straight to the socket when it takes it at
  // once, and starts reading the next request; false when the rest must go
  // through the connection's own executor. `on_loop`: called on the
  // connection's loop, in the run that read the request.
  bool try_direct_write(const Response& res, bool on_loop) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // A large answer's memory is not kept for the next.
    struct Trim {
      std::string& wire;
      ~Trim() {
        if (wire.capacity() > kKeptWireBytes) std::string().swap(wire);
      }
    } trim{wire_};
    std::string& wire = wire_;
    wire.clear();
    serialize_into(wire, res, head_, keep_alive_);
    beast::error_code ec;
    size_t n = stream_.socket().write_some(net::buffer(wire), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) n = 0, ec = {};
    if (ec || n != wire.size()) {
      if (ec) {
        server_->request_finished(loop_);
        close_locked();
        return true;
      }
      // The socket is full: the connection's executor writes the rest.
      auto rest = std::make_shared<std::string>(wire.substr(n));
      server_->request_finished(loop_);
      net::post(stream_.get_executor(), [self = shared_from_this(), rest] {
        net::async_write(self->stream_, net::buffer(*rest),
                         [self, rest](beast::error_code ec2, size_t) { self->after_write(ec2); });
      });
      return true;
    }
    report_phases(std::exchange(phases_, nullptr));
    server_->request_finished(loop_);
    busy_ = false;
    if (!keep_alive_) {
      close_locked();
      return true;
    }
    read_header(on_loop && drained_, on_loop);
    return true;
  }

  // The answer on the wire: status line, headers, body. `chunked_head`:
  // the head of a streamed answer to HEAD (no length, no body).
  static std::string serialize(const Response& res, bool head, bool keep_alive,
                               bool chunked_head = false) {
    std::string out;
    serialize_into(out, res, head, keep_alive, chunked_head);
    return out;
  }
  static void serialize_into(std::string& out, const Response& res, bool head, bool keep_alive,
                             bool chunked_head = false) {
    out.reserve(128 + res.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += status_reason(res.status);
    out += "\r\n";
    for (const auto& [k, v] : res.headers) {
      if (beast::iequals(k, "content-length") || beast::iequals(k, "connection") ||
          beast::iequals(k, "transfer-encoding"))
        continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    if (chunked_head) {
      out += "transfer-encoding: chunked\r\n";
    } else if (!no_body) {
      out += "content-length: ";
      out += std::to_string(res.body.size());
      out += "\r\n";
    }
    if (!keep_alive) out += "connection: close\r\n";
    out += "\r\n";
    if (!head && !no_body && !chunked_head) out += res.body;
  }

  template <class Message>
  void fill_headers(Message& m, const Response& res) {
    bool explicit_connection = false;
    for (const auto& [k, v] : res.headers) {
      m.insert(k, v);
      explicit_connection = explicit_connection || beast::iequals(k, "connection");
    }
    // A stream that names its own Connection header keeps it; the server
    // still closes the connection when the stream ends.
    if (!explicit_connection) m.keep_alive(keep_alive_);
  }

  template <class Message>
  void write_message(std::shared_ptr<Message> m) {
    bhttp::async_write(stream_, *m, [self = shared_from_this(), m](beast::error_code ec, size_t) {
      self->after_write(ec);
    });
  }

  void write_body(Response res, bool head) {
    auto wire = std::make_shared<std::string>(serialize(res, head, keep_alive_));
    net::async_write(
        stream_, net::buffer(*wire),
        [self = shared_from_this(), wire](beast::error_code ec, size_t) { self->after_write(ec); });
  }

  // HEAD on a stream: the head a GET would get; nothing is produced.
  void write_stream_head(Response res) {
    keep_alive_ = false;
    auto wire = std::make_shared<std::string>(serialize(res, true, false, true));
    net::async_write(
        stream_, net::buffer(*wire),
        [self = shared_from_this(), wire](beast::error_code ec, size_t) { self->after_write(ec); });
  }

  void write_file(Response res) {
    bhttp::file_body::value_type file;
    beast::error_code ec;
    file.open(res.file_path().c_str(), beast::file_mode::scan, ec);
    if (ec) return write_body(Response::detail(404, "Not Found"), head_);
    if (head_) {
      auto m = std::make_shared<bhttp::response<bhttp::empty_body>>(
          static_cast<bhttp::status>(res.status), 11);
      fill_headers(*m, res);
      m->content_length(file.size());
      return write_message(std::move(m));
    }
    auto m = std::make_shared<bhttp::response<bhttp::file_body>>(
        static_cast<bhttp::status>(res.status), 11);
    fill_headers(*m, res);
    m->body() = std::move(file);
    m->prepare_payload();
    write_message(std::move(m));
  }

  void after_write(beast::error_code ec) {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (!ec && linger_) return linger_close();
      if (ec || !keep_alive_) return close_locked();
    }
    read_header();
  }

  // Streams: the header, then one chunk per batch of queued pieces, a
  // watch on the socket for the peer going away, the idle timer and the
  // keep-alive check. The connection closes when the stream ends.
  void start_stream(Response res, std::shared_ptr<StreamChannel::Impl> state) {
    state_ = std::move(state);
    stream_options_ = res.stream_options();
    keep_alive_ = false;
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = stream_.get_executor();
    Server::Impl* server = server_;
    state_->attach(
        [weak, executor] {
          net::post(executor, [weak] {
            if (auto self = weak.lock()) self->pump();
          });
        },
        [server](std::function<void()> fn) { server->dispatch(std::move(fn)); });
    auto m = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(res.status), 11);
    fill_headers(*m, res);
    m->chunked(true);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*m);
    writing_ = true;
    bhttp::async_write_header(stream_, *sr,
                              [self = shared_from_this(), m, sr](beast::error_code ec, size_t) {
                                self->writing_ = false;
                                if (ec) return self->close();
                                self->watch_peer();
                                self->arm_idle();
                                self->arm_check();
                                self->pump();
                              });
  }

  void watch_peer() {
    stream_.socket().async_read_some(
        net::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->close();
          self->watch_peer();  // bytes from the peer while streaming are ignored
        });
  }

  void arm_idle() {
    if (stream_options_.idle_interval.count() <= 0 || closed_) return;
    idle_timer_.expires_after(stream_options_.idle_interval);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || !self->state_) return;
      if (!self->writing_ && self->state_->push(self->stream_options_.idle_text)) return;
      self->arm_idle();
    });
  }

  // Every keep-alive interval, the stream's check runs on a worker; a
  // false ends the stream after what is queued.
  void arm_check() {
    if (!stream_options_.keep_alive_check || stream_options_.idle_interval.count() <= 0 ||
        closed_)
      return;
    check_timer_.expires_after(stream_options_.check_interval.count() > 0
                                   ? stream_options_.check_interval
                                   : stream_options_.idle_interval);
    check_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || !self->state_) return;
      auto state = self->state_;
      auto check = self->stream_options_.keep_alive_check;
      self->server_->dispatch([self, state, check] {
        bool keep = true;
        try {
          context::TenantScope scope(state->tenant);
          keep = check();
        } catch (const std::exception& e) {
          server_log()->warn("[http] stream keep-alive check failed: {}", e.what());
        }
        if (!keep) return state->request_close();
        net::post(self->stream_.get_executor(), [self] { self->arm_check(); });
      });
    });
  }

  void pump() {
    if (writing_ || closed_ || !state_) return;
    out_pieces_.clear();
    bool closing = state_->take(out_pieces_);
    if (!out_pieces_.empty()) {
      out_buffers_.clear();
      for (const auto& p : out_pieces_) {
        if (!p.prefix.empty()) out_buffers_.emplace_back(p.prefix.data(), p.prefix.size());
        if (!p.shared.empty()) out_buffers_.emplace_back(p.shared.data(), p.shared.size());
        if (!p.suffix.empty()) out_buffers_.emplace_back(p.suffix.data(), p.suffix.size());
      }
      if (out_buffers_.empty()) return pump();
      writing_ = true;
      net::async_write(stream_, bhttp::make_chunk(out_buffers_),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->writing_ = false;
                         self->out_pieces_.clear();
                         if (ec) return self->close();
                         self->arm_idle();
                         self->pump();
                       });
      return;
    }
    if (closing) finish_stream();
  }

  void finish_stream() {
    writing_ = true;
    net::async_write(stream_, bhttp::make_chunk_last(),
                     [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
  }

  void close() {
    std::lock_guard lock(mu_);
    close_locked();
  }

  // REQUIRES: mu_ held.
  void close_locked() {
    if (closed_) return;
    closed_ = true;
    busy_ = false;
    idle_timer_.cancel();
    check_timer_.cancel();
    watchdog_.cancel();
    if (state_) state_->end();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Most bytes one read of a request asks for.
  static constexpr size_t kReadChunk = 64 * 1024;
  // Most memory an answer written straight away leaves for the next.
  static constexpr size_t kKeptWireBytes = 16 * 1024;

  // Guards the hand-over between the worker that answers and the
  // connection's executor: closing, and the decision to read on.
  std::mutex mu_;
  beast::tcp_stream stream_;
  Server::Impl* server_;
  const size_t loop_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The parser keeps a reference to its chunk callback.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_budget_;
  bool over_budget_ = false;
  // The socket was found empty on this run of the loop (see read_request).
  bool drained_ = false;
  std::atomic<size_t> reserved_{0};  // body bytes taken from the server's budget
  // Reading a request, and when it must have come in (steady clock ticks).
  std::atomic<bool> reading_{false};
  std::atomic<std::chrono::steady_clock::rep> read_deadline_{0};
  std::string remote_;
  std::atomic<bool> keep_alive_{true};
  bool head_ = false;
  // The request's phases while an observer is set.
  std::shared_ptr<RequestPhases> phases_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{false};
  bool linger_ = false;
  // Streaming.
  std::shared_ptr<StreamChannel::Impl> state_;
  StreamOptions stream_options_;
  net::steady_timer idle_timer_;
  net::steady_timer check_timer_;
  net::steady_timer watchdog_;
  net::detail::reactor& reactor_;  // the loop's
  bool writing_ = false;
  std::deque<StreamPiece> out_pieces_;
  std::vector<net::const_buffer> out_buffers_;
  std::array<char, 512> watch_buf_{};
  // The last answer written straight away: its memory serves the next.
  std::string wire_;
};

void observe_request_phases(std::function<void(const RequestPhases&)> observer) {
  std::lock_guard lock(g_phases_mu);
  g_phases_observer =
      observer ? std::make_shared<const std::function<void(const RequestPhases&)>>(std::move(observer))
               : nullptr;
  g_phases_observed = g_phases_observer != nullptr;
}

void Server::Impl::on_descriptor_exhaustion(const beast::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  ++exhaustion_unlogged;
  if (last_exhaustion_log == std::chrono::steady_clock::time_point{} ||
      now - last_exhaustion_log >= options.exhaustion_log_interval) {
    size_t open = 0;
    {
      std::lock_guard lock(mu);
      open = sessions.size();
    }
    server_log()->warn("[http] accept paused: {} ({} failures, {} open connections); retrying with back-off",
                ec.message(), exhaustion_unlogged, open);
    last_exhaustion_log = now;
    exhaustion_unlogged = 0;
  }
  backoff = backoff.count() == 0 ? options.accept_backoff
                                 : std::min(backoff * 2, std::chrono::milliseconds(1000));
}

void Server::Impl::check_idle_later() {
  idle_timer->expires_after(options.idle_after);
  idle_timer->async_wait([this](beast::error_code ec) {
    if (ec || draining.load()) return;
    check_idle();
    check_idle_later();
  });
}

void Server::Impl::check_idle() {
  ++idle_checks;
  const uint64_t arrived = requests_arrived();
  const uint64_t begun = work_begun();
  const bool quiet = nothing_runs();
  // Quiet now and at the last check (no request and no background work in
  // flight), nothing begun in between, and the workers that grew under the
  // load gone (what they held is freed as they leave, so the release finds
  // it).
  const bool idle = quiet && begun == quiet_at && pool->workers() <= options.workers_kept &&
                    (!slow_pool || slow_pool->workers() <= options.workers_kept);
  quiet_at = quiet ? begun : kBusy;
  // One release per quiet spell: a second would find nothing new to give
  // back. One at a time: a later one would overtake a round still going
  // through the I/O threads, and find less to give back than there is.
  if (!idle || begun == released_at || release_pending.exchange(true)) return;
  released_at = begun;
  // From here until the next request or background work the allocator
  // trims the ends of heaps as they are freed.
  core::enter_quiet_heap();
  // Work that came after the check has the release wait for the next
  // quiet spell.
  auto still_quiet = [this, begun] { return nothing_runs() && work_begun() == begun; };
  auto release = [this, still_quiet] {
    if (still_quiet()) {
      if (options.idle_thread_release) options.idle_thread_release();
      options.idle_release();
      ++idle_releases;
    }
    release_pending = false;
  };
  // Threads that served nothing since their last release hold nothing new.
  const bool served = arrived != threads_released_at;
  threads_released_at = arrived;
  if (!options.idle_thread_release || !served) {
    if (!pool->post([this, still_quiet] {
          if (still_quiet()) {
            options.idle_release();
            ++idle_releases;
          }
          release_pending = false;
        }))
      release_pending = false;
    return;
  }
  // Each I/O thread gives back its own between two of its handlers, where
  // none of its requests is inside a handler; the last one hands over to
  // the slow routes' worker kept, if there is one, which gives back its
  // own, and then to a worker, so the release comes after what the threads
  // freed.
  auto to_worker = [this, release] {
    if (!pool->post(release)) release_pending = false;
  };
  auto threads_left = std::make_shared<std::atomic<size_t>>(loops.size());
  for (auto& loop : loops)
    net::post(*loop, [this, still_quiet, to_worker, threads_left] {
      if (still_quiet()) options.idle_thread_release();
      if (threads_left->fetch_sub(1) != 1) return;
      if (slow_pool && slow_pool->workers() > 0 &&
          slow_pool->post([this, still_quiet, to_worker] {
            if (still_quiet()) options.idle_thread_release();
            to_worker();
          }))
        return;
      to_worker();
    });
}

void Server::Impl::accept() {
  const size_t index = next_loop++ % loops.size();
  // Each loop is run by one thread, which orders a connection's handlers
  // already: a strand would only add a lock to every completion.
  acceptor->async_accept(loops[index]->get_executor(), [this, index](beast::error_code ec,
                                                                     tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (is_descriptor_exhaustion(ec)) {
        on_descriptor_exhaustion(ec);
        accept_timer->expires_after(backoff);
        accept_timer->async_wait([this](beast::error_code tec) {
          if (tec || !acceptor->is_open()) return;
          accept();
        });
        return;
      }
      server_log()->debug("[http] accept failed: {}", ec.message());
    } else {
      backoff = std::chrono::milliseconds(0);
      size_t open = 0;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        open = sessions.size();
      }
      if (open >= connection_cap) {
        beast::error_code cec;
        socket.close(cec);  // past the cap: closed at once
      } else {
        std::make_shared<Session>(std::move(socket), this, index)->start();
      }
    }
    accept();
  });
}

namespace {
// How long a stop waits for the connections it closed to be gone.
constexpr auto kCloseWait = std::chrono::seconds(2);
}  // namespace

Server::Server(const App& app, ServerOptions options)
    : impl_(std::make_shared<Impl>(app, std::move(options))) {}

Server::~Server() {
  if (stop()) return;
  // A handler was left running at stop: if it has ended by now (a test
  // that let it go), its workers are joined; else they stay with it.
  Impl& s = *impl_;
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  bool ended = !s.slow_pool || s.slow_pool->stop_until(until);
  ended = s.pool->stop_until(until) && ended;
  if (ended) {
    s.pool.reset();
    s.slow_pool.reset();
  }
}

void Server::start() {
  Impl& s = *impl_;
  if (s.started) throw std::logic_error("server already started");
  core::tune_allocator_for_serving();
  beast::error_code ec;
  auto address =
      net::ip::make_address(s.options.host == "localhost" ? "127.0.0.1" : s.options.host, ec);
  if (ec) throw std::runtime_error("bad listen address " + s.options.host + ": " + ec.message());
  tcp::endpoint endpoint(address, s.options.port);
  size_t n = std::max<size_t>(1, s.options.io_threads);
  for (size_t i = 0; i < n; ++i) s.loops.push_back(std::make_unique<net::io_context>(1));
  s.in_flight.reset(new Server::Impl::InFlight[n]);
  s.acceptor.emplace(*s.loops.front());
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + s.options.host + ":" +
                             std::to_string(s.options.port) + ": " + ec.message());
  }
  s.port = s.acceptor->local_endpoint().port();
  s.timing_count = s.app.route_count() + 1;
  s.timings.reset(new Server::Impl::RouteTiming[s.timing_count]);
  s.pool = std::make_unique<core::WorkerPool>(
      s.options.workers, "http-worker",
      core::WorkerPool::Shrink{s.options.workers_kept, s.options.idle_after});
  if (s.options.slow_workers > 0)
    s.slow_pool = std::make_unique<core::WorkerPool>(
        s.options.slow_workers, "http-slow",
        core::WorkerPool::Shrink{s.options.workers_kept, s.options.idle_after});
  s.connection_cap = connection_cap_for_descriptors(s.options.max_connections);
  s.accept_timer.emplace(*s.loops.front());
  // Every loop sets up its reactor now: done lazily, it would need a
  // descriptor at a time when there may be none left.
  for (auto& loop : s.loops) {
    auto warm = std::make_shared<net::steady_timer>(*loop, std::chrono::steady_clock::now());
    warm->async_wait([warm](beast::error_code) {});
  }
  for (auto& loop : s.loops) s.work.emplace_back(loop->get_executor());
  s.started = true;
  s.accept();
  if (s.options.idle_after.count() > 0 && s.options.idle_release) {
    s.idle_timer.emplace(*s.loops.front());
    s.check_idle_later();
  }
  for (auto& loop : s.loops)
    s.threads.emplace_back([&s, l = loop.get()] {
      l->run();
      std::lock_guard lock(s.mu);
      ++s.loops_ended;
      s.idle_cv.notify_all();
    });
}

bool Server::stop(std::chrono::milliseconds grace, std::chrono::milliseconds busy_wait) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopped) return s.all_ended;
    s.stopped = true;
    s.stopping = true;
    s.draining = true;
    for (auto& [ptr, weak] : s.sessions)
      if (auto p = weak.lock()) sessions.push_back(std::move(p));
  }
  // From here to the end of the stop, work still waiting to begin gives
  // up: what would run after the connections closed could answer nobody.
  core::begin_serving_stop();
  struct StopEnds {
    ~StopEnds() { core::end_serving_stop(); }
  } stop_ends;
  net::post(*s.loops.front(), [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
    s.accept_timer->cancel();
    if (s.idle_timer) s.idle_timer->cancel();
  });
  for (auto& p : sessions) p->shut_when_idle();
  {
    std::unique_lock lock(s.mu);
    s.idle_cv.wait_for(lock, grace, [&] { return s.requests_in_flight() == 0; });
  }
  sessions.clear();
  {
    std::lock_guard lock(s.mu);
    for (auto& [ptr, weak] : s.sessions)
      if (auto p = weak.lock()) sessions.push_back(std::move(p));
  }
  for (auto& p : sessions) p->force_close();
  sessions.clear();
  {
    // The closes run on the loops, and so do the stream close callbacks
    // they start: the loops end only once every connection is gone.
    std::unique_lock lock(s.mu);
    s.idle_cv.wait_for(lock, kCloseWait, [&] { return s.sessions.empty(); });
  }
  // Handlers still running now are waited for a little longer, not for
  // ever: a parse that takes minutes must not hold up the stop.
  const auto busy_until = std::chrono::steady_clock::now() + busy_wait;
  bool ended = !s.slow_pool || s.slow_pool->stop_until(busy_until);
  ended = s.pool->stop_until(busy_until) && ended;
  s.work.clear();
  // Let the closes and their completions run, then end the loops (a fast
  // route runs on a loop thread and may be the busy one).
  for (auto& loop : s.loops) net::post(*loop, [l = loop.get()] { l->stop(); });
  {
    std::unique_lock lock(s.mu);
    ended = s.idle_cv.wait_until(lock, busy_until,
                                 [&] { return s.loops_ended == s.threads.size(); }) &&
            ended;
  }
  if (!ended) {
    // Whatever a busy handler may still touch (the pools, the loops, this
    // state) stays alive until the process ends, held where a leak checker
    // still sees it.
    static std::mutex left_mu;
    static auto* left_behind = new std::vector<std::shared_ptr<Impl>>();
    {
      std::lock_guard left_lock(left_mu);
      left_behind->push_back(impl_);
    }
    for (auto& t : s.threads) t.detach();
    return s.all_ended = false;
  }
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  s.pool.reset();
  s.slow_pool.reset();
  return s.all_ended = true;
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::base_url() const {
  return "http://" + impl_->options.host + ":" + std::to_string(impl_->port.load());
}

size_t Server::max_connections() const { return impl_->connection_cap; }

uint64_t Server::idle_checks() const { return impl_->idle_checks.load(); }

uint64_t Server::idle_releases() const { return impl_->idle_releases.load(); }

size_t Server::worker_threads() const {
  const Impl& s = *impl_;
  if (!s.pool) return 0;
  return s.pool->workers() + (s.slow_pool ? s.slow_pool->workers() : 0);
}

size_t Server::slow_requests_waiting() const { return impl_->slow_waiting.load(); }

size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace korvana::http
