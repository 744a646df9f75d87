#include "webapp/routers/sync_api.hpp"

#include <memory>

#include "src/auth/client_credentials.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/me_api.hpp"

namespace korvana::webapp {
namespace {

namespace svc = domains::hr::services;
using http::HttpException;
using http::Request;
using http::Response;

constexpr const char* kSyncApiIdentityKey = "sync_identity";

svc::SyncCaller sync_api_caller(const Request& req) {
  const Json& identity = req.context().extras[kSyncApiIdentityKey];
  svc::SyncCaller caller;
  caller.tenant = json_str(identity, "company_id");
  if (caller.tenant.empty()) caller.tenant = "default";
  auto user = identity.find("user_id");
  if (user != identity.end() && user->is_number_integer()) caller.user_id = user->get<int64_t>();
  auto token = identity.find("token_id");
  if (json_str(identity, "auth_type") == "agent_token" && token != identity.end() &&
      token->is_number_integer())
    caller.token_id = token->get<int64_t>();
  return caller;
}

// Runs a receiver call, turning its refusals into HTTP errors.
template <class F>
Response sync_api_answer(F&& fn) {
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

}  // namespace

http::Router sync_router(SyncApiOptions options) {
  auto check = options.check_credential ? std::move(options.check_credential)
                                        : [](const Request& req) {
                                            return auth::check_token(req.header("X-Sync-Token"),
                                                                     req.header("Authorization"));
                                          };
  auto trigger = std::make_shared<svc::ProfileTrigger>(std::move(options.profile_trigger));
  http::Router router(kSyncPrefix);
  router.guard([check](Request& req) { req.context().extras[kSyncApiIdentityKey] = check(req); });

  // method  path                   handler
  // POST    /candidate             candidate upsert
  // POST    /interaction           interaction upsert (profiling trigger: slow)
  // POST    /candidate_profile_v2  profile upsert
  // POST    /conversation          chat messages
  // POST    /trigger_profile       profiling trigger (slow)
  // GET     /stats                 row counts
  router.post("/candidate", [](Request& req) {
    return sync_api_answer(
        [&] { return svc::sync_upsert_candidate(sync_api_caller(req), sync_api_object_body(req)); });
  });
  router
      .post("/interaction",
            [trigger](Request& req) {
              return sync_api_answer([&] {
                return svc::sync_upsert_interaction(sync_api_caller(req), sync_api_object_body(req),
                                                    *trigger);
              });
            })
      .slow();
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
      return svc::sync_register_device(sync_api_caller(req), sync_api_object_body(req),
                                       trusted_client_address(req));
    });
  });
  router
      .post("/resume",
            [trigger](Request& req) {
              const http::Form* form = nullptr;
              try {
                form = &req.form();
              } catch (const HttpException& e) {
                if (e.status() != 413) throw;
                throw HttpException(413, svc::resume_too_large_text(req.body().size()));
              }
              const http::UploadedFile* file = form->file("file");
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
    return sync_api_answer([&] { return svc::sync_stats(sync_api_caller(req)); });
  });
  return router;
}

}  // namespace korvana::webapp
