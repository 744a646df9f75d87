// The performance dashboard under /api/dashboard (remote mode): the live
// state of this process and readings over the action trace files, limited
// to the viewer's company (every company for "super_admin").
//   GET /live                 current step, scheduler, task queue, phase
//   GET /timings              step timing percentiles per action (hours=1)
//   GET /candidates           candidates seen (hours=6, limit=30)
//   GET /candidate/{name}     one candidate's timeline (hours=24)
//   GET /summary              counts and the actions breakdown (hours=24)
#pragma once
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kDashboardPrefix = "/api/dashboard";

http::Router dashboard_router();

}  // namespace korvana::webapp
