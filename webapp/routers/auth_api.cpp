/*
 * Turns requests for sign-up, sign-in, the signed-in account and agent tokens into JSON answers,
 * leaving storage, hashing and SMS to the auth layer. The handlers that check credentials or send
 * codes share one Resolved holding the code store and the rate limiter; the rest work from the
 * request alone and find the user through it. Refusals leave a handler as an HttpException, apart
 * from the plain 401 value that me returns, so the order of the checks decides which error a
 * caller sees. Sign-up puts its free checks before the SMS code is spent, and sign-in asks the
 * limiter before it reads the account.
 */
#include "webapp/routers/auth_api.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/auth/accounts.hpp"
#include "src/auth/agent_tokens.hpp"
#include "src/auth/authz.hpp"
#include "src/auth/client_address.hpp"
#include "src/auth/client_credentials.hpp"
#include "src/auth/rate_limit.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/security.hpp"
#include "src/auth/sms.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/core/clean_name.hpp"
#include "src/http/http.hpp"
#include "webapp/signed_in_user.hpp"

namespace korvana::webapp {
namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;

// Typed values that are no column of their own: a phone as typed (blanks,
// hyphens, a country prefix), a code, a password (hashed), a purpose word.
constexpr size_t kTypedPhoneMax = 32;
constexpr size_t kCodeMax = 16;
// Bounds the text handed to the password hash. The lower bound of 6 is checked in register_company
// alone, since login has to take whatever is typed.
constexpr size_t kPasswordMax = 1024;
constexpr size_t kPurposeMax = 16;

// Goes out with a new token: create_agent_token answers the plain text but hands the insert just
// its hash and prefix, so no later read can show it again.
constexpr const char* kTokenWarning = "明文 token 只显示这一次，关闭页面后只能撤销重发，无法恢复";

// Neither pointer is owned. Whoever passes its own instances in AuthApiOptions must keep them
// alive as long as the router, whose lambdas go on using them. Both are non-null once
// register_auth_routes has filled in the defaults.
struct Resolved {
  auth::SmsCodeStore* sms;
  auth::LoginRateLimiter* limiter;
};

// Gives "" for null and other non-strings, so an optional field can be read without a test of its
// own.
std::string trimmed(const Json& v) {
  return v.is_string() ? std::string(core::trim(v.get<std::string>())) : std::string();
}

// A name as it will be stored (core::clean_name); "" for anything else.
std::string name_text(const Json& v) {
  return v.is_string() ? core::clean_name(v.get_ref<const std::string&>()) : std::string();
}

// A stored time as ISO text; anything else as it is.
Json iso(const Json& stored) {
  // Null stays null, and text that can't be parsed is answered unchanged, so one odd row doesn't
  // fail a whole list.
  if (!stored.is_string()) return stored;
  auto ts = core::parse_timestamp(stored.get<std::string>());
  return ts ? Json(core::to_iso(*ts)) : stored;
}

// The answer's form of a user's row; a row given as an rvalue has its
// values moved rather than copied (the signed-in read answers this at
// every page load).
template <class Row>
Json user_record(Row&& u) {
  // Copies named columns instead of the whole row, which keeps password_hash out of the answer.
  Json out = Json::object();
  for (const char* key : {"id", "phone", "email", "name", "role", "company_id"}) {
    if constexpr (std::is_lvalue_reference_v<Row>) {
      // The const operator[] doesn't insert a null into the caller's row for an absent key, so the
      // row has to contain these columns.
      out[key] = std::as_const(u)[key];
    } else {
      // Moving leaves these six values null in u. A caller that passes an rvalue must not read
      // them afterwards; other columns stay intact.
      out[key] = std::move(u[key]);
    }
  }
  return out;
}

template <class Row>
Json company_record(Row&& c) {
  Json out = Json::object();
  for (const char* key : {"id", "name", "slug"}) {
    if constexpr (std::is_lvalue_reference_v<Row>) {
      out[key] = std::as_const(c)[key];
    } else {
      out[key] = std::move(c[key]);
    }
  }
  // The loop above moves out just its three keys, so the consent is still there to read. Null or
  // anything else that isn't a boolean counts as no consent, and the client gets true or false in
  // either case.
  const Json& consent = c["ai_data_share_consent"];
  out["ai_data_share_consent"] = consent.is_boolean() ? consent : Json(false);
  return out;
}

// 32 lower-case hex characters of a random (version 4) UUID.
std::string uuid_hex() {
  std::string bytes = auth::random_bytes(16);
  // Sets the version digit: byte 0xAB becomes 0x4B, so the 13th hex character is 4.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the UUID variant: 0xFF becomes 0xBF, so the 17th hex character is
  // 8, 9, a or b.
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return core::to_hex(bytes);
}

// Registration's rows: a taken phone or e-mail answers 409.
Json create_account(Json& company, const Json& user, bool email_given) {
  // Covers the sign-up that loses a race: the lookups in register_company found nothing, yet the
  // insert meets a phone or e-mail taken since. Other exceptions pass through unchanged.
  try {
    return auth::create_company_account(company, user, email_given);
  } catch (const auth::AccountTaken& e) {
    throw HttpException(409, e.what_taken == auth::AccountTaken::What::kPhone
                                 ? "该手机号已注册"
                                 : "该邮箱已绑定其它账号");
  }
}

Response send_code(const Resolved& r, Request& req) {
  Json body =
      http::validated_body(req, {Field::text("phone").max_len(kTypedPhoneMax),
                                 Field::text("purpose").optional("login").max_len(kPurposeMax)});
  // Each code may be a paid SMS: one address gets only so many per hour.
  const int per_hour = static_cast<int>(
      env::get_int("AUTH_SEND_CODE_PER_HOUR", auth::SEND_CODE_PER_HOUR_DEFAULT));
  auth::RateDecision allowed =
      r.limiter->check_send_code(auth::request_client_address(req), per_hour);
  if (!allowed.allowed) throw HttpException(429, allowed.message);
  std::string phone = auth::normalize_phone(body["phone"].get<std::string>());
  auth::CodeRequest result = r.sms->request_code(phone);
  if (!result.ok) {
    // The store explains a refusal in text alone, so a message containing 等待 (wait) is read as a
    // resend delay and answers 429, and other messages answer 400. Rewording the store's message
    // would change the status.
    int status = result.message.find("等待") != std::string::npos ? 429 : 400;
    throw HttpException(status, result.message);
  }
  // The phone goes back in its normalized form, the one the code was requested for.
  Json out = {{"ok", true}, {"msg", result.message}, {"phone", phone}, {"ttl_seconds", 300}};
  if (auth::is_mock_mode()) {
    // The code goes back only when the operator chose so, and then only to
    // a request straight from this machine carrying only the headers a
    // browser sends itself: anyone else could sign in as whoever owns the
    // phone number. It is in the server's log either way.
    if (auth::mock_code_shown() && auth::is_plain_direct_request(req))
      out["dev_code"] = result.dev_code;
    // Set in mock mode even when dev_code is withheld, so the client can tell that case apart.
    out["mock"] = true;
  }
  return Response::json(out);
}

Response register_company(const Resolved& r, Request& req) {
  Json body = http::validated_body(
      req, {Field::text("company_name").fits(auth::account_widths().company_name),
            Field::text("phone").max_len(kTypedPhoneMax), Field::text("code").max_len(kCodeMax),
            Field::text("password").max_len(kPasswordMax),
            Field::text("name").optional("").fits(auth::account_widths().user_name),
            Field::text("email").optional("").fits(auth::account_widths().user_email)});
  const std::string password = body["password"].get<std::string>();
  // Counts characters, not bytes: two Chinese characters take six bytes in UTF-8 but are still too
  // short.
  if (core::utf8_length(password) < 6) throw HttpException(400, "密码至少 6 位");
  // Refused before the code is spent: no password hash can hold a NUL byte.
  if (password.find('\0') != std::string::npos) throw HttpException(400, "密码不能包含空字符");
  // Tested after cleaning, because a name that isn't empty as sent can come out empty.
  std::string company_name = name_text(body["company_name"]);
  if (company_name.empty()) throw HttpException(400, "公司名必填");
  std::string phone = auth::normalize_phone(body["phone"].get<std::string>());
  if (!auth::looks_like_phone(phone)) throw HttpException(400, "手机号格式不正确");
  // Without a signing key no token can be issued: refused before the code
  // is spent and before any row is written.
  try {
    auth::require_signing_key();
  } catch (const std::runtime_error& e) {
    throw HttpException(500, e.what());
  }
  // Runs before the lookups below, so on this route a caller learns whether a phone or e-mail is
  // registered only after proving control of the phone.
  auth::CodeCheck code = r.sms->verify_code(phone, body["code"].get<std::string>());
  if (!code.ok) throw HttpException(400, code.message);
  // A quick answer for the plain duplicate; the transaction decides races.
  if (auth::find_user_by_phone(phone)) throw HttpException(409, "该手机号已注册");
  std::string email = trimmed(body["email"]);
  // Remembered now because email is filled with a placeholder further down; the account layer
  // still needs to know whether the user gave one.
  const bool email_given = !email.empty();
  if (email_given && auth::find_user_by_email(email))
    throw HttpException(409, "该邮箱已绑定其它账号");

  // Made here and not by the insert, since the company row, the user row and the token must carry
  // the same id.
  std::string company_id = uuid_hex();
  std::string name = name_text(body["name"]);
  // Falls back to the last four characters of the phone. The subtraction needs a phone at least
  // that long, so it depends on looks_like_phone having accepted it.
  if (name.empty()) name = phone.substr(phone.size() - 4);
  // Built from the phone, so users without an address don't end up sharing one.
  if (!email_given) email = phone + "@" + kPlaceholderEmailDomain;
  Json company = {{"id", company_id}, {"name", company_name}, {"slug", company_slug(company_name)}};
  // The returned row supplies the user id for the token. last_login_at is set at once because
  // signing up also signs the user in.
  Json user = create_account(company,
                             {{"company_id", company_id},
                              {"phone", phone},
                              {"email", email},
                              {"password_hash", auth::hash_password(password)},
                              {"name", name},
                              {"role", "company_admin"},
                              {"status", "active"},
                              {"last_login_at", core::to_stored_text(core::now_utc())}},
                             email_given);
  std::string token =
      auth::issue_access_token(user["id"].get<int64_t>(), company_id, "company_admin", email);
  return Response::json(
      {{"ok", true}, {"access_token", token}, {"user", user_record(user)}, {"company", company}});
}

// Takes a password or a code; when both are sent the code decides and the password isn't looked
// at. An unknown or inactive account, a wrong code and a wrong password are recorded against the
// same phone, so switching between the two methods doesn't give a fresh count.
Response login(const Resolved& r, Request& req) {
  Json body = http::validated_body(req, {Field::text("phone").max_len(kTypedPhoneMax),
                                         Field::text("password").optional("").max_len(kPasswordMax),
                                         Field::text("code").optional("").max_len(kCodeMax)});
  std::string phone = auth::normalize_phone(body["phone"].get<std::string>());
  if (phone.empty()) throw HttpException(400, "请输入手机号");
  std::string password = body["password"].get<std::string>();
  std::string code = body["code"].get<std::string>();
  if (password.empty() && code.empty()) throw HttpException(400, "请输入密码或验证码");
  // Both limits are asked before the account is read, so a blocked caller costs no lookup and no
  // password hash.
  auth::RateDecision ip = r.limiter->check_ip(auth::request_client_address(req));
  if (!ip.allowed) throw HttpException(429, ip.message);
  auth::RateDecision locked = r.limiter->check_phone(phone);
  if (!locked.allowed) throw HttpException(429, locked.message);

  auto user = auth::find_user_by_phone(phone);
  // An unknown phone and an inactive account get the same answer, so the text doesn't tell which
  // it was.
  if (!user || json_str(*user, "status") != "active") {
    r.limiter->record_failure(phone);
    throw HttpException(401, "账号不存在或被禁用");
  }
  if (!code.empty()) {
    auth::CodeCheck check = r.sms->verify_code(phone, code);
    if (!check.ok) {
      r.limiter->record_failure(phone);
      throw HttpException(401, check.message);
    }
  } else if (!auth::verify_password(password, json_str(*user, "password_hash"))) {
    r.limiter->record_failure(phone);
    throw HttpException(401, "手机号或密码错误");
  }
  // Reached only when the credential was accepted; an earlier call would report a success for an
  // attempt that then fails.
  r.limiter->record_success(phone);
  int64_t id = (*user)["id"].get<int64_t>();
  auth::touch_user_login(id);
  std::string token = auth::issue_access_token(id, json_str(*user, "company_id"),
                                               json_str(*user, "role"), json_str(*user, "email"));
  return Response::json({{"ok", true}, {"access_token", token}, {"user", user_record(*user)}});
}

Response me(Request& req) {
  // Asked by every page load, signed in or not: the refusal is answered
  // as a value rather than thrown.
  std::optional<SignedInUser> signed_in = resolve_user_with_company(req);
  if (!signed_in) return Response::detail(401, "未登录或 token 无效");
  Json& user = signed_in->user;
  // user_record leaves this column out, so it is taken before the row is moved from and put back
  // into the record below.
  Json last_login = iso(user["last_login_at"]);
  Json record = user_record(std::move(user));
  record["last_login_at"] = std::move(last_login);
  std::optional<Json>& company = signed_in->company;
  Json answer = Json::object();
  answer["user"] = std::move(record);
  // A user whose company wasn't found still gets an answer, with company null.
  answer["company"] = company ? company_record(std::move(*company)) : Json();
  return Response::json(answer);
}

// The body is validated before the user is resolved, so a malformed one gets its validation error
// even without a sign-in. Null or absent fields mean no change, and a body with neither field
// simply answers the current company.
Response patch_company(Request& req) {
  Json body = http::validated_body(
      req, {Field::boolean("ai_data_share_consent").optional().allow_null(),
            Field::text("name").optional().allow_null().fits(auth::account_widths().company_name)});
  Json user = require_user(req);
  if (!auth::COMPANY_ADMIN_ROLES.count(json_str(user, "role")))
    throw HttpException(403, "仅公司管理员可改公司设置");
  // Taken from the signed-in user and not from the request, so an administrator reaches just their
  // own company.
  const std::string company_id = json_str(user, "company_id");
  if (!auth::find_company(company_id)) throw HttpException(404, "公司不存在");
  Json changes = Json::object();
  if (body["ai_data_share_consent"].is_boolean())
    changes["ai_data_share_consent"] = body["ai_data_share_consent"];
  std::string name = name_text(body["name"]);
  // name_text is "" both for no name and for one that cleans away to nothing. The trimmed text
  // tells them apart: null or blanks leave the name alone, while text that survives trimming is
  // refused.
  if (!name.empty()) {
    changes["name"] = name;
  } else if (!trimmed(body["name"]).empty()) {
    throw HttpException(400, "公司名必填");  // only control or format characters
  }
  if (!changes.empty()) auth::update_company(company_id, changes);
  // Read again so the answer shows what is stored; the company may also have gone since the first
  // check.
  auto company = auth::find_company(company_id);
  if (!company) throw HttpException(404, "公司不存在");
  return Response::json({{"ok", true}, {"company", company_record(*company)}});
}

Json token_item(const Json& row) {
  return {{"id", row["id"]},
          {"name", row["name"]},
          {"prefix", row["token_prefix"]},
          {"user_id", row["user_id"]},
          {"last_seen_at", iso(row["last_seen_at"])},
          {"created_at", iso(row["created_at"])},
          {"revoked", !row["revoked_at"].is_null()}};
}

// require_token_manager for a `users` row.
void require_token_manager_row(const Json& user) {
  // Gives nothing back and the callers go straight on, so a refusal has to arrive as an exception.
  webapp::require_token_manager(json_str(user, "company_id"), json_int(user, "id"),
                                json_str(user, "role"));
}

Response create_agent_token(Request& req) {
  const http::Schema schema = {
      Field::text("name").optional("default-agent").fits(auth::account_widths().agent_token_name)};
  // A POST without a body counts as {}, which lets a client ask for a token with the default name
  // without sending JSON.
  Json body = req.body().empty() ? http::validate(Json::object(), schema)
                                 : http::validated_body(req, schema);
  Json user = require_user(req);
  require_token_manager_row(user);
  std::string name = core::clean_name(json_str(body, "name"));
  // A name that cleans away to nothing gets the default too, unlike a company name, which is
  // refused.
  if (name.empty()) name = "default-agent";
  auth::AgentToken token = auth::generate_agent_token();
  const Json row = auth::insert_agent_token(json_str(user, "company_id"), json_int(user, "id"),
                                            name, token.token_hash, token.display_prefix);
  return Response::json({{"ok", true},
                         {"id", row["id"]},
                         {"token", token.plain},
                         {"name", name},
                         {"prefix", token.display_prefix},
                         {"created_at", iso(row.value("created_at", Json()))},
                         {"warning", kTokenWarning}});
}

// Lists the tokens of the whole company for any signed-in user of it; the token manager check
// guards making and revoking.
Response list_agent_tokens(Request& req) {
  Json user = require_user(req);
  Json items = Json::array();
  for (const Json& row : auth::list_company_agent_tokens(json_str(user, "company_id")))
    items.push_back(token_item(row));
  return Response::json({{"items", items}});
}

Response revoke_agent_token(Request& req) {
  int64_t token_id = req.path_int("token_id");
  Json user = require_user(req);
  require_token_manager_row(user);
  auto row = auth::find_agent_token_by_id(token_id);
  // Another company's token gets the same 404 as an unknown id, so the answer doesn't reveal that
  // it exists.
  if (!row || (*row)["company_id"] != user["company_id"])
    throw HttpException(404, "token 不存在或不属于你公司");
  // Cutting off someone else's client is for company administrators.
  if (json_int(*row, "user_id") != json_int(user, "id") &&
      !auth::COMPANY_ADMIN_ROLES.count(core::lower(json_str(user, "role"))))
    throw HttpException(403, "只能撤销自己的客户端凭证");
  // Revoking twice counts as success, so a client may repeat the call.
  if (!(*row)["revoked_at"].is_null()) return Response::json({{"ok", true}, {"msg", "已经撤销过"}});
  // False gives the already-revoked text, which covers a revocation that came in after the read
  // above.
  const bool changed = auth::revoke_agent_token(token_id);
  return Response::json({{"ok", true}, {"msg", changed ? "已撤销" : "已经撤销过"}});
}

}  // namespace

