/*
 * Serves the sync interface through which clients push candidates, interactions, profiles, chat
 * messages and resumes and pull jobs and settings. In sync_router a guard checks the credential
 * and leaves the identity in the request's extras; each handler turns it into a SyncCaller, calls
 * one service function and lets sync_api_answer map a refusal to an HTTP error. sync_public_router
 * has no guard: its two status routes answer anyone, but give details only to callers they
 * recognise. The middleware stamps this server's stored id on the answers of the sync and
 * action-queue paths.
 */
#include "webapp/routers/sync_api.hpp"

#include <ctime>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>

#include "src/auth/client_credentials.hpp"
#include "src/auth/product_host.hpp"
#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/whole_file.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/feishu/oauth.hpp"
#include "src/http/http.hpp"
#include "src/link/link_state.hpp"
#include "src/scheduler/runner.hpp"
#include "webapp/request_guards.hpp"

namespace korvana::webapp {
namespace {

// This server's identity for its clients: random, made once and kept in
// the data root (`server_id`), so a reinstall of a client, another
// spelling of the address or a proxy in front keep it, and another server
// never shares it.
std::string sync_api_server_id() {
  // Covers the cache and the making of the file, so two first requests in this process cannot
  // create two different ids.
  static std::mutex mu;
  static std::filesystem::path cached_path;
  static std::string cached;
  std::lock_guard lock(mu);
  const auto path = config::user_data_root() / "server_id";
  // The path is part of the cache key: when the data root changes, the id of the new root is read
  // or made.
  if (!cached.empty() && cached_path == path) return cached;
  cached_path = path;
  try {
    std::ifstream in(path);
    std::string text;
    if (in && std::getline(in, text)) {
      text = std::string(core::trim(text));
      // Accepts a trimmed first line of 16 to 64 characters; anything else, such as an empty file,
      // is replaced by a new id. The ids made below have 32 characters and pass.
      if (text.size() >= 16 && text.size() <= 64) return cached = text;
    }
  } catch (...) {
    // Unreadable: a new id is made below.
  }
  std::string fresh;
  static const char* hex = "0123456789abcdef";
  // Two hex digits for each byte, high half first: 0xaf becomes "af", and 16 bytes give 32
  // characters.
  for (unsigned char b : auth::random_bytes(16)) {
    fresh += hex[b >> 4];
    fresh += hex[b & 15];
  }
  // Written before it is cached and returned, so an exception from the write keeps an unsaved id
  // from being handed out.
  core::write_file_whole(path, fresh);
  return cached = fresh;
}

namespace svc = domains::hr::services;
using http::HttpException;
using http::Request;
using http::Response;

// Links the two ends of the credential check: the guard in sync_router stores the identity under
// this key and sync_api_caller reads it.
constexpr const char* kSyncApiIdentityKey = "sync_identity";

// Turns the checked identity into the caller that the services work with. It relies on the
// router's guard having run, so it belongs only in handlers behind that guard.
svc::SyncCaller sync_api_caller(const Request& req) {
  const Json& identity = req.context().extras[kSyncApiIdentityKey];
  svc::SyncCaller caller;
  caller.tenant = json_str(identity, "company_id");
  // An identity without a company falls to the "default" tenant, as in the /health handler.
  if (caller.tenant.empty()) caller.tenant = "default";
  auto user = identity.find("user_id");
  if (user != identity.end() && user->is_number_integer()) caller.user_id = user->get<int64_t>();
  auto token = identity.find("token_id");
  // token_id is set for agent tokens only; any other kind of credential leaves it unset even if
  // the identity has such a field.
  if (json_str(identity, "auth_type") == "agent_token" && token != identity.end() &&
      token->is_number_integer())
    caller.token_id = token->get<int64_t>();
  // An agent token acts with its user's sight, read afresh at each request;
  // the shared sync token keeps every candidate of its tenant.
  if (json_str(identity, "auth_type") == "agent_token") {
    // The device narrows nothing by itself here; it is passed to for_user when it is an integer
    // and left out otherwise.
    auto device = identity.find("device_id");
    caller.sight = std::make_shared<const domains::hr::access::ClientSight>(
        domains::hr::access::ClientSight::for_user(
            caller.tenant, caller.user_id,
            device != identity.end() && device->is_number_integer()
                ? std::optional<int64_t>(device->get<int64_t>())
                : std::nullopt));
  }
  return caller;
}

// Runs a receiver call, turning its refusals into HTTP errors.
template <class F>
Response sync_api_answer(F&& fn) {
  // Callers build the caller and read the body inside fn, so refusals raised there are mapped too.
  // An HttpException, such as the 400 for a body that is no object, passes through unchanged.
  try {
    return Response::json(fn());
  } catch (const svc::SyncRefusal& e) {
    throw HttpException(e.status(), e.what());
  }
}

// A body that is a JSON object, else 400.
Json sync_api_object_body(const Request& req) {
  Json body = req.json();
  if (!body.is_object()) throw HttpException(400, "body must be a JSON object");
  return body;
}

// The caller's identity when a valid client credential came with the
// request; nothing otherwise (no credential, or a refused one).
std::optional<Json> sync_api_optional_identity(const Request& req) {
  // Without either header there is nothing to check, and check_token is not called.
  if (req.header("Authorization").empty() && req.header("X-Sync-Token").empty())
    return std::nullopt;
  // Only an HttpException means a refused credential; any other failure passes on instead of
  // looking like an anonymous caller.
  try {
    return auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
  } catch (const HttpException&) {
    return std::nullopt;
  }
}

// A scheduler "last_run" text (machine local time) as epoch seconds.
Json sync_api_local_epoch(const Json& text) {
  // A task with no recorded run has null here, and null is returned for it, as for a text in
  // another format.
  if (!text.is_string()) return nullptr;
  std::tm tm{};
  if (!strptime(text.get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return nullptr;
  // -1 lets mktime work out whether daylight saving applies on that date. The zero left by the
  // initialiser would mean standard time and shift summer times by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1, which becomes null. On a machine at UTC+8, "1970-01-02 08:00:00"
  // gives 86400.
  return t == -1 ? Json() : Json(static_cast<double>(t));
}

// Picks the sync_push entries out of the scheduler's status. A failure is returned as an error
// text, so the route still answers.
Json sync_api_local_status() {
  try {
    Json st = scheduler::status();
    Json last_run = st.value("last_run", Json::object());
    Json last_result = st.value("last_result", Json::object());
    return {{"last_run_ts", sync_api_local_epoch(last_run.value("sync_push", Json()))},
            {"last_result", last_result.value("sync_push", Json::object())},
            {"consecutive_failures", scheduler::consecutive_sync_failures()}};
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

// Runs the checks one after another, each in its own try, so a failing part shows up as its own
// entry and the others are still reported. The overall ok turns false for a database failure, for
// no usable Feishu token and for degraded products; a stopped scheduler or an old push shows only
// in its own entry.
Json sync_api_health(const std::string& tenant) {
  Json reply = {{"ok", true}, {"checks", Json::object()}, {"ts", core::epoch_seconds()}};
  // Refers into `reply`, whose keys are all in place by now; later code only overwrites "ok" and
  // fills in checks.
  Json& checks = reply["checks"];
  // Declared outside the try because the push age further down needs it. It stays null when the
  // database check fails before reading it, and the age is then left out.
  Json latest;
  try {
    // No user, token or sight is given, so the counts are asked for the tenant and not for one
    // user's view.
    Json counts = svc::sync_stats({tenant, std::nullopt, std::nullopt, nullptr});
    auto updated = domains::hr::repo::latest_interaction_update(tenant);
    latest = updated ? domains::hr::repo::iso_or_null(*updated) : Json();
    checks["db"] = counts;
    checks["db"]["latest_interaction_updated_at"] = latest;
    checks["db"]["ok"] = true;
  } catch (const std::exception& e) {
    checks["db"] = {{"ok", false}, {"error", core::utf8_prefix(e.what(), 120)}};
    reply["ok"] = false;
  }
  // The Feishu binding: the stored user token while it lasts, else the
  // app credentials' tenant token.
  try {
    const double now = core::epoch_seconds();
    const Json expires = feishu::status().value("user_access_token_expires_at", Json(0));
    // A missing or non-numeric expiry reads as 0, which can never lie after now and so counts as
    // no user token.
    const double at = expires.is_number() ? expires.get<double>() : 0;
    const bool user_ok = at > now;
    // Looks only at whether both settings are filled in; no token is requested from Feishu.
    const bool fallback =
        !env::get_or("FEISHU_APP_ID").empty() && !env::get_or("FEISHU_APP_SECRET").empty();
    // With an expiry 600 seconds ahead the user token is ok and 600 is shown. One that ran out 60
    // seconds ago shows -60, and ok then depends on the app credentials.
    checks["feishu_token"] = {
        {"ok", user_ok || fallback},
        {"user_access_token_ok", user_ok},
        {"user_expires_in_seconds", at > 0 ? static_cast<long long>(at - now) : 0LL},
        {"tenant_fallback_available", fallback}};
    if (!user_ok && !fallback) reply["ok"] = false;
  } catch (const std::exception& e) {
    checks["feishu_token"] = {{"ok", false}, {"error", e.what()}};
  }
  try {
    Json st = scheduler::status();
    Json last_run = st.value("last_run", Json::object());
    checks["scheduler"] = {{"ok", st.value("scheduler_running", false)},
                           {"last_feishu_sync", last_run.value("feishu_periodic_sync", Json())},
                           {"last_hr_feedback", last_run.value("hr_feedback_sync", Json())},
                           {"last_evals_collect", last_run.value("evals_collect", Json())}};
  } catch (const std::exception& e) {
    checks["scheduler"] = {{"ok", false}, {"error", e.what()}};
  }
  if (latest.is_string()) {
    auto ts = core::parse_timestamp(latest.get<std::string>());
    // A time before 2020 is taken as a placeholder, not a push; without this branch a new tenant
    // would be reported as stale by many years.
    if (ts && *ts < core::make_timestamp(2020, 1, 1)) {
      checks["last_push_age_seconds"] = nullptr;
      checks["last_push_stale"] = false;
      checks["last_push_note"] = "no real push yet (placeholder timestamp)";
    } else if (ts) {
      // Stale means more than 30 minutes: an age of 1800 seconds is still fresh, 1801 is not. A
      // time that cannot be parsed adds none of these fields.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(core::now_utc() - *ts).count();
      checks["last_push_age_seconds"] = age;
      checks["last_push_stale"] = age > 1800;
    }
  }
  try {
    Json degraded = Json::array();
    for (const auto& [entry, error] : auth::get_product_host().degraded())
      degraded.push_back({entry, error});
    checks["products"] = {{"ok", degraded.empty()}, {"degraded", degraded}};
    if (!degraded.empty()) reply["ok"] = false;
  } catch (const std::exception& e) {
    checks["products"] = {{"ok", false}, {"error", e.what()}};
  }
  return reply;
}

}  // namespace

http::Middleware server_id_header() {
  return [](Request& req, const http::Next& next) -> Response {
    const std::string& path = req.path();
    // The slash after the prefix keeps out a path that merely begins with the same letters.
    const bool link_route =
        path.rfind(std::string(kSyncPrefix) + "/", 0) == 0 || path.rfind("/api/action-queue/", 0) == 0;
    if (!link_route) return next(req);
    // Turns an HttpException into its response here, so that refused requests carry the id header
    // too. Other exceptions pass on without it.
    Response r = [&] {
      try {
        return next(req);
      } catch (const http::HttpException& e) {
        return http::to_response(e);
      }
    }();
    r.set_header(link::kServerIdHeader, sync_api_server_id());
    return r;
  };
}

http::Router sync_public_router() {
  http::Router router(kSyncPrefix);
  // method  path           handler
  // GET     /local-status  push run state (credential or a loopback caller)
  // GET     /health        checks (with a credential; liveness otherwise)
  router.get("/local-status", [](Request& req) {
    // Details go to a credential, or to this computer's own console (not
    // to a request the public tunnel relays from loopback).
    if (!is_this_computers_request(req) && !sync_api_optional_identity(req))
      return Response::json({{"ok", true}});
    // Reached by this computer's own console or with a valid credential; everyone else has had the
    // bare ok above.
    return Response::json(sync_api_local_status());
  });
  router.get("/health", [](Request& req) {
    auto identity = sync_api_optional_identity(req);
    // A refused credential gets the same short answer as none at all, so a liveness probe works
    // without a login.
    if (!identity) return Response::json({{"ok", true}, {"ts", core::epoch_seconds()}});
    std::string tenant = json_str(*identity, "company_id");
    return Response::json(sync_api_health(tenant.empty() ? "default" : tenant));
  });
  return router;
}

http::Router sync_router(SyncApiOptions options) {
  // A given check replaces the default one, which reads the sync token and Authorization headers.
  // It must return the identity as JSON or throw to refuse.
  auto check = options.check_credential ? std::move(options.check_credential)
                                        : [](const Request& req) {
                                            return auth::check_token(req.header("X-Sync-Token"),
                                                                     req.header("Authorization"));
                                          };
  // Shared because three routes use the same trigger and their handlers may outlive this
  // function's `options`.
  auto trigger = std::make_shared<svc::ProfileTrigger>(std::move(options.profile_trigger));
  http::Router router(kSyncPrefix);
  // Keeps the result of the check for sync_api_caller. Routes added to this router are covered by
  // it, which is why the open status routes live in a router of their own.
  router.guard([check](Request& req) { req.context().extras[kSyncApiIdentityKey] = check(req); });

  // method  path                   handler
  // POST    /candidate             candidate upsert
  // POST    /interaction           interaction upsert (queues profiling)
  // POST    /candidate_profile_v2  profile upsert
  // POST    /conversation          chat messages
  // POST    /trigger_profile       profiling trigger (slow)
  // GET     /stats                 row counts
  router.post("/candidate", [](Request& req) {
    return sync_api_answer(
        [&] { return svc::sync_upsert_candidate(sync_api_caller(req), sync_api_object_body(req)); });
  });
  // The profiling trigger only posts to the in-process task queue, so the
  // upsert runs with the other quick routes.
  router.post("/interaction", [trigger](Request& req) {
    return sync_api_answer([&] {
      return svc::sync_upsert_interaction(sync_api_caller(req), sync_api_object_body(req),
                                          *trigger);
    });
  });
  router.post("/candidate_profile_v2", [](Request& req) {
    return sync_api_answer(
        [&] { return svc::sync_upsert_profile(sync_api_caller(req), sync_api_object_body(req)); });
  });
  router.post("/conversation", [](Request& req) {
    return sync_api_answer(
        [&] { return svc::sync_conversation(sync_api_caller(req), sync_api_object_body(req)); });
  });
  router
      .post("/trigger_profile",
            [trigger](Request& req) {
              return sync_api_answer([&] {
                return svc::sync_trigger_profile(sync_api_caller(req), sync_api_object_body(req),
                                                 *trigger);
              });
            })
      .slow();
  router.post("/candidate-state-batch", [](Request& req) {
    return sync_api_answer([&] {
      return svc::sync_candidate_state_batch(sync_api_caller(req), sync_api_object_body(req));
    });
  });
  // since_updated_at goes to the service as it came; no format is checked here.
  router.get("/jobs", [](Request& req) {
    return sync_api_answer([&] {
      return svc::sync_pull_jobs(sync_api_caller(req), req.query("since_updated_at"));
    });
  });
  router.get("/auto-process-settings", [](Request& req) {
    return sync_api_answer(
        [&] { return svc::sync_pull_auto_process_settings(sync_api_caller(req)); });
  });
  router.get("/speed-profile", [](Request& req) {
    return sync_api_answer([&] { return svc::sync_pull_speed_profiles(sync_api_caller(req)); });
  });
  router.post("/auto-invite/interview-response", [](Request& req) {
    return sync_api_answer([&] {
      return svc::sync_interview_response(sync_api_caller(req), sync_api_object_body(req));
    });
  });
  // data_id is fetched with require_query, whereas the jobs route above reads its parameter with
  // plain query.
  router.get("/auto-invite/active-session", [](Request& req) {
    return sync_api_answer([&] {
      return svc::sync_active_session(sync_api_caller(req), req.require_query("data_id"));
    });
  });
  router.post("/auto-invite/inbound-message", [](Request& req) {
    return sync_api_answer([&] {
      return svc::sync_inbound_message(sync_api_caller(req), sync_api_object_body(req));
    });
  });
  router.post("/device-register", [](Request& req) {
    return sync_api_answer([&] {
      Json reply = svc::sync_register_device(sync_api_caller(req), sync_api_object_body(req),
                                             trusted_client_address(req));
      // The client keys what it keeps for this server by this id, not by
      // the spelling of the address it reached us under.
      if (reply.is_object()) reply["server_id"] = sync_api_server_id();
      return reply;
    });
  });
  router
      .post("/resume",
            [trigger](Request& req) {
              // Declared outside the try so that the parsed form can still be used after it.
              // Parsing stands apart from the service call because its 413 needs a text of its
              // own.
              const http::Form* form = nullptr;
              try {
                form = &req.form();
              } catch (const HttpException& e) {
                // Only "too large" is reworded, with the size of the body received; other form
                // errors keep their status and text.
                if (e.status() != 413) throw;
                throw HttpException(413, svc::resume_too_large_text(req.body().size()));
              }
              const http::UploadedFile* file = form->file("file");
              // Checked before the service call, which takes the name and data straight from this
              // pointer.
              if (!file) throw HttpException(400, "file required");
              return sync_api_answer([&] {
                return svc::sync_store_resume(sync_api_caller(req), form->field_or("data_id", ""),
                                              file->filename, file->data, *trigger);
              });
            })
      .slow();
  router
      .post("/resume-upload-token",
            [](Request& req) {
              return sync_api_answer([&] {
                return svc::sync_resume_upload_token(sync_api_caller(req),
                                                     sync_api_object_body(req));
              });
            })
      .slow();
  router.get("/stats", [](Request& req) {
    // Passes the full caller, so an agent token's sight goes along with the request, unlike the
    // tenant-wide counts in /health.
    return sync_api_answer([&] { return svc::sync_stats(sync_api_caller(req)); });
  });
  return router;
}

}  // namespace korvana::webapp
