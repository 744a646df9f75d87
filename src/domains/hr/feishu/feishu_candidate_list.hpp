// The older candidate list of the HR web application, read from the bound
// Feishu bitable (one page of up to 200 records of the selected job's table,
// else of the default candidate table). The bitable is shared by every
// company: only records of the caller's company that the viewer may see are
// listed (by "BOSS_DATA_ID", and the "租户" mark the candidate sync writes).
//
// Never throws: every failure is {items: [], msg}. Blocking (two Feishu
// calls at most).
//
//   Json page = feishu_candidate_list(viewer, "acme", std::nullopt);  // {items, total}
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

Json feishu_candidate_list(const Json& viewer, const std::string& tenant_id,
                           std::optional<int64_t> job_id);

}  // namespace korvana::domains::hr::feishu
