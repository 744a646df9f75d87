// The live event routes: the client relay under /api/sync and the web
// application's stream under /api/events.
//
// sync_event_router (prefix /api/sync; both modes), each route guarded by
// the client credential check; the tenant is the credential's company
// ("default" for the legacy sync token):
//   POST /rpa-event      {type, data?, ts?} → {ok, delivered}; an "alert"
//                        then runs the alert SMS check (failures logged)
//                        when its owner is in the credential's sight
//   GET  /should-stop    → {should_stop}
//   POST /stop-ack       clears the stop flag, publishes task_done → {ok}
//   GET  /should-resume  → {should_resume}
//   POST /resume-ack     clears the resume flag, publishes an info alert → {ok}
//
// events_router (prefix /api/events; remote only), each route needing a
// current user with a user id, else 401 "login required":
//   GET /stream  text/event-stream of the user's company: ": connected",
//                "data: {hello}", then "data: <event>" per event and
//                ": ping" after each idle interval; no "event:"/"id:" lines.
//                Open streams are capped per tenant and per credential
//                (429 past either); the credential is checked again at
//                every keep-alive interval and the stream ends once it is
//                revoked or its user disabled or gone, and once the user's
//                sight changed (platform role, product role, teams,
//                company), so the page reopens it with the new sight. HEAD answers the
//                head only and subscribes nothing. 403 for an agent token
//                and for a user without a product role. An event that
//                names a candidate (data "data_id" or "candidate_data_id";
//                interview events by their interview's candidate) reaches
//                only the streams of users who may see that candidate;
//                other events reach the whole company.
//   GET /stats   {ok, subscribers}: the caller's own tenant; every tenant
//                for "super_admin"
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::events {
class EventBus;
class RemoteFlags;
}  // namespace korvana::events
namespace korvana::notify {
class AlertSmsGate;
}  // namespace korvana::notify

namespace korvana::webapp {

inline constexpr const char* kSyncEventPrefix = "/api/sync";
inline constexpr const char* kEventsPrefix = "/api/events";

struct EventsApiOptions {
  // Process-wide instances when null.
  events::EventBus* bus = nullptr;
  events::RemoteFlags* flags = nullptr;
  notify::AlertSmsGate* sms_gate = nullptr;
  // Silence after which the stream writes ": ping".
  std::chrono::milliseconds ping_interval{std::chrono::seconds(15)};
  // The client credential check; auth::check_token on the X-Sync-Token and
  // Authorization headers when empty. Returns the identity or throws
  // http::HttpException (401, 503).
  std::function<Json(const http::Request&)> check_credential;
  // Whether the Authorization header that opened a stream is still valid;
  // checked at every ping interval. Empty: stream_credential_valid.
  std::function<bool(const std::string& authorization)> credential_valid;
  // Open streams per tenant and per credential; 0: the settings
  // EVENT_STREAMS_PER_TENANT (default 100) and EVENT_STREAMS_PER_CREDENTIAL
  // (default 10).
  size_t max_streams_per_tenant = 0;
  size_t max_streams_per_credential = 0;
};

// Whether the Authorization header that opened a stream still stands for
// its user's current row (auth::CredentialResolver, read now; an agent
// token through auth::check_token, which also marks the client as seen).
// Only a refusal counts: a failing lookup keeps the stream, and a stream
// opened without a bearer credential has nothing to check again.
bool stream_credential_valid(const std::string& authorization);

// Adds the relay routes to `router` (mount it at kSyncEventPrefix).
void register_sync_event_routes(http::Router& router, EventsApiOptions options = {});
// Adds /stream and /stats to `router` (mount it at kEventsPrefix).
void register_events_routes(http::Router& router, EventsApiOptions options = {});

http::Router sync_event_router(EventsApiOptions options = {});
http::Router events_router(EventsApiOptions options = {});

}  // namespace korvana::webapp
