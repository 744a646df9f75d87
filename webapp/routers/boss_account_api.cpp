/*
 * Two routers turn HTTP requests into calls to the account lock service and return its result as
 * JSON. On the client router a guard runs the credential check first and leaves the identity in
 * the request's extras, from which the handlers rebuild the caller. On the administration router
 * the caller comes from the signed-in user instead, and permissions are attached route by route.
 * Request bodies pass a schema before a handler reads them, so required fields are used without a
 * second check. No lock state is kept here; the service receives the caller and the checked
 * values.
 */
#include "webapp/routers/boss_account_api.hpp"

#include "src/auth/client_credentials.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/services/site_account_lock.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {
namespace {

namespace lock_svc = domains::hr::services;
using http::Field;
using http::HttpException;
using http::Request;
using http::Response;

// Shared by the guard that stores the identity and the helper that reads it back; both must use
// the same key, or the handlers would see no identity.
constexpr const char* kBossAccountCallerKey = "boss_account_caller";
// Column widths of boss_accounts, and a bound on one account's cookie list.
constexpr size_t kBossAccountPhoneWidth = 32;
constexpr size_t kBossAccountLabelWidth = 64;
constexpr size_t kBossAccountStatusWidth = 16;
constexpr size_t kBossAccountMaxCookies = 1000;

// Depends on the client router's guard having run for this request, since that is what fills the
// extras entry. The administration routes have no such entry and use boss_account_viewer.
lock_svc::LockCaller boss_account_caller(const Request& req) {
  return lock_svc::lock_caller_from_identity(req.context().extras[kBossAccountCallerKey]);
}

// The lower bound turns an id of 0 or -3 into a validation error before the service is called.
Field boss_account_id_field(const char* name) { return Field::integer(name).min(1); }

// Required as returned here; schemas that can do without cookies chain optional() and allow_null()
// onto it. The limit counts list entries, not bytes, and the entries themselves are not inspected.
Field boss_account_cookies_field() {
  return Field::list("cookies").max_len(kBossAccountMaxCookies);
}

const http::Schema& boss_account_device_schema() {
  static const http::Schema schema = {boss_account_id_field("device_id")};
  return schema;
}

const http::Schema& boss_account_claim_schema() {
  // Like the other schemas, this is a function-local static: built on first use, with
  // initialisation that is safe under concurrent requests, then shared unchanged.
  static const http::Schema schema = {boss_account_id_field("device_id"),
                                      Field::integer("user_id").optional().allow_null()};
  return schema;
}

const http::Schema& boss_account_cookies_schema() {
  static const http::Schema schema = {boss_account_id_field("device_id"),
                                      boss_account_cookies_field()};
  return schema;
}

const http::Schema& boss_account_refresh_schema() {
  static const http::Schema schema = {
      boss_account_cookies_field(),
      Field::text("phone").optional().allow_null().max_len(kBossAccountPhoneWidth)};
  return schema;
}

const http::Schema& boss_account_upload_schema() {
  // An upload may leave out everything: the declared defaults are an empty phone, an empty cookie
  // list and status "ok". Status is the one field here that does not accept an explicit null.
  static const http::Schema schema = {
      Field::integer("owner_user_id").optional().allow_null(),
      Field::text("phone").optional("").allow_null().max_len(kBossAccountPhoneWidth),
      Field::text("label").optional().allow_null().max_len(kBossAccountLabelWidth),
      boss_account_cookies_field().optional(Json::array()).allow_null(),
      Field::text("status").optional("ok").max_len(kBossAccountStatusWidth)};
  return schema;
}

const http::Schema& boss_account_create_schema() {
  // Stricter than the upload schema: the owner must be named and the phone needs at least one
  // character, while label and cookies may still be missing or null.
  static const http::Schema schema = {
      Field::integer("owner_user_id"),
      Field::text("phone").min_len(1).max_len(kBossAccountPhoneWidth),
      Field::text("label").optional().allow_null().max_len(kBossAccountLabelWidth),
      boss_account_cookies_field().optional().allow_null(),
      Field::text("status").optional("ok").max_len(kBossAccountStatusWidth)};
  return schema;
}

const http::Schema& boss_account_owner_schema() {
  static const http::Schema schema = {Field::integer("owner_user_id").optional().allow_null()};
  return schema;
}

const http::Schema& boss_account_force_schema() {
  static const http::Schema schema = {Field::integer("device_id").optional().allow_null()};
  return schema;
}

// A required integer query parameter, else the 422 detail.
int64_t boss_account_query_int(const Request& req, const char* name) {
  // A missing parameter and an unreadable one give different error types, so a client can tell
  // them apart. Surrounding blanks are tolerated: " 12 " is trimmed and read as 12, while "abc"
  // raises the integer error.
  auto text = req.query_opt(name);
  if (!text) throw http::validation_error({"query", name}, "field required", "value_error.missing");
  auto value = core::parse_int(core::trim(*text));
  if (!value)
    throw http::validation_error({"query", name}, "value is not a valid integer",
                                 "type_error.integer");
  return *value;
}

// Missing, null and non-integer values all become nullopt, so callers handle one "not given" case.
// Binding the result to a const reference is sound even for the fallback, because the temporary
// lives as long as the reference.
std::optional<int64_t> boss_account_opt_int(const Json& body, const char* name) {
  const Json& v = body.value(name, Json());
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<int64_t>();
}

// Collects the tenant, user id and role that the service receives for an administration call.
// Without a user object the request ends in a 401; a user without a company id is placed in the
// tenant "default".
lock_svc::AccountViewer boss_account_viewer(const Request& req) {
  const Json& user = req.context().current_user;
  if (!user.is_object()) throw HttpException(401, "未登录");
  lock_svc::AccountViewer viewer;
  viewer.tenant = auth::viewer_company_id(user).value_or("default");
  viewer.user_id = auth::viewer_user_id(user);
  viewer.role = auth::viewer_role(user);
  return viewer;
}

// A body that may be absent: an empty object then.
Json boss_account_optional_body(const Request& req, const http::Schema& schema) {
  // A body of blanks or line breaks counts as absent too. The empty object still goes through the
  // schema, so a required field added later would be enforced here as well.
  if (core::trim(req.body()).empty()) return http::validate(Json::object(), schema);
  return http::validated_body(req, schema);
}

}  // namespace

