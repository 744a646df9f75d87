// The agent run list on the real server over loopback: 30,000 runs of one
// company, 3,000 of them with 60 KB traces, two thirds about one of 2,000
// candidates (owned by 50 HR users), the rest ad-hoc runs naming up to
// three candidates each. Times GET /api/agent/runs?limit=100 (first page
// and a deep page) for the admin and for an HR user who sees only their own
// candidates: the process's CPU per list (median of the lists, client
// included), the first list printed apart. Then the trace columns are
// emptied and the file vacuumed, and the same lists timed again; the ratio
// is what the trace costs the list. Between the two, the start's back-fill
// pass runs over every row (as for a file written before the list columns)
// and reports how long its write transactions held the lock. With `named`
// above 0 every run names that many candidates (the list's cost should not
// follow it), and the one-row lists show what the page's pick and total
// cost, also for an HR user who sees no run at all.
//
//   agent_run_list_bench [runs=30000] [heavy=3000] [lists=40] [named=0]
//   agent_run_list_bench --seed-start [runs] [heavy] [running]   (see seed_data_root)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "webapp/middleware.hpp"
#include "webapp/routers/agent_api.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = korvana::storage;
namespace hr = korvana::domains::hr;
using korvana::Json;

constexpr const char* kTenant = "bench";

