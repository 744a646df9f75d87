// The operator's configuration routes (remote mode only), all for a
// signed-in "super_admin":
//
//   POST /api/config/reload-selectors  selector file read again
//                                      → {ok, version, last_updated, sections, loaded_at}
//                                        or {ok: false, error}
//   POST /api/config/reload-prompts    prompt cache cleared → {ok, loaded_at, files, count}
//   GET  /api/config/queue-stats       task queue → {queues, handlers, stats}
//   GET  /api/config/prompts           {loaded_at, dir, files: [{name, size, mtime}], count}
//   GET  /api/config/llm-routes        {default, task_overrides, concurrency,
//                                       model_fast, model_reasoner}
//   GET  /api/config/selectors         {loaded_at, path, data}
//
// Without a user: 401 "未登录"; another role: 403.
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kConfigPrefix = "/api/config";

// Adds the routes to `router` (below its prefix; mount it under
// kConfigPrefix) with the role guard.
void register_config_routes(http::Router& router);

// A router at kConfigPrefix with the routes registered.
http::Router config_router();

}  // namespace korvana::webapp
