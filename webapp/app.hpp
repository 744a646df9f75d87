// The web shell's application: loading (logging, environment files, mode,
// configuration, start-up migration) and the application itself
// (middleware, the mode's routers, page routes).
#pragma once
#include <filesystem>
#include <memory>
#include <vector>

#include "src/http/router.hpp"
#include "webapp/middleware.hpp"
#include "webapp/mount.hpp"

namespace korvana::webapp {

inline constexpr const char* kAppTitle = "AI Korvana - 招聘自动化";
inline constexpr const char* kAppVersion = "2.5";

struct AppOptions {
  bool remote = false;
  std::filesystem::path static_folder;  // must exist
  IdentitySource identity;
  std::vector<MountRow> rows = mount_table();
};

// The application: the shell's middleware, the routers of the mode in
// table order, then the page routes. Throws std::runtime_error when the
// static folder is missing.
std::unique_ptr<http::App> build_app(const AppOptions& options);

// In local mode: removes ALL_PROXY, HTTPS_PROXY, HTTP_PROXY and their
// lower-case forms from the environment and logs "[proxy]" with the number
// removed. Returns that number.
int remove_proxy_variables();

// The start-up migration, the storage layer's start-up (missing tables,
// business-key reader), then the developer initialiser
// scripts/dev_init_db <db path> when it exists and is executable. A failure
// is printed as "[migrate] 启动迁移失败（不致命）: <failure>".
void run_startup_migration();

// Installs the probes of the pre-tool guards: this process's pause flag,
// the HR working hours and the daily quotas (on the cloud server counting
// the site actions it queued today as well as the logged ones).
void wire_agent_guards();

struct Shell {
  bool remote = false;
  std::unique_ptr<http::App> app;
};

// What load_shell does before it builds the application (everything but
// the application); the command-line runs start with it so that they see
// the settings, tables and products of a started client.
Shell prepare_shell();

// Loads the shell once: logging, the environment files, the deployment
// mode (local: proxy variables removed), the configuration, the products
// (and the host's step of table creation), the SMS code sender, the user
// prompt folder, the start-up migration, and the application of the mode.
Shell load_shell();

// Makes this build's empty schema for new local data roots at `out` (see
// src/storage/schema_template.hpp), from a start-up in a temporary data
// root. Returns the process exit status.
int write_schema_template(const std::filesystem::path& out);

}  // namespace korvana::webapp
