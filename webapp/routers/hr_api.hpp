// The HR API (remote mode only), under /api:
//
//   GET  /profiles/list                      candidate cards (job_id, limit, sort)
//   GET  /profiles/jobs                      active jobs with profile counts
//   GET  /ops/progress?task=...              progress of a long maintenance run
//   POST /candidates/{data_id}/hr-feedback   HR agrees or not with the AI score
//   GET  /candidates/{data_id}/hr-feedback   that answer
//
// Permissions: product "hr", feature "candidate" (read / update).
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kHrApiPrefix = "/api";

void register_hr_api_routes(http::Router& router);

// A router at kHrApiPrefix with the routes registered.
http::Router hr_api_router();

}  // namespace korvana::webapp
