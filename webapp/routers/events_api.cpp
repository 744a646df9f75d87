#include "webapp/routers/events_api.hpp"

#include <memory>
#include <mutex>

#include "src/auth/client_credentials.hpp"
#include "src/core/log.hpp"
#include "src/events/event_bus.hpp"
#include "src/events/remote_flags.hpp"
#include "src/http/http.hpp"
#include "src/notify/cdp_alert.hpp"

namespace korvana::webapp {
namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;

std::shared_ptr<spdlog::logger> events_api_log() {
  static auto l = core::logger("webapp.events_api");
  return l;
}

constexpr const char* kIdentityKey = "sync_identity";

struct ResolvedEventsOptions {
  events::EventBus* bus;
  events::RemoteFlags* flags;
  notify::AlertSmsGate* gate;
  std::chrono::milliseconds ping_interval;
  std::function<Json(const Request&)> check;
};

std::shared_ptr<const ResolvedEventsOptions> resolve(EventsApiOptions o) {
  auto r = std::make_shared<ResolvedEventsOptions>();
  r->bus = o.bus ? o.bus : &events::bus();
  r->flags = o.flags ? o.flags : &events::remote_flags();
  r->gate = o.sms_gate;  // resolved at use: the process gate reads its setting once
  r->ping_interval = o.ping_interval;
  r->check = o.check_credential ? std::move(o.check_credential) : [](const Request& req) {
    return auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
  };
  return r;
}

// The client's tenant, as the credential guard stored it.
std::string client_tenant(const Request& req) {
  const Json& identity = req.context().extras[kIdentityKey];
  std::string company = json_str(identity, "company_id");
  return company.empty() ? "default" : company;
}

// The signed-in user of the web application, or 401 "login required".
const Json& require_user(const Request& req) {
  const Json& user = req.context().current_user;
  if (!user.is_object() || !user.contains("user_id") || user["user_id"].is_null() ||
      (user["user_id"].is_number() && user["user_id"].get<double>() == 0) ||
      (user["user_id"].is_string() && user["user_id"].get<std::string>().empty()))
    throw HttpException(401, "login required");
  return user;
}

std::string user_tenant(const Json& user) {
  std::string company = json_str(user, "company_id");
  return company.empty() ? "default" : company;
}

// One open stream: its subscription and channel, drained in order.
struct StreamPump {
  std::string tenant;
  events::Subscription sub;
  std::mutex mu;  // one drain at a time keeps the order of events
  std::optional<http::StreamChannel> channel;

  void drain() {
    std::lock_guard lock(mu);
    if (!channel) return;
    try {
      while (auto event = sub.try_next()) {
        if (!channel->send("data: " + event->text + "\n\n")) {
          sub.close();  // the peer went away
          return;
        }
      }
    } catch (const std::exception& e) {
      events_api_log()->warn("[sse] stream error tenant={} err={}", tenant, e.what());
      sub.close();
      channel->close();
    }
  }
};

Response open_stream(const std::shared_ptr<const ResolvedEventsOptions>& r,
                     const std::string& tenant) {
  http::StreamOptions options;
  options.content_type = "text/event-stream";
  options.idle_interval = r->ping_interval;
  options.idle_text = ": ping\n\n";
  // The subscriber queue bounds the backlog; the two opening pieces and a
  // ping ride on top of it.
  options.max_queued = events::kQueueMax + 3;
  events::EventBus* bus = r->bus;
  Response res = Response::stream(
      [bus, tenant](http::StreamChannel channel) {
        auto pump = std::make_shared<StreamPump>();
        pump->tenant = tenant;
        pump->sub = bus->subscribe(tenant);
        {
          std::lock_guard lock(pump->mu);
          pump->channel = channel;
          channel.send_comment("connected");
          channel.send("data: " +
                       dump_http(Json{{"type", "hello"}, {"data", {{"tenant", tenant}}}}) + "\n\n");
        }
        std::weak_ptr<StreamPump> weak = pump;
        pump->sub.set_waker([weak] {
          if (auto p = weak.lock()) p->drain();
        });
        channel.on_close([pump] {
          std::lock_guard lock(pump->mu);
          pump->sub.close();
        });
        pump->drain();  // events that arrived before the waker was set
      },
      options);
  res.set_header("Cache-Control", "no-cache, no-transform");
  res.set_header("X-Accel-Buffering", "no");
  res.set_header("Connection", "keep-alive");
  return res;
}

}  // namespace

