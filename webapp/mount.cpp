/*
 * Keeps the web shell's routers as one static table and mounts them onto an http::App. Each row
 * pairs a label with a callable, and no router is built until mount_routers calls it, so rows
 * skipped in local mode cost nothing. mount_routers walks the rows by position, filters them by
 * mode and collects the names of those it ran. The last row hands over to the product registry,
 * whose std::exception failures end as a printed line instead of stopping the walk.
 */
#include "webapp/mount.hpp"

#include "src/auth/product_host.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/context/tenant.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/feishu/exam_feishu.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "webapp/routers/action_queue_api.hpp"
#include "webapp/routers/ai_proxy_api.hpp"
#include "webapp/routers/auth_api.hpp"
#include "webapp/routers/boss_account_api.hpp"
#include "webapp/routers/client_update_api.hpp"
#include "webapp/routers/agent_api.hpp"
#include "webapp/routers/auto_invite_api.hpp"
#include "webapp/routers/config_api.hpp"
#include "webapp/routers/dashboard_api.hpp"
#include "webapp/routers/events_api.hpp"
#include "webapp/routers/exam_api.hpp"
#include "webapp/routers/hr_api.hpp"
#include "webapp/routers/action_api.hpp"
#include "webapp/routers/local_console_api.hpp"
#include "webapp/routers/interview_asr_api.hpp"
#include "webapp/routers/jobs_api.hpp"
#include "webapp/routers/mail_sync_api.hpp"
#include "webapp/routers/me_api.hpp"
#include "webapp/routers/metrics_api.hpp"
#include "webapp/routers/promotion_api.hpp"
#include "webapp/routers/resume_library_api.hpp"
#include "webapp/routers/sync_api.hpp"
#include "webapp/routers/voiceprint_api.hpp"