http::Router boss_account_sync_router(std::function<Json(const http::Request&)> check_credential) {
  // A supplied check replaces the default entirely. Both branches convert to std::function, which
  // gives the guard one callable type whichever is chosen.
  auto check = check_credential ? std::move(check_credential) : [](const Request& req) {
    return auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
  };
  http::Router router(kBossAccountSyncPrefix);
  // The check is captured by value because the router outlives this function. If it throws,
  // nothing is stored under the caller key.
  router.guard([check](Request& req) { req.context().extras[kBossAccountCallerKey] = check(req); });

  // method  path                     handler
  // POST    /{id}/claim              lock and cookies (query force)
  // POST    /{id}/heartbeat          renewal
  // POST    /{id}/release            release
  // POST    /{id}/cookies            holder's cookies
  // GET     /users-for-picker        owners to pick from
  // GET     /mine                    the caller's accounts
  // POST    /{id}/refresh-cookies    cookies after a fresh login
  // POST    /upload                  new account
  // GET     /my-lost-locks           lost-lock notices (query device_id)
  // GET     /{id}/lock-state         account record
  router.post("/{account_id:int}/claim", [](Request& req) {
    // The flag is read from the query string, not the body, and counts as false when left out.
    bool force = http::query_flag(req, "force", false);
    Json body = http::validated_body(req, boss_account_claim_schema());
    // The user id is handed over as an optional, so the service can tell "no user named" from a
    // real id.
    return Response::json(lock_svc::claim_account(
        boss_account_caller(req), req.path_int("account_id"), json_int(body, "device_id"),
        boss_account_opt_int(body, "user_id"), force));
  });
  router.post("/{account_id:int}/heartbeat", [](Request& req) {
    Json body = http::validated_body(req, boss_account_device_schema());
    return Response::json(lock_svc::heartbeat_account(
        boss_account_caller(req), req.path_int("account_id"), json_int(body, "device_id")));
  });
  router.post("/{account_id:int}/release", [](Request& req) {
    Json body = http::validated_body(req, boss_account_device_schema());
    return Response::json(lock_svc::release_account(
        boss_account_caller(req), req.path_int("account_id"), json_int(body, "device_id")));
  });
  router.post("/{account_id:int}/cookies", [](Request& req) {
    // Both fields are required by the schema, which is why the cookies can be indexed directly in
    // the call below.
    Json body = http::validated_body(req, boss_account_cookies_schema());
    return Response::json(
        lock_svc::push_account_cookies(boss_account_caller(req), req.path_int("account_id"),
                                       json_int(body, "device_id"), body["cookies"]));
  });
  router.get("/users-for-picker", [](Request& req) {
    return Response::json(lock_svc::users_for_picker(boss_account_caller(req)));
  });
  router.get("/mine", [](Request& req) {
    return Response::json(lock_svc::my_accounts(boss_account_caller(req)));
  });
  router.post("/{account_id:int}/refresh-cookies", [](Request& req) {
    Json body = http::validated_body(req, boss_account_refresh_schema());
    return Response::json(
        lock_svc::refresh_account_cookies(boss_account_caller(req), req.path_int("account_id"),
                                          body["cookies"], json_str(body, "phone")));
  });
  router.post("/upload", [](Request& req) {
    Json body = http::validated_body(req, boss_account_upload_schema());
    // The validated body is passed on whole, so a field added to the upload schema reaches the
    // service without a change here.
    return Response::json(lock_svc::upload_account(boss_account_caller(req), body));
  });
  router.get("/my-lost-locks", [](Request& req) {
    int64_t device = boss_account_query_int(req, "device_id");
    return Response::json(lock_svc::take_lost_locks(boss_account_caller(req), device));
  });
  router.get("/{account_id:int}/lock-state", [](Request& req) {
    return Response::json(
        lock_svc::lock_state(boss_account_caller(req), req.path_int("account_id")));
  });
  return router;
}

