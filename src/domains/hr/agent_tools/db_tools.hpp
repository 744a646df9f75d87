// The HR agent's query tools (`db.*`): read-only looks at the server's own
// database within the run's tenant. Each names its candidate by `data_id`
// (the data_id rule of tool_context.hpp); a candidate of another tenant, or
// in an ad-hoc run one its starter may not see, reads as missing.
//
//   db.get_candidate     the candidate row
//   db.get_interaction   the pipeline record (status, resume, scores, times)
//   db.get_pool_row      the work-pool row (stage, next action, block)
//   db.get_job_detail    a job of the tenant (the call's, else the run's or
//                        the candidate's)
#pragma once
#include <vector>

#include "src/auth/product_spec.hpp"

namespace korvana::domains::hr::agent_tools {

std::vector<auth::ToolFactory> db_tool_factories();

}  // namespace korvana::domains::hr::agent_tools
