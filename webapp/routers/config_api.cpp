/*
 * Gives super admins a view of the running configuration and lets them reload parts of it. The
 * handlers hold no state: they ask the selector, prompt, model routing and task queue modules and
 * wrap the answers as JSON. The prompt listing is the exception, as it reads the folder on disk at
 * request time and so can differ from what was last loaded.
 */
#include "webapp/routers/config_api.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "src/ai/prompts.hpp"
#include "src/ai/task_router.hpp"
#include "src/auth/rbac.hpp"
#include "src/browser/rpa/selectors.hpp"
#include "src/core/json.hpp"
#include "src/taskqueue/task_queue.hpp"

namespace korvana::webapp {
namespace fs = std::filesystem;

namespace {

using http::Request;
using http::Response;

// The file clock's epoch is implementation-defined, so the time is converted to the system clock
// first; fractions of a second are kept.
double config_api_epoch_seconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

Response reload_selectors_route(Request&) {
  return Response::json(browser::selectors::reload_selectors());
}

Response reload_prompts_route(Request&) { return Response::json(ai::prompts::reload_prompts()); }

Response queue_stats_route(Request&) { return Response::json(taskqueue::task_queue().stats()); }

// Every ".md" file of the prompt folder, sorted by name.
Response prompts_route(Request&) {
  std::string dir = ai::prompts::get_dir();
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  // With the error code overload, a folder that is missing or cannot be opened gives an empty list
  // instead of an exception.
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    if (item.path().extension() != ".md" || !item.is_regular_file(ec)) continue;
    found.emplace_back(item.path().filename().string(), item.path());
  }
  std::sort(found.begin(), found.end());
  Json files = Json::array();
  for (const auto& [name, path] : found) {
    // A file deleted since the scan fails here and is left out, while the rest are still listed.
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) continue;
    files.push_back({{"name", name}, {"size", size}, {"mtime", config_api_epoch_seconds(mtime)}});
  }
  // Taken before the list is moved into the response, since its size could not be relied on
  // afterwards.
  size_t count = files.size();
  return Response::json({{"loaded_at", ai::prompts::get_loaded_at()},
                         {"dir", dir},
                         {"files", std::move(files)},
                         {"count", count}});
}

Response llm_routes_route(Request&) { return Response::json(ai::list_routes()); }

Response selectors_route(Request&) {
  auto data = browser::selectors::current();
  return Response::json({{"loaded_at", browser::selectors::get_loaded_at()},
                         {"path", browser::selectors::get_path()},
                         {"data", *data}});
}

}  // namespace

void register_config_routes(http::Router& router) {
  // Set on the router itself, so the routes below need no guards of their own.
  router.guard(auth::require_role(auth::SUPER_ADMIN_ROLES));
  // method  path                 handler
  router.post("/reload-selectors", reload_selectors_route);
  router.post("/reload-prompts", reload_prompts_route);
  router.get("/queue-stats", queue_stats_route);
  router.get("/prompts", prompts_route);
  router.get("/llm-routes", llm_routes_route);
  router.get("/selectors", selectors_route);
}

http::Router config_router() {
  http::Router router(kConfigPrefix);
  register_config_routes(router);
  return router;
}

}  // namespace korvana::webapp