// There is no router-wide guard, so a new route has to bring its own permission guard.
http::Router boss_account_admin_router() {
  http::Router router(kBossAccountAdminPrefix);
  // method  path                 guard                                   handler
  // GET     ""                   hr:boss_account:read                    list
  // POST    ""                   hr:boss_account:create                  create
  // PUT     /{id}/owner          hr:boss_account:update, company admin   owner
  // POST    /{id}/force-claim    hr:boss_account:update, leader          force-claim
  router
      .get("",
           [](Request& req) {
             // The list call takes nothing from the query; what it gets to narrow the result is
             // the viewer's tenant, user id and role.
             return Response::json(lock_svc::list_accounts(boss_account_viewer(req)));
           })
      .guard(auth::require_feature("hr", "boss_account", "read"));
  router
      .post("",
            [](Request& req) {
              Json body = http::validated_body(req, boss_account_create_schema());
              return Response::json(lock_svc::create_account(boss_account_viewer(req), body));
            })
      .guard(auth::require_feature("hr", "boss_account", "create"));
  router
      .put("/{account_id:int}/owner",
           [](Request& req) {
             // The owner may be omitted. An empty request becomes {}, the lookup gives nullopt,
             // and the service is called with owner 0; a body of {"owner_user_id": 7} passes 7.
             Json body = boss_account_optional_body(req, boss_account_owner_schema());
             return Response::json(lock_svc::set_account_owner(
                 boss_account_viewer(req), req.path_int("account_id"),
                 boss_account_opt_int(body, "owner_user_id").value_or(0)));
           })
      .guard(auth::require_feature("hr", "boss_account", "update"))
      .guard(auth::require_role(auth::COMPANY_ADMIN_ROLES));
  router
      .post("/{account_id:int}/force-claim",
            [](Request& req) {
              // Unlike the owner route, a missing device stays nullopt here and is not turned into
              // 0.
              Json body = boss_account_optional_body(req, boss_account_force_schema());
              return Response::json(lock_svc::force_claim(boss_account_viewer(req),
                                                          req.path_int("account_id"),
                                                          boss_account_opt_int(body, "device_id")));
            })
      .guard(auth::require_feature("hr", "boss_account", "update"));
  return router;
}

}  // namespace korvana::webapp
