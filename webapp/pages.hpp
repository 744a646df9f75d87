// The page routes: static files, the local console, setup and install pages,
// the single-page application and the redirects from older paths. Mounted
// after every router, so an API path is never caught here; the last route
// catches every other GET.
//
//   GET /static/_app/assets/{path}   the bundle's hashed files: cached a year,
//                                    the .gz sibling when gzip is accepted
//   GET /static, /static/{path}      files of the static folder
//   GET /                            /app (remote) | /setup (no AGENT_TOKEN) | /hr
//   GET /console, /hr, /setup        console.html, console_hr.html, setup.html
//   GET /install/{code}              install_landing.html
//   GET /login /register /admin /dashboard /candidates /resume-library
//                                    → /app + path
//   GET /jobs /co /me /eval /logs /qln /workspace (and below), /exam,
//       /exam/leaderboard/..., /promotion-papers   → /app + path (query dropped)
//   GET /app, /app/{path}            _app/index.html (no-cache, with its
//                                    Content-Security-Policy), or 404 when not built
//   GET /favicon.ico                 → /static/favicon.svg
//   GET /{anything else}             404 for api/…, static/…, app…; else → /app/ + path
#pragma once
#include <filesystem>
#include <string>

#include "src/http/router.hpp"

namespace korvana::webapp {

// The command named in the 404 of a missing single-page bundle.
inline constexpr const char* kSpaBuildCommand = "cd frontend && npm ci && npm run build";

// The static folder beside the web shell: <root>/webapp/static.
std::filesystem::path static_dir();

// The application's Content-Security-Policy: its own scripts only, inline
// styles (charts set them), images and frames from itself, data:/blob: and
// the object storage's origin when one is configured (signed resume
// addresses), and framed by no page.
std::string app_content_security_policy();

// The page routes over `static_folder`. Throws std::runtime_error when the
// folder does not exist.
http::Router page_router(const std::filesystem::path& static_folder);

}  // namespace korvana::webapp
