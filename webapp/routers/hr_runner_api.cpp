/*
 * Serves the operator side of the HR API: scheduler control and log, deployment facts, sleep
 * prevention and maintenance jobs. The screening and repair jobs answer the request at once and
 * hand a worker to `submit`. That worker goes through one shared frame, which records progress,
 * needs a reachable Chrome and holds the scheduler's single task slot while the page work runs.
 * The resume download instead runs inside its request and returns the result directly. Whatever
 * touches Chrome comes in through the deps, with built-in functions used where a dep is empty.
 */
#include "webapp/routers/hr_runner_api.hpp"

#include <signal.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "src/auth/rbac.hpp"
#include "src/browser/cdp/transport/discovery.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/orphan_merge.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/db.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"
#include "webapp/deploy_guard.hpp"
#include "webapp/maintenance_pages.hpp"
#include "webapp/process.hpp"
#include "webapp/startup_hooks.hpp"

namespace korvana::webapp {
namespace {

using http::Request;
using http::Response;
namespace progress = domains::hr::ops_progress;

auto& runner_api_log() {
  static auto l = core::logger("webapp.routers.hr_runner_api");
  return l;
}

constexpr const char* kScreeningTask = "screening_backfill";
constexpr const char* kRepairTask = "repair_orphans";

// Reads a switch from the environment, ignoring case. With `on_when_listed` true, only the listed
// words turn it on; with false, only the listed words turn it off and any other text leaves it on.
// For example, LOCAL_BROWSER_AVAILABLE=No becomes "no", which is listed, so the result is false,
// while "maybe" is not listed and gives true.
bool runner_api_flag(const char* key, const char* def, bool on_when_listed,
                     std::initializer_list<const char*> words) {
  const std::string v = core::lower(env::get_or(key, def));
  bool listed = false;
  for (const char* w : words) listed = listed || v == w;
  return on_when_listed ? listed : !listed;
}

bool runner_api_local_browser() {
  return runner_api_flag("LOCAL_BROWSER_AVAILABLE", "true", false, {"false", "0", "no", "off"});
}

std::string runner_api_os_name() {
  struct utsname u {};
  // A failed uname call is answered with a fixed name, so callers always get a non-empty system
  // name to compare and show.
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

// sys.platform-style identifier ("linux", "darwin").
std::string runner_api_platform_id() { return core::lower(runner_api_os_name()); }

// Signal 0 delivers nothing and only tests whether the process can be signalled. The test for a
// positive pid must come first, because kill treats 0 and negative numbers as process groups, and
// 0 is also what this code stores when no process is remembered.
bool runner_api_pid_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The maintenance worker frame shared by the screening back-fill and the
// orphan repair: progress record, Chrome check, the task slot, the pages.
void runner_api_worker(const char* task, const std::vector<Json>& rows, const std::string& note,
                       const Json& empty_result, const std::function<Json()>& ensure_chrome,
                       const std::function<Json(const std::vector<Json>&)>& pages) {
  // The record is opened before any check, so that every early exit below has a running record to
  // close with done or fail.
  progress::start(task, static_cast<int64_t>(rows.size()), note);
  // No rows means no need for a browser or for the task slot. The caller's `empty_result` supplies
  // the zero counts in the shape its own job reports.
  if (rows.empty()) {
    progress::done(task, empty_result);
    return;
  }
  // Chrome is checked before the slot is taken, so this failure can return without having to
  // release anything.
  const Json chrome = ensure_chrome();
  if (!json_bool(chrome, "ok")) {
    progress::fail(task, "启动 Chrome 失败: " + json_str(chrome, "msg"));
    return;
  }
  // This is the check that decides. The handlers also look at the current task, but another task
  // may start between their answer and the moment this worker runs, so the slot has to be taken
  // here or the job given up.
  auto ticket = scheduler::try_take_current_task(task);
  if (!ticket) {
    progress::fail(task, "有其他任务在跑: " + scheduler::current_task().value_or(""));
    return;
  }
  // The page functions throw when they cannot reach the page. Catching here turns that into a
  // failed record and lets control fall through to the release below.
  try {
    Json result = pages(rows);
    // The total is set to the number of rows selected, replacing any total the page function
    // counted for itself.
    result["total"] = rows.size();
    progress::done(task, result);
  } catch (const std::exception& e) {
    progress::fail(task, std::string("接管 Chrome 失败: ") + e.what());
  }
  // Reached after success and after a caught failure alike. Without it the slot would stay taken
  // and later jobs would be refused as busy. The progress record is already closed by this point.
  scheduler::release_current_task(*ticket);
}

}  // namespace

// Only probes for a browser and does not launch one. The deployment switch is tested first, so a
// machine declared to have no browser answers without any network call.
Json ensure_cdp_chrome() {
  if (!runner_api_local_browser())
    return {{"ok", false},
            {"msg", "当前部署没有本机 BOSS 浏览器（LOCAL_BROWSER_AVAILABLE=false）"}};
  const std::string cdp = env::get_nonempty("CHROME_CDP_URL", "http://localhost:9222");
  // The probe may take up to three seconds. A thrown error and a status other than 200 lead to the
  // same answer, which names the endpoint that was tried.
  try {
    if (browser::cdp::read_devtools_version(cdp, core::Deadline::after(std::chrono::seconds(3)))
            .status == 200)
      return {{"ok", true}, {"msg", "Chrome CDP 在线"}};
  } catch (const std::exception&) {
    // Reported below.
  }
  return {{"ok", false}, {"msg", "Chrome CDP 未启动（" + cdp + "）"}};
}

// Whether a resume is missing depends on the stored file, not on the database row, so SQL cannot
// apply the limit. The query therefore reads all matching rows and the loop below stops once
// enough are missing. The join compares the tenant as well as `data_id`, so equal ids in two
// tenants are not mixed.
Json backfill_missing_resumes(int64_t job_id, int64_t limit,
                              const std::function<Json(const std::vector<Json>&)>& pages) {
    std::string sql =
        "SELECT i.tenant_id, i.data_id, i.status, i.resume_pdf_path, c.name, c.real_name, c.job "
        "FROM interactions i JOIN candidates c ON c.data_id = i.data_id AND c.tenant_id = "
        "i.tenant_id "
        "WHERE i.status IN ('resume_requested', 'resume_received', 'evaluated', 'screening_sent', "
        "'screening_pass', 'screening_fail', 'replied', 'greeted', 'new')";
    storage::Params params;
    // Zero means no job filter. The id is bound as a parameter, so text and parameter must be
    // added together.
    if (job_id != 0) {
      sql += " AND i.job_id = ?";
      params.push_back(job_id);
    }
    const auto rows =
        storage::db().read([&](storage::Connection& c) { return c.query(sql, params); });
    std::vector<Json> pending;
    for (const Json& r : rows) {
      // The limit counts missing resumes, not rows read. With limit 2 and rows A (stored), B, C
      // and D (missing), A is skipped, B and C are queued, and D ends the loop. A limit of 0 stops
      // at the first row and gives the "nothing to fetch" answer.
      if (static_cast<int64_t>(pending.size()) >= limit) break;
      if (storage::object_storage::resume_exists(json_str(r, "resume_pdf_path"),
                                                 json_str(r, "tenant_id")))
        continue;
      const std::string real = json_str(r, "real_name");
      // Each item carries its own tenant, since the query is not narrowed to one. The real name is
      // preferred, and the listed name stands in when it is empty.
      pending.push_back({{"data_id", r["data_id"]},
                         {"tenant_id", r["tenant_id"]},
                         {"name", real.empty() ? r["name"] : Json(real)},
                         {"job", r["job"]},
                         {"status", r["status"]}});
    }
    if (pending.empty())
      return Json{{"ok", true}, {"msg", "没有需要补拉的候选人"}, {"pending", 0}};
    try {
      // Testing `pages` first matters because calling an empty std::function throws.
      return pages ? pages(pending) : backfill_resumes_on_chrome(pending);
    } catch (const std::exception& e) {
      runner_api_log()->warn("[backfill_resumes] 失败: {}", e.what());
      throw http::HttpException(500, e.what());
    }
}

// Fills in the defaults once, then builds the handlers. They capture the chosen functions by copy,
// because they run long after this call and its `deps` are gone.
void register_hr_runner_routes(http::Router& router, HrRunnerDeps deps) {
  auto ensure_chrome =
      deps.ensure_chrome ? deps.ensure_chrome : std::function<Json()>(ensure_cdp_chrome);
  using PagesFn = std::function<Json(const std::vector<Json>&)>;
  auto screening_pages =
      deps.screening_pages ? deps.screening_pages : PagesFn(screening_backfill_on_chrome);
  auto repair_pages = deps.repair_pages ? deps.repair_pages : PagesFn(repair_orphans_on_chrome);
  auto resume_pages = deps.resume_pages ? deps.resume_pages : PagesFn(backfill_resumes_on_chrome);
  auto submit = deps.submit ? deps.submit : [](std::function<void()> fn) {
    scheduler::run_async([fn = std::move(fn)](const core::CancelToken&) { fn(); });
  };

  // This route has no role guard below, so the handler itself demands a signed-in user of any
  // role.
  auto status = [](Request& req) {
    if (!auth::viewer_user_id(req.context().current_user)) throw http::HttpException(401, "未登录");
    return Response::json(scheduler::status());
  };

  auto screening = [=](Request&) {
    // These two checks give the operator a quick, specific refusal. They reserve nothing; the
    // worker takes the slot itself.
    if (progress::is_running(kScreeningTask))
      return Response::json({{"ok", false}, {"msg", "回填任务已在跑"}});
    if (auto busy = scheduler::current_task())
      return Response::json({{"ok", false}, {"msg", "有其他任务在跑: " + *busy + "，先停掉"}});
    try {
      // The rows are selected inside the worker, so the request does not wait for the query. The
      // catch below is for a failure to submit.
      submit([=] {
        const auto rows = storage::select(domains::hr::interactions_table(),
                                          storage::Where().not_null("screening_questions_text"));
        runner_api_worker(kScreeningTask, rows, "扫对话·抽答案·只读不发",
                          {{"updated", 0}, {"skipped", 0}, {"failed", 0}, {"total", 0}},
                          ensure_chrome, screening_pages);
      });
    } catch (const std::exception& e) {
      return Response::json({{"ok", false}, {"msg", std::string("启动失败: ") + e.what()}});
    }
    return Response::json({{"ok", true}, {"task", kScreeningTask}, {"msg", "回填任务已启动"}});
  };

  auto repair = [=](Request&) {
    if (progress::is_running(kRepairTask))
      return Response::json({{"ok", false}, {"msg", "修复任务已在跑"}});
    if (auto busy = scheduler::current_task())
      return Response::json({{"ok", false}, {"msg", "有其他任务在跑: " + *busy}});
    try {
      // An orphan is an interaction with no candidate of the same `data_id` in the same tenant.
      // Ids starting with "mail:" are excluded from this job.
      submit([=] {
        const auto rows = storage::db().read([](storage::Connection& c) {
          return c.query(
              "SELECT i.tenant_id, i.data_id FROM interactions i WHERE i.data_id NOT LIKE 'mail:%' "
              "AND NOT EXISTS (SELECT 1 FROM candidates c WHERE c.data_id = i.data_id "
              "AND c.tenant_id = i.tenant_id)");
        });
        runner_api_worker(kRepairTask, rows, "打开卡片·抽姓名·回写 DB",
                          {{"total", 0}, {"repaired", 0}, {"skipped", 0}}, ensure_chrome,
                          repair_pages);
      });
    } catch (const std::exception& e) {
      return Response::json({{"ok", false}, {"msg", std::string("启动失败: ") + e.what()}});
    }
    return Response::json({{"ok", true}, {"task", kRepairTask}, {"msg", "修复任务已启动"}});
  };

  auto merge = [](Request&) { return Response::json(domains::hr::mail::merge_mail_orphans()); };
  auto run_refused = [](Request&) -> Response {
    throw http::HttpException(503, local_deployment_detail());
  };
  auto start = [](Request&) { return Response::json(scheduler::start_scheduler()); };
  auto stop = [](Request&) { return Response::json(scheduler::stop_scheduler()); };

  auto system_info = [](Request&) {
    const bool local_browser = runner_api_local_browser();
    const bool auto_scheduler =
        runner_api_flag("AUTO_START_SCHEDULER", "false", true, {"true", "1", "yes", "on"});
    // Both conditions must hold. AUTO_START_SCHEDULER=1 with LOCAL_BROWSER_AVAILABLE=off counts as
    // remote, while the same scheduler setting on a machine with a browser counts as local.
    const bool remote = auto_scheduler && !local_browser;
    return Response::json({{"local_browser_available", local_browser},
                           {"is_remote_deploy", remote},
                           {"platform", runner_api_os_name()},
                           {"deploy_label", remote ? "服务器（kelm）" : "本机"}});
  };

  // The remembered pid is tested on each request, so a process that has since exited is reported
  // as not running, with a null pid.
  auto sleep_status = [](Request&) {
    const int pid = caffeinate_pid();
    const bool running = runner_api_pid_alive(pid);
    return Response::json({{"platform", runner_api_platform_id()},
                           {"supported", runner_api_platform_id() == "darwin"},
                           {"running", running},
                           {"pid", running ? Json(pid) : Json()}});
  };
  auto sleep_enable = [](Request&) {
    if (runner_api_platform_id() != "darwin")
      return Response::json({{"ok", false}, {"msg", "仅支持 macOS"}});
    // Enabling twice is harmless: while the remembered process lives, its pid is returned and no
    // second one is started.
    if (runner_api_pid_alive(caffeinate_pid()))
      return Response::json({{"ok", true}, {"msg", "已在运行"}, {"pid", caffeinate_pid()}});
    pid_t pid = 0;
    SpawnOptions o;
    o.search_path = true;
    o.quiet = true;
    // The flags ask macOS to keep both the display and the system from idle sleep. The error text
    // is built from the returned code, not from errno.
    if (int err = spawn_process({"caffeinate", "-di"}, o, pid); err != 0)
      return Response::json(
          {{"ok", false}, {"msg", std::string("启动失败：") + std::strerror(err)}});
    // Remembering the pid is what lets the status and disable handlers find this process later.
    set_caffeinate_pid(static_cast<int>(pid));
    return Response::json({{"ok", true}, {"msg", "防休眠已启动"}, {"pid", static_cast<int>(pid)}});
  };
  auto sleep_disable = [](Request&) {
    // Nothing running counts as success. The pid is cleared only after the signal was sent, so a
    // failed attempt leaves it in place for another try.
    const int pid = caffeinate_pid();
    if (!runner_api_pid_alive(pid)) return Response::json({{"ok", true}, {"msg", "未在运行"}});
    if (::kill(pid, SIGTERM) != 0)
      return Response::json(
          {{"ok", false}, {"msg", std::string("关闭失败：") + std::strerror(errno)}});
    set_caffeinate_pid(0);
    return Response::json({{"ok", true}, {"msg", "防休眠已关闭"}});
  };

  auto backfill_resumes = [=](Request& req) {
    const int64_t job_id = req.query_int("job_id", 0);
    const int64_t limit = req.query_int("limit", 50);
    // Zero is allowed and simply selects nothing; only negative limits are refused.
    if (limit < 0)
      throw http::validation_error({"query", "limit"},
                                   "ensure this value is greater than or equal to 0",
                                   "value_error.number.not_ge");
    return Response::json(backfill_missing_resumes(job_id, limit, resume_pages));
  };

  auto logs = [](Request& req) {
    const long long after = req.query_int("after", 0);
    const auto total = static_cast<long long>(scheduler::log_total());
    // A negative `after` counts back from the end. With 120 lines logged, -50 starts at 70, and
    // -500 gives -380, which is raised to 0 so that the cast to size_t cannot wrap to a huge
    // number.
    const long long from = after < 0 ? std::max(0LL, total + after) : after;
    return Response::json(
        {{"items", scheduler::logs(static_cast<size_t>(from))}, {"total", total}});
  };

  auto super_admin = auth::require_role(auth::SUPER_ADMIN_ROLES);
  // clang-format off
  router.get( "/status",                           status);
  // The screening and repair routes only start a worker, whereas the two maintenance routes marked
  // slow do all their work before answering.
  router.post("/screening/backfill",               screening).guard(super_admin);
  router.post("/interactions/merge-mail-orphans",  merge).guard(super_admin).slow();
  router.post("/candidates/repair-orphans",        repair).guard(super_admin);
  // The three run routes carry no role guard; their shared handler does nothing but throw the 503.
  router.post("/run/boss-once",                    run_refused);
  router.post("/run/mail-once",                    run_refused);
  router.post("/run/stop",                         run_refused);
  router.post("/scheduler/start",                  start).guard(super_admin);
  router.post("/scheduler/stop",                   stop).guard(super_admin);
  router.get( "/system/info",                      system_info);
  router.get( "/system/prevent-sleep",             sleep_status);
  router.post("/system/prevent-sleep/enable",      sleep_enable).guard(super_admin);
  router.post("/system/prevent-sleep/disable",     sleep_disable).guard(super_admin);
  router.post("/admin/backfill-resumes",           backfill_resumes).guard(super_admin).slow();
  router.get( "/logs",                             logs).guard(super_admin);
  // clang-format on
}

}  // namespace korvana::webapp
