/*
 * Turns a request's method and path into a call of the handler registered for them, or into the
 * refusal, redirect or error that takes its place. Routers gather routes and guards during set-up,
 * and App::mount flattens them into one table indexed by the literal segments each pattern opens
 * with. A request enters App::handle, goes through the middleware one inside the other, and
 * reaches Table::dispatch, which picks the first fitting entry in mount order, runs its guards and
 * calls its handler. The table takes no lock, so routes and middleware must be in place before
 * requests are served.
 */
#include "src/http/router.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/http/static_files.hpp"
#include "src/http/validate.hpp"

namespace korvana::http {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  // The pieces are views into the caller's text and must not outlive it. There is at least one
  // piece, and a trailing slash yields an empty last one, which is what makes "/a" and "/a/"
  // different paths.
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

// Drops one slash where both sides bring one ("/api/" + "/jobs" -> "/api/jobs") but adds none
// where both lack it, so the caller supplies the separator.
std::string join_paths(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() == '/' && !b.empty() && b.front() == '/') out.pop_back();
  out += b;
  if (out.empty()) out = "/";
  return out;
}

Response overloaded_response(const core::Overloaded& e) {
  Response r = Response::detail(503, e.what());
  r.headers.emplace_back("retry-after", std::to_string(e.retry_after_seconds()));
  return r;
}

// Looks at the characters only: a sign or a space fails, and the size of the number is not
// checked.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Parses the template once, so a match only walks segments_. "{id:int}" becomes kInt with the name
// "id"; "{id}" and "{id:str}" both become kText. An unknown type throws std::invalid_argument.
PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  for (std::string_view seg : split_path(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      size_t colon = inner.find(':');
      std::string name(inner.substr(0, colon));
      std::string_view type = colon == std::string_view::npos ? "" : inner.substr(colon + 1);
      Segment::Kind kind = Segment::kText;
      if (type == "int") {
        kind = Segment::kInt;
      } else if (type == "path") {
        kind = Segment::kPath;
      } else if (!type.empty() && type != "str") {
        throw std::invalid_argument("unknown path parameter type in " + std::string(pattern));
      }
      segments_.push_back(Segment{kind, std::move(name)});
    } else {
      segments_.push_back(Segment{Segment::kLiteral, std::string(seg)});
    }
  }
}

