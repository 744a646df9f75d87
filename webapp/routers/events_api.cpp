#include "webapp/routers/events_api.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "src/auth/accounts.hpp"
#include "src/auth/authz.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/client_credentials.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/security.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/clean_name.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/access/client_sight.hpp"
#include "src/domains/hr/access/visibility.hpp"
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

// Open streams per tenant and per credential.
class StreamCounts : public std::enable_shared_from_this<StreamCounts> {
 public:
  StreamCounts(size_t per_tenant, size_t per_credential)
      : per_tenant_(per_tenant), per_credential_(per_credential) {}

  // Holds one stream's place; released when the last copy goes.
  using Place = std::shared_ptr<void>;

  // A place for one more stream, or nothing past either cap.
  std::optional<Place> take(const std::string& tenant, const std::string& credential) {
    {
      std::lock_guard lock(mu_);
      if (tenants_[tenant] >= per_tenant_ || credentials_[credential] >= per_credential_) {
        drop_empty(tenant, credential);
        return std::nullopt;
      }
      ++tenants_[tenant];
      ++credentials_[credential];
    }
    auto self = shared_from_this();
    return Place(static_cast<void*>(nullptr), [self, tenant, credential](void*) {
      std::lock_guard lock(self->mu_);
      --self->tenants_[tenant];
      --self->credentials_[credential];
      self->drop_empty(tenant, credential);
    });
  }

 private:
  // REQUIRES: mu_ held.
  void drop_empty(const std::string& tenant, const std::string& credential) {
    if (tenants_[tenant] == 0) tenants_.erase(tenant);
    if (credentials_[credential] == 0) credentials_.erase(credential);
  }

  const size_t per_tenant_, per_credential_;
  std::mutex mu_;
  std::map<std::string, size_t> tenants_, credentials_;
};

struct ResolvedEventsOptions {
  events::EventBus* bus;
  events::RemoteFlags* flags;
  notify::AlertSmsGate* gate;
  std::chrono::milliseconds ping_interval;
  std::function<Json(const Request&)> check;
  std::function<bool(const std::string&)> credential_valid;
  std::shared_ptr<StreamCounts> counts;
};

}  // namespace

bool stream_credential_valid(const std::string& authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.empty()) return true;
  if (authorization.compare(0, kBearer.size(), kBearer) != 0) return false;
  std::string token(core::trim(std::string_view(authorization).substr(kBearer.size())));
  try {
    if (auth::is_agent_token(token)) {
      auth::check_token("", authorization);  // also marks the client as seen
      return true;
    }
    auth::BearerResolution r;
    auth::bearer_credentials().resolve(token, r);
    return r.verdict == auth::BearerVerdict::kIdentity;
  } catch (const HttpException& e) {
    return e.status() != 401 && e.status() != 403;
  } catch (const std::exception&) {
    return true;
  }
}

