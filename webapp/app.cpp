#include "webapp/app.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "src/agent/guards.hpp"
#include "src/ai/llm_client.hpp"
#include "src/ai/prompts.hpp"
#include "src/auth/product_host.hpp"
#include "src/auth/security.hpp"
#include "src/browser/site_agent/trace_hooks.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/agent_tools/site_action_queue.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/migrate/migrate.hpp"
#include "src/notify/sms_notify.hpp"
#include "src/site_pipeline/pipeline_install.hpp"
#include "src/storage/db.hpp"
#include "src/storage/schema_template.hpp"
#include "src/storage/tenant_config.hpp"
#include "src/trace/trace_store.hpp"
#include "webapp/pages.hpp"
#include "webapp/process.hpp"
#include "webapp/routers/sync_api.hpp"

namespace korvana::webapp {
namespace {

// Runs `program` with `args` and waits; throws when it cannot start or
// ends with a failure.
void run_program(const std::filesystem::path& program, std::vector<std::string> args) {
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = 0;
  int rc = spawn_process(std::move(all), {}, pid);
  if (rc != 0) throw std::runtime_error(program.string() + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program.string() + " exited with status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
}

// The active companies on this server, read again at most every 30 s (it
// is asked at every model call).
size_t served_company_count() {
  // Asked on the I/O threads before a slow route starts: one caller reads
  // the count again when it is stale while the others go on with the last
  // one, so no request waits for another's read.
  static std::mutex mu;
  static std::atomic<long long> read_at_ns{0};  // 0: never read
  static std::atomic<size_t> count{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const long long at = read_at_ns.load(std::memory_order_acquire);
  if (at != 0 && now - std::chrono::nanoseconds(at) < std::chrono::seconds(30))
    return count.load(std::memory_order_relaxed);
  std::unique_lock lock(mu, std::defer_lock);
  // The first count is waited for; later ones are read by one caller.
  if (at == 0) lock.lock();
  else if (!lock.try_lock()) return count.load(std::memory_order_relaxed);
  if (read_at_ns.load(std::memory_order_acquire) != at) return count.load(std::memory_order_relaxed);
  try {
    const std::optional<Json> n = storage::db().read([](storage::Connection& c) {
      return c.query_value("SELECT COUNT(*) FROM companies WHERE is_active = 1");
    });
    if (n && n->is_number_integer()) count.store(n->get<size_t>(), std::memory_order_relaxed);
  } catch (const std::exception&) {
    // The last count stands until the next read.
  }
  const long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  read_at_ns.store(stamp == 0 ? 1 : stamp, std::memory_order_release);
  return count.load(std::memory_order_relaxed);
}

}  // namespace

std::unique_ptr<http::App> build_app(const AppOptions& options) {
  auto app = std::make_unique<http::App>();
  // Page routes need the static folder; checking it first keeps a broken
  // install from serving half an application.
  http::Router pages = page_router(options.static_folder);
  // The site agent's per-call metrics go to the trace store.
  browser::site_agent::set_api_metric_sink([](const browser::site_agent::ApiMetric& m) {
    trace::trace_store().record_api_metric(m.method, m.path_taken, m.succeeded, m.latency_ms,
                                           m.error_class, m.fallback_used);
  });
  // The server marks the answers of its client link's routes as its own.
  if (options.remote) app->use(server_id_header());
  app->use(security_headers());
  for (auto& [name, mw] : shell_middleware(options.remote, options.identity)) app->use(mw);
  mount_routers(*app, options.remote, options.rows);
  app->mount(pages);
  return app;
}

int remove_proxy_variables() {
  int removed = 0;
  for (const char* key :
       {"ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "https_proxy", "http_proxy"}) {
    if (env::is_set(key)) {
      env::unset(key);
      ++removed;
    }
  }
  if (removed > 0) {
    core::logger("webapp.server")
        ->info("[proxy] 本地模式已清除 {} 个代理环境变量（CDP/回环地址不走代理）", removed);
  }
  return removed;
}

void run_startup_migration() {
  try {
    // A new local data root starts from this build's empty schema, which
    // the migration below then finds complete.
    if (config::is_local()) {
      storage::seed_from_template(
          config::config().db_path, storage::schema_template_path(),
          storage::schema_template_identity(storage::own_build_id(), "local"));
    }
    migrate::run();  // creates the tables first
    storage::install_business_reader();
    auto init = config::root() / "scripts" / "dev_init_db";
    if (std::filesystem::is_regular_file(init) && ::access(init.c_str(), X_OK) == 0) {
      run_program(init, {config::config().db_path.string()});
    }
  } catch (const std::exception& e) {
    core::print_line(std::string("[migrate] 启动迁移失败（不致命）: ") + e.what());
  }
}

// The pre-tool guards ask the pause flag, the working hours and the daily
// quotas through these probes. The cloud server queues its site actions
// for the clients, whose action log stays on their machines: its quota
// counts what it queued today besides what was logged.
void wire_agent_guards() {
  agent::set_rpa_pause_probe([] { return link::is_paused(); });
  agent::set_active_hours_probe([] { return domains::hr::repo::in_active_hours(); });
  agent::set_quota_probe([](const std::string& action, const std::string& tenant_id) {
    auto answer = config::is_remote()
                      ? domains::hr::agent_tools::server_quota_ok(action, tenant_id)
                      : domains::hr::repo::quota_ok(action, tenant_id);
    return agent::QuotaState{answer.allowed, answer.used, answer.limit};
  });
}

// Everything a start does before the application is built: logging, the
// environment files, the mode, the configuration, the products and the
// start-up migration.
Shell prepare_shell() {
  core::configure_logging();
  config::load_environment_files();
  Shell shell;
  shell.remote = config::normalize_deploy_mode(env::get_or("DEPLOY_MODE")) == "remote";
  if (!shell.remote) remove_proxy_variables();
  config::settings();
  // A server without a signing key can sign nobody in; said at start.
  if (shell.remote) {
    // Several companies share the model's slots, each up to its share.
    ai::set_companies_served(served_company_count);
    try {
      auth::require_signing_key();
    } catch (const std::runtime_error& e) {
      core::logger("webapp.server")->error("[auth] {}", e.what());
    }
  }
  // Products join the host (and their tables the registry) before the
  // migration creates tables and before anything asks the host.
  domains::hr::product::install_hr_product();
  auth::install_product_model_step();
  notify::install_verification_code_sender();
  wire_agent_guards();
  // The scheduler's polling and mailbox jobs run the candidate pipeline.
  site_pipeline::install_pipeline_passes();
  // The user prompt folder is prepared now, so operators find the files to
  // edit before any prompt is read.
  ai::prompts::library();
  run_startup_migration();
  return shell;
}

Shell load_shell() {
  Shell shell = prepare_shell();
  AppOptions options;
  options.remote = shell.remote;
  options.static_folder = static_dir();
  options.identity = default_identity_source();
  shell.app = build_app(options);
  return shell;
}

int write_schema_template(const std::filesystem::path& out) {
  char dir_template[] = "/tmp/korvana-schema-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    core::print_line(std::string("[schema-template] ") + std::strerror(errno));
    return 1;
  }
  const std::filesystem::path root = dir_template;
  int rc = 0;
  try {
    // A data root of its own, with no user settings, in the client's mode.
    env::set("USER_DATA_ROOT", root.string());
    env::set("HOME", root.string());
    env::set("DEPLOY_MODE", "local");
    env::unset("AI_KORVANA_PROJECT_ROOT");
    prepare_shell();
    storage::write_schema_template(
        config::config().db_path, out,
        storage::schema_template_identity(storage::own_build_id(), "local"));
  } catch (const std::exception& e) {
    core::print_line(std::string("[schema-template] ") + e.what());
    rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

}  // namespace korvana::webapp