// The database's bytes: the file and its log.
double db_mb(const fs::path& dir) {
  double bytes = 0;
  for (const char* name : {"bench.db", "bench.db-wal"})
    if (fs::exists(dir / name)) bytes += static_cast<double>(fs::file_size(dir / name));
  return bytes / 1e6;
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// `running` of the heavy runs are left "running" (by an earlier process).
void seed(int runs, int heavy, int running = 0, int named_each = 0) {
  std::mt19937 rng(7);
  const std::string trace_text(60000, 't');
  storage::db().transaction([&](storage::Connection& c) {
    storage::insert(c, storage::companies_table(), {{"id", kTenant}, {"name", kTenant}});
    storage::insert(c, storage::company_products_table(), {{"company_id", kTenant}, {"product", "hr"}});
    // User 51: an HR user with no candidate and no run.
    for (int u = 1; u <= 51; ++u) {
      const bool admin = u == 1;
      storage::insert(c, storage::users_table(), {{"id", u},
                                                  {"company_id", kTenant},
                                                  {"password_hash", "x"},
                                                  {"role", admin ? "admin" : "hr"},
                                                  {"phone", "1390000" + std::to_string(1000 + u)}});
      storage::insert(c, storage::user_product_roles_table(), {{"company_id", kTenant},
                                                               {"user_id", u},
                                                               {"product", "hr"},
                                                               {"role", admin ? "admin" : "hr"}});
    }
    for (int i = 0; i < 2000; ++i)
      storage::insert(c, hr::candidates_table(), {{"data_id", "c" + std::to_string(i)},
                                                  {"tenant_id", kTenant},
                                                  {"name", "候选人" + std::to_string(i)},
                                                  {"owner_user_id", 2 + i % 49}});
    for (int r = 0; r < runs; ++r) {
      const bool about_one = r % 3 != 2;
      const std::string cand = "c" + std::to_string(rng() % 2000);
      Json named = Json::array();
      if (about_one) {
        named.push_back(cand);
      } else {
        for (int k = 0; k < 3; ++k) named.push_back("c" + std::to_string(rng() % 2000));
      }
      while (static_cast<int>(named.size()) < named_each)
        named.push_back("c" + std::to_string(rng() % 2000));
      const bool big = heavy > 0 && r % std::max(1, runs / heavy) == 0;
      const bool left_running = big && running-- > 0;
      Json turns = Json::array(
          {{{"assistant_content", big ? trace_text : std::string("看过")},
            {"assistant_tool_calls",
             Json::array({{{"id", "t"}, {"name", "db.get_candidate"},
                           {"arguments", {{"data_id", named[0]}}}}})}}});
      char started[40];
      std::snprintf(started, sizeof started, "2026-%02d-%02d %02d:%02d:%02d.000000",
                    1 + r / 2800 % 12, 1 + r / 100 % 28, r / 60 % 24, r % 60, r % 59);
      storage::insert(c, hr::agent_runs_table(),
                      {{"id", "run" + std::to_string(r)},
                       {"tenant_id", kTenant},
                       {"trigger", about_one ? "inbound" : "hr_adhoc"},
                       {"data_id", about_one ? Json(cand) : Json()},
                       {"status", left_running ? "running" : "done"},
                       {"system_prompt", std::string(3000, 's')},
                       {"user_query", "看看这个人"},
                       {"final_response", "已处理完毕"},
                       {"turns_json", turns},
                       {"response_preview", "已处理完毕"},
                       {"named_data_ids", named},
                       {"owner_user_id", 2 + static_cast<int>(rng() % 49)},
                       {"started_at", started}});
    }
  });
  korvana::domains::hr::repo::ensure_agent_run_list_indexes();
}

struct Timing {
  double first = 0;
  double median = 0;
  size_t items = 0;
  long status = 0;
};

Timing time_list(const std::string& url, const std::string& token, int lists) {
  Timing t;
  std::vector<double> each;
  for (int i = 0; i <= lists; ++i) {
    korvana::core::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    const double before = cpu_ms();
    const auto res = korvana::core::http_request(req);
    const double spent = cpu_ms() - before;
    t.status = res.status;
    if (i == 0) {
      t.first = spent;
      t.items = korvana::parse_json_or(res.body, Json::object()).value("items", Json::array()).size();
    } else {
      each.push_back(spent);
    }
  }
  std::sort(each.begin(), each.end());
  t.median = each.empty() ? 0 : each[each.size() / 2];
  return t;
}

// The start's pass over the same rows as if none were filled yet and the
// list's indexes missing (a file written before them): its write
// transactions (count, longest hold, rows and bytes of the widest) and each
// index build, which holds the write lock for its whole scan.
void backfill_pass() {
  namespace repo = korvana::domains::hr::repo;
  storage::db().transaction([](storage::Connection& c) {
    c.exec("DROP INDEX IF EXISTS ix_agent_runs_list");
    c.exec("DROP INDEX IF EXISTS ix_agent_runs_list_keys");
    c.exec("DROP INDEX IF EXISTS ix_agent_runs_list_keys_data");
    c.exec("DROP INDEX IF EXISTS ix_agent_runs_list_keys_trigger");
  });
  storage::db().transaction(
      [](storage::Connection& c) { c.exec("UPDATE agent_runs SET named_data_ids = NULL"); });
  std::vector<repo::BackfillWrite> writes;
  repo::BackfillPacing pacing;
  pacing.on_write = [&](const repo::BackfillWrite& w) { writes.push_back(w); };
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t filled = repo::backfill_agent_run_list_columns(300, {}, pacing);
  const double pass_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double longest = 0;
  repo::BackfillWrite widest;
  for (const repo::BackfillWrite& w : writes) {
    const double ms = std::chrono::duration<double, std::milli>(w.held).count();
    if (ms > longest) {
      longest = ms;
      widest = w;
    }
  }
  std::printf("back-fill: %lld rows in %.1f s, %zu write transactions, longest hold %.1f ms (%lld rows, %.1f MB)\n",
              static_cast<long long>(filled), pass_s, writes.size(), longest,
              static_cast<long long>(widest.rows), widest.bytes / 1e6);
  const auto t1 = std::chrono::steady_clock::now();
  repo::ensure_agent_run_list_indexes();
  std::printf("list indexes built in %.1f ms (each holds the write lock while it is built)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
}

// --seed-start: the data root (USER_DATA_ROOT) of bench/startup_with_runs.sh,
// written as the server opens it: `runs` runs, `heavy` of them with 60 KB
// traces, `running` of those left "running" by an earlier process.
int seed_data_root(int runs, int heavy, int running) {
  korvana::config::reload_for_tests();
  korvana::domains::hr::product::install_hr_product();
  storage::init_db();
  storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
  seed(runs, heavy, running);
  const auto left = storage::db().read([](storage::Connection& c) {
    return c.query_value("SELECT COUNT(*) FROM agent_runs WHERE status = 'running'");
  });
  std::printf("%d runs seeded (%d with 60 KB traces, %s left running)\n", runs, heavy,
              left ? korvana::dump_http(*left).c_str() : "?");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--seed-start")
    return seed_data_root(argc > 2 ? std::atoi(argv[2]) : 30000,
                          argc > 3 ? std::atoi(argv[3]) : 3000,
                          argc > 4 ? std::atoi(argv[4]) : 3000);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30000;
  const int heavy = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int lists = argc > 3 ? std::atoi(argv[3]) : 40;
  const int named_each = argc > 4 ? std::atoi(argv[4]) : 0;

  const fs::path dir = fs::temp_directory_path() / ("korvana_run_list_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::env::set("DEPLOY_MODE", "remote");
  korvana::env::set("JWT_SECRET", "agent-run-list-bench-secret");
  korvana::config::reload_for_tests();
  hr::register_hr_tables();
  storage::init_db();
  seed(runs, heavy, 0, named_each);
  std::printf("%d runs seeded (%d with 60 KB traces, %d named each), database %.1f MB\n", runs,
              heavy, named_each, db_mb(dir));

  korvana::http::App app;
  app.use(korvana::webapp::tenant_middleware(true, korvana::webapp::default_identity_source()));
  app.mount(korvana::webapp::agent_router());
  korvana::http::Server server(app);
  server.start();
  const std::string base = server.base_url() + "/api/agent/runs?limit=100";
  const std::string admin = korvana::auth::issue_access_token(1, kTenant, "admin");
  const std::string person = korvana::auth::issue_access_token(2, kTenant, "hr");
  const std::string nobody = korvana::auth::issue_access_token(51, kTenant, "hr");
  const std::string one = server.base_url() + "/api/agent/runs?limit=1";

  struct Row {
    const char* label;
    std::string url;
    const std::string* token;
    Timing with, without;
  };
  std::vector<Row> rows = {
      {"admin, first page", base, &admin, {}, {}},
      {"admin, offset 20000", base + "&offset=20000", &admin, {}, {}},
      {"hr user, first page", base, &person, {}, {}},
      {"hr user, by trigger", base + "&trigger=hr_adhoc", &person, {}, {}},
      {"admin, limit 1", one, &admin, {}, {}},
      {"hr user, limit 1", one, &person, {}, {}},
      {"hr user sees 0, lim 1", one, &nobody, {}, {}},
  };
  for (Row& r : rows) r.with = time_list(r.url, *r.token, lists);

  backfill_pass();

  storage::db().transaction([](storage::Connection& c) {
    c.exec("UPDATE agent_runs SET turns_json = '[]', system_prompt = '', final_response = ''");
  });
  storage::db().read([](storage::Connection& c) { c.exec("VACUUM"); });
  std::printf("traces emptied, database %.1f MB\n", db_mb(dir));
  for (Row& r : rows) r.without = time_list(r.url, *r.token, lists);

  std::printf("%-22s %6s %6s %10s %10s %10s %10s %6s\n", "list", "status", "items", "first ms",
              "median ms", "empty 1st", "empty med", "ratio");
  for (const Row& r : rows)
    std::printf("%-22s %6ld %6zu %10.2f %10.2f %10.2f %10.2f %6.2f\n", r.label, r.with.status,
                r.with.items, r.with.first, r.with.median, r.without.first, r.without.median,
                r.without.median > 0 ? r.with.median / r.without.median : 0.0);
  server.stop(std::chrono::seconds(1));
  fs::remove_all(dir);
  // A refused list is no timing: the run fails.
  for (const Row& r : rows)
    if (r.with.status != 200 || r.without.status != 200) return 1;
  return 0;
}
