#include "webapp/routers/action_queue_api.hpp"

#include "src/browser/rpa/site_origin.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/domains/hr/services/action_queue.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {
namespace {

namespace queue_svc = domains::hr::services;
using http::Field;
using http::HttpException;
using http::Request;
using http::Response;

// Widths of pending_action columns (data_id has none declared: 512 here, as
// on the sync routes, so every id a client pushed can be queued).
constexpr size_t kQueueDataIdWidth = 512;
// The names shown with a dispatched action.
constexpr size_t kQueueNameWidth = 128;
constexpr size_t kQueueTypeWidth = 32;
constexpr size_t kQueueRequesterWidth = 64;
constexpr size_t kQueueKeyWidth = 64;
constexpr size_t kQueueTextWidth = 2048;
// A chat message's text (the payload's "text" the client sends).
constexpr size_t kQueueMessageMax = 1000;
// The payload keys that carry a message to type.
constexpr const char* kQueueMessageKeys[] = {"text",    "message", "greeting_text",
                                             "reply_text", "content", "note"};
constexpr size_t kQueuePayloadMaxBytes = 16 * 1024;

// The signed-in person; agent tokens are clients, not HR users.
queue_svc::QueueViewer action_queue_viewer(const Request& req) {
  const Json& user = req.context().current_user;
  if (!user.is_object()) throw HttpException(401, "未登录");
  auto agent = user.find("agent_token_id");
  if (agent != user.end() && !agent->is_null())
    throw HttpException(403, "设备令牌不能调用动作队列的 HR 接口");
  queue_svc::QueueViewer viewer;
  viewer.user = user;
  viewer.tenant = json_str(user, "company_id");
  if (viewer.tenant.empty()) viewer.tenant = req.context().current_company_id;
  return viewer;
}

queue_svc::QueueCaller action_queue_client(const Request& req) {
  return queue_svc::queue_caller(req.context().current_user, req.header("X-Sync-Token"));
}

// A message the client will type into the chat holds at most
// kQueueMessageMax characters, whichever key carries it; the payload as a
// whole (its compact JSON) at most kQueuePayloadMaxBytes. The pages send a
// message or an invitation's few fields, far below either.
void action_queue_check_payload_bounds(const Json& payload) {
  for (const char* key : kQueueMessageKeys) {
    const Json& text = payload.value(key, Json());
    if (text.is_string() && core::utf8_length(text.get_ref<const std::string&>()) > kQueueMessageMax)
      throw http::validation_error({"body", "payload", key},
                                   "ensure this value has at most 1000 characters",
                                   "value_error.any_str.max_length");
  }
  if (dump_http(payload).size() > kQueuePayloadMaxBytes)
    throw http::validation_error({"body", "payload"},
                                 "ensure the payload has at most 16384 bytes",
                                 "value_error.any_str.max_length");
}

const http::Schema& action_queue_enqueue_schema() {
  static const http::Schema schema = {
      Field::text("data_id").max_len(kQueueDataIdWidth),
      Field::text("action_type").max_len(kQueueTypeWidth),
      Field::object("payload").optional(Json::object()),
      Field::text("requested_by").optional("").max_len(kQueueRequesterWidth),
      Field::text("idempotency_key").optional().allow_null().max_len(kQueueKeyWidth)};
  return schema;
}

const http::Schema& action_queue_dispatch_schema() {
  static const http::Schema schema = {
      Field::text("data_id").max_len(kQueueDataIdWidth),
      Field::text("requested_by").optional("").max_len(kQueueRequesterWidth),
      Field::integer("priority").optional(0),
      Field::text("candidate_name").optional().allow_null().max_len(kQueueNameWidth),
      Field::text("job_title").optional().allow_null().max_len(kQueueNameWidth),
      Field::integer("boss_account_owner_user_id").optional().allow_null()};
  return schema;
}

const http::Schema& action_queue_result_schema() {
  static const http::Schema schema = {
      Field::boolean("success"),
      Field::text("error").optional().allow_null().max_len(kQueueTextWidth),
      Field::text("screenshot_url").optional().allow_null().max_len(kQueueTextWidth),
      Field::object("details").optional(Json::object()),
      Field::text("boss_job_url").optional().allow_null().max_len(kQueueTextWidth),
      Field::text("boss_part_time_job_id").optional().allow_null().max_len(kQueueKeyWidth),
      Field::boolean("needs_payment").optional(false),
      Field::boolean("dry_run").optional(false),
      Field::list("errors").optional(Json::array()).max_len(200)};
  return schema;
}

// True when `url` (absolute, or scheme-relative) points at the recruiting
// site: its host is the site's domain or below it.
bool action_queue_on_site(const std::string& url) {
  if (url.find("//") == std::string::npos)
    return true;  // a relative path stays on the page's origin
  auto u = core::parse_url(url);
  if (!u) return false;
  const std::string host = core::lower(u->bracketed_host());
  const std::string domain = core::lower(browser::site_domain());
  if (host == domain) return true;
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
}

// Every text of a browser.* payload that names an address must stay on the
// recruiting site.
void action_queue_check_targets(const Json& value) {
  if (value.is_object() || value.is_array()) {
    for (const Json& v : value) action_queue_check_targets(v);
    return;
  }
  if (!value.is_string()) return;
  std::string text = core::lower(core::trim(value.get<std::string>()));
  bool address = text.rfind("http:", 0) == 0 || text.rfind("https:", 0) == 0 ||
                 text.rfind("//", 0) == 0 || text.rfind("javascript:", 0) == 0 ||
                 text.rfind("file:", 0) == 0 || text.rfind("data:", 0) == 0;
  if (!address) return;
  if (text.rfind("http", 0) == 0 || text.rfind("//", 0) == 0) {
    if (action_queue_on_site(text)) return;
  }
  throw HttpException(400, "browser.* 导航目标必须在招聘站点内: " +
                               core::utf8_prefix(value.get<std::string>(), 200));
}

}  // namespace

