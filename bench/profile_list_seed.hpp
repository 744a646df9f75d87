// The data set of the profile-card benchmarks: `profiles` profiled
// candidates of one tenant, 10 jobs, 50 owners in 10 teams.
#pragma once
#include <string>

#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::bench {

inline void seed_profile_list(storage::Connection& c, const std::string& tenant, int profiles) {
  namespace hr = domains::hr;
  // Jobs are inserted without an id, while the profiles below refer to jobs 1 to 10; this fits a
  // jobs table that starts out empty.
  for (int j = 1; j <= 10; ++j)
    storage::insert(c, hr::jobs_table(),
                    {{"tenant_id", tenant}, {"title", "岗位" + std::to_string(j)}});
  for (int u = 1; u <= 50; ++u)
    storage::insert(c, storage::team_memberships_table(),
                    {{"tenant_id", tenant}, {"team_id", u % 10 + 1}, {"user_id", u}});
  for (int i = 0; i < profiles; ++i) {
    const std::string id = "c" + std::to_string(i);
    // The team repeats the membership formula above, so a candidate sits in its owner's team: i =
    // 52 gives owner 3 and team 4.
    const int owner = i % 50 + 1;
    storage::insert(c, hr::candidates_table(),
                    {{"tenant_id", tenant},
                     {"data_id", id},
                     {"name", "候选人" + std::to_string(i)},
                     {"owner_user_id", owner},
                     {"team_id", owner % 10 + 1}});
    // 37 shares no factor with 100, so any 100 consecutive candidates get each score from 0 to 99
    // once.
    storage::insert(c, hr::interactions_table(),
                    {{"tenant_id", tenant}, {"data_id", id}, {"ai_score", (i * 37) % 100}});
    // Slots, labels and scores match by position; i = 12 scores 12, 84 and 56.
    const Json radar = {{"slots", {"a", "b", "job_match"}},
                        {"labels", {"技能", "经验", "岗位匹配"}},
                        {"scores", {i % 100, (i * 7) % 100, (i * 13) % 100}}};
    // Since 50 is a multiple of 10, all candidates of one owner, and of one team, share a job:
    // owner 3 and team 4 have only job 3.
    storage::insert(c, hr::candidate_profile_v2_table(),
                    {{"tenant_id", tenant},
                     {"data_id", id},
                     {"job_id", i % 10 + 1},
                     {"signals_json", Json{{"radar_data", radar}}},
                     {"tags", Json::array({"Java", "SQL", "团队"})},
                     {"summary", "五年后端经验"}});
  }
}

}  // namespace korvana::bench
