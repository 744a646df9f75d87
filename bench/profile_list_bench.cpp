// The candidate profile cards over 20,000 profiled candidates of one tenant
// (10 active jobs, 50 owners in 10 teams): one page of 100 for a
// company-wide role and for a team member, visibility applied in SQL.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
constexpr int kProfiles = 20000;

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
      for (int j = 1; j <= 10; ++j)
        storage::insert(c, hr::jobs_table(), {{"tenant_id", kListTenant}, {"title", "岗位" + std::to_string(j)}});
      for (int u = 1; u <= 50; ++u)
        storage::insert(c, storage::team_memberships_table(),
                        {{"tenant_id", kListTenant}, {"team_id", u % 10 + 1}, {"user_id", u}});
      for (int i = 0; i < kProfiles; ++i) {
        const std::string id = "c" + std::to_string(i);
        const int owner = i % 50 + 1;
        storage::insert(c, hr::candidates_table(), {{"tenant_id", kListTenant}, {"data_id", id},
                                                    {"name", "候选人" + std::to_string(i)},
                                                    {"owner_user_id", owner}, {"team_id", owner % 10 + 1}});
        storage::insert(c, hr::interactions_table(),
                        {{"tenant_id", kListTenant}, {"data_id", id}, {"ai_score", (i * 37) % 100}});
        const Json radar = {{"slots", {"a", "b", "job_match"}}, {"labels", {"技能", "经验", "岗位匹配"}},
                            {"scores", {i % 100, (i * 7) % 100, (i * 13) % 100}}};
        storage::insert(c, hr::candidate_profile_v2_table(),
                        {{"tenant_id", kListTenant}, {"data_id", id}, {"job_id", i % 10 + 1},
                         {"signals_json", Json{{"radar_data", radar}}},
                         {"tags", Json::array({"Java", "SQL", "团队"})}, {"summary", "五年后端经验"}});
      }
    });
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
