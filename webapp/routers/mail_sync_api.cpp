#include "webapp/routers/mail_sync_api.hpp"

#include <thread>

#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"
#include "src/http/validate.hpp"
#include "src/storage/object_storage/resume_object.hpp"
#include "src/taskqueue/task_queue.hpp"

namespace korvana::webapp {
namespace {

namespace mr = domains::hr::mail;

std::shared_ptr<spdlog::logger> mail_sync_api_log() { return core::logger("webapp.mail_sync_api"); }

// The first 12 hexadecimal characters of a random UUID.
std::string mail_sync_api_task_id() {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(core::random_bits()));
  return std::string(buf, 12);
}

http::Response mail_sync_api_start(const MailSyncApiOptions& options, http::Request& req) {
  const Json& viewer = req.context().current_user;
  if (!viewer.is_object() || viewer.empty()) throw http::HttpException(401, "未登录");
  Json body = http::validated_body(
      req, {http::Field::integer("priority_job_id").optional().allow_null().min(1)});
  std::optional<int64_t> priority;
  if (body["priority_job_id"].is_number_integer())
    priority = body["priority_job_id"].get<int64_t>();
  std::string tenant = context::current_tenant();
  if (tenant.empty()) tenant = "default";
  std::string task_id = mail_sync_api_task_id();
  mail_sync_api_log()->info("[mail_sync] task {} started by user {} (tenant {}, priority job {})",
                            task_id, viewer.value("user_id", Json()).dump(), tenant,
                            priority ? std::to_string(*priority) : "-");
  mr::MailSyncDeps deps = options.deps ? options.deps() : server_mail_sync_deps();
  auto task = [tenant, task_id, priority, deps = std::move(deps)] {
    try {
      mr::run_mail_sync(tenant, task_id, priority, deps);
    } catch (const std::exception& e) {
      mail_sync_api_log()->error("[mail_sync] task {} failed: {}", task_id, e.what());
    }
  };
  if (options.start) {
    options.start(std::move(task));
  } else {
    context::spawn(std::move(task)).detach();
  }
  return http::Response::json({{"ok", true},
                               {"task_id", task_id},
                               {"msg", "邮箱同步已开始（约 1-2 分钟），完成后页面会自动通知"}});
}

}  // namespace

mr::MailSyncDeps server_mail_sync_deps() {
  mr::MailSyncDeps deps = mr::default_mail_sync_deps();
  deps.store_file = [](const std::string& path, const std::string& data_id) {
    return storage::object_storage::persist_resume_pdf(path, data_id);
  };
  deps.queue_profile = [](const std::string& data_id) {
    domains::hr::evaluation::trigger(
        data_id, [](std::string_view channel, std::string type, Json payload) {
          return taskqueue::task_queue().enqueue(channel, std::move(type), std::move(payload));
        });
  };
  deps.publish = [](const std::string& tenant, const Json& event) {
    events::publish(tenant, event);
  };
  return deps;
}

void register_mail_sync_routes(http::Router& router, MailSyncApiOptions options) {
  auto opts = std::make_shared<MailSyncApiOptions>(std::move(options));
  const auto cand_update = auth::require_feature("hr", "candidate", "update");
  // clang-format off
  router.post("/sync-from-mail", [opts](http::Request& req) { return mail_sync_api_start(*opts, req); }).guard(cand_update);
  // clang-format on
}

http::Router mail_sync_router(MailSyncApiOptions options) {
  http::Router router(kMailSyncPrefix);
  register_mail_sync_routes(router, std::move(options));
  return router;
}

}  // namespace korvana::webapp
