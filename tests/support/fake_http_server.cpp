/*
 * Runs a real loopback HTTP server whose single middleware answers requests from test scripts
 * instead of routes. on() stores scripts in Impl; answer() records a request, picks the matching
 * script under the mutex or falls back to served folders or a 404, and play() turns the chosen
 * FakeAnswer into a response, waiting, streaming or dropping as it asks. One mutex guards the
 * scripts, the record and the stop flag, and one condition variable wakes stalled answers, pauses
 * and wait_for() alike. stop() must raise the flag before it stops the server, so that blocked
 * workers let go.
 */
#include "tests/support/fake_http_server.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/core/text.hpp"
#include "src/http/http.hpp"
#include "src/http/static_files.hpp"

namespace korvana::testing {
namespace {

using core::iequals;

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Parses the raw query on each call. Names must match in exact case, unlike headers, and the first
// of repeated parameters wins.
std::string RecordedRequest::query_param(std::string_view name) const {
  for (const auto& [k, v] : http::parse_query(query))
    if (k == name) return v;
  return {};
}

Json RecordedRequest::json() const { return parse_json_or(body, nullptr); }

FakeAnswer FakeAnswer::json(const Json& body, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = dump_http(body);
  return a;
}

FakeAnswer FakeAnswer::text(std::string body, int status, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

FakeAnswer FakeAnswer::status_only(int status) {
  return json(Json{{"detail", http::status_reason(status)}}, status);
}

FakeAnswer FakeAnswer::stalled() {
  FakeAnswer a;
  a.stall = true;
  return a;
}

FakeAnswer FakeAnswer::dropped() {
  FakeAnswer a;
  a.drop = true;
  return a;
}

// With no events, chunks stays empty and play() sends an ordinary response with an empty body
// instead of a stream.
FakeAnswer FakeAnswer::sse(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  FakeAnswer a;
  a.content_type = "text/event-stream";
  for (const auto& e : events) a.chunks.push_back(FakeChunk{"data: " + e + "\n\n", gap});
  return a;
}

struct FakeHttpServer::Impl {
  // One on() entry, holding either a responder or a list of answers; next counts the requests
  // served from the list.
  struct Script {
    std::string method;
    std::string path;
    http::PathPattern pattern;
    std::vector<FakeAnswer> answers;
    size_t next = 0;
    FakeResponder responder;
  };

  http::App app;
  std::unique_ptr<http::Server> server;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Script> scripts;
  std::vector<std::pair<std::string, std::filesystem::path>> folders;
  std::vector<RecordedRequest> recorded;
  // Goes up by one per release(); a stalled answer waits until it differs from the value seen on
  // arrival.
  uint64_t release_generation = 0;
  bool stopping = false;
  // One thread per streamed response, joined in stop(), because destroying a joinable std::thread
  // terminates the process.
  std::vector<std::thread> streamers;

  void script(std::string method, std::string path, std::vector<FakeAnswer> answers,
              FakeResponder responder) {
    std::lock_guard lock(mu);
    // Replacing compares the template text and keeps the entry's place. "/v1/{id}" and
    // "/v1/{name}" are thus two entries, and the earlier one wins in answer().
    for (auto& s : scripts) {
      if (s.method == method && s.path == path) {
        s.answers = std::move(answers);
        s.responder = std::move(responder);
        s.next = 0;
        return;
      }
    }
    // The pattern has to be built before path is moved into the Script.
    http::PathPattern pattern(path);
    scripts.push_back(Script{std::move(method), std::move(path), std::move(pattern),
                             std::move(answers), 0, std::move(responder)});
  }

  // Waits `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    // Other notifications on cv, such as a newly recorded request, just recheck the flag and the
    // wait goes on.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  http::Response answer(http::Request& req);
  http::Response play(const FakeAnswer& a, uint64_t generation);
};

http::Response FakeHttpServer::Impl::answer(http::Request& req) {
  RecordedRequest rec{req.method(), req.path(), req.raw_query(), req.headers(), req.body()};
  std::optional<FakeAnswer> chosen;
  FakeResponder responder;
  uint64_t generation = 0;  // a release() after the request arrived lets it go
  {
    std::lock_guard lock(mu);
    // Taken under the same lock that records the request, so a test that sees the request through
    // wait_for() and then calls release() frees it even if play() has not begun to wait.
    generation = release_generation;
    recorded.push_back(rec);
    cv.notify_all();
    std::map<std::string, std::string, std::less<>> params;
    for (auto& s : scripts) {
      params.clear();
      // A HEAD request also matches a GET script. The first matching entry ends the search, even
      // one with an empty answer list, which then falls through to the folders or the 404.
      if ((s.method != "*" && s.method != req.method() &&
           !(req.method() == "HEAD" && s.method == "GET")) ||
          !s.pattern.match(req.path(), params))
        continue;
      if (s.responder) {
        responder = s.responder;
      } else if (!s.answers.empty()) {
        // The index is capped at the last answer: with two answers, successive requests get 0, 1,
        // 1, 1.
        chosen = s.answers[std::min(s.next, s.answers.size() - 1)];
        ++s.next;
      }
      break;
    }
  }
  // Called without the lock, so a responder may call requests() or on() without deadlocking.
  // Several workers can run it at once, so it must guard its own state.
  if (responder) chosen = responder(rec);
  if (!chosen) {
    if (req.method() == "GET" || req.method() == "HEAD") {
      std::vector<std::pair<std::string, std::filesystem::path>> roots;
      {
        std::lock_guard lock(mu);
        // Copied so that files are read without holding the mutex.
        roots = folders;
      }
      for (const auto& [prefix, folder] : roots) {
        const std::string& p = req.path();
        // The prefix must end at a path boundary: "/static" covers "/static" and "/static/a.js"
        // but not "/staticx".
        if (p.rfind(prefix, 0) != 0 ||
            (p.size() > prefix.size() && prefix.back() != '/' && p[prefix.size()] != '/'))
          continue;
        return http::serve_static(folder, p.substr(prefix.size()), true);
      }
    }
    return http::Response::detail(404, "Not Found");
  }
  return play(*chosen, generation);
}

http::Response FakeHttpServer::Impl::play(const FakeAnswer& a, uint64_t generation) {
  // The delay runs before the stall and drop checks, so it can be combined with either. A stop
  // during it drops the connection.
  if (a.delay.count() > 0 && !pause(a.delay)) return http::Response::drop_connection();
  if (a.stall) {
    std::unique_lock lock(mu);
    // If release() has already moved the generation on, from 3 to 4 say, the condition holds at
    // once and nothing waits.
    cv.wait(lock, [&] { return stopping || release_generation != generation; });
    if (stopping) return http::Response::drop_connection();
  }
  if (a.drop) return http::Response::drop_connection();
  http::Response res;
  if (!a.chunks.empty()) {
    http::StreamOptions options;
    options.content_type = a.content_type;
    auto chunks = a.chunks;
    res = http::Response::stream(
        [this, chunks](http::StreamChannel ch) {
          // Guards the streamers vector against other responses and stop(). The new thread locks
          // mu itself in pause(), so it must not be joined under this lock.
          std::lock_guard lock(mu);
          streamers.emplace_back([this, chunks, ch]() mutable {
            for (const auto& c : chunks) {
              if (c.delay.count() > 0 && !pause(c.delay)) break;
              if (!ch.send(c.data)) break;
            }
            // Reached after the last chunk as well as after a stop or a failed send.
            ch.close();
          });
        },
        options);
    res.status = a.status;
  } else {
    res = http::Response(a.status, a.body, a.content_type);
  }
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  return res;
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  // The handler does not call Next, so it decides every answer itself. It holds a raw pointer
  // because a shared_ptr stored inside Impl's own app would keep Impl alive forever.
  impl_->app.use([impl](http::Request& req, const http::Next&) { return impl->answer(req); });
  http::ServerOptions options;
  options.io_threads = 1;
  options.workers = 16;
  // Scripted answers may stall until released: they stay on the workers.
  options.inline_fast_routes = false;
  impl_->server = std::make_unique<http::Server>(impl_->app, options);
  impl_->server->start();
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return impl_->server->base_url(); }
uint16_t FakeHttpServer::port() const { return impl_->server->port(); }

void FakeHttpServer::on(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  impl_->script(std::move(method), std::move(path), std::move(answers), nullptr);
}

void FakeHttpServer::on(std::string method, std::string path, FakeAnswer answer) {
  impl_->script(std::move(method), std::move(path), {std::move(answer)}, nullptr);
}

void FakeHttpServer::on(std::string method, std::string path, FakeResponder responder) {
  impl_->script(std::move(method), std::move(path), {}, std::move(responder));
}

void FakeHttpServer::serve_folder(std::string url_prefix, std::filesystem::path folder) {
  std::lock_guard lock(impl_->mu);
  impl_->folders.emplace_back(std::move(url_prefix), std::move(folder));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view method,
                                                      std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  // Compares the decoded path actually requested, not the script's template.
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t FakeHttpServer::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

bool FakeHttpServer::wait_for(std::string_view method, std::string_view path, size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Requests recorded before the call count too. A request is recorded before it is answered, so
  // true does not mean that its answer was sent.
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : impl_->recorded)
      if (r.method == method && r.path == path) ++c;
    return c >= n;
  });
}

void FakeHttpServer::release() {
  std::lock_guard lock(impl_->mu);
  // Frees stalls only; delays and gaps between chunks run on. Requests arriving later see the new
  // generation and stall again if so scripted.
  ++impl_->release_generation;
  impl_->cv.notify_all();
}

void FakeHttpServer::reset() {
  // Requests already stalled stay stalled, and running streams go on from their own copy of the
  // chunks.
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->folders.clear();
  impl_->recorded.clear();
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->stop(std::chrono::seconds(2));
  std::vector<std::thread> streamers;
  {
    std::lock_guard lock(impl_->mu);
    // Swapped out so the joins happen without the mutex, which the streamers need to leave
    // pause().
    streamers.swap(impl_->streamers);
  }
  for (auto& t : streamers)
    if (t.joinable()) t.join();
}

}  // namespace korvana::testing