std::string company_slug(const std::string& name) {
  std::string out;
  bool in_run = false;
  // Goes byte by byte, so the bytes of a Chinese character fall into one run. "Blue  Sky (HK)!"
  // becomes "blue-sky-hk-" here and "blue-sky-hk" after the trim.
  for (unsigned char ch : core::lower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') {
      out += static_cast<char>(ch);
      // A typed "-" is kept as a character and ends the run, so "a -b" gives "a--b".
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  out = b == std::string::npos ? "" : out.substr(b, out.find_last_not_of('-') - b + 1);
  // What is left is ASCII, so cutting by bytes can't split a character.
  if (out.size() > 32) out.resize(32);
  // A name written wholly in Chinese leaves a single "-" that the trim removes. Its slug is
  // random, so two calls with the same name give different slugs.
  if (out.empty()) out = "co-" + uuid_hex().substr(0, 6);
  return out;
}

void register_auth_routes(http::Router& router, AuthApiOptions options) {
  // Shared by the lambdas below, which keep it alive after this function returns.
  auto r = std::make_shared<Resolved>(
      Resolved{options.sms ? options.sms : &auth::sms_store(),
               options.limiter ? options.limiter : &auth::login_rate_limiter()});

  // method  path                       handler              credential
  // POST    /send-code                 send_code            none (slow: SMS service)
  // POST    /register                  register_company     none
  // POST    /login                     login                none
  // GET     /me                        me                   access token
  // PATCH   /company                   patch_company        access token,
  // company admin POST    /agent-tokens              create_agent_token access
  // token GET     /agent-tokens              list_agent_tokens    access token
  // DELETE  /agent-tokens/{token_id}   revoke_agent_token   access token
  router.post("/send-code", [r](Request& req) { return send_code(*r, req); }).slow();
  router.post("/register", [r](Request& req) { return register_company(*r, req); });
  router.post("/login", [r](Request& req) { return login(*r, req); });
  router.get("/me", me);
  router.patch("/company", patch_company);
  router.post("/agent-tokens", create_agent_token);
  router.get("/agent-tokens", list_agent_tokens);
  router.del("/agent-tokens/{token_id:int}", revoke_agent_token);
}

// The paths are registered relative to kAuthPrefix, so "/me" is served as "/api/auth/me".
http::Router auth_router(AuthApiOptions options) {
  http::Router router(kAuthPrefix);
  register_auth_routes(router, options);
  return router;
}

}  // namespace korvana::webapp
