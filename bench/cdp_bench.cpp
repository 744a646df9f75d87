// DevTools client timings against a headless chromium, side by side with
// two peers doing the same protocol steps on the same page, round after
// round (medians over the rounds of each round's median). Ours and the
// plain client take turns step by step; node runs before them in even
// rounds and after them in odd ones:
// - ours: cdp::Browser and cdp::Page;
// - a plain blocking client: one thread, one socket, a request written and
//   its answer read on the caller's thread (the floor for a client that
//   does no work of its own);
// - a plain node client (node's own WebSocket, bench/cdp_node_peer.mjs);
//   skipped, and said so, when node is missing.
// "attach": read /json/version, open the browser socket, attach to the
// page, the six set-up calls our page makes (sent together, then awaited)
// and a first evaluation of "() => 1". The three do the same protocol work;
// ours also keeps the page's frames, script worlds and requests from the
// events, which the peers read past. "evaluate": one evaluation round trip
// of "(a) => a + 1" with the call our page makes (Runtime.callFunctionOn in
// the page's default context, awaiting a promise, as a user gesture).
// "chromium floor": the plain client's Runtime.evaluate of "1" in that
// context, the least a client can wait for an evaluation.
//
//   cdp_bench [rounds] [attaches_per_round] [evaluations_per_round]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_size.hpp"
#include "src/browser/cdp/page/browser.hpp"
#include "src/core/base64.hpp"
#include "tests/support/chromium_harness.hpp"

using namespace korvana;
namespace cdp = korvana::browser::cdp;
using Clock = std::chrono::steady_clock;

namespace {

double cdp_bench_ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double cdp_bench_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the plain blocking client

class PlainSocket {
 public:
  explicit PlainSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{30, 0};  // a stuck browser fails the bench instead of holding it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("plain client: cannot connect");
  }
  ~PlainSocket() { ::close(fd_); }
  void write(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("plain client: write failed");
      at += static_cast<size_t>(n);
    }
  }
  // Appends at least one more byte to `buf`.
  void read_more(std::string& buf) {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("plain client: connection ended");
    buf.append(chunk, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The browser socket's address from /json/version, read by hand.
std::string plain_browser_path(int port) {
  PlainSocket s(port);
  s.write("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string buf;
  size_t body;
  while ((body = buf.find("\r\n\r\n")) == std::string::npos) s.read_more(buf);
  std::string lower = buf.substr(0, body);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = lower.find("content-length:");
  if (at == std::string::npos) throw std::runtime_error("plain client: no Content-Length");
  const size_t length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
  while (buf.size() < body + 4 + length) s.read_more(buf);
  Json v = parse_json_or(buf.substr(body + 4, length), Json());
  std::string ws = json_str(v, "webSocketDebuggerUrl");
  size_t path = ws.find('/', std::strlen("ws://"));
  if (path == std::string::npos) throw std::runtime_error("plain client: no browser socket");
  return ws.substr(path);
}

class PlainClient {
 public:
  PlainClient(int port, const std::string& path) : socket_(port) {
    socket_.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: " + core::base64_encode("plain-client-key") +
                  "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) socket_.read_more(buf_);
    if (buf_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("plain client: no upgrade");
    buf_.erase(0, end + 4);
  }

  // Sends a call and reads frames until its answer; the answer's result.
  // Answers may come in another order than their calls (the browser
  // answers some itself, the page others): those read early are kept.
  Json call(const std::string& method, const Json& params, const std::string& session = "") {
    int64_t id = send(method, params, session);
    return await(id);
  }
  int64_t send(const std::string& method, const Json& params, const std::string& session = "") {
    Json msg = {{"id", ++next_id_}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xFF));
    }
    const uint32_t mask = rng_();
    frame.append(reinterpret_cast<const char*>(&mask), 4);
    for (size_t i = 0; i < text.size(); ++i)
      frame.push_back(static_cast<char>(text[i] ^ reinterpret_cast<const char*>(&mask)[i & 3]));
    socket_.write(frame);
    return next_id_;
  }
  // The default execution context of the session's page, as announced.
  int64_t default_context = 0;

  Json await(int64_t id) {
    for (;;) {
      Json msg;
      if (auto early = early_.find(id); early != early_.end()) {
        msg = std::move(early->second);
        early_.erase(early);
      } else {
        msg = parse_json_or(next_message(), Json());
      }
      if (!msg.is_object()) continue;
      if (json_str(msg, "method") == "Runtime.executionContextCreated") {
        const Json& ctx = msg["params"]["context"];
        if (ctx["auxData"].value("isDefault", false)) default_context = json_int(ctx, "id");
        continue;
      }
      const int64_t answered = msg.value("id", int64_t(0));
      if (answered == id) {
        if (msg.contains("error")) throw std::runtime_error("plain client: " + msg["error"].dump());
        return msg["result"];
      }
      if (answered != 0) early_.emplace(answered, std::move(msg));
    }
  }

 private:
  std::string next_message() {
    for (;;) {
      if (buf_.size() >= 2) {
        uint64_t len = static_cast<uint8_t>(buf_[1]) & 0x7F;
        size_t header = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (uint64_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
          header = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf_[2 + i]);
          header = 10;
        } else if (len >= 126) {
          header = 0;  // the length is not all here yet
        }
        if (header && buf_.size() >= header + len) {
          std::string text = buf_.substr(header, len);
          buf_.erase(0, header + len);
          return text;  // DevTools sends whole, unmasked text frames
        }
      }
      socket_.read_more(buf_);
    }
  }

  PlainSocket socket_;
  std::string buf_;
  std::map<int64_t, Json> early_;
  int64_t next_id_ = 0;
  std::mt19937 rng_{12345};
};

const char* const kSetUpCalls[] = {"Page.enable", "Page.getFrameTree",
                                   "Page.setLifecycleEventsEnabled", "Runtime.enable",
                                   "Network.enable", "Target.setAutoAttach"};

Json set_up_params(const std::string& method) {
  if (method == "Page.setLifecycleEventsEnabled") return {{"enabled", true}};
  if (method == "Target.setAutoAttach")
    return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  return Json::object();
}

// The call our page makes for an evaluation.
Json plain_evaluate(PlainClient& c, const std::string& session, const std::string& fn,
                    const Json& args) {
  Json arguments = Json::array();
  for (const auto& a : args) arguments.push_back({{"value", a}});
  return c.call("Runtime.callFunctionOn",
                {{"functionDeclaration", fn},
                 {"executionContextId", c.default_context},
                 {"arguments", arguments},
                 {"returnByValue", true},
                 {"awaitPromise", true},
                 {"userGesture", true}},
                session);
}
Json plain_evaluate(PlainClient& c, const std::string& session, int a) {
  return plain_evaluate(c, session, "(a) => a + 1", Json::array({a}));
}

// Attach as described at the top, on the plain client; the session id.
std::string plain_attach(PlainClient& c, const std::string& target) {
  std::string session =
      json_str(c.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}),
               "sessionId");
  std::vector<int64_t> ids;
  for (const char* m : kSetUpCalls) ids.push_back(c.send(m, set_up_params(m), session));
  for (int64_t id : ids) c.await(id);
  if (!c.default_context) throw std::runtime_error("plain client: no page context announced");
  plain_evaluate(c, session, "() => 1", Json::array());
  return session;
}