namespace {

size_t stream_cap(size_t given, const char* key, long long def) {
  if (given > 0) return given;
  long long v = env::get_int(key, def);
  return v > 0 ? static_cast<size_t>(v) : static_cast<size_t>(def);
}

std::shared_ptr<const ResolvedEventsOptions> resolve(EventsApiOptions o) {
  auto r = std::make_shared<ResolvedEventsOptions>();
  r->bus = o.bus ? o.bus : &events::bus();
  r->flags = o.flags ? o.flags : &events::remote_flags();
  r->gate = o.sms_gate;  // resolved at use: the process gate reads its setting once
  r->ping_interval = o.ping_interval;
  r->check = o.check_credential ? std::move(o.check_credential) : [](const Request& req) {
    return auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
  };
  r->credential_valid =
      o.credential_valid ? std::move(o.credential_valid) : stream_credential_valid;
  r->counts = std::make_shared<StreamCounts>(
      stream_cap(o.max_streams_per_tenant, "EVENT_STREAMS_PER_TENANT", 100),
      stream_cap(o.max_streams_per_credential, "EVENT_STREAMS_PER_CREDENTIAL", 10));
  return r;
}

// Whether the client behind a relayed alert may have its owner texted: the
// shared sync token any owner of its company, an agent token the owners its
// user sees (itself, its team's for a leader, everyone for company-wide
// roles, the owners of site accounts its device holds for it). An alert
// naming no owner texts nobody anyway.
bool alert_owner_in_sight(const Json& identity, const std::string& tenant, const Json& data) {
  const Json owner_v = data.is_object() ? data.value("owner_user_id", Json()) : Json();
  std::optional<int64_t> owner;
  if (owner_v.is_number_integer()) owner = owner_v.get<int64_t>();
  if (owner_v.is_string()) owner = core::parse_int(core::trim(owner_v.get<std::string>()));
  if (!owner || *owner == 0) return true;
  if (json_str(identity, "auth_type") != "agent_token") return true;
  auto as_id = [](const Json& v) -> std::optional<int64_t> {
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  };
  const auto sight = domains::hr::access::ClientSight::for_user(
      tenant, as_id(identity.value("user_id", Json())), as_id(identity.value("device_id", Json())));
  return sight.sees_owner(*owner);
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

// Whose candidates the reader of a stream sees. Taken when the stream
// opens and read again at every keep-alive: a stream whose reader's sight
// changed ends there, and the page opens a new one with the new sight.
struct StreamSight {
  auth::VisibilityScope scope = auth::VisibilityScope::NONE;
  std::optional<int64_t> user_id;
  std::set<int64_t> teams;

  bool operator==(const StreamSight&) const = default;

  // Whether an event of this audience (Published::audience) reaches the
  // reader: every event without one; a candidate's event when the reader
  // may see that candidate.
  bool sees(const Json& audience) const {
    if (audience.is_null()) return true;
    if (scope == auth::VisibilityScope::CROSS_TENANT ||
        scope == auth::VisibilityScope::COMPANY_WIDE)
      return true;
    if (!audience.is_object() || audience.contains("unresolved")) return false;
    const Json owner = audience.value("owner_user_id", Json());
    const Json team = audience.value("team_id", Json());
    if (scope == auth::VisibilityScope::SELF_ONLY)
      return owner.is_number_integer() && user_id && owner.get<int64_t>() == *user_id;
    if (scope == auth::VisibilityScope::TEAM_SCOPED)
      return team.is_number_integer() && teams.count(team.get<int64_t>()) > 0;
    return false;
  }
};

// The audience of an event that concerns one candidate: the candidate's
// owner and team (nulls when the tenant holds no such candidate). The
// candidate is the one the event names (event_candidate_key), or for an
// interview event ("interview_*" with `interview_id`) the interview's.
// Events that name none are for everyone.
Json candidate_audience(const std::string& tenant, const Json& record) {
  std::string key = events::event_candidate_key(record);
  const std::string type = json_str(record, "type");
  const Json& data = record.contains("data") ? record["data"] : Json();
  if (key.empty() && type.rfind("interview_", 0) == 0 && data.is_object() &&
      data.value("interview_id", Json()).is_number_integer()) {
    auto iv = domains::hr::repo::get_interview_fields(data["interview_id"].get<int64_t>(), tenant,
                                                      {"data_id"});
    key = iv ? json_str(*iv, "data_id") : "";
    if (key.empty()) return Json{{"owner_user_id", nullptr}, {"team_id", nullptr}};
  }
  if (key.empty()) return nullptr;
  auto cand = domains::hr::repo::get_candidate(key, tenant);
  if (!cand) return Json{{"owner_user_id", nullptr}, {"team_id", nullptr}};
  return Json{{"owner_user_id", cand->value("owner_user_id", Json())},
              {"team_id", cand->value("team_id", Json())}};
}

// The sight of `viewer` ({user_id, role, company_id}) in `tenant`.
StreamSight stream_sight_of(const Json& viewer, const std::string& tenant) {
  StreamSight sight;
  sight.scope = auth::resolve_scope(viewer, domains::hr::access::candidate_role_scopes());
  sight.user_id = auth::viewer_user_id(viewer);
  if (sight.scope == auth::VisibilityScope::TEAM_SCOPED)
    for (int64_t team : auth::user_team_ids(sight.user_id, tenant)) sight.teams.insert(team);
  return sight;
}

// Whether the reader of a stream opened with `opened` still has that very
// sight: the user's row (status, company, platform role) and teams as they
// are now, the product role through its cache, whose lifetime bounds the
// delay. A user gone is the credential check's to judge.
bool stream_sight_unchanged(const std::string& tenant, const StreamSight& opened) {
  if (!opened.user_id) return true;
  const std::optional<Json> row = auth::find_user_by_id(*opened.user_id);
  if (!row) return true;
  if (json_str(*row, "status") != "active" || json_str(*row, "company_id") != tenant) return false;
  const std::string role = core::lower(json_str(*row, "role"));
  if (!auth::has_product_access(tenant, *opened.user_id, "hr",
                                role.empty() ? std::nullopt : std::optional<std::string>(role)))
    return false;
  const Json viewer = {{"user_id", *opened.user_id}, {"role", role}, {"company_id", tenant}};
  return stream_sight_of(viewer, tenant) == opened;
}

// One open stream: its subscription and channel, drained in order.
struct StreamPump {
  StreamCounts::Place place;  // the stream's place under the caps
  std::string tenant;
  StreamSight sight;
  events::Subscription sub;
  std::mutex mu;  // one drain at a time keeps the order of events
  std::optional<http::StreamChannel> channel;

  void drain() {
    std::lock_guard lock(mu);
    if (!channel) return;
    try {
      while (auto event = sub.try_next()) {
        if (!sight.sees(event->audience)) continue;
        // Every stream shares the one published text.
        const std::string& text = event->text;
        if (!channel->send_shared("data: ", event, text.data(), text.size(), "\n\n")) {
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

// The key a stream's credential is counted under.
std::string stream_credential_key(const Json& user) {
  auto token = user.find("agent_token_id");
  if (token != user.end() && !token->is_null()) return "agent_token:" + dump_http(*token);
  return "user:" + dump_http(user.value("user_id", Json()));
}

Response open_stream(const std::shared_ptr<const ResolvedEventsOptions>& r, const Request& req) {
  const Json& user = require_user(req);
  const std::string tenant = user_tenant(user);
  // The web application's stream: people with a product role only.
  auto agent = user.find("agent_token_id");
  if (agent != user.end() && !agent->is_null())
    throw HttpException(403, "客户端凭证不能订阅网页事件流");
  const std::optional<int64_t> user_id = auth::viewer_user_id(user);
  const std::string role = auth::viewer_role(user);
  if (!user_id || !auth::has_product_access(tenant, *user_id, "hr",
                                            role.empty() ? std::nullopt
                                                         : std::optional<std::string>(role)))
    throw HttpException(403, "无 hr 访问权限（企业未开通该 product 或用户无角色）");
  const StreamSight sight = stream_sight_of(user, tenant);
  std::optional<StreamCounts::Place> place = r->counts->take(tenant, stream_credential_key(user));
  if (!place) throw HttpException(429, "too many open event streams");
  http::StreamOptions options;
  options.content_type = "text/event-stream";
  options.idle_interval = r->ping_interval;
  options.idle_text = ": ping\n\n";
  // The credential and the sight are read again at least every 5 s,
  // whatever the ping's interval.
  options.check_interval = std::min<std::chrono::milliseconds>(r->ping_interval, std::chrono::seconds(5));
  options.keep_alive_check = [valid = r->credential_valid,
                              authorization = req.header("Authorization"), tenant, sight] {
    if (!valid(authorization)) return false;
    try {
      return stream_sight_unchanged(tenant, sight);
    } catch (const std::exception& e) {
      // A failing read (database busy, say) keeps the stream, as for the
      // credential; the next keep-alive reads again.
      events_api_log()->warn("[sse] sight check failed tenant={} err={}", tenant, e.what());
      return true;
    }
  };
  // The subscriber queue bounds the backlog; the two opening pieces and a
  // ping ride on top of it.
  options.max_queued = events::kQueueMax + 3;
  events::EventBus* bus = r->bus;
  Response res = Response::stream(
      [bus, tenant, sight, place = std::move(*place)](http::StreamChannel channel) {
        auto pump = std::make_shared<StreamPump>();
        pump->place = place;
        pump->tenant = tenant;
        pump->sight = sight;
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
          pump->place.reset();
        });
        pump->drain();  // events that arrived before the waker was set
      },
      options);
  res.set_header("Cache-Control", "no-cache, no-transform");
  res.set_header("X-Accel-Buffering", "no");
  res.set_header("Connection", "keep-alive");
  return res;
}

// Keys of a client's event record that hold a name or a title.
constexpr const char* kRelayedNameKeys[] = {"title", "candidate_name", "job_title", "name"};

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
              // A title or a name in any event reaches pages and messages as
              // a stored name does; an alert's title that was only invisible
              // characters is no title.
              for (const char* key : kRelayedNameKeys) {
                auto it = data.find(key);
                if (it == data.end() || !it->is_string()) continue;
                std::string clean = core::clean_name(it->get_ref<const std::string&>());
                if (clean.empty() && !it->get_ref<const std::string&>().empty() &&
                    body["type"] == "alert" && std::string_view(key) == "title")
                  throw http::validation_error(Json::array({"body", "data", "title"}),
                                               "告警标题只含空白、控制或格式字符",
                                               "value_error.any_str.min_length");
                *it = std::move(clean);
              }
              Json event = events::make_event(body["type"].get<std::string>(), data);
              if (!ts.empty()) event["ts"] = ts;
              size_t delivered = r->bus->publish(tenant, event);
              r->flags->note_client_event(tenant, event);
              if (event["type"] == "alert") {
                try {
                  notify::AlertSmsGate& gate = r->gate ? *r->gate : notify::alert_sms_gate();
                  if (alert_owner_in_sight(req.context().extras[kIdentityKey], tenant, data))
                    gate.handle_alert(tenant, data);
                  else
                    events_api_log()->warn("[cdp_alert] owner 不在该客户端凭证的视野内 → 不发短信");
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
              r->flags->clear_client_pause(tenant);
              r->bus->publish(tenant, events::make_alert("info", "RPA 已恢复",
                                                         "BOSS 风控已解除，自动化恢复运行。"));
              return Response::json({{"ok", true}});
            })
      .guard(credential);
}

void register_events_routes(http::Router& router, EventsApiOptions options) {
  auto r = resolve(std::move(options));
  // A candidate's events reach only the streams of those who see it.
  r->bus->set_audience_resolver(candidate_audience);

  // method  path      handler                         guard
  // GET     /stream   the company's event stream      signed-in user with a
  //                                                   product role (no client)
  // GET     /stats    subscriber counts               signed-in user
  router.get("/stream", [r](Request& req) { return open_stream(r, req); });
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
