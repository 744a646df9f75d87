// A server for load runs of the candidate profile cards: GET
// /api/profiles/list through the real HR API routes over 20,000 profiled
// candidates of one tenant (10 active jobs, 50 owners in 10 teams). The
// caller is named by the header "X-Bench-User: <user id>:<role>" (admin:
// company-wide; hr_leader: the user's team). bench/profile_list_load.sh
// drives it with wrk.
//
//   profile_list_server <port> [io_threads] [workers]
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "bench/profile_list_seed.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "webapp/routers/hr_api.hpp"

namespace {

namespace fs = std::filesystem;
namespace hr = korvana::domains::hr;
namespace storage = korvana::storage;
using korvana::Json;

constexpr const char* kServerTenant = "bench";

// Needs the HR tables registered beforehand, as create_all comes first here. The rows then go in
// under a single transaction, sparing a commit for each insert.
void profile_server_seed() {
  storage::init_db();
  storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
  storage::db().transaction([](storage::Connection& c) {
    storage::insert(c, storage::company_products_table(),
                    {{"company_id", kServerTenant}, {"product", "hr"}, {"status", "active"}});
    korvana::bench::seed_profile_list(c, kServerTenant, 20000);
    for (int u = 1; u <= 50; ++u)
      storage::insert(c, storage::user_product_roles_table(),
                      {{"company_id", kServerTenant},
                       {"user_id", u},
                       {"product", "hr"},
                       {"role", "hr_leader"}});
    // User 900 lies outside the seeded owners 1 to 50, so it owns no candidate and belongs to no
    // team.
    storage::insert(
        c, storage::user_product_roles_table(),
        {{"company_id", kServerTenant}, {"user_id", 900}, {"product", "hr"}, {"role", "admin"}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  namespace http = korvana::http;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, because new threads inherit the mask. Otherwise a server
  // thread could take the signal and its default action would end the process, skipping the
  // clean-up after sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const fs::path dir =
      fs::temp_directory_path() / ("korvana_profile_server_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Set before the config reload and before the seed opens the database, so that both use the
  // temporary directory.
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::config::reload_for_tests();
  hr::register_hr_tables();
  profile_server_seed();
  // As the start-up migration does: the list's triggers, and the sort keys of
  // profiles stored without them.
  hr::ensure_profile_sort_key_schema();
  hr::fill_profile_sort_keys();

  http::App app;
  app.use([](http::Request& req, const http::Next& next) {
    const std::string who = req.header("X-Bench-User");
    const auto colon = who.find(':');
    // Split at the first colon: "3:hr_leader" gives user 3 with role hr_leader. Without a colon no
    // user is set, and the request still goes on to the routes. An id that is not a number becomes
    // 0.
    if (colon != std::string::npos) {
      req.context().current_user = {{"user_id", std::atoll(who.substr(0, colon).c_str())},
                                    {"role", who.substr(colon + 1)},
                                    {"email", ""},
                                    {"company_id", kServerTenant}};
      req.context().current_company_id = kServerTenant;
    }
    // A named local, so the tenant scope lasts until next has returned and covers the whole route.
    korvana::context::TenantScope scope(kServerTenant);
    return next(req);
  });
  korvana::webapp::HrApiDeps deps;
  // Queues nothing: every task gets the same id "t", so no background work disturbs the load.
  deps.enqueue = [](std::string_view, std::string, Json) { return std::string("t"); };
  app.mount(korvana::webapp::hr_api_router(deps));
  http::ServerOptions options;
  options.port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
  // Arguments left out keep the defaults of ServerOptions.
  if (argc > 2) options.io_threads = static_cast<size_t>(std::atoi(argv[2]));
  if (argc > 3) options.workers = static_cast<size_t>(std::atoi(argv[3]));
  http::Server server(app, options);
  server.start();
  // endl flushes, so a script reading through a pipe gets the address before the process blocks in
  // sigwait.
  std::cout << server.base_url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  // The server stops first, so no request is still using the database when its directory is
  // removed.
  server.stop();
  fs::remove_all(dir);
  return 0;
}
