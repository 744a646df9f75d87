// Routing: routers with a prefix and routes, guards, middleware, and the
// application that mounts routers in order and answers a request.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/http/request.hpp"
#include "src/http/response.hpp"

namespace korvana::http {

using Handler = std::function<Response(Request&)>;
// A check run before a route's handler. It answers nothing to let the
// request through, or the refusal to send instead. A guard may also be a
// callable returning void that throws HttpException to refuse; returning
// the refusal costs far less than throwing it, so the guards that refuse
// often (no login, no right) return it.
class Guard {
 public:
  using Check = std::function<std::optional<Response>(Request&)>;
  Guard() = default;
  template <class F>
    requires std::is_invocable_v<F&, Request&>
  Guard(F f) {  // NOLINT: converts from any check
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Request&>>) {
      check_ = [f = std::move(f)](Request& req) mutable -> std::optional<Response> {
        f(req);
        return std::nullopt;
      };
    } else {
      check_ = std::move(f);
    }
  }
  // The refusal, or nothing when the request may go on.
  [[nodiscard]] std::optional<Response> operator()(Request& req) const { return check_(req); }

 private:
  Check check_;
};
using Next = std::function<Response(Request&)>;
// Answers the request itself or calls next(req).
using Middleware = std::function<Response(Request&, const Next&)>;

// A path template: literal segments, "{name}" (one segment of text),
// "{name:int}" (one segment of digits) and
// "{name:path}" (the rest of the path, slashes included; last only).
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);
  // True when `path` fits; the captured parameters go to `params`. When
  // the path fits but for a typed parameter whose segment is of the wrong
  // type, returns false and names that parameter in `*wrong_type`.
  bool match(std::string_view path, std::map<std::string, std::string, std::less<>>& params,
             std::string* wrong_type = nullptr) const;
  const std::string& text() const { return text_; }
  // The literal segments the pattern opens with, at most `most` of them,
  // joined by '/' ("/api/jobs/{id}" -> "api/jobs" for 2); `*count` gets how
  // many that is.
  std::string literal_prefix(size_t most, size_t* count) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kText, kInt, kPath } kind;
    std::string value;  // the literal, or the parameter name
  };
  std::string text_;
  std::vector<Segment> segments_;
};

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // full template, prefix included
  Handler handler;
  std::vector<Guard> guards;  // run in order before the handler
  // The handler waits on something outside the process (an LLM, a mail
  // server, Feishu, the storage vendor, a browser, another server).
  bool is_slow = false;
  // Most of its requests handled at once (0: no bound of its own), for
  // each company where companies share the server. The ones beyond wait
  // for a place without a thread, for `start_wait` (0: the server's
  // `slow_start_wait`).
  size_t at_once = 0;
  std::chrono::milliseconds start_wait{0};

  Route& guard(Guard g) {
    guards.push_back(std::move(g));
    return *this;
  }
  // Marks the route slow: it runs apart from the fast routes.
  Route& slow() {
    is_slow = true;
    return *this;
  }
  // Marks the route slow, with at most `most` of its requests handled at
  // once; the others wait their turn (or 503 past `wait`, by default the
  // server's start wait).
  Route& slow(size_t most, std::chrono::milliseconds wait = {}) {
    is_slow = true;
    at_once = most;
    start_wait = wait;
    return *this;
  }
};

// A set of routes under one prefix. Routes are kept in the order added.
class Router {
 public:
  explicit Router(std::string prefix = "");

  Route& get(std::string_view path, Handler h) { return route("GET", path, std::move(h)); }
  Route& post(std::string_view path, Handler h) { return route("POST", path, std::move(h)); }
  Route& put(std::string_view path, Handler h) { return route("PUT", path, std::move(h)); }
  Route& patch(std::string_view path, Handler h) { return route("PATCH", path, std::move(h)); }
  Route& del(std::string_view path, Handler h) { return route("DELETE", path, std::move(h)); }
  Route& route(std::string_view method, std::string_view path, Handler h);

  // A guard for every route of this router (run before the route's own).
  Router& guard(Guard g);
  // Files below `folder` under `url_prefix` (GET and HEAD): content type by
  // extension, 404 for anything missing or outside the folder ("..",
  // encoded escapes, symlinks leading out). With `html`, a folder path
  // serves its index.html. Files named in `withheld` (below `folder`) are
  // never served (see serve_static).
  Router& static_files(std::string_view url_prefix, std::filesystem::path folder,
                       bool html = false, std::vector<std::filesystem::path> withheld = {});
  // Adds the routes of `other` below this router's prefix, in order, with
  // this router's guards in front of theirs.
  Router& include(const Router& other);

  const std::string& prefix() const { return prefix_; }
  const std::deque<Route>& routes() const { return routes_; }
  const std::vector<Guard>& guards() const { return guards_; }

 private:
  std::string prefix_;
  std::deque<Route> routes_;
  std::vector<Guard> guards_;
};

struct CorsOptions {
  std::vector<std::string> allow_origins;  // exact origins; "*" for any
  bool allow_credentials = true;
  int max_age = 600;
  // Further origins allowed for some paths only (path, origin), always
  // without credentials: a browser sends no cookie along.
  std::function<bool(std::string_view path, std::string_view origin)> allow_for_path = nullptr;
};
// The CORS middleware: answers preflight requests and adds the allow
// headers for a listed origin; every method and header is allowed. A
// preflight from any other origin is refused with 400 "CORS 拒绝：来源 …
// 不在允许列表" (a page's script sees only a failed request; a direct
// look says why).
Middleware cors(CorsOptions options);

// The routing table and middleware chain. Configure before serving; then
// `handle` may run on many threads at once.
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Middleware run outer to inner in the order added. The middleware that
  // settles the identity fills req.context() and holds a
  // context::TenantScope around next(req): guards, the handler and the
  // producer of a streamed response made there all run in that tenant.
  App& use(Middleware mw);
  // Copies the router's routes (with its guards) to the end of the table,
  // below `extra_prefix`. First match in mount order serves a request.
  App& mount(const Router& router, std::string_view extra_prefix = "");

  // Answers one request through middleware, guards and the route.
  // HttpException becomes its response; core::Overloaded becomes 503 with
  // Retry-After; any other exception becomes 500
  // {"detail":"Internal Server Error"} with one error log line. A path
  // that fits a route but for a typed parameter (text where a number is
  // wanted) is a 422 detail on that parameter.
  Response handle(Request& req) const;

  // The route that would serve `method` `path`: its place in the table
  // (-1 for none), whether it is marked slow, how many of its requests
  // may be handled at once (0: no bound of its own) and how long one waits
  // for its turn (0: the server's start wait).
  struct RouteLookup {
    long index = -1;
    bool slow = false;
    size_t at_once = 0;
    std::chrono::milliseconds start_wait{0};
  };
  RouteLookup lookup(std::string_view method, std::string_view path) const;
  bool is_slow(std::string_view method, std::string_view path) const {
    return lookup(method, path).slow;
  }
  // Routes in the table.
  size_t route_count() const;
  // Each route's method and path template, in table order.
  std::vector<std::pair<std::string, std::string>> route_templates() const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace korvana::http
