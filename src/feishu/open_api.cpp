/*
 * Sends JSON requests to the Feishu open platform and manages the app's tenant token. Every
 * request here goes through call, which builds the address, adds the bearer and insists on a JSON
 * object as the answer. tenant_access_token serves a process-wide cache guarded by a mutex and
 * fills it through call; call_with_tenant_token sits on top and renews the token once when the
 * platform refuses it.
 */
#include "src/feishu/open_api.hpp"

#include <mutex>

#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/feishu/bitable.hpp"

namespace korvana::feishu {
namespace {

auto& open_api_log() {
  static auto l = core::logger("src.feishu.open_api");
  return l;
}

std::string open_api_strip_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The cached tenant token, keyed by the app id it was issued for.
struct OpenApiTokenCache {
  // Guards the three fields below, which are only valid together.
  std::mutex mu;
  std::string app_id;
  std::string token;
  double expires_at = 0;
};

OpenApiTokenCache& open_api_token_cache() {
  static OpenApiTokenCache cache;
  return cache;
}

// Taken off the lifetime the platform gives: a token with `expire` 7200 is served from the cache
// for 7140 s. One that lives 60 s or less is returned to its caller but fetched again next time.
constexpr double kTokenMarginSeconds = 60;

}  // namespace

// -1 keeps a body without an integer `code` from passing as success, since ok() tests for 0.
long long FeishuReply::code() const {
  auto it = body.find("code");
  if (it == body.end() || !it->is_number_integer()) return -1;
  return it->get<long long>();
}

std::string FeishuReply::msg() const { return json_str(body, "msg"); }

// Refers either into this reply's body or to a shared empty object, so callers can look up fields
// without a null check. The reference must not outlive the reply.
const Json& FeishuReply::data() const {
  static const Json empty = Json::object();
  auto it = body.find("data");
  return it != body.end() && it->is_object() ? *it : empty;
}

std::string open_base() {
  return open_api_strip_slash(env::get_nonempty("FEISHU_OPEN_BASE_URL", kDefaultOpenBase));
}

std::string web_base() {
  return open_api_strip_slash(env::get_nonempty("FEISHU_WEB_BASE_URL", "https://feishu.cn"));
}

FeishuReply call(const std::string& method, const std::string& path, const Json& body,
                 const CallOptions& options) {
  core::HttpRequest req;
  req.method = method;
  req.url = open_base() + path;
  req.timeout = options.timeout;
  // Connecting gets at most 10 s of the total: a 30 s timeout gives 10 s, a 5 s one gives 5 s.
  req.connect_timeout = std::min(options.timeout, std::chrono::milliseconds(10000));
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  if (!options.bearer.empty())
    req.headers.emplace_back("Authorization", "Bearer " + options.bearer);
  if (!body.is_null()) req.body = dump_http(body);
  core::HttpResponse res = core::http_request(req);
  FeishuReply reply;
  reply.status = res.status;
  reply.body = parse_json_or(res.body, nullptr);
  // The HTTP status is not judged here; an error status with a JSON object passes through, and the
  // caller reads `code`. Only the first part of an unreadable answer goes into the message, to
  // keep it short.
  if (!reply.body.is_object())
    throw FeishuError("飞书回应不是 JSON (HTTP " + std::to_string(res.status) +
                      "): " + core::utf8_prefix(res.body, 200));
  return reply;
}

AppCredentials app_credentials() {
  return {std::string(core::trim(env::get_or("FEISHU_APP_ID"))),
          std::string(core::trim(env::get_or("FEISHU_APP_SECRET")))};
}

std::string tenant_access_token() {
  AppCredentials app = app_credentials();
  if (app.empty()) throw FeishuError("飞书 APP_ID/SECRET 未配置");
  OpenApiTokenCache& cache = open_api_token_cache();
  {
    std::lock_guard lock(cache.mu);
    // The app id is compared too, so a token issued for one app is not used after the configured
    // app changes.
    if (cache.app_id == app.app_id && !cache.token.empty() &&
        core::epoch_seconds() < cache.expires_at)
      return cache.token;
  }
  // Fetched outside the lock: two threads may both fetch; both tokens are valid.
  FeishuReply r = call("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                       Json{{"app_id", app.app_id}, {"app_secret", app.app_secret}},
                       CallOptions{.bearer = "", .timeout = std::chrono::seconds(10)});
  std::string token = json_str(r.body, "tenant_access_token");
  if (!r.ok() || token.empty())
    throw FeishuError("飞书 token 获取失败: " + std::to_string(r.code()) + " " + r.msg());
  // A missing `expire` counts as two hours.
  long long expire = json_int(r.body, "expire", 7200);
  // Locked a second time only to store the result. Of two threads that fetched at once, the later
  // one overwrites the cache.
  std::lock_guard lock(cache.mu);
  cache.app_id = app.app_id;
  cache.token = token;
  cache.expires_at = core::epoch_seconds() + static_cast<double>(expire) - kTokenMarginSeconds;
  return token;
}

void invalidate_tenant_token() {
  OpenApiTokenCache& cache = open_api_token_cache();
  std::lock_guard lock(cache.mu);
  cache.token.clear();
  cache.expires_at = 0;
}

bool is_token_error(long long code) {
  switch (code) {
    case 99991661:  // no access token
    case 99991663:  // invalid tenant access token
    case 99991664:
    case 99991665:
    case 99991668:  // invalid user access token
    case 99991671:
    case 99991677:  // token expired
      return true;
    default:
      return false;
  }
}

// At most two requests: the second reply is returned as it is, even if it is a token error again,
// so a lasting refusal cannot loop. Other error codes come back at once without a retry.
FeishuReply call_with_tenant_token(const std::string& method, const std::string& path,
                                   const Json& body, std::chrono::milliseconds timeout) {
  FeishuReply r =
      call(method, path, body, CallOptions{.bearer = tenant_access_token(), .timeout = timeout});
  if (!is_token_error(r.code())) return r;
  open_api_log()->info("[feishu] tenant token 失效 (code {}), 重新获取", r.code());
  // Must come before the second tenant_access_token, which would otherwise return the refused
  // token from the cache.
  invalidate_tenant_token();
  return call(method, path, body, CallOptions{.bearer = tenant_access_token(), .timeout = timeout});
}

// Both ids are encoded so that a "/" or "?" in one cannot change the path.
std::string table_path(const std::string& app_token, const std::string& table_id) {
  return "/open-apis/bitable/v1/apps/" + core::url_encode(app_token) + "/tables/" +
         core::url_encode(table_id);
}

void reset_caches_for_tests() {
  invalidate_tenant_token();
  reset_wiki_cache_for_tests();
}

}  // namespace korvana::feishu