struct Figures {
  double attach_ms = 0;
  double evaluate_ms = 0;
  double floor_ms = 0;  // the plain client only
};

// Ours and the plain client side by side in one process, step by step:
// each attach and each evaluation of one is followed by the same of the
// other, the first of each pair alternating, so that both meet the same
// load on a busy machine.
std::pair<Figures, Figures> time_ours_and_plain(const testing::Chromium& chrome,
                                                const std::string& target, int attaches,
                                                int evaluations) {
  auto limit = [] { return core::Deadline::after(std::chrono::seconds(30)); };
  std::vector<double> ours_attach, ours_eval, plain_attach_ms, plain_eval;
  auto attach_ours = [&] {
    auto t = Clock::now();
    auto b = cdp::Browser::connect(chrome.endpoint(), limit());
    auto p = b.attach(target, limit());
    p.evaluate("() => 1", Json::array(), limit());
    ours_attach.push_back(cdp_bench_ms_since(t));
  };
  auto attach_plain = [&] {
    auto t = Clock::now();
    PlainClient c(chrome.port(), plain_browser_path(chrome.port()));
    plain_attach(c, target);
    plain_attach_ms.push_back(cdp_bench_ms_since(t));
  };
  for (int i = 0; i < attaches; ++i) {
    if (i % 2 == 0) {
      attach_ours();
      attach_plain();
    } else {
      attach_plain();
      attach_ours();
    }
  }

  auto b = cdp::Browser::connect(chrome.endpoint(), limit());
  auto page = b.attach(target, limit());
  PlainClient c(chrome.port(), plain_browser_path(chrome.port()));
  std::string session = plain_attach(c, target);
  for (int i = 0; i < 10; ++i) {
    page.evaluate("(a) => a + 1", Json::array({i}), limit());
    plain_evaluate(c, session, i);
  }
  auto evaluate_ours = [&](int i) {
    auto t = Clock::now();
    Json r = page.evaluate("(a) => a + 1", Json::array({i}), limit());
    ours_eval.push_back(cdp_bench_ms_since(t));
    if (r != i + 1) throw std::runtime_error("ours: wrong answer " + r.dump());
  };
  auto evaluate_plain = [&](int i) {
    auto t = Clock::now();
    Json r = plain_evaluate(c, session, i);
    plain_eval.push_back(cdp_bench_ms_since(t));
    if (r["result"]["value"] != i + 1) throw std::runtime_error("plain: wrong answer " + r.dump());
  };
  for (int i = 0; i < evaluations; ++i) {
    if (i % 2 == 0) {
      evaluate_ours(i);
      evaluate_plain(i);
    } else {
      evaluate_plain(i);
      evaluate_ours(i);
    }
  }
  std::vector<double> floor;
  const Json trivial = {{"expression", "1"}, {"contextId", c.default_context}, {"returnByValue", true}};
  for (int i = 0; i < evaluations; ++i) {
    auto t = Clock::now();
    Json r = c.call("Runtime.evaluate", trivial, session);
    floor.push_back(cdp_bench_ms_since(t));
    if (r["result"]["value"] != 1) throw std::runtime_error("floor: wrong answer " + r.dump());
  }
  return {Figures{cdp_bench_median(ours_attach), cdp_bench_median(ours_eval)},
          Figures{cdp_bench_median(plain_attach_ms), cdp_bench_median(plain_eval),
                  cdp_bench_median(floor)}};
}

