// The HR repository against the same statements on raw sqlite3 (same file,
// same connection settings):
// - quota_ok("send_message") and log_action from 8 threads on one tenant
//   (calls per second: the items_per_second column), and from one thread,
//   where the cost per call shows without waits for the write lock;
// - upsert_candidate of 10,000 new rows, one transaction each (median time
//   per row: the median_us counter). A new "boss" row looks its name up among
//   the tenant's "recommend" rows, a scan of the table (no index on name),
//   so the time per row grows with the table on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_size.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace {

namespace fs = std::filesystem;
namespace repo = korvana::domains::hr::repo;
using korvana::Json;

constexpr const char* kTenant = "bench";
// 10,000 calls per timed figure (100 in the smoke run).
int bench_rows() {
  // Fixed at the first call, so the loop bound and the median index in per_row_median agree.
  static const int n = korvana::bench::bench_size(10000, 100);
  return n;
}

// The database shared by all benchmarks of the process. The order of setup matters: environment
// first, then the config reload, then table registration, which create_all builds on.
struct BenchDb {
  fs::path dir;
  BenchDb() {
    dir = fs::temp_directory_path() / ("korvana_hr_repo_bench_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    korvana::env::set("USER_DATA_ROOT", dir.string());
    korvana::env::set("DB_PATH", (dir / "bench.db").string());
    korvana::env::set("DRY_RUN", "false");
    korvana::config::reload_for_tests();
    korvana::domains::hr::register_hr_tables();
    korvana::storage::db().transaction(
        [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
    // A working day of actions already logged for the tenant and others.
    korvana::storage::db().transaction([](korvana::storage::Connection& c) {
      const char* actions[] = {"send_greeting", "send_reply_ab", "request_resume", "clarify_1"};
      // Every fourth row, always a "send_greeting", goes to the other tenant. The bench tenant
      // gets 500 rows of each remaining action, of which only "send_reply_ab" passes the action
      // filter of the raw quota query.
      for (int i = 0; i < 2000; ++i) {
        korvana::storage::insert(c, korvana::domains::hr::action_log_table(),
                                 {{"tenant_id", i % 4 ? kTenant : "other"},
                                  {"data_id", "seed" + std::to_string(i)},
                                  {"action", actions[i % 4]},
                                  {"success", true}});
      }
    });
    // The upserts use job_id 1; the raw side reads owner 7 and team 3 from this row.
    korvana::storage::insert(korvana::domains::hr::jobs_table(), {{"tenant_id", kTenant},
                                                                  {"id", 1},
                                                                  {"title", "Java 工程师"},
                                                                  {"owner_user_id", 7},
                                                                  {"team_id", 3}});
  }
  ~BenchDb() {
    // The program's connections are dropped before the file under them is deleted.
    korvana::storage::reset_connections_for_tests();
    fs::remove_all(dir);
  }
  fs::path file() const { return dir / "bench.db"; }
};

// Built by the first caller while other threads wait. Each benchmark calls it ahead of its timed
// loop, so the setup is not measured.
BenchDb& bench_db() {
  static BenchDb db;
  return db;
}

// A raw connection with the same settings as the program's.
sqlite3* raw_connection() {
  // One connection per thread, so threads compete for the write lock as separate connections and
  // do not share a handle.
  thread_local sqlite3* h = nullptr;
  if (!h) {
    sqlite3_open(bench_db().file().c_str(), &h);
    // The busy timeout makes a writer wait up to 30 seconds for the lock; without it, a thread
    // that finds the lock taken would fail at once.
    sqlite3_exec(h,
                 "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=30000; PRAGMA synchronous=NORMAL; "
                 "PRAGMA cache_size=-64000; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=ON;",
                 nullptr, nullptr, nullptr);
  }
  return h;
}

// Owns one prepared statement. It is built before the timed loop, so the raw figures leave out the
// cost of preparing. Do not copy it: each copy would finalize the same statement.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* h, const char* sql) { sqlite3_prepare_v2(h, sql, -1, &st, nullptr); }
  ~Stmt() { sqlite3_finalize(st); }
  // Parameters count from 1. SQLite makes its own copy of the text, which is needed because
  // callers pass temporaries that are gone before step() runs.
  void text(int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // True only when a row is ready. Statements without rows, such as BEGIN or INSERT, run to their
  // end in one call and give false.
  bool step() { return sqlite3_step(st) == SQLITE_ROW; }
  // Must follow each use: SQLite refuses new bindings on a statement that was stepped and not
  // reset, and an unfinished SELECT keeps its read open.
  void done() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// Takes the calendar date in China, then converts the start of that day to UTC, which is 16:00 on
// the day before. The result is compared with created_at as text, so it has to be in the stored
// format.
std::string china_midnight_utc() {
  auto cn = korvana::core::civil(korvana::core::now_cn());
  return korvana::core::to_stored_text(
      korvana::core::to_utc_from_cn(korvana::core::make_timestamp(cn.year, cn.month, cn.day)));
}

void BM_RepoQuotaOk(benchmark::State& state) {
  bench_db();
  for (auto _ : state) benchmark::DoNotOptimize(repo::quota_ok("send_message", kTenant));
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall time, so time spent waiting for other threads counts; CPU time would hide it.
BENCHMARK(BM_RepoQuotaOk)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawQuotaOk(benchmark::State& state) {
  bench_db();
  // The parentheses keep the tenant, success and time conditions in force for both the listed
  // actions and the LIKE pattern.
  Stmt count(
      raw_connection(),
      "SELECT COUNT(*) FROM action_log WHERE tenant_id = ? AND success = 1 AND created_at >= ? "
      "AND (action IN ('send_message', 'send_greeting', 'send_screening', "
      "'send_invite_interview', 'send_rejection') OR action LIKE 'send_reply_%')");
  for (auto _ : state) {
    count.text(1, kTenant);
    // Worked out anew on each pass, so the date conversion is part of the raw cost.
    count.text(2, china_midnight_utc());
    int64_t used = count.step() ? sqlite3_column_int64(count.st, 0) : 0;
    count.done();
    int64_t limit = korvana::config::config().daily_send_message_limit();
    benchmark::DoNotOptimize(used < limit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawQuotaOk)->Threads(1)->Threads(8)->UseRealTime();

// The rows stay in action_log, and "send_greeting" is an action the raw quota query counts.
// Registered after the quota benchmarks, this one adds its rows once they have run in the default
// order.
void BM_RepoLogAction(benchmark::State& state) {
  bench_db();
  const std::string id = "log" + std::to_string(state.thread_index());
  for (auto _ : state) repo::log_action(id, "send_greeting", true, "", kTenant);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepoLogAction)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawLogAction(benchmark::State& state) {
  bench_db();
  sqlite3* h = raw_connection();
  const std::string id = "raw" + std::to_string(state.thread_index());
  // Takes the write lock at the start, so threads queue here and not halfway through a
  // transaction.
  Stmt begin(h, "BEGIN IMMEDIATE");
  Stmt commit(h, "COMMIT");
  Stmt insert(h,
              "INSERT INTO action_log (tenant_id, data_id, action, success, detail, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)");
  for (auto _ : state) {
    // Each row is a transaction of its own, so every pass pays for a lock and a commit.
    begin.step();
    begin.done();
    insert.text(1, kTenant);
    insert.text(2, id);
    insert.text(3, "send_greeting");
    sqlite3_bind_int(insert.st, 4, 1);
    insert.text(5, "");
    insert.text(6, korvana::core::to_stored_text(korvana::core::now_utc()));
    insert.step();
    insert.done();
    commit.step();
    commit.done();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLogAction)->Threads(1)->Threads(8)->UseRealTime();

// Times each of bench_rows() calls of `one(i)` and reports the median.
// Each run starts from an empty candidates table, so both sides look up
// names over the same number of rows.
template <class F>
void per_row_median(benchmark::State& state, F&& one) {
  // The round number goes into every data_id, so a later pass inserts new rows and does not find
  // those of an earlier one.
  static std::atomic<int> round{0};
  // Runs once per run, ahead of the loop. A second iteration would start on a table the first had
  // filled, which is why the callers ask for one iteration.
  sqlite3_exec(raw_connection(), "DELETE FROM candidates", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    const int r = ++round;
    std::vector<double> us;
    us.reserve(bench_rows());
    for (int i = 0; i < bench_rows(); ++i) {
      auto t0 = std::chrono::steady_clock::now();
      one(r, i);
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // Puts the middle value in place without a full sort. With 10,000 timings that is index 5000,
    // the upper of the two middle ones.
    std::nth_element(us.begin(), us.begin() + bench_rows() / 2, us.end());
    state.counters["median_us"] = us[bench_rows() / 2];
  }
}

void BM_RepoUpsertCandidate(benchmark::State& state) {
  bench_db();
  per_row_median(state, [](int r, int i) {
    // The record is built inside the timed call, so its cost is part of the time per row.
    Json record = {{"data_id", "repo" + std::to_string(r) + "-" + std::to_string(i)},
                   {"name", "候选人" + std::to_string(i)},
                   {"job_id", 1},
                   {"source", "boss"},
                   {"base_info", "本科 | 5年 | 上海"}};
    repo::upsert_candidate(record, kTenant);
  });
}
// One iteration already makes bench_rows() calls. The time column shows that whole pass in
// milliseconds; the cost per row is in median_us.
BENCHMARK(BM_RepoUpsertCandidate)->Iterations(1)->Unit(benchmark::kMillisecond);

// Does the upsert by hand in one transaction: look up the job's owner and team, look for the row
// itself, search the name among "recommend" rows, then insert. The statements are prepared once
// and reused for each row.
void BM_RawUpsertCandidate(benchmark::State& state) {
  bench_db();
  sqlite3* h = raw_connection();
  Stmt begin(h, "BEGIN IMMEDIATE");
  Stmt commit(h, "COMMIT");
  Stmt job(h, "SELECT owner_user_id, team_id FROM jobs WHERE tenant_id = ? AND id = ? LIMIT 1");
  Stmt existing(h,
                "SELECT source, via_active_sourcing FROM candidates WHERE tenant_id = ? AND "
                "data_id = ? LIMIT 1");
  Stmt sourcing(h,
                "SELECT data_id FROM candidates WHERE tenant_id = ? AND name = ? AND source = "
                "'recommend' LIMIT 2");
  Stmt insert(h,
              "INSERT INTO candidates (tenant_id, data_id, name, job_id, has_unread, base_info, "
              "source, via_active_sourcing, owner_user_id, team_id, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, 0, ?, ?, 0, ?, ?, ?, ?)");
  per_row_median(state, [&](int r, int i) {
    const std::string id = "raw" + std::to_string(r) + "-" + std::to_string(i);
    const std::string name = "候选人" + std::to_string(i);
    begin.step();
    begin.done();
    job.text(1, kTenant);
    sqlite3_bind_int64(job.st, 2, 1);
    int64_t owner = 0, team = 0;
    if (job.step()) {
      owner = sqlite3_column_int64(job.st, 0);
      team = sqlite3_column_int64(job.st, 1);
    }
    job.done();
    existing.text(1, kTenant);
    existing.text(2, id);
    // The ids are new in each round, so this finds nothing and the insert below runs.
    bool found = existing.step();
    existing.done();
    sourcing.text(1, kTenant);
    sourcing.text(2, name);
    // The rows are not used; only the cost of the search matters. The table was emptied and then
    // filled with "boss" rows alone, so nothing matches and LIMIT 2 never ends the scan early.
    while (sourcing.step()) {
    }
    sourcing.done();
    if (!found) {
      // One timestamp serves both created_at and updated_at, so a new row has them equal.
      const std::string now = korvana::core::to_stored_text(korvana::core::now_utc());
      insert.text(1, kTenant);
      insert.text(2, id);
      insert.text(3, name);
      sqlite3_bind_int64(insert.st, 4, 1);
      insert.text(5, "本科 | 5年 | 上海");
      insert.text(6, "boss");
      sqlite3_bind_int64(insert.st, 7, owner);
      sqlite3_bind_int64(insert.st, 8, team);
      insert.text(9, now);
      insert.text(10, now);
      insert.step();
      insert.done();
    }
    commit.step();
    commit.done();
  });
}
BENCHMARK(BM_RawUpsertCandidate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
