// The candidate work pool (`candidate_work_pool`): one row per candidate of
// a tenant that the automation has found, with its stage, next action and
// attempt counts. Rows as stored (read forms).
//
//   repo::add_discovered_to_pool("c1", 12, "张三");
//   auto row = repo::get_pool_row("c1");
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::domains::hr::repo {

std::optional<Json> get_pool_row(std::string_view data_id, std::string_view tenant_id = {});

// Adds the candidate to the pool at stage "discovered" (discovered, queued,
// created and updated now) unless the tenant's pool already holds it, in
// one transaction. True when a row was added.
bool add_discovered_to_pool(std::string_view data_id, std::optional<int64_t> job_id,
                            const Json& candidate_name, std::string_view tenant_id = {});

// The tenant's pool rows of these jobs whose candidate passes `visible` (a
// condition over the `candidates` columns, LEFT JOINed: null columns for a
// row without a candidate; an empty condition passes all), each with the
// candidate's via_active_sourcing as `cand_via_active_sourcing`.
std::vector<Json> visible_pool_rows(const std::vector<int64_t>& job_ids,
                                    const auth::SqlCondition& visible,
                                    std::string_view tenant_id = {});

// Writes `fields` on the candidate's pool row; false when there is none.
bool update_pool_row(std::string_view data_id, const Json& fields, std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
