/*
 * Builds the router for the browser's pages: static files, the bundle, the console pages and the
 * redirects into /app. Routes are tried in the order they are registered, so the narrow ones come
 * first and the catch-all last. Redirects that carry a request path pass it through encode_path,
 * and the application's document gets a policy built from the storage settings. Handlers keep
 * their own copies of the paths they need, so the folder argument may go away after page_router
 * returns.
 */
#include "webapp/pages.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/question_bank.hpp"
#include "src/http/response.hpp"
#include "src/http/static_files.hpp"

namespace korvana::webapp {
namespace {

using http::Request;
using http::Response;

// Percent-encodes what may not stand in a Location path (a decoded path
// could otherwise carry control characters into the header).
std::string encode_path(std::string_view path) {
  // The slash is kept so the path keeps its segments, while '%', '?' and '#' are encoded and
  // cannot start an escape, a query or a fragment. "/jobs/a b" becomes "/jobs/a%20b"; a UTF-8
  // character is encoded byte by byte.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += core::to_hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return out;
}

Response to_app(const Request& req) { return Response::redirect("/app" + encode_path(req.path())); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A hashed file of the web application's bundle: its name changes with its
// content, so it is cached for a year; the .gz the build wrote beside it
// goes to a browser that accepts gzip.
Response bundle_asset(const std::filesystem::path& assets, Request& req) {
  Response r = http::serve_static(assets, req.path_param("asset"), false);
  // A 404 leaves here untouched, so a missing file is never marked as cacheable for a year.
  if (r.status != 200 || r.kind() != Response::Kind::kFile) return r;
  const std::filesystem::path file = r.file_path();
  if (file.extension() != ".gz") {
    std::filesystem::path packed = file;
    // Appends to the whole name, app.js to app.js.gz, where replace_extension would give app.gz.
    packed += ".gz";
    std::error_code ec;
    if (http::accepts_gzip(req.header("accept-encoding")) &&
        std::filesystem::is_regular_file(packed, ec)) {
      // The type is guessed from the unpacked name, as the browser sees the content after
      // unpacking. This replaces the response, so the headers below must be set afterwards.
      r = Response::file(packed, http::guess_content_type(file));
      r.set_header("Content-Encoding", "gzip");
    }
    // Set on the plain file too, so that a shared cache keeps the two forms apart.
    r.set_header("Vary", "Accept-Encoding");
  }
  r.set_header("Cache-Control", "public, max-age=31536000, immutable");
  return r;
}

// The origin signed storage addresses point at ("https://cdn.example.com"),
// when the object storage is configured with a plain host name; "" else.
std::string storage_origin() {
  const std::string domain(core::trim(env::get_or("QINIU_DOMAIN")));
  std::string scheme = core::lower(std::string(core::trim(env::get_or("QINIU_SCHEME", "https"))));
  if (domain.empty() || (scheme != "http" && scheme != "https")) return "";
  // The value ends up inside a policy header, where a space or ';' would begin a new source or
  // directive. A domain with a path is refused as well, because of its '/'.
  for (char c : domain) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return "";
  }
  return scheme + "://" + domain;
}

}  // namespace

std::string app_content_security_policy() {
  const std::string storage = storage_origin();
  const std::string extra = storage.empty() ? "" : " " + storage;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:" + extra + "; frame-src 'self' blob:" + extra +
         "; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
}

std::filesystem::path static_dir() { return config::root() / "webapp" / "static"; }

http::Router page_router(const std::filesystem::path& folder) {
  if (!std::filesystem::is_directory(folder)) {
    throw std::runtime_error("static folder missing: " + folder.string());
  }
  http::Router r;
  // Registered before /static, which would otherwise match these paths first and serve them
  // without the long caching.
  r.get("/static/_app/assets/{asset:path}", [assets = folder / "_app" / "assets"](Request& req) {
    return bundle_asset(assets, req);
  });
  // The exam data files hold the answer keys; the taker's page never needs
  // them. The application's document is served only under /app, with its
  // policy.
  r.static_files("/static", folder, false,
                 {std::filesystem::path("exam") / domains::exam::kCrtDataFile,
                  std::filesystem::path("exam") / domains::exam::kMbtiHollandDataFile,
                  std::filesystem::path("_app") / "index.html"});
  // Without this route the catch-all would redirect the bare path to /app/static, as its check
  // looks for "static/" with the slash.
  r.get("/static", [](Request&) { return Response::detail(404, "Not Found"); });

  r.get("/", [](Request&) {
    if (config::normalize_deploy_mode(env::get_or("DEPLOY_MODE")) == "remote") {
      return Response::redirect("/app");
    }
    bool has_token = !core::trim(env::get_or("AGENT_TOKEN")).empty();
    return Response::redirect(has_token ? "/hr" : "/setup");
  });

  auto page = [folder](const char* file) {
    return [path = folder / file](Request&) { return Response::file(path); };
  };
  r.get("/console", page("console.html"));
  r.get("/hr", page("console_hr.html"));
  r.get("/setup", page("setup.html"));
  r.get("/install/{code}", page("install_landing.html"));

  for (const char* p :
       {"/login", "/register", "/admin", "/dashboard", "/candidates", "/resume-library"}) {
    r.get(p, [target = std::string("/app") + p](Request&) { return Response::redirect(target); });
  }
  for (const char* p : {"/jobs", "/co", "/me", "/eval", "/logs", "/qln", "/workspace"}) {
    r.get(p, to_app);
    r.get(std::string(p) + "/{rest:path}", to_app);
  }
  r.get("/exam", to_app);
  r.get("/exam/leaderboard/{rest:path}", to_app);
  r.get("/promotion-papers", to_app);

  const std::string missing_bundle = std::string("SPA bundle 未构建：").append(kSpaBuildCommand);
  // The index is looked for at each request, so a bundle built after start-up is served without a
  // restart.
  auto spa = [index = folder / "_app" / "index.html", missing_bundle](Request&) {
    if (!std::filesystem::is_regular_file(index)) return Response::detail(404, missing_bundle);
    // Names the bundle's current files: always asked again.
    Response r = Response::file(index);
    r.set_header("Cache-Control", "no-cache");
    r.set_header("Content-Security-Policy", app_content_security_policy());
    return r;
  };
  r.get("/app", spa);
  r.get("/app/{rest:path}", spa);

  r.get("/favicon.ico", [](Request&) { return Response::redirect("/static/favicon.svg"); });

  // The parameter comes without its leading slash, so /foo/bar goes to /app/foo/bar. "app" is
  // compared without a slash, which makes /apple a 404 too.
  r.get("/{rest:path}", [](Request& req) {
    const std::string rest = req.path_param("rest");
    if (starts_with(rest, "api/") || starts_with(rest, "static/") || starts_with(rest, "app")) {
      return Response::detail(404, "Not Found");
    }
    return Response::redirect("/app/" + encode_path(rest));
  });
  return r;
}

}  // namespace korvana::webapp
