// The HR API's operator routes (remote mode, under /api): the scheduler's
// status, start and stop and its log ring, what this deployment can do,
// macOS sleep prevention, and the maintenance jobs.
//
//   GET  /status                          runner status record
//   POST /screening/backfill              screening answers from the chats (worker)
//   POST /interactions/merge-mail-orphans mail rows into their site candidate
//   POST /candidates/repair-orphans       candidate rows for orphan interactions (worker)
//   POST /run/boss-once, /run/mail-once, /run/stop    503 (site browser only on the client)
//   POST /scheduler/start, /scheduler/stop
//   GET  /system/info
//   GET  /system/prevent-sleep, POST /system/prevent-sleep/enable|disable
//   POST /admin/backfill-resumes          download missing resumes (job_id, limit)
//   GET  /logs?after=N
//
// The site-reading jobs need a Chrome with a DevTools endpoint on this
// machine; the cloud server has none unless LOCAL_BROWSER_AVAILABLE says so.
#pragma once
#include <functional>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

struct HrRunnerDeps {
  // {ok, msg}: a Chrome with a DevTools endpoint is ready on this machine.
  std::function<Json()> ensure_chrome;
  // The chat-page part of the screening back-fill and of the orphan repair
  // (given the selected rows, answers the result counts); they throw when
  // the page cannot be reached.
  std::function<Json(const std::vector<Json>& rows)> screening_pages;
  std::function<Json(const std::vector<Json>& rows)> repair_pages;
  // The resume download over the pending items; throws when Chrome cannot
  // be attached or the chat page cannot be reached.
  std::function<Json(const std::vector<Json>& pending)> resume_pages;
  // Runs a worker on the scheduler's loop; scheduler::run_async when empty.
  std::function<void(std::function<void()>)> submit;
};

void register_hr_runner_routes(http::Router& router, HrRunnerDeps deps = {});

// Downloads the missing resume PDFs of up to `limit` candidates (of job
// `job_id`, 0: every job) through `pages` (default: this computer's
// Chrome): the record of the download, or {ok, msg, pending 0} when none is
// missing. A failure of the download throws HttpException 500.
Json backfill_missing_resumes(int64_t job_id, int64_t limit,
                              const std::function<Json(const std::vector<Json>&)>& pages = {});

// {ok, msg}: false with the reason when this deployment has no site browser
// (LOCAL_BROWSER_AVAILABLE off) or the DevTools endpoint does not answer.
Json ensure_cdp_chrome();

}  // namespace korvana::webapp
