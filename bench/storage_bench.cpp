// The table layer against raw sqlite3 on the same schema and connection
// settings: inserts (each its own autocommit transaction) and point selects
// by primary key.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace {

using namespace korvana;
using namespace korvana::storage;

// Times four operations on one shared table, the table layer and raw SQLite taking turns at
// inserts and at lookups by id. The first benchmark to call fixture() builds a database in a
// directory named after the process id and seeds it; the later ones reuse it. Rows added by the
// insert benchmarks stay in the table, so the selects run on more than the seed rows. The raw pair
// takes the sqlite3 handle from a Db connection and prepares its statement once, outside the timed
// loop.
const Table& items() {
  // clang-format off
  static const Table& t = registry().add(
      Table("bench_items").tenant()
          .col("id", Int).pk().autoinc()
          .col("name", Varchar(64)).not_null()
          .col("score", Float)
          .col("active", Bool).default_value(true)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now());
  // clang-format on
  return t;
}

// Owns the directory and the database in it. The destructor's body runs before the members are
// destroyed, so the connections are reset there, ahead of deleting the files.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Db> db;
  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("korvana_storage_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::make_unique<Db>(dir / "bench.db");
    // Registers the table; this has to come before create_all so that bench_items is in the
    // registry by then.
    items();
    db->transaction([](Connection& c) { create_all(c); });
    // One transaction for all the seed rows, instead of a commit for each. The table is new, so
    // autoincrement gives them ids 1 to 10000, the range the selects pick from.
    db->transaction([](Connection& c) {
      for (int i = 0; i < 10000; ++i) {
        insert(c, items(), {{"name", "seed-" + std::to_string(i)}, {"score", i * 0.5}});
      }
    });
  }
  ~Fixture() {
    korvana::storage::reset_connections_for_tests();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call, which each benchmark makes ahead of its loop, so seeding is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LayerInsert(benchmark::State& state) {
  Db& db = *fixture().db;
  int i = 0;
  for (auto _ : state) {
    // Entered once per insert, so its cost is part of the figure; BM_RawInsert enters it once
    // around the whole loop.
    db.read([&](Connection& c) {
      benchmark::DoNotOptimize(
          insert(c, items(), {{"name", "layer-" + std::to_string(++i)}, {"score", 1.5}}));
    });
  }
}
BENCHMARK(BM_LayerInsert);

void BM_RawInsert(benchmark::State& state) {
  Db& db = *fixture().db;
  db.read([&](Connection& c) {
    auto* h = static_cast<sqlite3*>(c.raw_handle());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO bench_items (tenant_id, name, score, active, created_at, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    int i = 0;
    for (auto _ : state) {
      std::string name = "raw-" + std::to_string(++i);
      std::string now = now_text();
      // SQLITE_STATIC makes no copy: `name` and `now` must stay alive and unchanged until the step
      // below is done.
      sqlite3_bind_text(st, 1, "default", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 3, 1.5);
      sqlite3_bind_int(st, 4, 1);
      sqlite3_bind_text(st, 5, now.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, now.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before its parameters can be bound again.
      sqlite3_reset(st);
      benchmark::DoNotOptimize(sqlite3_last_insert_rowid(h));
    }
    sqlite3_finalize(st);
  });
}
BENCHMARK(BM_RawInsert);

void BM_LayerPointSelect(benchmark::State& state) {
  Db& db = *fixture().db;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, 10000);
  db.read([&](Connection& c) {
    for (auto _ : state) {
      auto row = select_one(c, items(), Where().eq("id", pick(rng)));
      benchmark::DoNotOptimize(row);
    }
  });
}
BENCHMARK(BM_LayerPointSelect);

void BM_RawPointSelect(benchmark::State& state) {
  Db& db = *fixture().db;
  // The same seed as in BM_LayerPointSelect, so both look up the same sequence of ids.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, 10000);
  db.read([&](Connection& c) {
    auto* h = static_cast<sqlite3*>(c.raw_handle());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT tenant_id, id, name, score, active, created_at, updated_at "
                       "FROM bench_items WHERE id = ? LIMIT 1",
                       -1, &st, nullptr);
    for (auto _ : state) {
      sqlite3_bind_int(st, 1, pick(rng));
      if (sqlite3_step(st) == SQLITE_ROW) {
        // Column text belongs to the statement and is gone after the reset, so it is copied into
        // strings here.
        std::string tenant(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        int64_t id = sqlite3_column_int64(st, 1);
        std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
        double score = sqlite3_column_double(st, 3);
        bool active = sqlite3_column_int(st, 4) != 0;
        std::string created(reinterpret_cast<const char*>(sqlite3_column_text(st, 5)));
        std::string updated(reinterpret_cast<const char*>(sqlite3_column_text(st, 6)));
        benchmark::DoNotOptimize(tenant);
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(score);
        benchmark::DoNotOptimize(active);
        benchmark::DoNotOptimize(created);
        benchmark::DoNotOptimize(updated);
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  });
}
BENCHMARK(BM_RawPointSelect);

}  // namespace