// The node peer's figures, or nothing when node cannot run it.
std::optional<Figures> time_node(const testing::Chromium& chrome, const std::string& target,
                                 int attaches, int evaluations) {
  const std::string script = std::string(KORVANA_SOURCE_ROOT) + "/bench/cdp_node_peer.mjs";
  const std::string command = "node --no-warnings --experimental-websocket '" + script + "' " +
                              chrome.endpoint() + " " + target + " " + std::to_string(attaches) +
                              " " + std::to_string(evaluations) + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  const int status = ::pclose(p);
  Json r = parse_json_or(out, Json());
  if (status != 0 || !r.is_object()) {
    std::printf("node peer did not run (%s)\n", out.substr(0, 300).c_str());
    return std::nullopt;
  }
  return Figures{r.value("attach_ms", 0.0), r.value("evaluate_ms", 0.0)};
}

bool node_present() { return std::system("node --version >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  using korvana::bench::bench_size;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : bench_size(5, 1);
  const int attaches = argc > 2 ? std::atoi(argv[2]) : bench_size(9, 2);
  const int evaluations = argc > 3 ? std::atoi(argv[3]) : bench_size(200, 10);

  testing::Chromium chrome;
  std::string target;
  {
    auto limit = core::Deadline::after(std::chrono::seconds(30));
    auto b = cdp::Browser::connect(chrome.endpoint(), limit);
    auto p = b.new_page("about:blank", limit);
    p.evaluate("1", Json::array(), limit);
    target = p.target_id();
  }
  const bool node = node_present();
  if (!node) std::printf("node is missing: the node peer is skipped (make deps installs it)\n");

  std::vector<double> ours_attach, ours_eval, plain_attach_ms, plain_eval, floor_eval, node_attach,
      node_eval;
  bool node_ran = node;
  for (int r = 0; r < rounds; ++r) {
    // Node runs before ours and the plain client in even rounds, after
    // them in odd ones.
    auto run_node = [&] {
      if (!node_ran) return;
      std::optional<Figures> n = time_node(chrome, target, attaches, evaluations);
      if (!n) {
        node_ran = false;
        return;
      }
      node_attach.push_back(n->attach_ms);
      node_eval.push_back(n->evaluate_ms);
    };
    if (r % 2 == 0) run_node();
    auto [o, p] = time_ours_and_plain(chrome, target, attaches, evaluations);
    ours_attach.push_back(o.attach_ms);
    ours_eval.push_back(o.evaluate_ms);
    plain_attach_ms.push_back(p.attach_ms);
    plain_eval.push_back(p.evaluate_ms);
    floor_eval.push_back(p.floor_ms);
    if (r % 2 == 1) run_node();
  }
  std::printf("%d rounds of %d attaches and %d evaluations; medians of the rounds' medians\n",
              rounds, attaches, evaluations);
  std::printf("%-16s %14s %16s\n", "client", "attach ms", "evaluate ms");
  std::printf("%-16s %14.3f %16.3f\n", "ours", cdp_bench_median(ours_attach),
              cdp_bench_median(ours_eval));
  std::printf("%-16s %14.3f %16.3f\n", "plain blocking", cdp_bench_median(plain_attach_ms),
              cdp_bench_median(plain_eval));
  std::printf("%-16s %14s %16.3f\n", "chromium floor", "-", cdp_bench_median(floor_eval));
  if (node_ran) {
    std::printf("%-16s %14.3f %16.3f\n", "node", cdp_bench_median(node_attach),
                cdp_bench_median(node_eval));
    std::printf("node / ours: attach %.2fx, evaluate %.2fx\n",
                cdp_bench_median(node_attach) / cdp_bench_median(ours_attach),
                cdp_bench_median(node_eval) / cdp_bench_median(ours_eval));
  } else if (node) {
    std::printf("FAILED: node is present but its peer did not run\n");
    return 1;
  }
  std::printf("plain / ours: attach %.2fx, evaluate %.2fx\n",
              cdp_bench_median(plain_attach_ms) / cdp_bench_median(ours_attach),
              cdp_bench_median(plain_eval) / cdp_bench_median(ours_eval));
  return 0;
}
