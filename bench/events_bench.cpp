// Fan-out of the event stream: 1,000 open streams of one tenant on the real
// server over loopback, 100 events published; measures the time until every
// stream has received every event, and the resident memory each open stream
// costs the process (server side plus this program's small per-socket
// reader state). A second benchmark times publication alone to 1,000 queue
// subscribers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_size.hpp"
#include "src/context/tenant.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/events_api.hpp"

namespace {

using namespace korvana;

// 1,000 streams and 100 events (20 and 5 in the smoke run).
int bench_streams() {
  static const int n = korvana::bench::bench_size(1000, 20);
  return n;
}
int bench_events() {
  static const int n = korvana::bench::bench_size(100, 5);
  return n;
}
const std::string kMarker = "\"seq\":";

size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct Conn {
  int fd = -1;
  std::string carry;  // the last bytes of the previous read (markers split by reads)
  int events = 0;
  bool greeted = false;
};

// Counts markers that end after the carried-over bytes.
int count_new(const std::string& text, size_t carried, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
    if (p + needle.size() > carried) ++n;
  return n;
}

class Fixture {
 public:
  Fixture() {
    webapp::EventsApiOptions options;
    options.bus = &bus_;
    // Every stream is the same user's: the caps stand aside for the run.
    options.max_streams_per_tenant = bench_streams();
    options.max_streams_per_credential = bench_streams();
    // The operator: a stream that needs no product-role lookup (no database
    // in this run) and sees every event.
    app_.use([](http::Request& req, const http::Next& next) {
      req.context().current_user = {
          {"user_id", 1}, {"role", "super_admin"}, {"company_id", "bench"}};
      req.context().current_company_id = "bench";
      context::TenantScope scope("bench");
      return next(req);
    });
    app_.mount(webapp::events_router(options));
    http::ServerOptions so;
    so.workers = 8;
    server_ = std::make_unique<http::Server>(app_, so);
    server_->start();

    epoll_ = epoll_create1(0);
    size_t before = rss_bytes();
    conns_.resize(bench_streams());
    std::string request = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < bench_streams(); ++i) {
      Conn& c = conns_[i];
      c.fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server_->port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
      send(c.fd, request.data(), request.size(), 0);
      fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    pump_until([&] { return greeted_ == bench_streams(); });
    while (bus_.stats()["bench"] < static_cast<size_t>(bench_streams())) pump_for_a_moment();
    rss_per_stream_ = static_cast<double>(rss_bytes() - before) / bench_streams();
  }
  ~Fixture() {
    for (auto& c : conns_) close(c.fd);
    close(epoll_);
    server_->stop(std::chrono::seconds(2));
  }

  // Publishes bench_events() events and reads until every stream has all of them.
  void round() {
    for (auto& c : conns_) c.events = 0;
    done_ = 0;
    for (int n = 0; n < bench_events(); ++n)
      bus_.publish("bench",
                   {{"type", "progress"}, {"data", {{"seq", n}, {"note", "候选人已处理"}}}});
    pump_until([&] { return done_ == bench_streams(); });
  }

  double rss_per_stream() const { return rss_per_stream_; }
  events::EventBus& bus() { return bus_; }

 private:
  template <class Done>
  void pump_until(Done done) {
    while (!done()) pump_for_a_moment();
  }
  void pump_for_a_moment() {
    epoll_event evs[256];
    int n = epoll_wait(epoll_, evs, 256, 100);
    char buf[65536];
    for (int i = 0; i < n; ++i) {
      Conn& c = conns_[evs[i].data.u32];
      for (;;) {
        ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        std::string text = c.carry;
        size_t carried = text.size();
        text.append(buf, static_cast<size_t>(got));
        if (!c.greeted && text.find("\"hello\"") != std::string::npos) {
          c.greeted = true;
          ++greeted_;
        }
        int before = c.events;
        c.events += count_new(text, carried, kMarker);
        if (before < bench_events() && c.events >= bench_events()) ++done_;
        size_t keep = std::min(text.size(), kMarker.size() + 8);
        c.carry = text.substr(text.size() - keep);
      }
    }
  }

  events::EventBus bus_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  int greeted_ = 0;
  int done_ = 0;
  double rss_per_stream_ = 0;
};

void BM_StreamFanOut1000x100(benchmark::State& state) {
  static Fixture* fixture = new Fixture();
  for (auto _ : state) fixture->round();
  state.counters["streams"] = bench_streams();
  state.counters["events"] = bench_events();
  state.counters["rss_kb_per_stream"] = fixture->rss_per_stream() / 1024.0;
}
BENCHMARK(BM_StreamFanOut1000x100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PublishTo1000Queues(benchmark::State& state) {
  events::EventBus bus;
  std::vector<events::Subscription> subs;
  for (int i = 0; i < bench_streams(); ++i) subs.push_back(bus.subscribe("bench"));
  Json event = {{"type", "progress"}, {"ts", "2026-12-14T12:00:00Z"}, {"data", {{"seq", 1}}}};
  for (auto _ : state) benchmark::DoNotOptimize(bus.publish("bench", event));
  state.SetItemsProcessed(state.iterations() * bench_streams());
}
BENCHMARK(BM_PublishTo1000Queues)->Unit(benchmark::kMicrosecond);

}  // namespace