void register_sync_event_routes(http::Router& router, EventsApiOptions options) {
  auto r = resolve(std::move(options));
  http::Guard credential = [r](Request& req) {
    req.context().extras[kIdentityKey] = r->check(req);
  };

  // method  path              handler                          guard
  // POST    /rpa-event        publish, alert SMS check         client
  // credential GET     /should-stop      stop flag client credential POST
  // /stop-ack         clear stop, task_done            client credential GET
  // /should-resume    resume flag                      client credential POST
  // /resume-ack       clear resume, info alert         client credential
  router
      .post("/rpa-event",
            [r](Request& req) {
              Json body =
                  http::validated_body(req, {Field::text("type"), Field::object("data").optional(),
                                             Field::text("ts").optional()});
              std::string tenant = client_tenant(req);
              std::string ts = body["ts"].is_string() ? body["ts"].get<std::string>() : "";
              Json data = body["data"].is_object() ? body["data"] : Json::object();
              Json event = events::make_event(body["type"].get<std::string>(), data);
              if (!ts.empty()) event["ts"] = ts;
              size_t delivered = r->bus->publish(tenant, event);
              if (event["type"] == "alert") {
                try {
                  notify::AlertSmsGate& gate = r->gate ? *r->gate : notify::alert_sms_gate();
                  gate.handle_alert(tenant, data);
                } catch (const std::exception& e) {
                  events_api_log()->warn("[cdp_alert] 服务端发短信异常(忽略): {}", e.what());
                }
              }
              return Response::json({{"ok", true}, {"delivered", delivered}});
            })
      .guard(credential);
  router
      .get("/should-stop",
           [r](Request& req) {
             return Response::json({{"should_stop", r->flags->should_stop(client_tenant(req))}});
           })
      .guard(credential);
  router
      .post("/stop-ack",
            [r](Request& req) {
              std::string tenant = client_tenant(req);
              r->flags->clear_stop(tenant);
              r->bus->publish(tenant,
                              events::make_event("task_done", {{"reason", "stopped_by_user"}}));
              return Response::json({{"ok", true}});
            })
      .guard(credential);
  router
      .get(
          "/should-resume",
          [r](Request& req) {
            return Response::json({{"should_resume", r->flags->should_resume(client_tenant(req))}});
          })
      .guard(credential);
  router
      .post("/resume-ack",
            [r](Request& req) {
              std::string tenant = client_tenant(req);
              r->flags->clear_resume(tenant);
              r->bus->publish(tenant, events::make_alert("info", "RPA 已恢复",
                                                         "BOSS 风控已解除，自动化恢复运行。"));
              return Response::json({{"ok", true}});
            })
      .guard(credential);
}

void register_events_routes(http::Router& router, EventsApiOptions options) {
  auto r = resolve(std::move(options));

  // method  path      handler                         guard
  // GET     /stream   the company's event stream      signed-in user
  // GET     /stats    subscriber counts               signed-in user
  router.get("/stream",
             [r](Request& req) { return open_stream(r, user_tenant(require_user(req))); });
  router.get("/stats", [r](Request& req) {
    const Json& user = require_user(req);
    Json subscribers = Json::object();
    std::string own = user_tenant(user);
    bool all = json_str(user, "role") == "super_admin";
    for (const auto& [tenant, count] : r->bus->stats())
      if (all || tenant == own) subscribers[tenant] = count;
    return Response::json({{"ok", true}, {"subscribers", subscribers}});
  });
}

http::Router sync_event_router(EventsApiOptions options) {
  http::Router router(kSyncEventPrefix);
  register_sync_event_routes(router, std::move(options));
  return router;
}

http::Router events_router(EventsApiOptions options) {
  http::Router router(kEventsPrefix);
  register_events_routes(router, std::move(options));
  return router;
}

}  // namespace korvana::webapp
