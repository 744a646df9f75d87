// The candidate profile cards over 20,000 profiled candidates of one tenant
// (10 active jobs, 50 owners in 10 teams): one page of 100 for a
// company-wide role and for a team member, visibility applied in SQL. The
// first list is printed apart; the benchmarks time the lists after it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/profile_list_seed.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace {

namespace fs = std::filesystem;
using korvana::Json;
namespace hr = korvana::domains::hr;
namespace storage = korvana::storage;

constexpr const char* kListTenant = "bench";

// 20,000 profiles (200 in the smoke run).
int profile_count() { return korvana::bench::bench_size(20000, 200); }

// The database, seeded; its first list (which computes the sort keys of
// every profile once, a cost later lists do not pay) is timed apart and
// printed, so the benchmarks below time steady lists only.
struct ProfileListDb {
  fs::path dir;
  ProfileListDb() {
    dir = fs::temp_directory_path() / ("korvana_profile_list_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    korvana::env::set("USER_DATA_ROOT", dir.string());
    korvana::env::set("DB_PATH", (dir / "bench.db").string());
    korvana::config::reload_for_tests();
    hr::register_hr_tables();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    storage::db().transaction([](storage::Connection& c) {
      korvana::bench::seed_profile_list(c, kListTenant, profile_count());
    });
    const auto t0 = std::chrono::steady_clock::now();
    const Json first =
        hr::list_profiles(Json{{"user_id", 900}, {"role", "admin"}, {"company_id", kListTenant}},
                          kListTenant, std::nullopt, 100, "job_fit");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d profiles seeded; first list (sort keys computed once): %.1f ms, %zu items\n",
                profile_count(), ms, first["items"].size());
  }
  ~ProfileListDb() { fs::remove_all(dir); }
};

ProfileListDb& profile_list_db() {
  static ProfileListDb db;
  return db;
}

void BM_ProfileList(benchmark::State& state, Json viewer) {
  profile_list_db();
  size_t count = 0;
  for (auto _ : state) {
    Json page = hr::list_profiles(viewer, kListTenant, std::nullopt, 100, "job_fit");
    count = page["items"].size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(count);
}

BENCHMARK_CAPTURE(BM_ProfileList, company_wide,
                  Json{{"user_id", 900}, {"role", "admin"}, {"company_id", kListTenant}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProfileList, team_leader,
                  Json{{"user_id", 3}, {"role", "hr_leader"}, {"company_id", kListTenant}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProfileList, own_hr,
                  Json{{"user_id", 3}, {"role", "hr"}, {"company_id", kListTenant}})
    ->Unit(benchmark::kMillisecond);

// Other sorts, a job filter and a viewer who sees no candidate (the whole
// tenant would be walked if the list did not start from the candidates).
void BM_ProfileListQuery(benchmark::State& state, Json viewer, int64_t job, std::string sort) {
  profile_list_db();
  size_t count = 0;
  for (auto _ : state) {
    Json page = hr::list_profiles(viewer, kListTenant, job, 100, sort);
    count = page["items"].size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(count);
}

BENCHMARK_CAPTURE(BM_ProfileListQuery, company_wide_avg,
                  Json{{"user_id", 900}, {"role", "admin"}, {"company_id", kListTenant}}, 0,
                  "avg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProfileListQuery, company_wide_recent,
                  Json{{"user_id", 900}, {"role", "admin"}, {"company_id", kListTenant}}, 0,
                  "recent")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProfileListQuery, company_wide_one_job,
                  Json{{"user_id", 900}, {"role", "admin"}, {"company_id", kListTenant}}, 3,
                  "job_fit")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProfileListQuery, team_leader_one_job,
                  Json{{"user_id", 3}, {"role", "hr_leader"}, {"company_id", kListTenant}}, 3,
                  "job_fit")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProfileListQuery, hr_without_candidates,
                  Json{{"user_id", 999}, {"role", "hr"}, {"company_id", kListTenant}}, 0,
                  "job_fit")
    ->Unit(benchmark::kMillisecond);

}  // namespace