http::Router action_queue_router() {
  http::Router router(kActionQueuePrefix);
  // method  path                handler
  // POST    /enqueue            HR: store one action
  // POST    /dispatch-one       HR: process one candidate now
  // GET     /status/{data_id}   HR: the candidate's actions
  // GET     /pending            client: sweep and list
  // POST    /{id}/claim         client: claim
  // POST    /{id}/result        client: outcome (calls the completion hook)
  router.post("/enqueue", [](Request& req) {
    auto viewer = action_queue_viewer(req);
    Json body = http::validated_body(req, action_queue_enqueue_schema());
    action_queue_check_payload_bounds(body["payload"]);
    if (json_str(body, "action_type").rfind("browser.", 0) == 0)
      action_queue_check_targets(body["payload"]);
    return Response::json(queue_svc::enqueue_action(viewer, body));
  });
  router.post("/dispatch-one", [](Request& req) {
    auto viewer = action_queue_viewer(req);
    Json body = http::validated_body(req, action_queue_dispatch_schema());
    return Response::json(queue_svc::dispatch_one(viewer, body));
  });
  router.get("/status/{data_id}", [](Request& req) {
    auto viewer = action_queue_viewer(req);
    return Response::json(
        queue_svc::action_status(viewer, req.path_param("data_id"), req.query_int("limit", 10)));
  });
  router.get("/pending", [](Request& req) {
    auto caller = action_queue_client(req);
    return Response::json(queue_svc::pending_actions(caller, req.query_int("limit", 5)));
  });
  router.post("/{action_id:int}/claim", [](Request& req) {
    auto caller = action_queue_client(req);
    try {
      return Response::json(queue_svc::claim_action(caller, req.path_int("action_id")));
    } catch (const queue_svc::ActionReportRefused& e) {
      return Response::json(e.status(), Json{{"detail", e.what()}, {"code", e.code()}});
    }
  });
  router.post("/{action_id:int}/result", [](Request& req) {
    auto caller = action_queue_client(req);
    Json body = http::validated_body(req, action_queue_result_schema());
    try {
      return Response::json(queue_svc::report_result(caller, req.path_int("action_id"), body));
    } catch (const queue_svc::ActionReportRefused& e) {
      // The code lets a client tell the server's own refusal from a page
      // of something in front of it.
      return Response::json(e.status(), Json{{"detail", e.what()}, {"code", e.code()}});
    }
  });
  return router;
}

}  // namespace korvana::webapp
