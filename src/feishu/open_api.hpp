// The Feishu (Lark) open platform over HTTP: the API address, one call
// helper and the tenant access token of the configured app.
//
// Settings (process environment): FEISHU_OPEN_BASE_URL (the API address,
// default "https://open.feishu.cn"), FEISHU_APP_ID, FEISHU_APP_SECRET.
//
// Contract: `call` throws core::HttpError on transport failures and
// FeishuError when the answer is not a JSON object; any HTTP status with a
// JSON body comes back as a reply (success is `code` 0). The tenant token is
// cached until 60 s before its expiry and fetched again after the platform
// called it invalid. Blocking: never call from the server's I/O threads.
//
//   FeishuReply r = feishu::call_with_tenant_token("GET", "/open-apis/...", {});
//   if (r.ok()) use(r.data());
#pragma once
#include <chrono>
#include <stdexcept>
#include <string>

#include "src/core/http_client.hpp"
#include "src/core/json.hpp"

namespace korvana::feishu {

inline constexpr const char* kDefaultOpenBase = "https://open.feishu.cn";

// A refused or unreadable answer; what() is the text shown to people.
class FeishuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FeishuReply {
  long status = 0;
  Json body = Json::object();
  // The platform's `code` (-1 when absent or not a number).
  long long code() const;
  bool ok() const { return code() == 0; }
  std::string msg() const;
  // `data` of the body (an empty object when absent).
  const Json& data() const;
};

// The API address without a trailing "/".
std::string open_base();
// The browser address of Feishu documents (FEISHU_WEB_BASE_URL, default
// "https://feishu.cn"), without a trailing "/".
std::string web_base();

struct CallOptions {
  std::string bearer;  // sent as "Authorization: Bearer <bearer>" when set
  std::chrono::milliseconds timeout{30000};
};

// `method` `path` (under the API address, query included) with a JSON body
// (none when `body` is null). Content-Type "application/json; charset=utf-8".
FeishuReply call(const std::string& method, const std::string& path, const Json& body,
                 const CallOptions& options);

// The app's credentials (FEISHU_APP_ID / FEISHU_APP_SECRET, trimmed).
struct AppCredentials {
  std::string app_id;
  std::string app_secret;
  bool empty() const { return app_id.empty() || app_secret.empty(); }
};
AppCredentials app_credentials();

// A tenant access token of the configured app. Throws FeishuError without
// credentials or when the platform refuses them; HttpError on transport
// failures.
std::string tenant_access_token();
// Forgets the cached token (the next call fetches a new one).
void invalidate_tenant_token();

// `call` with the tenant access token; when the platform answers that the
// token is invalid or expired, fetches a new one and calls once more.
FeishuReply call_with_tenant_token(const std::string& method, const std::string& path,
                                   const Json& body,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether `code` means the access token was refused (invalid or expired).
bool is_token_error(long long code);

// "/open-apis/bitable/v1/apps/{app}/tables/{table}" with both encoded.
std::string table_path(const std::string& app_token, const std::string& table_id);

// Test seam: forgets cached tokens and wiki resolutions.
void reset_caches_for_tests();

}  // namespace korvana::feishu
