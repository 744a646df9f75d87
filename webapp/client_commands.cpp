/*
 * Runs a single push or pull of the client's link and turns its outcome into an exit status.
 * run_client_command picks the handler from the first argument; the handler prepares the shell,
 * enters the default tenant, makes the call and prints the record. Exceptions derived from
 * std::exception become a printed failure with status 1.
 */
#include "webapp/client_commands.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "src/client_sync/pulls.hpp"
#include "src/client_sync/push.hpp"
#include "src/context/tenant.hpp"
#include "src/core/json.hpp"
#include "webapp/app.hpp"

namespace korvana::webapp {
namespace {

// The record as indented JSON on standard output, after the log lines.
void client_cmd_print(const Json& record) {
  // Flushed before and after, so the record follows earlier buffered output and is written out at
  // once.
  std::fflush(stdout);
  std::printf("%s\n", record.dump(2).c_str());
  std::fflush(stdout);
}

int client_cmd_failed(const char* command, const std::exception& e) {
  client_cmd_print(Json{{"ok", false}, {"error", e.what()}});
  std::fprintf(stderr, "%s failed: %s\n", command, e.what());
  return 1;
}

int client_cmd_sync_push() {
  try {
    prepare_shell();
    context::TenantScope tenant(context::DEFAULT_TENANT_ID);
    Json stats = client_sync::push_once();
    client_cmd_print(stats);
    return json_bool(stats, "skipped", false) ? 1 : 0;
  } catch (const std::exception& e) {
    return client_cmd_failed("sync-push", e);
  }
}

int client_cmd_jobs_pull() {
  try {
    prepare_shell();
    context::TenantScope tenant(context::DEFAULT_TENANT_ID);
    Json result = client_sync::pull_jobs(std::nullopt, std::string(context::DEFAULT_TENANT_ID));
    client_cmd_print(result);
    return result.contains("error") ? 1 : 0;
  } catch (const std::exception& e) {
    return client_cmd_failed("jobs-pull", e);
  }
}

}  // namespace

std::optional<int> run_client_command(int argc, char** argv) {
  // Without an argument argv[1] names no command, so the caller gets nothing, as for an unknown
  // word.
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  if (command == "sync-push") return client_cmd_sync_push();
  if (command == "jobs-pull") return client_cmd_jobs_pull();
  return std::nullopt;
}

}  // namespace korvana::webapp
