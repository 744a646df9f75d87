// The local console's JSON routes under /api/local: the client's state,
// its link configuration in `config.env`, the scheduler and one-off runs,
// the typing-speed mode, client updates, shutdown and the diagnostic
// sourcing runs.
//
// Every route first passes `local_console_guard` (webapp/request_guards.hpp):
// local mode only (403 "本机控制台仅在 DEPLOY_MODE=local 启用"), a loopback
// peer with a loopback Host and no forwarding header, no foreign `Origin`,
// no cross-site `Sec-Fetch-Site`, and a JSON content type on any body (403 /
// 415), so neither the public tunnel nor a web page open in the recruiter's
// browser can drive the console.
//
//   GET  /status  GET|POST /config  GET|POST /cdp-alert-phone
//   GET  /update/check  POST /update/apply  POST /update/rollback
//   POST /shutdown  GET|PUT|DELETE /scheduler/business-jobs[/{name}]
//   POST /publish-job/{job_id}  POST /scheduler/start|stop
//   GET  /rpa-mode  POST /rpa-mode/{mode}  POST /trigger/{task}
//   POST /debug/scan-recommend|sourcing-dryrun|sourcing-greet
//   POST /backfill-resumes  GET /logs
//   GET  /trace/status|sessions|events|event/{id}|incidents|incident/{id}
//   POST /trace/start|stop
//   GET  /protocol/actions|action/{tag}|api-metrics  POST /protocol/action/{tag}/analyze
//   POST /recording/start|stop/{id}  GET /recording/list|{id}  POST /recording/{id}/analyze
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::browser::cdp {
class Page;
}

namespace korvana::webapp {

inline constexpr const char* kLocalConsolePrefix = "/api/local";

// The work of other modules the console reaches. An empty member is a
// module this program does not hold yet: its route answers 501 with a
// detail naming it.
struct LocalConsoleDeps {
  std::function<Json()> update_check;
  std::function<Json(bool restart)> update_apply;
  std::function<Json()> update_rollback;
  // The jobs API's publish-to-site operation; HttpException passes through.
  std::function<Json(int64_t job_id)> publish_job;
  // The recommendation feed: read-only scan, dry-run plan, real greeting.
  std::function<Json(int64_t owner_user_id)> scan_recommend;
  std::function<bool(int64_t owner_user_id)> greeting_enabled;
  std::function<Json(int64_t owner_user_id, const std::string& job_title,
                     std::optional<int64_t> job_id, int64_t max_keep)>
      sourcing_dryrun;
  std::function<Json(int64_t owner_user_id, int64_t job_id, int64_t limit)> sourcing_greet;
  std::function<Json(std::optional<std::string> job_id, int64_t limit)> backfill_resumes;
  // One data push (run on the scheduler's loop, not waited for).
  std::function<Json()> sync_push;
  // Before a one-off polling run: the refusal text when the Chrome it would
  // take over does not answer (the owner, or none for every owner). Empty:
  // no check.
  std::function<std::optional<std::string>(std::optional<int64_t> owner)> boss_poll_preflight;
  // Stops the traffic trace recorder (within the shutdown delay).
  std::function<void(std::chrono::milliseconds)> stop_trace_recorder;
  // Runs `fn` on the page of the client's shared browser session, holding
  // the session while it runs (the input recorder's page).
  std::function<void(const std::function<void(const browser::cdp::Page&)>& fn)> with_site_page;
  // The chat call of the trace analyses (messages, temperature, max tokens,
  // time limit in seconds).
  std::function<std::string(const Json& messages, double temperature, int max_tokens,
                            double timeout_s)>
      trace_chat;
  // Ends the process (flushes output, exit code 0, no shutdown hooks);
  // called 1.5 s after /shutdown answered.
  std::function<void()> exit_process;
  // The delay before exit_process.
  std::chrono::milliseconds shutdown_delay{1500};
};

// The deps this program holds.
LocalConsoleDeps default_local_console_deps();

// Adds the traffic trace, protocol and recording routes.
void local_console_trace_routes(http::Router& r, std::shared_ptr<LocalConsoleDeps> deps);

// The router, guard included; `config.env` is config::config_io::config_env_path().
http::Router local_console_router(LocalConsoleDeps deps = default_local_console_deps());

}  // namespace korvana::webapp
