// The performance dashboard under /api/dashboard (remote mode): the live
// state of this process and readings over the action trace files, limited
// to the viewer's company (every company for "super_admin").
//   GET /live                 current step, scheduler, task queue, phase
//   GET /timings              step timing percentiles per action (hours=1)
//   GET /candidates           candidates seen (hours=6, limit=30)
//   GET /candidate/{name}     one candidate's timeline (hours=24)
//   GET /summary              counts and the actions breakdown (hours=24)
// The workbench's work queue (dashboard_work_queue_api.cpp):
//   GET /work-queue?limit=50                 stages, funnel, alerts, coming interviews
//   GET /screened-candidates?date=           profiles finished on a China day
//   GET /interview-schedule?start=&end=      interviews grouped by exam session
// The workbench's automation switches (dashboard_switch_api.cpp):
//   GET|POST /auto-mode       full-auto mode of the signed-in user (hr:job:read / update)
//   GET|POST /active-greeting proactive outreach of a job's owner (job_id)
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "src/core/json.hpp"

#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kDashboardPrefix = "/api/dashboard";

struct DashboardSwitchDeps {
  // Runs the threshold re-sync after the default threshold changed; a
  // detached thread when empty.
  std::function<void(std::function<void()>)> spawn;
};

// Full-auto mode and proactive outreach. Job ids in a body are kept only
// when they name a job of the current tenant (one the caller owns, for a
// non-administrator).
void register_dashboard_switch_routes(http::Router& router, DashboardSwitchDeps deps = {});

// The work queue, the screened candidates and the interview schedule.
void register_dashboard_work_queue_routes(http::Router& router);
// The work queue of `viewer` in `tenant`, cut to `limit` items:
// {funnel, upcoming_interviews, upcoming_sessions, items, system_alerts}.
// Of a work-queue page's candidates, those to build an item for, by stage
// key (empty: all).
using WorkQueueTake = std::function<bool(const std::string& stage)>;
Json build_work_queue(const Json& viewer, const std::string& tenant, size_t limit,
                      const WorkQueueTake& take = {});
// The work the work-queue builds have done in this process so far:
// candidates classified, candidates kept for the order (at most as many as
// the page reaches), items built, and rows read by key for the items.
struct WorkQueueWork {
  uint64_t classified = 0;
  uint64_t kept = 0;
  uint64_t items_built = 0;
  uint64_t rows_by_key = 0;
};
WorkQueueWork work_queue_work();
// The number of profiles finished today (China day) the viewer may see.
size_t count_screened_today(const Json& viewer, const std::string& tenant);
// The overview and the activity banner (dashboard_overview_api.cpp).
void register_dashboard_overview_routes(http::Router& router);
// The work-pool monitor and the manual full mirror, under the HR API
// (/work-pool/dashboard, /work-pool/backfill).
void register_work_pool_routes(http::Router& router);

http::Router dashboard_router(DashboardSwitchDeps deps = {});

}  // namespace korvana::webapp