namespace korvana::webapp {
namespace {

// A router that lies outside this program: mounted, with no routes.
std::function<void(http::App&)> empty_router(std::string prefix) {
  // The prefix is captured by value because the function runs long after this call has returned.
  // Since the row does have a mount function, its module name is still reported as mounted
  // although it serves no routes.
  return [prefix](http::App& app) { app.mount(http::Router(prefix)); };
}

// Each registered product's routers; a failure does not stop start-up.
void mount_product_routers(http::App& app) {
  // A std::exception ends inside this function, so mount_routers sees a normal return and lists
  // "product routers" as mounted either way. The text printed here is then the only sign of the
  // failure.
  try {
    Json mounted(auth::register_all_product_routers(app));
    core::print_line("[product-routers] ✓ 各 product web router 挂载: " + dump_python(mounted));
  } catch (const std::exception& e) {
    core::print_line(std::string("[product-routers] 挂载失败（不致命）: ") + e.what());
  }
}

// Readable values for MountRow::remote_only: false puts a row in both modes, true leaves it out of
// local mode.
constexpr bool kBoth = false;
constexpr bool kRemote = true;

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid, also as the default argument of mount_routers. Position decides the mounting order;
// the order and prefix columns are not read by the loop, so changing a number there moves nothing.
// jobs_router stands in two rows, 10 and 11, once for each prefix it is given.
const std::vector<MountRow>& mount_table() {
  static const std::vector<MountRow> rows = {
      {1, "sync_api", kSyncPrefix, kBoth, [](http::App& app) {
         SyncApiOptions options;
         // A pushed resume starts the profiling on the "ai" channel, in the
         // pushing client's company.
         options.profile_trigger = [](const std::string& tenant, const std::string& data_id) {
           // A named local, so the tenant scope is open before the trigger starts and lasts until
           // it has returned. An unnamed temporary would end at once, and the trigger would run
           // outside the pushing client's company.
           context::TenantScope scope(tenant);
           return domains::hr::evaluation::trigger(
               data_id, [](std::string_view channel, std::string type, Json payload) {
                 // The trigger picks the channel and builds the payload; this callback only passes
                 // them to the shared task queue and hands the result of enqueue back.
                 return taskqueue::task_queue().enqueue(channel, std::move(type),
                                                        std::move(payload));
               });
         };
         // The options are moved away here, so they must be complete by this point. Both sync
         // routers belong to one row and are reported under the single name "sync_api".
         app.mount(sync_router(std::move(options)));
         app.mount(sync_public_router());
       }},
      {2, "events_api.sync_event_router", kSyncEventPrefix, kBoth,
       [](http::App& app) { app.mount(sync_event_router()); }},
      {3, "action_queue_api", kActionQueuePrefix, kBoth,
       [](http::App& app) { app.mount(action_queue_router()); }},
      {4, "local_console_api", kLocalConsolePrefix, kBoth,
       [](http::App& app) { app.mount(local_console_router()); }},
      {5, "auth_api", kAuthPrefix, kBoth, [](http::App& app) { app.mount(auth_router()); }},
      {6, "boss_account_api.sync_router", kBossAccountSyncPrefix, kBoth,
       [](http::App& app) { app.mount(boss_account_sync_router()); }},
      {7, "client_update_api", kClientBundlePrefix, kBoth,
       [](http::App& app) { app.mount(client_update_router()); }},
      {8, "sprint15_metrics_api", kMetricsPrefix, kBoth,
       [](http::App& app) { app.mount(metrics_router()); }},
      {9, "api", kHrApiPrefix, kRemote, [](http::App& app) { app.mount(hr_api_router()); }},
      {10, "jobs_api", kJobsPrefix, kRemote,
       [](http::App& app) { app.mount(jobs_router(kJobsPrefix)); }},
      {11, "jobs_api (under /api/hr)", kHrJobsPrefix, kRemote,
       [](http::App& app) { app.mount(jobs_router(kHrJobsPrefix)); }},
      {12, "exam_api", kExamPrefix, kRemote, [](http::App& app) {
         // The follow-ups and the Feishu source are filled in before the dependencies are moved
         // into the exam router. The page router takes none of them.
         ExamApiDeps deps;
         deps.public_deps.follow_ups = exam_follow_ups();
         deps.public_deps.feishu = domains::hr::feishu::exam_feishu_resumes();
         app.mount(exam_router(std::move(deps)));
         app.mount(exam_page_router());
       }},
      {13, "config_api", kConfigPrefix, kRemote,
       [](http::App& app) { app.mount(config_router()); }},
      // Served in both modes: its own guard answers 503 outside local mode
      // and refuses callers from other computers.
      {14, "action_api", kActionApiPrefix, kBoth, [](http::App& app) { app.mount(action_api_router()); }},
      {15, "dashboard_api", kDashboardPrefix, kRemote,
       [](http::App& app) { app.mount(dashboard_router()); }},
      {16, "eval_api", "/api/eval", kRemote, empty_router("/api/eval")},
      {17, "co_api", "/api/co", kRemote, empty_router("/api/co")},
      {18, "admin_api", "/api/admin", kRemote, empty_router("/api/admin")},
      {19, "me_api", "/api/me", kRemote, [](http::App& app) { app.mount(me_router()); }},
      {20, "ai_proxy_api", kAiProxyPrefix, kRemote,
       [](http::App& app) { app.mount(ai_proxy_router()); }},
      {21, "agent_api", kAgentApiPrefix, kRemote,
       [](http::App& app) { app.mount(agent_router()); }},
      {22, "events_api.events_router", kEventsPrefix, kRemote,
       [](http::App& app) { app.mount(events_router()); }},
      {23, "auto_invite_api", kAutoInvitePrefix, kRemote,
       [](http::App& app) { app.mount(auto_invite_router(dialogue_auto_invite_engine())); }},
      {24, "mail_sync_api", kMailSyncPrefix, kRemote,
       [](http::App& app) { app.mount(mail_sync_router()); }},
      {25, "resume_library_api", kResumeLibraryPrefix, kRemote,
       [](http::App& app) { app.mount(resume_library_router()); }},
      {26, "promotion_api", kPromotionPrefix, kRemote,
       [](http::App& app) { app.mount(promotion_router()); }},
      {27, "boss_account_api.admin_router", kBossAccountAdminPrefix, kRemote,
       [](http::App& app) { app.mount(boss_account_admin_router()); }},
      {28, "interview_asr_api", kInterviewAsrPrefix, kRemote,
       [](http::App& app) { app.mount(interview_asr_router()); }},
      {29, "voiceprint_api", kVoiceprintPrefix, kRemote,
       [](http::App& app) { app.mount(voiceprint_router()); }},
      // Each registered product's routers; prints
      // "[product-routers] ✓ 各 product web router 挂载: {product: count}".
      {30, "product routers", "", kRemote, mount_product_routers},
  };
  return rows;
}

// With the default table, local mode mounts nine rows (1 to 8 and 14) and remote mode all 30. The
// result keeps the order of the rows.
std::vector<std::string> mount_routers(http::App& app, bool remote,
                                       const std::vector<MountRow>& rows) {
  std::vector<std::string> mounted;
  for (const MountRow& row : rows) {
    if (row.remote_only && !remote) continue;
    // Calling an empty std::function would throw std::bad_function_call.
    if (!row.mount) continue;
    // An exception from a mount function is not caught here: it ends the walk and leaves the later
    // rows unmounted. The name is added only after the call has returned.
    row.mount(app);
    mounted.push_back(row.module);
  }
  if (!remote) {
    core::print_line("[server] DEPLOY_MODE=local — 业务 API router 已禁用（请去服务器 web 操作）");
  }
  return mounted;
}

}  // namespace korvana::webapp