// Walks pattern and path side by side. Captures are written as it goes, so a failed match can
// leave some behind in `params`; find clears them between candidates.
bool PathPattern::match(std::string_view path,
                        std::map<std::string, std::string, std::less<>>& params,
                        std::string* wrong_type) const {
  if (path.empty() || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  const Segment* mistyped = nullptr;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    // Takes the rest even when it is empty: "/files/{p:path}" fits "/files/" with p = "", but not
    // "/files", which ends before the slash.
    if (s.kind == Segment::kPath) {
      params[s.value] = std::string(rest);
      return true;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = i + 1 == segments_.size();
    // The last pattern segment must meet the last path segment. For "/a/{id}" and "/a/7/", the
    // slash after "7" shows that more follows, so the match fails.
    if (last != (slash == std::string_view::npos)) return false;
    switch (s.kind) {
      case Segment::kLiteral:
        if (seg != s.value) return false;
        break;
      case Segment::kText:
        if (seg.empty()) return false;
        params[s.value] = std::string(seg);
        break;
      case Segment::kInt:
        if (seg.empty()) return false;
        // Remembered instead of failing at once: a later literal may still differ, and then the
        // path simply does not fit and no type error should be reported.
        if (!all_digits(seg) && !mistyped) mistyped = &s;
        params[s.value] = std::string(seg);
        break;
      case Segment::kPath:
        break;
    }
    rest = last ? std::string_view() : rest.substr(slash + 1);
  }
  if (mistyped) {
    if (wrong_type) *wrong_type = mistyped->value;
    return false;
  }
  return true;
}

// A slash-terminated or root pattern counts its empty literal: "/" gives "" with a count of 1,
// while "/{x}" gives "" with a count of 0. The count therefore has to go along with the key.
std::string PathPattern::literal_prefix(size_t most, size_t* count) const {
  std::string out;
  size_t n = 0;
  while (n < most && n < segments_.size() && segments_[n].kind == Segment::kLiteral) {
    // Tests the count and not the text, because an empty first segment still needs its separator
    // to equal the key cut from a path.
    if (n) out += '/';
    out += segments_[n].value;
    ++n;
  }
  *count = n;
  return out;
}

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {
  if (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

// The returned reference is for chaining guard() or slow(). It stays valid as more routes are
// added, because appending to a deque does not move its elements.
Route& Router::route(std::string_view method, std::string_view path, Handler h) {
  routes_.push_back(Route{std::string(method), join_paths(prefix_, path), std::move(h), {}, false});
  PathPattern check(routes_.back().path);  // rejects a malformed template now
  return routes_.back();
}

// Kept apart from the routes until include or mount combines them, so a guard also covers routes
// added before it, but not copies already taken.
Router& Router::guard(Guard g) {
  guards_.push_back(std::move(g));
  return *this;
}

Router& Router::static_files(std::string_view url_prefix, std::filesystem::path folder, bool html,
                             std::vector<std::filesystem::path> withheld) {
  // The handler owns its copies of the folder and the withheld list, as it outlives this call.
  auto serve = [folder = std::move(folder), html, withheld = std::move(withheld)](Request& req) {
    return serve_static(folder, req.path_param("static_path"), html, withheld);
  };
  std::string base(url_prefix);
  if (!base.empty() && base.back() == '/') base.pop_back();
  get(base + "/{static_path:path}", serve);
  // The template above needs the slash after the base, so the bare base gets a route of its own
  // when folders serve an index page.
  if (html) get(base.empty() ? "/" : base, serve);
  return *this;
}

Router& Router::include(const Router& other) {
  for (const Route& r : other.routes_) {
    Route copy = r;
    copy.path = join_paths(prefix_, r.path);
    // The other router's guards are folded into each copied route, since mount later reads only
    // this router's list. This router's own guards are left out here; mount or an outer include
    // puts them in front.
    std::vector<Guard> guards = other.guards_;
    guards.insert(guards.end(), r.guards.begin(), r.guards.end());
    copy.guards = std::move(guards);
    routes_.push_back(std::move(copy));
  }
  return *this;
}

Middleware cors(CorsOptions options) {
  return [o = std::move(options)](Request& req, const Next& next) -> Response {
    const std::string origin = req.header("origin");
    const bool any =
        std::find(o.allow_origins.begin(), o.allow_origins.end(), "*") != o.allow_origins.end();
    const bool listed = any || std::find(o.allow_origins.begin(), o.allow_origins.end(), origin) !=
                                   o.allow_origins.end();
    // Asked only when the general list has not let the origin in, so a listed origin keeps its
    // credentials even on these paths.
    const bool for_path =
        !listed && !origin.empty() && o.allow_for_path && o.allow_for_path(req.path(), origin);
    const bool allowed = listed || for_path;
    const bool credentials = o.allow_credentials && !for_path;
    // With credentials a browser refuses "*", so the origin is echoed.
    const std::string allow_origin = any && !o.allow_credentials ? "*" : origin;
    // A preflight is answered here and never reaches the routes or their guards. An OPTIONS
    // request without these headers goes on like any other.
    if (req.method() == "OPTIONS" && !origin.empty() &&
        req.has_header("access-control-request-method")) {
      Response r = allowed ? Response::text(200, "OK")
                           : Response::text(400, "CORS 拒绝：来源 " + origin + " 不在允许列表");
      // Sent with the refusal too: both answers depend on the origin, so a cache must not reuse
      // one for another origin.
      r.headers.emplace_back("vary", "Origin");
      r.headers.emplace_back("access-control-allow-methods",
                             "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      r.headers.emplace_back("access-control-max-age", std::to_string(o.max_age));
      if (allowed) r.headers.emplace_back("access-control-allow-origin", allow_origin);
      if (allowed && credentials)
        r.headers.emplace_back("access-control-allow-credentials", "true");
      std::string requested = req.header("access-control-request-headers");
      if (allowed && !requested.empty())
        r.headers.emplace_back("access-control-allow-headers", requested);
      return r;
    }
    Response r = next(req);
    // The inner chain has already run by now; leaving the headers out only keeps a browser from
    // showing the answer to the page's script.
    if (origin.empty() || !allowed) return r;
    r.set_header("access-control-allow-origin", allow_origin);
    if (credentials) r.set_header("access-control-allow-credentials", "true");
    if (allow_origin != "*") r.add_header("vary", "Origin");
    return r;
  };
}

struct App::Table {
  struct Entry {
    std::string method;
    PathPattern pattern;
    Handler handler;
    std::vector<Guard> guards;
    bool slow = false;
    size_t at_once = 0;
    std::chrono::milliseconds start_wait{0};
  };
  std::vector<Entry> routes;
  std::vector<Middleware> middleware;

  // Routes by the literal segments their patterns open with, so a request
  // tries only the routes that can fit its path instead of the whole table.
  // A route sits in the bucket of its first kIndexDepth literal segments,
  // or of the fewer it opens with (before a parameter or its end); a path
  // looks in the buckets of each of its first 0..kIndexDepth segments.
  static constexpr size_t kIndexDepth = 3;
  // Being transparent, together with std::equal_to<>, lets a bucket be looked up by string_view
  // without building a std::string per probe.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Bucket = std::unordered_map<std::string, std::vector<uint32_t>, KeyHash, std::equal_to<>>;
  // One map per depth, as the same key text can stand for different segment counts. The values are
  // positions in `routes`.
  std::array<Bucket, kIndexDepth + 1> index;

  // "/api/jobs/{id}" goes to depth 2 under "api/jobs", "/{x}" to depth 0 under "". The position is
  // taken before the push, so it is the new entry's own, and each list stays in ascending order.
  void add(Entry e) {
    size_t depth = 0;
    std::string key = e.pattern.literal_prefix(kIndexDepth, &depth);
    index[depth][key].push_back(static_cast<uint32_t>(routes.size()));
    routes.push_back(std::move(e));
  }
  // Calls `fn(i)` with the index of each route that can fit `path`, in
  // mount order, until it answers true.
  template <class Fn>
  void each_candidate(std::string_view path, Fn fn) const;

  Response dispatch(Request& req) const;
  Response run(size_t i, Request& req) const;
  const Entry* find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string, std::less<>>& params,
                    std::vector<std::string>* allowed, std::string* wrong_type = nullptr) const;
};

template <class Fn>
void App::Table::each_candidate(std::string_view path, Fn fn) const {
  std::array<const std::vector<uint32_t>*, kIndexDepth + 1> lists{};
  size_t n = 0;
  if (!path.empty() && path[0] == '/') {
    const std::string_view rest = path.substr(1);
    size_t end = 0;  // where the key of `depth` segments ends in `rest`
    // For "/api/jobs/7" the keys are "", "api" (end 3), "api/jobs" (end 8) and "api/jobs/7" (end
    // npos). For "/a" the loop stops before depth 2.
    for (size_t depth = 0; depth <= kIndexDepth; ++depth) {
      if (depth > 0) {
        if (end == std::string_view::npos) break;  // the path has fewer segments
        if (depth > 1) ++end;                      // past the slash
        end = rest.find('/', end);
      }
      const std::string_view key = depth == 0 ? std::string_view() : rest.substr(0, end);
      auto it = index[depth].find(key);
      if (it != index[depth].end() && !it->second.empty()) lists[n++] = &it->second;
    }
  }
  // Each list is in mount order already: merged by always taking the
  // smallest next index of the few lists.
  std::array<size_t, kIndexDepth + 1> at{};
  // Going bucket by bucket would let a route with another prefix length overtake one mounted
  // earlier. Lists {0, 5} and {2} are visited as 0, 2, 5; a route is in one bucket only, so none
  // comes twice.
  for (;;) {
    // `n` stands for "no list chosen yet"; if it is still there after the scan, all lists are used
    // up.
    size_t best = n;
    for (size_t l = 0; l < n; ++l) {
      if (at[l] < lists[l]->size() &&
          (best == n || (*lists[l])[at[l]] < (*lists[best])[at[best]]))
        best = l;
    }
    if (best == n) return;
    if (fn((*lists[best])[at[best]++])) return;
  }
}

// The returned pointer goes into `routes` and holds until the table grows. HEAD is served by a GET
// route, whichever fitting one was mounted first. `wrong_type` may be set even when a later route
// is found, so the result has to be checked first.
const App::Table::Entry* App::Table::find(std::string_view method, std::string_view path,
                                          std::map<std::string, std::string, std::less<>>& params,
                                          std::vector<std::string>* allowed,
                                          std::string* wrong_type) const {
  const Entry* found = nullptr;
  each_candidate(path, [&](uint32_t i) {
    const Entry& e = routes[i];
    params.clear();
    const bool same_method = e.method == method || (method == "HEAD" && e.method == "GET");
    std::string mistyped;
    if (!e.pattern.match(path, params, &mistyped)) {
      if (wrong_type && same_method && wrong_type->empty()) *wrong_type = std::move(mistyped);
      return false;
    }
    if (same_method) {
      found = &e;
      return true;
    }
    // The path fits but the method does not: each such method is noted once for the Allow header,
    // and the search goes on.
    if (allowed && std::find(allowed->begin(), allowed->end(), e.method) == allowed->end())
      allowed->push_back(e.method);
    return false;
  });
  // The last candidate tried may have captured values before it was turned down.
  if (!found) params.clear();
  return found;
}

Response App::Table::dispatch(Request& req) const {
  // Exceptions caught here become responses inside the middleware chain, so the middleware can
  // still add its headers to them. Others pass through the chain up to App::handle.
  try {
    std::map<std::string, std::string, std::less<>> params;
    std::vector<std::string> allowed;
    std::string wrong_type;
    const Entry* e = nullptr;
    // The hint is the position App::lookup found earlier, which spares a second search. Method and
    // pattern are checked again, which also fills `params`; on a mismatch the full search decides.
    const long hint = req.route_hint();
    if (hint >= 0 && static_cast<size_t>(hint) < routes.size()) {
      const Entry& h = routes[static_cast<size_t>(hint)];
      if ((h.method == req.method() || (req.method() == "HEAD" && h.method == "GET")) &&
          h.pattern.match(req.path(), params))
        e = &h;
    }
    if (!e) e = find(req.method(), req.path(), params, &allowed, &wrong_type);
    if (e) {
      // Set before the guards run, so they can read the path parameters too. The first refusal is
      // the answer, and neither later guards nor the handler run.
      req.set_path_params(std::move(params));
      for (const Guard& g : e->guards) {
        if (std::optional<Response> refusal = g(req)) return std::move(*refusal);
      }
      return e->handler(req);
    }
    // Comes before the 405. With GET "/jobs/{id:int}" and DELETE "/jobs/{name}", a GET of
    // "/jobs/abc" reports the bad integer rather than a wrong method.
    if (!wrong_type.empty())
      throw validation_error(Json::array({"path", wrong_type}), "value is not a valid integer",
                             "type_error.integer");
    if (!allowed.empty()) {
      Response r = Response::detail(405, "Method Not Allowed");
      r.headers.emplace_back("allow", core::join(allowed, ", "));
      return r;
    }
    // A path that only differs by its trailing slash is redirected.
    const std::string& path = req.path();
    if (path != "/") {
      std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      if (find(req.method(), other, params, nullptr)) {
        // Built from the target as it was sent, so the query is carried over: "/jobs/?page=2"
        // leads to "/jobs?page=2" when that route exists.
        std::string target = req.target();
        size_t q = target.find('?');
        std::string raw_path = target.substr(0, q);
        raw_path =
            raw_path.back() == '/' ? raw_path.substr(0, raw_path.size() - 1) : raw_path + "/";
        std::string location = raw_path + (q == std::string::npos ? "" : target.substr(q));
        std::string host = req.header("host");
        return Response::redirect(host.empty() ? location : "http://" + host + location);
      }
    }
    return Response::detail(404, "Not Found");
  } catch (const HttpException& e) {
    return to_response(e);
  } catch (const core::Overloaded& e) {
    return overloaded_response(e);
  }
}

// Each middleware gets a `next` that runs the one after it; past the last comes dispatch. One that
// returns without calling `next` ends the request there.
Response App::Table::run(size_t i, Request& req) const {
  if (i == middleware.size()) return dispatch(req);
  return middleware[i](req, [this, i](Request& r) { return run(i + 1, r); });
}

App::App() : table_(std::make_unique<Table>()) {}
// Defined here, where Table is complete, as the unique_ptr needs that to delete it.
App::~App() = default;

App& App::use(Middleware mw) {
  table_->middleware.push_back(std::move(mw));
  return *this;
}

// Takes copies, so what is changed on the router afterwards does not reach the table. Router
// guards come ahead of the route's own.
App& App::mount(const Router& router, std::string_view extra_prefix) {
  for (const Route& r : router.routes()) {
    std::vector<Guard> guards = router.guards();
    guards.insert(guards.end(), r.guards.begin(), r.guards.end());
    std::string path = join_paths(extra_prefix, r.path);
    table_->add(Table::Entry{r.method, PathPattern(path), r.handler, std::move(guards), r.is_slow,
                                 r.at_once, r.start_wait});
  }
  return *this;
}

App::RouteLookup App::lookup(std::string_view method, std::string_view path) const {
  std::map<std::string, std::string, std::less<>> params;
  const Table::Entry* e = table_->find(method, path, params, nullptr);
  if (!e) return {};
  // Entries lie contiguously in the vector, so the pointer difference is the table position that
  // dispatch accepts back as a hint.
  return RouteLookup{static_cast<long>(e - table_->routes.data()), e->slow, e->at_once,
                     e->start_wait};
}

size_t App::route_count() const { return table_->routes.size(); }

std::vector<std::pair<std::string, std::string>> App::route_templates() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(table_->routes.size());
  for (const Table::Entry& e : table_->routes) out.emplace_back(e.method, e.pattern.text());
  return out;
}

// The outermost net: it also converts what middleware throws itself. Exceptions that are only
// logged fall out of the try to the 500 below, whose fixed text keeps their message in the log and
// out of the answer.
Response App::handle(Request& req) const {
  try {
    return table_->run(0, req);
  } catch (const HttpException& e) {
    return to_response(e);
  } catch (const core::Overloaded& e) {
    return overloaded_response(e);
  } catch (const core::Cancelled& e) {
    // A handler stopped half way answers like a failed one.
    core::logger("src.http.server")
        ->error("[http] {} {} failed: {}", req.method(), req.path(), e.what());
  } catch (const std::exception& e) {
    core::logger("src.http.server")
        ->error("[http] {} {} failed: {}", req.method(), req.path(), e.what());
  } catch (...) {
    core::logger("src.http.server")
        ->error("[http] {} {} failed: unknown exception", req.method(), req.path());
  }
  return Response::detail(500, "Internal Server Error");
}

}  // namespace korvana::http
