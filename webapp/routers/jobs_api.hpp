// The jobs router (remote mode), mounted twice: under /api/jobs and under
// /api/hr/jobs, answering identically. Permission hr:job:<action> on every
// route:
//   GET    /                              read    the tenant's jobs (show_all)
//   POST   /                              create  save a job (create or update)
//   GET    /auto-process-settings         read    the viewer's monitoring setting
//   PUT    /auto-process-settings         update
//   POST   /process-candidates            update  one polling pass over chosen jobs
//   POST   /stop-rpa, /resume-rpa         update  the tenant's stop / resume flag
//   POST   /ai-expand, /ai-format-criteria, /ai-eval-criteria,
//          /ai-suggest-salary, /ai-parse-jd,
//          /generate-target-profile       read    AI authoring (LLM, slow)
//   GET    /{job_id}                      read    one job with its supplement profile
//   POST   /{job_id}/duplicate            create
//   DELETE /{job_id}                      delete
//   POST   /{job_id}/publish-to-boss      update  queue "publish_job" (dry_run)
//   POST   /{job_id}/republish-rpa        update  queue "edit_published_job"
//
// Site work is never done here: it is queued as one pending action that the
// owner's desktop client runs. A save mirrors the job to the tenant's Feishu
// bitable (feishu_job_tables.hpp); the mirror never fails a save.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"
#include "src/http/router.hpp"
#include "webapp/routers/jobs_ai_api.hpp"

namespace korvana::webapp {

inline constexpr const char* kJobsPrefix = "/api/jobs";
inline constexpr const char* kHrJobsPrefix = "/api/hr/jobs";

struct JobsApiDeps {
  // Runs the threshold re-sync; a detached thread when empty.
  std::function<void(std::function<void()>)> spawn;
  // Mirrors a saved job to Feishu (previous job or null, current job) and
  // answers the message; the Feishu job-table sync when empty.
  std::function<std::string(const Json& prev, const Json& curr)> feishu_sync;
  // The model calls of the AI authoring routes.
  JobAuthoringDeps ai;
};

// The site's job id inside a job URL ("encryptId", "encryptJobId",
// "partTimeJobId", "jobId" query values, then the "/job_detail/" path part;
// 10 to 64 of letters, digits, "_" and "-"); empty text otherwise.
std::string parse_part_time_job_id(std::string_view url);

// Starts the work-pool re-sync of a tenant after an invitation threshold
// changed and returns at once: every candidate when `job_ids` is empty, else
// the evaluated candidates of those jobs. `spawn` runs the work (a detached
// thread when empty).
void resync_jobs_after_threshold_change(const std::string& tenant_id,
                                        const std::vector<int64_t>& job_ids,
                                        const std::function<void(std::function<void()>)>& spawn = {});

// Queues the job's "publish_job" action in the current tenant and answers
// the publish record {ok, task_id, status, boss_account_id,
// server_account_id, boss_account_owner_user_id, msg[, reused]}; refusals
// are http::HttpException with the route's status and detail.
Json publish_to_boss(int64_t job_id, bool dry_run = false);

// The publishing and RPA-control routes (registered before the job-id
// routes by jobs_router).
void register_job_publish_fixed_routes(http::Router& router);
void register_job_publish_id_routes(http::Router& router);

http::Router jobs_router(std::string prefix, JobsApiDeps deps = {});

}  // namespace korvana::webapp
